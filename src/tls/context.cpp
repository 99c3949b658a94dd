// The client context of a handle: everything about TLS that does not
// depend on the server, built once from the handle's settings.
//
// The files named by the settings are read here and only here. Their
// contents, the private key above all, never reach a trace or an error
// text: those name the file and OpenSSL's reason.
#include <openssl/err.h>

#include <cstdio>

#include "tls/tls-int.h"

namespace {

// What OpenSSL said last, for an error text.
const char *openssl_reason()
{
    const unsigned long e = ERR_peek_last_error();
    const char *r = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return r != nullptr ? r : "unknown reason";
}

SSL_CTX *refuse(SSL_CTX *ctx, char *why, std::size_t whylen, const char *what, const char *name)
{
    std::snprintf(why, whylen, "%s%s%s: %s", what, name != nullptr ? " " : "",
                  name != nullptr ? name : "", openssl_reason());
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
}

// A key file protected by a pass phrase is refused rather than have
// OpenSSL prompt on the application's terminal.
int no_pass_phrase(char *, int, int, void *) { return 0; }

}  // namespace

SSL_CTX *ldap_int_tls_new_ctx(const struct ldapoptions *lo, char *why, std::size_t whylen)
{
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return refuse(nullptr, why, whylen, "cannot set up TLS", nullptr);

    if (SSL_CTX_set_min_proto_version(ctx, lo->ldo_tls_protocol_min) != 1)
        return refuse(ctx, why, whylen, "lowest TLS version not available", nullptr);
    // An LDAP message carries its own length, so a connection that ends
    // without close_notify cannot cut one short unnoticed: the message
    // reader sees the end of the stream in the middle of it.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_NO_COMPRESSION);
    // ber_flush writes what is left of a message after a partial write,
    // from wherever its buffer now is.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Records are read as many at a time as the socket holds, not header
    // and body one call each; what is buffered shows in SBCTL_DATA_READY.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 65536);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_default_passwd_cb(ctx, no_pass_phrase);

    if (lo->ldo_tls_cacertfile != nullptr || lo->ldo_tls_cacertdir != nullptr) {
        if (SSL_CTX_load_verify_locations(ctx, lo->ldo_tls_cacertfile, lo->ldo_tls_cacertdir) != 1)
            return refuse(ctx, why, whylen, "cannot load CA certificates from",
                          lo->ldo_tls_cacertfile != nullptr ? lo->ldo_tls_cacertfile
                                                            : lo->ldo_tls_cacertdir);
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return refuse(ctx, why, whylen, "cannot load the default CA certificates", nullptr);
    }

    if (lo->ldo_tls_ciphers != nullptr && SSL_CTX_set_cipher_list(ctx, lo->ldo_tls_ciphers) != 1)
        return refuse(ctx, why, whylen, "cipher list not accepted", lo->ldo_tls_ciphers);

    if ((lo->ldo_tls_certfile == nullptr) != (lo->ldo_tls_keyfile == nullptr)) {
        std::snprintf(why, whylen, "a client certificate needs both a certificate and a key file");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (lo->ldo_tls_certfile != nullptr) {
        if (SSL_CTX_use_certificate_chain_file(ctx, lo->ldo_tls_certfile) != 1)
            return refuse(ctx, why, whylen, "cannot load client certificate", lo->ldo_tls_certfile);
        if (SSL_CTX_use_PrivateKey_file(ctx, lo->ldo_tls_keyfile, SSL_FILETYPE_PEM) != 1)
            return refuse(ctx, why, whylen, "cannot load client key", lo->ldo_tls_keyfile);
        if (SSL_CTX_check_private_key(ctx) != 1)
            return refuse(ctx, why, whylen, "client key does not match certificate",
                          lo->ldo_tls_certfile);
    }
    return ctx;
}
