// The client handshake, bounded in time whatever mode the socket is in.
//
// OpenSSL is driven as on a non-blocking socket: when it needs input or
// room for output it says so, and the wait for the socket happens here,
// with what is left of the limit. On a blocking socket the TLS layer asks
// for input before reading (tl_handshaking), so that no recv can outlast
// the limit either.
#include <openssl/err.h>

#include <cerrno>

#include "session/deadline.h"
#include "sockif/sockif.h"
#include "tls/tls-int.h"

int ldap_int_tls_wait(ber_socket_t fd, bool for_write, const struct timeval *tv)
{
    if (ldap_int_tblsize == 0) ldap_int_ip_init();
    return sockif::wait_ready(fd, ldap_int_tblsize, tv, for_write);
}

ldap_int_tls_outcome ldap_int_tls_handshake(Sockbuf *sb, struct ldap_int_tls_layer *tl,
                                            const struct timeval *limit)
{
    const ldapint::Deadline deadline(limit);
    ERR_clear_error();
    tl->tl_handshaking = 1;
    ldap_int_tls_outcome outcome = ldap_int_tls_outcome::failed;
    for (;;) {
        const int rc = SSL_connect(tl->tl_ssl);
        if (rc == 1) {
            outcome = ldap_int_tls_outcome::done;
            break;
        }
        const int err = SSL_get_error(tl->tl_ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
        // Without a socket (an in-memory layer) nothing could ever become
        // ready: a peer that has nothing more to say has said all it will.
        const ber_socket_t fd = sb->sb_fd;
        if (fd == -1) {
            outcome = ldap_int_tls_outcome::timed_out;
            break;
        }
        if (deadline.passed()) {
            outcome = ldap_int_tls_outcome::timed_out;
            break;
        }
        struct timeval left {};
        const int ready = ldap_int_tls_wait(fd, err == SSL_ERROR_WANT_WRITE, deadline.remaining(&left));
        if (ready == 0) {
            outcome = ldap_int_tls_outcome::timed_out;
            break;
        }
        if (ready < 0 && errno != lber::kErrRetry) break;
    }
    tl->tl_handshaking = 0;
    if (outcome == ldap_int_tls_outcome::done) tl->tl_established = 1;
    return outcome;
}
