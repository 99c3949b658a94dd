// Where searches, compares and the result reader meet the client cache.
//
// The cache itself is not part of this build yet: a session never has one
// (ld_cache stays NULL), so callers never reach these; they exist so that
// the operations are already written against the interface the cache
// module will provide, and so that it drops in by replacing this file.
#include "ldap-int.h"

int ldap_check_cache(LDAP *, ber_tag_t, BerElement *) { return -1; }

void ldap_add_request_to_cache(LDAP *, ber_tag_t, BerElement *) {}

void ldap_add_result_to_cache(LDAP *, LDAPMessage *) {}
