// The TLS layer of a socket buffer: OpenSSL's record layer between the
// read-ahead layer above and the stream layer below.
//
// OpenSSL reads and writes through a BIO of our own that calls the layer
// below (never the socket directly), so whatever lies beneath, a socket or
// an in-memory layer of the tests, carries the records. A record that
// arrives in pieces is a read that would block, as on a non-blocking
// socket; the layers above already know how to wait and come back.
#include <openssl/bio.h>
#include <openssl/err.h>

#include <cerrno>
#include <climits>

#include "tls/tls-int.h"

namespace {

ldap_int_tls_layer *layer(Sockbuf_IO_Desc *sbiod)
{
    return static_cast<ldap_int_tls_layer *>(sbiod->sbiod_pvt);
}

int clamp_int(ber_len_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

// ---- The BIO over the layer below ---------------------------------------

int bio_create(BIO *b)
{
    BIO_set_init(b, 1);
    return 1;
}

int bio_destroy(BIO *b)
{
    BIO_set_data(b, nullptr);
    return 1;
}

int bio_read(BIO *b, char *buf, int len)
{
    BIO_clear_retry_flags(b);
    auto *tl = static_cast<ldap_int_tls_layer *>(BIO_get_data(b));
    if (tl == nullptr || buf == nullptr || len <= 0) return 0;
    Sockbuf_IO_Desc *next = tl->tl_sbiod->sbiod_next;
    if (next == nullptr) {
        tl->tl_lower_errno = EBADF;
        return -1;
    }
    // A blocking socket would hold the handshake in recv for as long as
    // the peer keeps quiet; asking first keeps the wait in our hands.
    const ber_socket_t fd = tl->tl_sbiod->sbiod_sb->sb_fd;
    if (tl->tl_handshaking && fd != -1) {
        const struct timeval now {};
        if (ldap_int_tls_wait(fd, false, &now) == 0) {
            BIO_set_retry_read(b);
            return -1;
        }
    }
    ber_slen_t n;
    do {
        n = next->sbiod_io->sbi_read(next, buf, static_cast<ber_len_t>(len));
    } while (n < 0 && errno == lber::kErrRetry);
    if (n > 0) {
        tl->tl_received += static_cast<std::size_t>(n);
        return static_cast<int>(n);
    }
    if (n == 0) {
        tl->tl_lower_eof = 1;
        return 0;
    }
    if (lber::is_would_block(errno)) {
        BIO_set_retry_read(b);
        return -1;
    }
    tl->tl_lower_errno = errno;
    return -1;
}

int bio_write(BIO *b, const char *buf, int len)
{
    BIO_clear_retry_flags(b);
    auto *tl = static_cast<ldap_int_tls_layer *>(BIO_get_data(b));
    if (tl == nullptr || buf == nullptr || len <= 0) return 0;
    Sockbuf_IO_Desc *next = tl->tl_sbiod->sbiod_next;
    if (next == nullptr) {
        tl->tl_lower_errno = EBADF;
        return -1;
    }
    ber_slen_t n;
    do {
        n = next->sbiod_io->sbi_write(next, const_cast<char *>(buf), static_cast<ber_len_t>(len));
    } while (n < 0 && errno == lber::kErrRetry);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && lber::is_would_block(errno)) {
        BIO_set_retry_write(b);
        return -1;
    }
    tl->tl_lower_errno = n < 0 ? errno : EPIPE;
    return -1;
}

long bio_ctrl(BIO *, int cmd, long, void *)
{
    // Nothing is buffered here: a flush has nothing to do.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD *bio_method()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ldap sockbuf");
        if (m != nullptr) {
            BIO_meth_set_create(m, bio_create);
            BIO_meth_set_destroy(m, bio_destroy);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_ctrl(m, bio_ctrl);
        }
        return m;
    }();
    return method;
}

// ---- The layer -------------------------------------------------------------

