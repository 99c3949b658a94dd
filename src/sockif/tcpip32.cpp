// Brevant's socket interface: the newer 32-bit interface, emulated over
// POSIX sockets, and the library's seam implemented on top of it.
#include "tcpip32.h"

#include "posix_socket.h"
#include "sockif.h"

namespace tcpip32 {

int ioctl(int s, unsigned long request, char *data) noexcept
{
    if (request != kFIONBIO || data == nullptr) return sockif::posix::fail_with(EINVAL);
    return sockif::posix::set_nonblocking(s, *reinterpret_cast<const int *>(data));
}

int recv(int s, char *buf, int len, int flags) noexcept
{
    return sockif::posix::recv(s, buf, len, flags);
}

int send(int s, const char *buf, int len, int flags) noexcept
{
    return sockif::posix::send(s, buf, len, flags);
}

int soclose(int s) noexcept { return sockif::posix::soclose(s); }

int sock_errno() noexcept { return sockif::posix::sock_errno(); }

}  // namespace tcpip32

namespace sockif {

const char *interface_name() noexcept { return "tcpip32"; }

ber_slen_t recv(ber_socket_t s, void *buf, ber_len_t len) noexcept
{
    return posix::seam_result(tcpip32::recv(s, static_cast<char *>(buf), posix::clamp(len), 0),
                              tcpip32::sock_errno);
}

ber_slen_t send(ber_socket_t s, const void *buf, ber_len_t len) noexcept
{
    return posix::seam_result(
        tcpip32::send(s, static_cast<const char *>(buf), posix::clamp(len), 0),
        tcpip32::sock_errno);
}

int close(ber_socket_t s) noexcept
{
    return posix::seam_result(tcpip32::soclose(s), tcpip32::sock_errno);
}

// The newer interface: three arguments, the request code carries the size
// of the argument (0x8004667E).
int set_nonblock(ber_socket_t s, int nb) noexcept
{
    int value = nb != 0 ? 1 : 0;
    return posix::seam_result(tcpip32::ioctl(s, tcpip32::kFIONBIO, reinterpret_cast<char *>(&value)),
                              tcpip32::sock_errno);
}

}  // namespace sockif
