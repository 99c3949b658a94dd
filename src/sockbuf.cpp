// The stream layer: the bottom of a connection's layer stack, reading and
// writing the socket through the deliverable's socket interface. With the
// non-blocking switch it is all of the codec that touches a socket.
#include "lber-int.h"
#include "sockif/sockif.h"

namespace {

int sb_stream_setup(Sockbuf_IO_Desc *sbiod, void *arg)
{
    if (arg != nullptr) sbiod->sbiod_sb->sb_fd = *static_cast<const ber_socket_t *>(arg);
    return 0;
}

int sb_stream_ctrl(Sockbuf_IO_Desc *, int, void *) { return 0; }

ber_slen_t sb_stream_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
    return sockif::recv(sbiod->sbiod_sb->sb_fd, buf, len);
}

ber_slen_t sb_stream_write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
    return sockif::send(sbiod->sbiod_sb->sb_fd, buf, len);
}

// Once the stack has been closed the descriptor is -1; a second close (the
// owner's close followed by ber_sockbuf_free) must not hit whatever socket
// has since been given the same number.
int sb_stream_close(Sockbuf_IO_Desc *sbiod)
{
    const ber_socket_t fd = sbiod->sbiod_sb->sb_fd;
    if (fd != -1) sockif::close(fd);
    return 0;
}

}  // namespace

Sockbuf_IO ber_sockbuf_io_tcp = {
    sb_stream_setup, nullptr, sb_stream_ctrl, sb_stream_read, sb_stream_write, sb_stream_close,
};

int ber_pvt_socket_set_nonblock(ber_socket_t sd, int nb)
{
    return sockif::set_nonblock(sd, nb != 0 ? 1 : 0);
}
