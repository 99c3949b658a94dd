// The AddRequest of RFC 2251 4.7: the new entry's DN and its attributes,
// each a type with its set of values. Only the LDAP_MOD_BVALUES bit of
// mod_op matters here; the operation number belongs to modify.
#include "ldap-int.h"
#include "ldap_log.h"

int ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls,
                 LDAPControl **cctrls, int *msgidp)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_add\n");
    const int rc = ldap_int_request_checks(ld, cctrls, dn != nullptr && msgidp != nullptr);
    if (rc != LDAP_SUCCESS) return rc;

    BerElement *ber = ldap_int_build_request(ld, sctrls, [&](BerElement *b, ber_int_t msgid) {
        if (ber_printf(b, "{it{s{", msgid, LDAP_REQ_ADD, dn) == -1) return -1;
        // A NULL list is an entry without attributes: the server judges it.
        for (LDAPMod **a = attrs; a != nullptr && *a != nullptr; ++a)
            if (ldap_int_put_attribute(b, *a) == -1) return -1;
        return ber_printf(b, "N}N}");
    });
    return ldap_int_send_request(ld, LDAP_REQ_ADD, dn, ber, msgidp);
}

int ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls,
                   LDAPControl **cctrls)
{
    return ldap_int_send_and_wait(
        ld, [&](int *msgidp) { return ldap_add_ext(ld, dn, attrs, sctrls, cctrls, msgidp); });
}

int ldap_add(LDAP *ld, const char *dn, LDAPMod **attrs)
{
    return ldap_int_msgid_or_fail(
        [&](int *msgidp) { return ldap_add_ext(ld, dn, attrs, nullptr, nullptr, msgidp); });
}

int ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs)
{
    return ldap_add_ext_s(ld, dn, attrs, nullptr, nullptr);
}
