// Waiting, as both interfaces' select does it, rendered over poll: poll has
// no limit on descriptor values (the older interface's bit map reaches 2048,
// beyond the local fd_set), and each interface file turns its own descriptor
// sets into poll entries and back. The readiness rules are BSD select's: a
// hung-up or failed socket is readable and writable, so that the call which
// follows reports the error instead of the wait lasting for ever.
// Included by exactly one interface file per deliverable.
#ifndef LDAP_SOCKIF_POSIX_SELECT_H
#define LDAP_SOCKIF_POSIX_SELECT_H

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "posix_socket.h"

namespace sockif::posix {

constexpr short kWantRead = POLLIN;
constexpr short kWantWrite = POLLOUT;
constexpr short kWantExcept = POLLPRI;

inline bool ready_read(short revents) noexcept { return (revents & (POLLIN | POLLHUP | POLLERR)) != 0; }
inline bool ready_write(short revents) noexcept { return (revents & (POLLOUT | POLLHUP | POLLERR)) != 0; }
inline bool ready_except(short revents) noexcept { return (revents & POLLPRI) != 0; }

// A time value as poll's milliseconds, rounded up so that a short wait is
// not turned into a poll, and capped at what poll takes.
inline int timeout_ms(std::uint64_t sec, std::uint64_t usec) noexcept
{
    const std::uint64_t cap = INT_MAX;
    if (sec >= cap / 1000) return INT_MAX;
    const std::uint64_t ms = sec * 1000 + (usec + 999) / 1000;
    return ms > cap ? INT_MAX : static_cast<int>(ms);
}

// poll over n entries with a limit in milliseconds (-1: none). The number
// of entries with events, or -1 with the socket error set; a descriptor
// that is not open fails the whole wait with EBADF, as select does.
inline int poll_wait(pollfd *fds, int n, int ms) noexcept
{
    const int rc = ::poll(fds, static_cast<nfds_t>(n), ms);
    if (rc < 0) return fail();
    for (int i = 0; i < n; ++i)
        if ((fds[i].revents & POLLNVAL) != 0) return fail_with(EBADF);
    return rc;
}

// The entry for fd among the first *n, appended when missing; null when
// capacity entries are in use.
inline pollfd *poll_entry(pollfd *fds, int *n, int capacity, int fd) noexcept
{
    for (int i = 0; i < *n; ++i)
        if (fds[i].fd == fd) return &fds[i];
    if (*n == capacity) return nullptr;
    pollfd *p = &fds[(*n)++];
    p->fd = fd;
    p->events = 0;
    p->revents = 0;
    return p;
}

// The events poll reported for fd among the first n entries (0 if absent).
inline short revents_of(const pollfd *fds, int n, int fd) noexcept
{
    for (int i = 0; i < n; ++i)
        if (fds[i].fd == fd) return fds[i].revents;
    return 0;
}

}  // namespace sockif::posix

#endif
