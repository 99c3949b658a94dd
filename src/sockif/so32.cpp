// Olmisk's socket interface: the older split interface, emulated over
// POSIX sockets, and the library's seam implemented on top of it.
#include "so32.h"

#include "posix_socket.h"
#include "sockif.h"

namespace so32 {

// The older call states the argument's size separately; the only request
// the library makes passes one int.
int ioctl(int s, int request, char *data, int datalen) noexcept
{
    if (request != kFIONBIO || data == nullptr || datalen != static_cast<int>(sizeof(int)))
        return sockif::posix::fail_with(EINVAL);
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

}  // namespace so32

namespace sockif {

const char *interface_name() noexcept { return "so32"; }

ber_slen_t recv(ber_socket_t s, void *buf, ber_len_t len) noexcept
{
    return posix::seam_result(so32::recv(s, static_cast<char *>(buf), posix::clamp(len), 0),
                              so32::sock_errno);
}

ber_slen_t send(ber_socket_t s, const void *buf, ber_len_t len) noexcept
{
    return posix::seam_result(so32::send(s, static_cast<const char *>(buf), posix::clamp(len), 0),
                              so32::sock_errno);
}

int close(ber_socket_t s) noexcept { return posix::seam_result(so32::soclose(s), so32::sock_errno); }

// The older interface: four arguments, request 0x667E and the data length.
int set_nonblock(ber_socket_t s, int nb) noexcept
{
    int value = nb != 0 ? 1 : 0;
    return posix::seam_result(so32::ioctl(s, so32::kFIONBIO, reinterpret_cast<char *>(&value),
                                          static_cast<int>(sizeof value)),
                              so32::sock_errno);
}

}  // namespace sockif
