/*
 * Makes pairs of connected stream sockets inside one process and offers small helpers to inspect
 * or change a descriptor. The constructor fills both ends or leaves both at -1, which is what ok()
 * tests, then puts time-outs on them. From there each end is closed once: by the destructor, by
 * close_peer, or by whoever took it through release_ours.
 */
#include "local_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace testsupport {

namespace {

// Writes the two outputs only on success; on failure it closes whatever it opened and leaves them
// alone.
bool tcp_loopback(int *ours, int *peer)
{
    const int lst = ::socket(AF_INET, SOCK_STREAM, 0);
    if (lst < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t salen = sizeof sa;
    // Port 0 lets the kernel pick a free port, and getsockname then overwrites sa with the real
    // one, which the connect below needs.
    bool good = ::bind(lst, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
                ::listen(lst, 1) == 0 &&
                ::getsockname(lst, reinterpret_cast<sockaddr *>(&sa), &salen) == 0;
    int c = -1;
    int a = -1;
    if (good) {
        c = ::socket(AF_INET, SOCK_STREAM, 0);
        // Connecting before accepting does not deadlock in a single thread, because the kernel
        // completes the handshake through the listen backlog.
        good = c >= 0 && ::connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    if (good) {
        a = ::accept(lst, nullptr, nullptr);
        good = a >= 0;
    }
    ::close(lst);
    if (!good) {
        if (c >= 0) ::close(c);
        if (a >= 0) ::close(a);
        return false;
    }
    // Small writes must leave at once, as they would on the server's side.
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *ours = c;
    *peer = a;
    return true;
}

}  // namespace

LocalSockets::LocalSockets(Kind kind)
{
    if (kind == Kind::UnixPair) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            ours_ = fds[0];
            peer_ = fds[1];
        }
    } else if (!tcp_loopback(&ours_, &peer_)) {
        ours_ = peer_ = -1;
    }
    // A blocking call that should never have been made fails after a while
    // (EAGAIN) instead of hanging the test.
    const timeval limit{5, 0};
    for (const int fd : {ours_, peer_}) {
        if (fd < 0) continue;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
}

LocalSockets::~LocalSockets()
{
    if (ours_ >= 0) ::close(ours_);
    close_peer();
}

int LocalSockets::release_ours()
{
    const int fd = ours_;
    // With -1 stored, the destructor skips this end; ok() is false from here on.
    ours_ = -1;
    return fd;
}

void LocalSockets::close_peer()
{
    if (peer_ >= 0) ::close(peer_);
    // Forgetting the number makes a second call, such as the destructor's, harmless; otherwise it
    // could close an unrelated descriptor that had reused it.
    peer_ = -1;
}

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

bool fd_is_nonblocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

bool fd_set_nonblocking(int fd, bool nb)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    // Starts from the flags just read, so the other status flags survive.
    return ::fcntl(fd, F_SETFL, nb ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

void fd_shrink_send_buffer(int fd)
{
    const int size = 1;  // the kernel rounds up to its minimum
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace testsupport
