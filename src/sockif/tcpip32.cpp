// Brevant's socket interface: the newer 32-bit interface, emulated over
// POSIX sockets, and the library's seam implemented on top of it.
#include "tcpip32.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sockif.h"

namespace tcpip32 {
namespace {
thread_local int last_error = 0;

int fail() noexcept
{
    last_error = errno;
    return -1;
}
}  // namespace

int ioctl(int s, unsigned long request, char *data) noexcept
{
    if (request != kFIONBIO || data == nullptr) {
        errno = EINVAL;
        return fail();
    }
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0) return fail();
    const int nb = *reinterpret_cast<int *>(data);
    const int want = nb != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (want != flags && ::fcntl(s, F_SETFL, want) < 0) return fail();
    return 0;
}

int recv(int s, char *buf, int len, int flags) noexcept
{
    const ssize_t n = ::recv(s, buf, static_cast<size_t>(len), flags);
    return n < 0 ? fail() : static_cast<int>(n);
}

int send(int s, const char *buf, int len, int flags) noexcept
{
    const ssize_t n = ::send(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    return n < 0 ? fail() : static_cast<int>(n);
}

int soclose(int s) noexcept { return ::close(s) < 0 ? fail() : 0; }

int sock_errno() noexcept { return last_error; }

}  // namespace tcpip32

namespace sockif {
namespace {
int clamp(ber_len_t len) noexcept { return len > 0x7fffffffU ? 0x7fffffff : static_cast<int>(len); }
}  // namespace

const char *interface_name() noexcept { return "tcpip32"; }

ber_slen_t recv(ber_socket_t s, void *buf, ber_len_t len) noexcept
{
    const int n = tcpip32::recv(s, static_cast<char *>(buf), clamp(len), 0);
    if (n < 0) errno = tcpip32::sock_errno();
    return n;
}

ber_slen_t send(ber_socket_t s, const void *buf, ber_len_t len) noexcept
{
    const int n = tcpip32::send(s, static_cast<const char *>(buf), clamp(len), 0);
    if (n < 0) errno = tcpip32::sock_errno();
    return n;
}

int close(ber_socket_t s) noexcept
{
    if (tcpip32::soclose(s) < 0) {
        errno = tcpip32::sock_errno();
        return -1;
    }
    return 0;
}

int set_nonblock(ber_socket_t s, int nb) noexcept
{
    int value = nb != 0 ? 1 : 0;
    if (tcpip32::ioctl(s, tcpip32::kFIONBIO, reinterpret_cast<char *>(&value)) < 0) {
        errno = tcpip32::sock_errno();
        return -1;
    }
    return 0;
}

}  // namespace sockif
