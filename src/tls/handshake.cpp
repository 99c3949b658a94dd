// The client handshake, bounded in time whatever mode the socket is in.
//
// OpenSSL is driven as on a non-blocking socket: when it needs input or
// room for output it says so, and the wait for the socket happens here,
// with what is left of the limit. On a blocking socket the TLS layer asks
// for input before reading (tl_handshaking), so that no recv can outlast
// the limit either.
#include <openssl/err.h>

#include <cerrno>
#include <chrono>

#include "sockif/sockif.h"
#include "tls/tls-int.h"

namespace {

using Clock = std::chrono::steady_clock;

// Room for one descriptor set of either socket interface.
constexpr std::size_t kSetBytes = 1024;

struct timeval to_timeval(Clock::duration d)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    struct timeval tv {};
    if (us > 0) {
        tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1000000);
        tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1000000);
    }
    return tv;
}

}  // namespace

int ldap_int_tls_wait(ber_socket_t fd, bool for_write, const struct timeval *tv)
{
    if (ldap_int_tblsize == 0) ldap_int_ip_init();
    if (for_write) return sockif::wait_writable(fd, ldap_int_tblsize, tv);
    alignas(8) unsigned char storage[kSetBytes];
    if (sockif::descriptor_set_size() > sizeof storage || !sockif::descriptor_representable(fd)) {
        errno = EMFILE;
        return -1;
    }
    auto *set = reinterpret_cast<sockif::DescriptorSet *>(storage);
    sockif::set_zero(set);
    if (!sockif::set_add(set, fd)) {
        errno = EMFILE;
        return -1;
    }
    const int rc = sockif::select(ldap_int_tblsize, set, nullptr, nullptr, tv);
    if (rc <= 0) return rc;
    return sockif::set_has(set, fd) ? 1 : 0;
}

ldap_int_tls_outcome ldap_int_tls_handshake(Sockbuf *sb, struct ldap_int_tls_layer *tl,
                                            const struct timeval *limit)
{
    const bool bounded = limit != nullptr;
    const Clock::time_point deadline =
        bounded ? Clock::now() + std::chrono::seconds(limit->tv_sec) +
                      std::chrono::microseconds(limit->tv_usec)
                : Clock::time_point{};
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
        struct timeval left {};
        if (bounded) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                outcome = ldap_int_tls_outcome::timed_out;
                break;
            }
            left = to_timeval(deadline - now);
        }
        const int ready = ldap_int_tls_wait(fd, err == SSL_ERROR_WANT_WRITE, bounded ? &left : nullptr);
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
