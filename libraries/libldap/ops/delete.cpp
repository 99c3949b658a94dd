// The DelRequest of RFC 2251 4.8: the operation is the entry's DN itself,
// a primitive [APPLICATION 10].
#include "ldap-int.h"
#include "ldap_log.h"

// Encodes a delete request and hands it on for sending; the other three entry points all pass
// through ldap_delete_ext, and the _s forms also wait for the result.
int ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls,
                    int *msgidp)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_delete\n");
    const int rc = ldap_int_request_checks(ld, cctrls, dn != nullptr && msgidp != nullptr);
    if (rc != LDAP_SUCCESS) return rc;

    BerElement *ber = ldap_int_build_request(ld, sctrls, [&](BerElement *b, ber_int_t msgid) {
        // The t puts the operation's tag on the DN string in place of its own, and the outer brace
        // stays open so controls can still follow.
        return ber_printf(b, "{its", msgid, LDAP_REQ_DELETE, dn);
    });
    return ldap_int_send_request(ld, LDAP_REQ_DELETE, dn, ber, msgidp);
}

int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls)
{
    return ldap_int_send_and_wait(
        ld, [&](int *msgidp) { return ldap_delete_ext(ld, dn, sctrls, cctrls, msgidp); });
}

int ldap_delete(LDAP *ld, const char *dn)
{
    // ldap_delete_ext logs the same text, so one call here can trace twice.
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_delete\n");
    return ldap_int_msgid_or_fail(
        [&](int *msgidp) { return ldap_delete_ext(ld, dn, nullptr, nullptr, msgidp); });
}

int ldap_delete_s(LDAP *ld, const char *dn)
{
    // NULL is not an empty list: ldap_int_put_controls takes it as the handle's default controls.
    return ldap_delete_ext_s(ld, dn, nullptr, nullptr);
}
