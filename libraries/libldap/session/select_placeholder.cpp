// PLACEHOLDER until the transport lands: it owns the descriptor sets of a
// handle and provides the real ldap_new_select_info/ldap_free_select_info.
// Remove this file then. A one-byte block keeps handle creation's
// allocation and failure paths as they will be.
#include "ldap-int.h"

void *ldap_new_select_info(void) { return ber_memcalloc(1, 1); }

void ldap_free_select_info(void *sip) { ber_memfree(sip); }
