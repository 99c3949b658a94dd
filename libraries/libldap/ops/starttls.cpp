// StartTLS (RFC 4511 4.14): the extended request on the default connection
// and, once the server has accepted it, TLS on that same connection with
// the same checks as an "ldaps" connection.
//
// The request is refused before anything is sent while other requests are
// outstanding on the connection (their answers would be torn between the
// plaintext and the encrypted stream) and when TLS already runs there. A
// server's refusal leaves the plaintext connection as it was; a handshake
// that fails after the server accepted leaves a connection in no usable
// state, so it is closed, and as a lost connection it stays closed: no
// later request opens a new one in the clear behind the caller's back.
#include <cstring>

#include "ldap-int.h"
#include "session/trace.h"

namespace {

int refuse(LDAP *ld, int code, const char *why)
{
    ld->ld_errno = code;
    char *text = lber::dup_bytes(why, std::strlen(why));
    ber_memfree(ld->ld_error);
    ld->ld_error = text;
    return code;
}

bool requests_on(LDAP *ld, const LDAPConn *lc)
{
    for (const LDAPRequest *lr = ld->ld_requests; lr != nullptr; lr = lr->lr_next)
        if (lr->lr_conn == lc && lr->lr_status != LDAP_REQST_COMPLETED) return true;
    return false;
}

}  // namespace

int ldap_start_tls_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls)
{
    LDAP_INT_TRACE("ldap_start_tls_s\n");
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    if (ld->ld_options.ldo_version < LDAP_VERSION3) {
        ld->ld_errno = LDAP_NOT_SUPPORTED;
        return LDAP_NOT_SUPPORTED;
    }
    if (ld->ld_defconn == nullptr && ldap_open_defconn(ld) < 0) return ld->ld_errno;
    LDAPConn *lc = ld->ld_defconn;
    if (ldap_int_tls_active(lc->lconn_sb))
        return refuse(ld, LDAP_LOCAL_ERROR, "TLS is already active on the connection");
    if (requests_on(ld, lc))
        return refuse(ld, LDAP_LOCAL_ERROR, "other requests are outstanding on the connection");

    char *oid = nullptr;
    struct berval *data = nullptr;
    const int rc = ldap_extended_operation_s(ld, LDAP_EXOP_START_TLS, nullptr, serverctrls,
                                             clientctrls, &oid, &data);
    ber_memfree(oid);
    ber_bvfree(data);
    if (rc != LDAP_SUCCESS) return rc;

    // The answer may have come on a connection that has gone since.
    lc = ld->ld_defconn;
    if (lc == nullptr) return refuse(ld, LDAP_SERVER_DOWN, "the connection was lost");
    const char *host = lc->lconn_server != nullptr ? lc->lconn_server->lud_host : nullptr;
    if (ldap_int_tls_start(ld, lc->lconn_sb, host) != 0) {
        const int code = ld->ld_errno;
        ldap_int_connection_lost(ld, lc, ld->ld_error);
        ld->ld_errno = code;
        return code;
    }
    ld->ld_errno = LDAP_SUCCESS;
    return LDAP_SUCCESS;
}