int sb_tls_setup(Sockbuf_IO_Desc *sbiod, void *arg)
{
    auto *ssl = static_cast<SSL *>(arg);
    BIO_METHOD *method = bio_method();
    if (ssl == nullptr || method == nullptr) return -1;
    auto *tl = lber::alloc_array<ldap_int_tls_layer>(1);
    if (tl == nullptr) return -1;
    BIO *bio = BIO_new(method);
    if (bio == nullptr) {
        ber_memfree(tl);
        return -1;
    }
    tl->tl_ssl = ssl;
    tl->tl_sbiod = sbiod;
    BIO_set_data(bio, tl);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, tl);
    sbiod->sbiod_pvt = tl;
    return 0;
}

// Never refused: decrypted input that nobody read goes with the connection.
int sb_tls_remove(Sockbuf_IO_Desc *sbiod)
{
    ldap_int_tls_layer *tl = layer(sbiod);
    if (tl == nullptr) return 0;
    SSL_free(tl->tl_ssl);
    ERR_clear_error();
    ber_memfree(tl);
    sbiod->sbiod_pvt = nullptr;
    return 0;
}

int sb_tls_ctrl(Sockbuf_IO_Desc *sbiod, int opt, void *arg)
{
    ldap_int_tls_layer *tl = layer(sbiod);
    // Decrypted bytes, or records read ahead and not yet decrypted: the
    // socket may have nothing more to say while these wait.
    if (opt == SBCTL_DATA_READY && tl != nullptr && SSL_has_pending(tl->tl_ssl)) return 1;
    Sockbuf_IO_Desc *next = sbiod->sbiod_next;
    return next != nullptr ? next->sbiod_io->sbi_ctrl(next, opt, arg) : 0;
}

// OpenSSL's verdict on a read or write that did not move n bytes, as the
// layers' convention has it: 0 at the end of the stream, or -1 with errno.
ber_slen_t io_result(ldap_int_tls_layer *tl, int n)
{
    const int err = SSL_get_error(tl->tl_ssl, n);
    ERR_clear_error();
    switch (err) {
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        errno = lber::kErrWouldBlock;
        return -1;
    case SSL_ERROR_SYSCALL:
        if (tl->tl_lower_errno != 0) {
            errno = tl->tl_lower_errno;
            tl->tl_lower_errno = 0;
            return -1;
        }
        if (tl->tl_lower_eof) return 0;
        errno = ECONNRESET;
        return -1;
    default:
        // A record that does not decrypt or parse: the stream cannot be
        // trusted any further.
        errno = ECONNRESET;
        return -1;
    }
}

// One SSL_read or SSL_write (transfer) of up to len bytes at buf over the
// established session.
template <typename Transfer>
ber_slen_t sb_tls_transfer(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len, Transfer transfer)
{
    ldap_int_tls_layer *tl = layer(sbiod);
    if (tl == nullptr || !tl->tl_established) {
        errno = ENOTCONN;
        return -1;
    }
    if (len == 0) return 0;
    ERR_clear_error();
    const int n = transfer(tl->tl_ssl, buf, clamp_int(len));
    if (n > 0) return n;
    return io_result(tl, n);
}

ber_slen_t sb_tls_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
    return sb_tls_transfer(sbiod, buf, len, SSL_read);
}

ber_slen_t sb_tls_write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
    return sb_tls_transfer(sbiod, buf, len, SSL_write);
}

// One attempt at close_notify: a peer that does not take it now is not
// waited for, the connection is going away.
int sb_tls_close(Sockbuf_IO_Desc *sbiod)
{
    ldap_int_tls_layer *tl = layer(sbiod);
    if (tl == nullptr) return 0;
    if (tl->tl_established) {
        tl->tl_established = 0;
        (void)SSL_shutdown(tl->tl_ssl);
        ERR_clear_error();
    }
    return 0;
}

}  // namespace

Sockbuf_IO ldap_int_sockbuf_io_tls = {
    sb_tls_setup, sb_tls_remove, sb_tls_ctrl, sb_tls_read, sb_tls_write, sb_tls_close,
};

ldap_int_tls_layer *ldap_int_tls_layer_of(Sockbuf *sb)
{
    if (sb == nullptr) return nullptr;
    for (Sockbuf_IO_Desc *d = sb->sb_iod; d != nullptr; d = d->sbiod_next)
        if (d->sbiod_io == &ldap_int_sockbuf_io_tls) return layer(d);
    return nullptr;
}
