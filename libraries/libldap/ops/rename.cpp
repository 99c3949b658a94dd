// The ModifyDNRequest of RFC 2251 4.9: the entry's DN, its new RDN, whether
// the old RDN's values go, and in version 3 optionally the new superior
// ([0]). The older rename forms without a new superior are the modrdn calls.
#include "ldap-int.h"
#include "ldap_log.h"

namespace {

// The older asynchronous forms: the message id, or -1 with the code in
// ld_errno.
int rename_for_id(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                  int deleteoldrdn)
{
    return ldap_int_msgid_or_fail([&](int *msgidp) {
        return ldap_rename(ld, dn, newrdn, newSuperior, deleteoldrdn, nullptr, nullptr, msgidp);
    });
}

}  // namespace

int ldap_rename(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                int deleteoldrdn, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_rename\n");
    const int rc = ldap_int_request_checks(
        ld, cctrls, dn != nullptr && newrdn != nullptr && msgidp != nullptr);
    if (rc != LDAP_SUCCESS) return rc;
    // A version-2 server has no newSuperior field; refused before an id is
    // taken.
    if (newSuperior != nullptr && ld->ld_options.ldo_version < LDAP_VERSION3)
        return ldap_int_local_error(ld, LDAP_NOT_SUPPORTED);

    BerElement *ber = ldap_int_build_request(ld, sctrls, [&](BerElement *b, ber_int_t msgid) {
        if (newSuperior != nullptr)
            return ber_printf(b, "{it{ssbtsN}", msgid, LDAP_REQ_MODRDN, dn, newrdn,
                              deleteoldrdn, LDAP_TAG_NEWSUPERIOR, newSuperior);
        return ber_printf(b, "{it{ssbN}", msgid, LDAP_REQ_MODRDN, dn, newrdn, deleteoldrdn);
    });
    return ldap_int_send_request(ld, LDAP_REQ_MODRDN, dn, ber, msgidp);
}

int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                  int deleteoldrdn, LDAPControl **sctrls, LDAPControl **cctrls)
{
    return ldap_int_send_and_wait(ld, [&](int *msgidp) {
        return ldap_rename(ld, dn, newrdn, newSuperior, deleteoldrdn, sctrls, cctrls, msgidp);
    });
}

int ldap_rename2(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                 int deleteoldrdn)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_rename2\n");
    return rename_for_id(ld, dn, newrdn, newSuperior, deleteoldrdn);
}

int ldap_rename2_s(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                   int deleteoldrdn)
{
    return ldap_rename_s(ld, dn, newrdn, newSuperior, deleteoldrdn, nullptr, nullptr);
}

int ldap_modrdn2(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn)
{
    return rename_for_id(ld, dn, newrdn, nullptr, deleteoldrdn);
}

int ldap_modrdn2_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn)
{
    return ldap_rename_s(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr);
}

int ldap_modrdn(LDAP *ld, const char *dn, const char *newrdn)
{
    return rename_for_id(ld, dn, newrdn, nullptr, 1);
}

int ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn)
{
    return ldap_rename_s(ld, dn, newrdn, nullptr, 1, nullptr, nullptr);
}
