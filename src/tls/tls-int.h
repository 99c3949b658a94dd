/* Private declarations of the TLS pieces (src/tls.cpp and src/tls/): the
 * socket-buffer layer over OpenSSL, the client context, the checks of the
 * server's certificate and the handshake. Only these files include
 * OpenSSL's headers. */
#ifndef LDAP_TLS_INT_H
#define LDAP_TLS_INT_H

#include <openssl/ssl.h>
#include <sys/time.h>

#include <cstddef>

#include "ldap-int.h"

/* The TLS layer. It sits at the provider level directly above the stream
 * layer and beneath the read-ahead layer; its setup takes the SSL object
 * (arg) over, with a BIO that reads and writes through the layer below.
 * Reads and writes that OpenSSL cannot finish now fail with a would-block
 * errno, exactly as a non-blocking socket does. */
extern Sockbuf_IO ldap_int_sockbuf_io_tls;

/* The layer's state. */
struct ldap_int_tls_layer {
    SSL *tl_ssl;
    Sockbuf_IO_Desc *tl_sbiod;
    /* While set, a read of the layer below first asks the socket whether
     * input is there, so that a handshake on a blocking socket can still
     * be bounded in time. */
    int tl_handshaking;
    /* The handshake is done: close sends close_notify. */
    int tl_established;
    /* errno of the last failure of the layer below (0: none), and whether
     * it reported the end of the stream. */
    int tl_lower_errno;
    int tl_lower_eof;
    /* Bytes the peer sent so far. */
    std::size_t tl_received;
    /* The names of the server's certificate, when they did not match. */
    char tl_names[512];
};

/* The state of sb's TLS layer, NULL when it has none. */
struct ldap_int_tls_layer *ldap_int_tls_layer_of(Sockbuf *sb);

/* A client context for the settings of lo: the trusted certificates (the
 * CA file or directory, else OpenSSL's default verify paths), the lowest
 * protocol version, the cipher list and the client certificate and key.
 * NULL with the reason in why when a setting cannot be used. */
SSL_CTX *ldap_int_tls_new_ctx(const struct ldapoptions *lo, char *why, std::size_t whylen);

/* Prepares ssl for a connection to host as the verification level of lo
 * asks: the host name (DNS names with the single-label wildcard rule) or IP
 * address against the certificate's subject alternative names, and the
 * server name indication for DNS names. 0, or -1 (no memory). */
int ldap_int_tls_prepare(SSL *ssl, const struct ldapoptions *lo, const char *host);

/* Waits until fd is readable (for_write false) or writable, at most tv
 * (NULL: without limit): 1 ready, 0 the time ran out, -1 with errno. */
int ldap_int_tls_wait(ber_socket_t fd, bool for_write, const struct timeval *tv);

/* How a handshake ended. */
enum class ldap_int_tls_outcome { done, timed_out, failed };

/* Runs the client handshake of sb's TLS layer, waiting for the socket as
 * OpenSSL asks, until limit (NULL: no limit) has passed. */
ldap_int_tls_outcome ldap_int_tls_handshake(Sockbuf *sb, struct ldap_int_tls_layer *tl,
                                            const struct timeval *limit);

/* Why a handshake with host failed, for the handle's error text. */
void ldap_int_tls_failure_text(struct ldap_int_tls_layer *tl, ldap_int_tls_outcome outcome,
                               const char *host, char *buf, std::size_t len);

#endif /* LDAP_TLS_INT_H */
