// Where requests meet the client cache. Until the cache module exists these
// answer nothing and keep nothing; it replaces them with its own lookup and
// bookkeeping, and ld_cache stays NULL meanwhile, so they are not reached.
#include "ldap-int.h"

int ldap_int_cache_lookup(LDAP *, ber_int_t, ber_tag_t, BerElement *) { return 0; }

void ldap_int_cache_remember(LDAP *, BerElement *) {}
