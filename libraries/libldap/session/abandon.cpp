// Abandon (RFC 2251 4.11): the server is asked to stop working on a request
// and the handle drops whatever still arrives for it.
//
//  1. Requests sent on behalf of the one abandoned (referrals it followed)
//     are abandoned first, each on the connection it went out on.
//  2. Only a request that is still in progress (or that the handle does not
//     know) gets an AbandonRequest; one completed, or one that only waits
//     for the references it followed, has nothing left on its server.
//  3. If the whole answer is already queued, releasing it is all there is
//     to do. Messages queued for a request still running are released too,
//     and the abandon goes on.
//  4. The request and its referral chain are released; a referral
//     connection left without requests is closed with an unbind.
//  5. The id joins the abandoned list, so that late answers are dropped.
#include "ldap-int.h"
#include "ldap_log.h"
#include "session/trace.h"

namespace {

bool has_descriptor(Sockbuf *sb)
{
    ber_socket_t fd = -1;
    return ber_sockbuf_ctrl(sb, SBCTL_GET_FD, &fd) == 1 && fd != -1;
}

const LDAPMessage *queued_chain(const LDAP *ld, ber_int_t msgid)
{
    for (const LDAPMessage *lm = ld->ld_responses; lm != nullptr; lm = lm->lm_next)
        if (lm->lm_msgid == msgid) return lm;
    return nullptr;
}

bool holds_final(const LDAPMessage *lm)
{
    for (; lm != nullptr; lm = lm->lm_chain) {
        const ber_tag_t t = lm->lm_msgtype;
        if (t != LDAP_RES_SEARCH_ENTRY && t != LDAP_RES_SEARCH_REFERENCE &&
            t != LDAP_RES_EXTENDED_PARTIAL)
            return true;
    }
    return false;
}

// AbandonRequest ::= [APPLICATION 16] MessageID, with the server controls.
// Returns 0, or -1 with ld_errno set.
int send_abandon(LDAP *ld, Sockbuf *sb, ber_int_t msgid, LDAPControl **sctrls)
{
    lber::OwnedElement ber(ldap_alloc_ber_with_options(ld));
    if (!ber) return -1;
    const auto id = static_cast<ber_int_t>(++ld->ld_msgid);
    if (ber_printf(ber.get(), "{iti", id, LDAP_REQ_ABANDON, msgid) == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        return -1;
    }
    if (ldap_int_put_controls(ld, sctrls, ber.get()) != LDAP_SUCCESS) return -1;
    if (ber_printf(ber.get(), "N}") == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        return -1;
    }
    return ldap_int_flush_sockbuf(ld, sb, ber.get());
}

int add_abandoned(LDAP *ld, ber_int_t msgid)
{
    std::size_t n = 0;
    if (ld->ld_abandoned != nullptr)
        while (ld->ld_abandoned[n] != -1) ++n;
    ber_len_t bytes;
    if (!lber::mul_len(static_cast<ber_len_t>(n + 2), sizeof(ber_int_t), &bytes)) return -1;
    auto *grown = static_cast<ber_int_t *>(ber_memrealloc(ld->ld_abandoned, bytes));
    if (grown == nullptr) return -1;
    grown[n] = msgid;
    grown[n + 1] = -1;
    ld->ld_abandoned = grown;
    return 0;
}

int do_abandon(LDAP *ld, ber_int_t origid, ber_int_t msgid, LDAPControl **sctrls,
               LDAPControl **cctrls)
{
    LDAP_INT_TRACE("do_abandon origid %d, msgid %d\n", origid, msgid);

    // Requests sent on its behalf are newer, so they come first. Abandoning
    // them releases no request record, only connection references.
    LDAPRequest *lr = ld->ld_requests;
    for (; lr != nullptr; lr = lr->lr_next) {
        if (lr->lr_msgid == msgid) break;
        if (lr->lr_origid == msgid) do_abandon(ld, msgid, lr->lr_msgid, sctrls, cctrls);
    }
    if (lr != nullptr && origid == msgid && lr->lr_parent != nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return LDAP_PARAM_ERROR;
    }
    const bool sendabandon = lr == nullptr || lr->lr_status == LDAP_REQST_INPROGRESS;

    if (const LDAPMessage *queued = queued_chain(ld, msgid)) {
        const bool complete = holds_final(queued);
        ldap_msgdelete(ld, msgid);
        if (complete) {
            ld->ld_errno = LDAP_SUCCESS;
            return LDAP_SUCCESS;
        }
    }

    bool failed = false;
    if (sendabandon) {
        if (!has_descriptor(ld->ld_sb)) {
            ld->ld_errno = LDAP_SERVER_DOWN;
            failed = true;
        } else {
            Sockbuf *sb = lr != nullptr ? lr->lr_conn->lconn_sb : ld->ld_sb;
            failed = send_abandon(ld, sb, msgid, sctrls) != 0;
        }
    }

    if (lr != nullptr) {
        // Whatever it was waiting for on its connection is over.
        if (lr->lr_status != LDAP_REQST_COMPLETED) ldap_free_connection(ld, lr->lr_conn, 0, 1);
        if (origid == msgid) ldap_free_request(ld, lr);
    }

    if (add_abandoned(ld, msgid) != 0) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return LDAP_NO_MEMORY;
    }
    if (!failed) ld->ld_errno = LDAP_SUCCESS;
    return ld->ld_errno;
}

}  // namespace

int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **sctrls, LDAPControl **cctrls)
{
    LDAP_INT_TRACE("ldap_abandon_ext %d\n", msgid);
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    const int rc = ldap_int_client_controls(ld, cctrls);
    if (rc != LDAP_SUCCESS) return rc;
    return do_abandon(ld, msgid, msgid, sctrls, cctrls);
}

int ldap_abandon(LDAP *ld, int msgid)
{
    LDAP_INT_TRACE("ldap_abandon %d\n", msgid);
    return ldap_abandon_ext(ld, msgid, nullptr, nullptr) == LDAP_SUCCESS ? 0 : -1;
}
