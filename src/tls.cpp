// The TLS entry point of the transport: turning a connected socket buffer
// into an encrypted, verified one, for "ldaps" connections right after the
// connect and for StartTLS after the server accepted it.
//
// The TLS layer goes beneath the read-ahead layer, so that the message
// reader and writer above work on plaintext exactly as before. The
// read-ahead layer is taken off for the handshake and put back after it: it
// can only be taken off while it holds nothing, which is also what makes a
// server's bytes sent in the clear after a StartTLS answer fail the start
// instead of being read as if they had come over TLS.
//
// A failure leaves its reason in the handle's error text and the code
// LDAP_CONNECT_ERROR; nothing of the application's is sent, and the caller
// closes the connection, which can no longer carry plaintext LDAP.
#include <openssl/err.h>

#include <cstring>

#include "ldap_log.h"
#include "sockif/sockif.h"
#include "tls/tls-int.h"

namespace {

constexpr const char *kLoopbackHost = "127.0.0.1";

int fail(LDAP *ld, int code, const char *why)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_int_tls_start: %s\n", why);
    ERR_clear_error();
    if (ld != nullptr) {
        ld->ld_errno = code;
        char *text = lber::dup_bytes(why, std::strlen(why));
        ber_memfree(ld->ld_error);
        ld->ld_error = text;
    }
    return -1;
}

// The limit of the handshake: the network time-out, or the time-out of
// synchronous calls when that ends first; none when neither is set.
const struct timeval *handshake_limit(const ldapoptions *lo)
{
    const struct timeval *net = lo->ldo_tm_net;
    const struct timeval *api = lo->ldo_tm_api;
    if (net == nullptr) return api;
    if (api == nullptr) return net;
    if (api->tv_sec != net->tv_sec) return api->tv_sec < net->tv_sec ? api : net;
    return api->tv_usec < net->tv_usec ? api : net;
}

SSL_CTX *context_of(LDAP *ld, const ldapoptions *lo, char *why, std::size_t whylen)
{
    if (ld != nullptr && ld->ld_tls_ctx != nullptr) return static_cast<SSL_CTX *>(ld->ld_tls_ctx);
    SSL_CTX *ctx = ldap_int_tls_new_ctx(lo, why, whylen);
    if (ld != nullptr) ld->ld_tls_ctx = ctx;
    return ctx;
}

}  // namespace

int ldap_int_tls_start(LDAP *ld, Sockbuf *sb, const char *host)
{
    if (host == nullptr || *host == '\0') host = kLoopbackHost;
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_int_tls_start: %s\n", host);
    if (sb == nullptr || sb->sb_iod == nullptr) return fail(ld, LDAP_CONNECT_ERROR, "not connected");
    if (ldap_int_tls_active(sb)) return fail(ld, LDAP_LOCAL_ERROR, "TLS is already active");
    const ldapoptions *lo = ld != nullptr ? &ld->ld_options : &ldap_int_global_options;

    char why[512];
    SSL_CTX *ctx = context_of(ld, lo, why, sizeof why);
    if (ctx == nullptr) return fail(ld, LDAP_CONNECT_ERROR, why);

    const bool readahead = ber_sockbuf_ctrl(sb, SBCTL_HAS_IO, &ber_sockbuf_io_readahead) == 1;
    if (readahead && ber_sockbuf_remove_io(sb, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER) != 0)
        return fail(ld, LDAP_CONNECT_ERROR, "the server sent data before TLS started");

    // TLS 1.3 ends the handshake with the client's Finished, and the first
    // request follows at once as another small write: held back until the
    // server acknowledges the first (which it delays), it would wait some
    // 40 ms on every new connection.
    if (sb->sb_fd != -1) (void)sockif::set_nodelay(sb->sb_fd);

    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr || ldap_int_tls_prepare(ssl, lo, host) != 0 ||
        ber_sockbuf_add_io(sb, &ldap_int_sockbuf_io_tls, SB_LEVEL_PROVIDER, ssl) != 0) {
        SSL_free(ssl);
        return fail(ld, LDAP_NO_MEMORY, "out of memory");
    }
    ldap_int_tls_layer *tl = ldap_int_tls_layer_of(sb);
    const ldap_int_tls_outcome outcome = ldap_int_tls_handshake(sb, tl, handshake_limit(lo));
    if (outcome != ldap_int_tls_outcome::done) {
        ldap_int_tls_failure_text(tl, outcome, host, why, sizeof why);
        ber_sockbuf_remove_io(sb, &ldap_int_sockbuf_io_tls, SB_LEVEL_PROVIDER);
        return fail(ld, LDAP_CONNECT_ERROR, why);
    }
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_int_tls_start: %s with %s\n",
                    SSL_get_version(tl->tl_ssl), SSL_get_cipher_name(tl->tl_ssl));
    // Without read-ahead the connection works, one record read at a time.
    if (readahead) ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER, nullptr);
    return 0;
}

int ldap_int_tls_active(Sockbuf *sb) { return ldap_int_tls_layer_of(sb) != nullptr ? 1 : 0; }

void ldap_int_tls_drop_ctx(LDAP *ld)
{
    if (ld == nullptr || ld->ld_tls_ctx == nullptr) return;
    // Connections already running keep the context alive through their
    // own reference.
    SSL_CTX_free(static_cast<SSL_CTX *>(ld->ld_tls_ctx));
    ld->ld_tls_ctx = nullptr;
}
