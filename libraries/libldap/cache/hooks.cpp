// Where searches, compares and the result reader meet the client cache.
//
// The cache itself is not part of this build yet: a session never has one
// (ld_cache stays NULL), so nothing reaches the three hooks below. They are
// the interface the cache module provides; it replaces them, and the
// operations are already written against them.
#include "ldap-int.h"

int ldap_check_cache(LDAP *, ber_tag_t, BerElement *) { return -1; }

void ldap_add_request_to_cache(LDAP *, ber_tag_t, BerElement *) {}

void ldap_add_result_to_cache(LDAP *, LDAPMessage *) {}

bool ldap_int_answered_from_cache(LDAP *ld, ber_tag_t msgtype, BerElement *ber)
{
    if (ld->ld_cache == nullptr) return false;
    if (ldap_check_cache(ld, msgtype, ber) == 0) {
        ber_free(ber, 1);
        ld->ld_errno = LDAP_SUCCESS;
        return true;
    }
    ldap_add_request_to_cache(ld, msgtype, ber);
    return false;
}
