// What both socket interfaces share when rendered over POSIX sockets: the
// calls themselves, the per-thread "last socket error" that each interface
// reports through its sock_errno, and the step from an interface call's
// result to the seam's convention (errno set from sock_errno on failure).
// Included by exactly one interface file per deliverable; everything that
// differs between the interfaces (argument forms, request codes, descriptor
// sets, address layouts) stays in that file.
#ifndef LDAP_SOCKIF_POSIX_SOCKET_H
#define LDAP_SOCKIF_POSIX_SOCKET_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lber.h"
#include "sockif.h"

namespace sockif::posix {

// The error of the last failed socket call of this thread. The platform's
// interfaces keep their own error apart from the runtime's errno, and so do
// we: a later runtime call cannot disturb what sock_errno reports.
inline thread_local int last_error = 0;

inline int fail() noexcept
{
    last_error = errno;
    return -1;
}

inline int fail_with(int err) noexcept
{
    errno = err;
    return fail();
}

inline int sock_errno() noexcept { return last_error; }

// The interfaces take int lengths; a longer request is cut to what a
// single call can report.
inline int clamp(ber_len_t len) noexcept
{
    return len > 0x7fffffffU ? 0x7fffffff : static_cast<int>(len);
}

inline int recv(int s, char *buf, int len, int flags) noexcept
{
    if (len < 0) return fail_with(EINVAL);
    const ssize_t n = ::recv(s, buf, static_cast<size_t>(len), flags);
    return n < 0 ? fail() : static_cast<int>(n);
}

// A write to a connection the peer has closed must come back as EPIPE, not
// end the process with a signal.
inline int send(int s, const char *buf, int len, int flags) noexcept
{
    if (len < 0) return fail_with(EINVAL);
    const ssize_t n = ::send(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    return n < 0 ? fail() : static_cast<int>(n);
}

inline int soclose(int s) noexcept { return ::close(s) < 0 ? fail() : 0; }

// The effect of the FIONBIO request, whatever form the interface's
// I/O-control call gives it.
inline int set_nonblocking(int s, int nb) noexcept
{
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0) return fail();
    const int want = nb != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (want != flags && ::fcntl(s, F_SETFL, want) < 0) return fail();
    return 0;
}

// setsockopt(IPPROTO_TCP, TCP_NODELAY, 1), which both interfaces offer in
// the BSD form.
inline int set_nodelay(int s) noexcept
{
    const int one = 1;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0 ? fail() : 0;
}

// A stream socket of the internet family; the interface files have
// already mapped their own family and type numbers. Descriptors are not
// handed to programs the application starts.
inline int stream_socket() noexcept
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? fail() : s;
}

inline ConnectObserver connect_observer = nullptr;

// connect to an IPv4 address and port, both in network order.
inline int connect_inet(int s, std::uint32_t addr_net, std::uint16_t port_net) noexcept
{
    if (connect_observer != nullptr) connect_observer(s, addr_net, port_net);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = port_net;
    sin.sin_addr.s_addr = addr_net;
    return ::connect(s, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0 ? fail() : 0;
}

// getpeername; the peer's IPv4 address and port in network order (0 for a
// peer of another family).
inline int peer_inet(int s, std::uint32_t *addr_net, std::uint16_t *port_net) noexcept
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(s, reinterpret_cast<sockaddr *>(&ss), &len) < 0) return fail();
    *addr_net = 0;
    *port_net = 0;
    if (ss.ss_family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, &ss, sizeof sin);
        *addr_net = sin.sin_addr.s_addr;
        *port_net = sin.sin_port;
    }
    return 0;
}

// BSD inet_addr: every form it accepts ("a.b.c.d", "a.b.c", "a.b", "a", in
// decimal, octal or hex); INADDR_NONE otherwise.
inline std::uint32_t inet_addr(const char *text) noexcept
{
    if (text == nullptr) return INADDR_NONE;
    in_addr in{};
    return ::inet_aton(text, &in) != 0 ? in.s_addr : INADDR_NONE;
}

// BSD inet_ntoa, with a buffer per thread.
inline char *inet_ntoa(std::uint32_t addr_net) noexcept
{
    static thread_local char text[INET_ADDRSTRLEN];
    in_addr in{};
    in.s_addr = addr_net;
    if (::inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) text[0] = '\0';
    return text;
}

// Host to network order (and back: the conversion is its own inverse).
inline std::uint16_t net16(std::uint16_t v) noexcept
{
    if constexpr (std::endian::native == std::endian::big) return v;
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}
inline std::uint32_t net32(std::uint32_t v) noexcept
{
    if constexpr (std::endian::native == std::endian::big) return v;
    return (v >> 24) | ((v >> 8) & 0xFF00U) | ((v << 8) & 0xFF0000U) | (v << 24);
}

// Seam convention: a negative interface result leaves the interface's
// error in errno.
inline int seam_result(int n, int (*sock_errno_fn)() noexcept) noexcept
{
    if (n < 0) errno = sock_errno_fn();
    return n;
}

}  // namespace sockif::posix

#endif
