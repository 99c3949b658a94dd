// The steps that the update, compare and extended requests share, so that
// each operation's file holds only what is its own: its checks and the
// layout of its protocol operation (RFC 2251 4.6 to 4.10, 4.12).
//
// A request that fails here, before a server has seen it, fails in the
// library itself: the failure goes through ldap_int_local_error, so the
// handle no longer shows the matched DN and text of an earlier answer as
// if they explained this one.
//
// A request goes: checks (handle, arguments, client controls) before
// anything is encoded, so a refused call takes no message id; then the
// element with the next id, the operation, the server controls and the
// closing of the LDAPMessage; then the send on the default connection. The
// synchronous forms wait for the whole answer within LDAP_OPT_TIMEOUT, or
// without a limit when it is not set; a wait that runs out abandons the
// request, whose answer the caller can then no longer collect.
#include "ldap-int.h"

int ldap_int_request_checks(LDAP *ld, LDAPControl *const *cctrls, bool args_given)
{
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    const int rc = ldap_int_client_controls(ld, cctrls);
    if (rc != LDAP_SUCCESS) return ldap_int_local_error(ld, rc);
    if (!args_given) return ldap_int_local_error(ld, LDAP_PARAM_ERROR);
    return LDAP_SUCCESS;
}

BerElement *ldap_int_finish_request(LDAP *ld, BerElement *ber, LDAPControl *const *sctrls)
{
    const int rc = ldap_int_put_controls(ld, sctrls, ber);
    if (rc != LDAP_SUCCESS || ber_printf(ber, "N}") == -1) {
        ber_free(ber, 1);
        ldap_int_local_error(ld, rc != LDAP_SUCCESS ? rc : LDAP_ENCODING_ERROR);
        return nullptr;
    }
    return ber;
}

int ldap_int_put_attribute(BerElement *ber, const LDAPMod *mod)
{
    if ((mod->mod_op & LDAP_MOD_BVALUES) != 0)
        return ber_printf(ber, "{s[V]N}", mod->mod_type, mod->mod_bvalues);
    return ber_printf(ber, "{s[v]N}", mod->mod_type, mod->mod_values);
}

int ldap_int_send_request(LDAP *ld, ber_tag_t msgtype, const char *dn, BerElement *ber,
                          int *msgidp)
{
    if (ber == nullptr) return ld->ld_errno;
    *msgidp = ldap_send_initial_request(ld, msgtype, dn, ber);
    return *msgidp < 0 ? ldap_int_local_error(ld, ld->ld_errno) : LDAP_SUCCESS;
}

int ldap_int_result_within(LDAP *ld, int msgid, const struct timeval *own, bool abandon_own,
                           LDAPMessage **res)
{
    const struct timeval *limit = own != nullptr ? own : ld->ld_options.ldo_tm_api;
    struct timeval tv {};
    if (limit != nullptr) tv = *limit;
    const int got = ldap_result(ld, msgid, LDAP_MSG_ALL, limit != nullptr ? &tv : nullptr, res);
    if (got != 0) return got;
    if (ld->ld_errno == LDAP_SUCCESS) ld->ld_errno = LDAP_TIMEOUT;
    if ((own == nullptr || abandon_own) && ld->ld_errno == LDAP_TIMEOUT) {
        ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        ld->ld_errno = LDAP_TIMEOUT;
    }
    return 0;
}

int ldap_int_wait_result(LDAP *ld, int msgid, LDAPMessage **res)
{
    *res = nullptr;
    // Without a time limit ldap_result gives 0 only if a select said so; the
    // handle then holds LDAP_TIMEOUT.
    if (ldap_int_result_within(ld, msgid, nullptr, false, res) <= 0 || *res == nullptr) {
        ldap_msgfree(*res);
        *res = nullptr;
        return ld->ld_errno != LDAP_SUCCESS ? ld->ld_errno : LDAP_TIMEOUT;
    }
    return LDAP_SUCCESS;
}

int ldap_int_wait_code(LDAP *ld, int msgid)
{
    LDAPMessage *res = nullptr;
    const int rc = ldap_int_wait_result(ld, msgid, &res);
    if (rc != LDAP_SUCCESS) return rc;
    return ldap_result2error(ld, res, 1);
}
