// The ModifyRequest of RFC 2251 4.6: the entry's DN and a list of changes,
// each an operation (add, delete, replace) with a type and its values, sent
// in the caller's order because the server applies them in that order.
// Also the release of a modification list.
#include "ldap-int.h"
#include "ldap_log.h"

int ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls,
                    LDAPControl **cctrls, int *msgidp)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_modify_ext\n");
    const int rc = ldap_int_request_checks(ld, cctrls, dn != nullptr && msgidp != nullptr);
    if (rc != LDAP_SUCCESS) return rc;

    BerElement *ber = ldap_int_build_request(ld, sctrls, [&](BerElement *b, ber_int_t msgid) {
        if (ber_printf(b, "{it{s{", msgid, LDAP_REQ_MODIFY, dn) == -1) return -1;
        for (LDAPMod **m = mods; m != nullptr && *m != nullptr; ++m) {
            // The number goes out as given: servers answer an unknown one
            // with a protocol error, which says more than a local refusal.
            if (ber_printf(b, "{e", (*m)->mod_op & ~LDAP_MOD_BVALUES) == -1 ||
                ldap_int_put_attribute(b, *m) == -1 || ber_printf(b, "N}") == -1)
                return -1;
        }
        return ber_printf(b, "N}N}");
    });
    return ldap_int_send_request(ld, LDAP_REQ_MODIFY, dn, ber, msgidp);
}

int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrl,
                      LDAPControl **cctrl)
{
    return ldap_int_send_and_wait(
        ld, [&](int *msgidp) { return ldap_modify_ext(ld, dn, mods, sctrl, cctrl, msgidp); });
}

int ldap_modify(LDAP *ld, const char *dn, LDAPMod **mods)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_modify\n");
    return ldap_int_msgid_or_fail(
        [&](int *msgidp) { return ldap_modify_ext(ld, dn, mods, nullptr, nullptr, msgidp); });
}

int ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods)
{
    return ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr);
}

void ldap_mods_free(LDAPMod **mods, int freemods)
{
    if (mods == nullptr) return;
    for (LDAPMod **m = mods; *m != nullptr; ++m) {
        if (((*m)->mod_op & LDAP_MOD_BVALUES) != 0)
            ber_bvecfree((*m)->mod_bvalues);
        else
            ber_memvfree(reinterpret_cast<void **>((*m)->mod_values));
        ber_memfree((*m)->mod_type);
        ber_memfree(*m);
    }
    if (freemods) ber_memfree(mods);
}
