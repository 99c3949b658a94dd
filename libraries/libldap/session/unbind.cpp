// Unbind (RFC 2251 4.3) and the release of a handle.
//
// The handle goes in this order: requests (each root with its referral
// chain), connections (each closed at once, with an unbind request first
// when the session is being ended), queued responses, the client cache, then
// everything that handle creation built: texts, abandoned ids, descriptor
// sets, server list, time values, default controls and the default socket
// buffer, whose release closes the default connection's socket.
#include "ldap-int.h"
#include "ldap_log.h"
#include "session/trace.h"

int ldap_send_unbind(LDAP *ld, Sockbuf *sb, LDAPControl **sctrls, LDAPControl **)
{
    LDAP_INT_TRACE("ldap_send_unbind\n");
    lber::OwnedElement ber(ldap_alloc_ber_with_options(ld));
    if (!ber) return ld->ld_errno;
    // UnbindRequest ::= [APPLICATION 2] NULL; no answer comes.
    const auto id = static_cast<ber_int_t>(++ld->ld_msgid);
    if (ber_printf(ber.get(), "{itn", id, LDAP_REQ_UNBIND) == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        return ld->ld_errno;
    }
    if (ldap_int_put_controls(ld, sctrls, ber.get()) != LDAP_SUCCESS) return ld->ld_errno;
    if (ber_printf(ber.get(), "N}") == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        return ld->ld_errno;
    }
    if (ldap_int_flush_sockbuf(ld, sb, ber.get()) != 0) return ld->ld_errno;
    return LDAP_SUCCESS;
}

int ldap_ld_free(LDAP *ld, int close, LDAPControl **, LDAPControl **)
{
    while (LDAPRequest *lr = ld->ld_requests) {
        while (lr->lr_parent != nullptr) lr = lr->lr_parent;
        ldap_free_request(ld, lr);
    }
    // Unbind requests carry the handle's default server controls only; a
    // write that fails changes nothing, the connection goes anyway.
    while (ld->ld_conns != nullptr) ldap_free_connection(ld, ld->ld_conns, 1, close);
    while (LDAPMessage *lm = ld->ld_responses) {
        ld->ld_responses = lm->lm_next;
        ldap_msgfree(lm);
    }
    ldap_int_destroy_handle(ld);
    return 0;
}

int ldap_unbind_ext(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls)
{
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    const int rc = ldap_int_client_controls(ld, cctrls);
    if (rc != LDAP_SUCCESS) return rc;
    return ldap_ld_free(ld, 1, sctrls, cctrls);
}

int ldap_unbind_ext_s(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls)
{
    return ldap_unbind_ext(ld, sctrls, cctrls);
}

int ldap_unbind(LDAP *ld)
{
    LDAP_INT_TRACE("ldap_unbind\n");
    return ldap_unbind_ext(ld, nullptr, nullptr);
}

int ldap_unbind_s(LDAP *ld) { return ldap_unbind_ext(ld, nullptr, nullptr); }
