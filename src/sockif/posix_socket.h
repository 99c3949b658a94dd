// What both socket interfaces share when rendered over POSIX sockets: the
// calls themselves, the per-thread "last socket error" that each interface
// reports through its sock_errno, and the step from an interface call's
// result to the seam's convention (errno set from sock_errno on failure).
// Included by exactly one interface file per deliverable; everything that
// differs between the interfaces (argument forms, request codes, descriptor
// sets, address layouts) stays in that file.
#ifndef LDAP_SOCKIF_POSIX_SOCKET_H
#define LDAP_SOCKIF_POSIX_SOCKET_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lber.h"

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

// Seam convention: a negative interface result leaves the interface's
// error in errno.
inline int seam_result(int n, int (*sock_errno_fn)() noexcept) noexcept
{
    if (n < 0) errno = sock_errno_fn();
    return n;
}

}  // namespace sockif::posix

#endif
