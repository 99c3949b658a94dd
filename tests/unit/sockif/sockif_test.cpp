// The socket interface of each deliverable, through its own calls and
// through the seam and the stream layer above it: the non-blocking switch
// must really change the socket, and the interface's errors must arrive in
// errno under the numbers the codec and the result reader test for.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lber-int.h"
#include "local_sockets.h"
#include "sockif/sockif.h"
#if defined(LDAP_TEST_BREVANT)
#include "sockif/tcpip32.h"
#elif defined(LDAP_TEST_OLMISK)
#include "sockif/so32.h"
#endif

using testsupport::fd_is_nonblocking;
using testsupport::LocalSockets;

TEST(SocketInterface, DeliverableBindsItsOwnInterface)
{
    const std::string deliverable = LDAP_TEST_DELIVERABLE;
    const std::string want = deliverable == "Brevant" ? "tcpip32" : deliverable == "Olmisk" ? "so32" : "?";
    EXPECT_EQ(sockif::interface_name(), want);
}

#if defined(LDAP_TEST_BREVANT)
// The newer interface: three arguments, the request code 0x8004667E.
TEST(SocketInterface, NewerIoctlTakesThreeArgumentsAndItsOwnRequest)
{
    LocalSockets s(LocalSockets::Kind::UnixPair);
    ASSERT_TRUE(s.ok());
    static_assert(tcpip32::kFIONBIO == 0x8004667EUL);
    int on = 1;
    int off = 0;
    EXPECT_EQ(tcpip32::ioctl(s.ours(), 0x8004667EUL, reinterpret_cast<char *>(&on)), 0);
    EXPECT_TRUE(fd_is_nonblocking(s.ours()));
    // The older interface's request code means nothing here.
    EXPECT_EQ(tcpip32::ioctl(s.ours(), 0x667E, reinterpret_cast<char *>(&off)), -1);
    EXPECT_EQ(tcpip32::sock_errno(), EINVAL);
    EXPECT_TRUE(fd_is_nonblocking(s.ours()));
    EXPECT_EQ(tcpip32::ioctl(s.ours(), 0x8004667EUL, reinterpret_cast<char *>(&off)), 0);
    EXPECT_FALSE(fd_is_nonblocking(s.ours()));
    EXPECT_EQ(tcpip32::ioctl(s.ours(), 0x8004667EUL, nullptr), -1);
}
#elif defined(LDAP_TEST_OLMISK)
// The older interface: four arguments, request 0x667E and the data length.
TEST(SocketInterface, OlderIoctlTakesFourArgumentsWithTheDataLength)
{
    LocalSockets s(LocalSockets::Kind::UnixPair);
    ASSERT_TRUE(s.ok());
    static_assert(so32::kFIONBIO == 0x667E);
    int on = 1;
    int off = 0;
    EXPECT_EQ(so32::ioctl(s.ours(), 0x667E, reinterpret_cast<char *>(&on), 4), 0);
    EXPECT_TRUE(fd_is_nonblocking(s.ours()));
    EXPECT_EQ(so32::ioctl(s.ours(), 0x667E, reinterpret_cast<char *>(&off), 2), -1) << "wrong length";
    EXPECT_EQ(so32::sock_errno(), EINVAL);
    EXPECT_EQ(so32::ioctl(s.ours(), static_cast<int>(0x8004667EU), reinterpret_cast<char *>(&off), 4), -1)
        << "the newer interface's request code";
    EXPECT_TRUE(fd_is_nonblocking(s.ours()));
    EXPECT_EQ(so32::ioctl(s.ours(), 0x667E, reinterpret_cast<char *>(&off), 4), 0);
    EXPECT_FALSE(fd_is_nonblocking(s.ours()));
}
#endif

// Every way the library switches a socket must change the descriptor's
// flag both ways, and report a bad descriptor.
TEST(SocketInterface, NonblockingSwitchTogglesTheSocketFlag)
{
    struct Switch {
        const char *what;
        int (*set)(ber_socket_t fd, bool nb);  // 0 on success
    };
    const Switch switches[] = {
        {"seam", [](ber_socket_t fd, bool nb) { return sockif::set_nonblock(fd, nb ? 1 : 0); }},
        {"ber_pvt_socket_set_nonblock", [](ber_socket_t fd, bool nb) { return ber_pvt_socket_set_nonblock(fd, nb ? 5 : 0); }},
        {"SBCTL_SET_NONBLOCK",
         [](ber_socket_t fd, bool nb) {
             Sockbuf *sb = ber_sockbuf_alloc();
             ber_sockbuf_ctrl(sb, SBCTL_SET_FD, &fd);
             const int r = ber_sockbuf_ctrl(sb, SBCTL_SET_NONBLOCK, nb ? sb : nullptr);
             ber_sockbuf_free(sb);  // no layers: the socket stays open
             return r == 1 ? 0 : -1;
         }},
    };
    for (const Switch &sw : switches) {
        SCOPED_TRACE(sw.what);
        LocalSockets s(LocalSockets::Kind::TcpLoopback);
        ASSERT_TRUE(s.ok());
        ASSERT_FALSE(fd_is_nonblocking(s.ours()));
        EXPECT_EQ(sw.set(s.ours(), true), 0);
        EXPECT_TRUE(fd_is_nonblocking(s.ours()));
        EXPECT_EQ(sw.set(s.ours(), true), 0) << "switching on twice";
        EXPECT_TRUE(fd_is_nonblocking(s.ours()));
        EXPECT_EQ(sw.set(s.ours(), false), 0);
        EXPECT_FALSE(fd_is_nonblocking(s.ours()));

        const int closed = ::dup(s.ours());
        ::close(closed);
        errno = 0;
        EXPECT_NE(sw.set(closed, true), 0);
        EXPECT_EQ(errno, EBADF);
    }
}

TEST(SocketInterface, EmptyNonblockingSocketReportsWouldBlockThroughTheLayers)
{
    for (const bool readahead : {false, true}) {
        SCOPED_TRACE(readahead);
        LocalSockets s(LocalSockets::Kind::TcpLoopback);
        ASSERT_TRUE(s.ok());
        Sockbuf *sb = ber_sockbuf_alloc();
        ber_socket_t fd = s.release_ours();
        ASSERT_EQ(ber_sockbuf_add_io(sb, &ber_sockbuf_io_tcp, SB_LEVEL_PROVIDER, &fd), 0);
        if (readahead) {
            ASSERT_EQ(ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER, nullptr), 0);
        }
        ASSERT_EQ(ber_sockbuf_ctrl(sb, SBCTL_SET_NONBLOCK, sb), 1);

        char buf[8];
        errno = 0;
        EXPECT_EQ(ber_int_sb_read(sb, buf, sizeof buf), -1);
        EXPECT_EQ(errno, lber::kErrWouldBlock);
        EXPECT_TRUE(lber::is_would_block(errno));

        BerElement *ber = ber_alloc();
        ber_len_t len = 0;
        errno = 0;
        EXPECT_EQ(ber_get_next(sb, &len, ber), BER_NOTAG);
        EXPECT_EQ(errno, lber::kErrWouldBlock) << "what the result reader takes for 'nothing yet'";
        ber_free(ber, 1);

        // Data, then the peer's close: bytes, then end of stream (0).
        ASSERT_EQ(::send(s.peer(), "xy", 2, 0), 2);
        s.close_peer();
        ASSERT_EQ(ber_sockbuf_ctrl(sb, SBCTL_SET_NONBLOCK, nullptr), 1);
        EXPECT_EQ(ber_int_sb_read(sb, buf, sizeof buf), 2);
        EXPECT_EQ(std::memcmp(buf, "xy", 2), 0);
        EXPECT_EQ(ber_int_sb_read(sb, buf, sizeof buf), 0);
        ber_sockbuf_free(sb);
    }
}

TEST(SocketInterface, WriteToAClosedPeerIsAnErrorNotASignal)
{
    LocalSockets s(LocalSockets::Kind::UnixPair);
    ASSERT_TRUE(s.ok());
    s.close_peer();
    char data[] = "abc";
    errno = 0;
    EXPECT_EQ(sockif::send(s.ours(), data, 3), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(SocketInterface, SocketErrorIsKeptApartFromErrno)
{
    LocalSockets s(LocalSockets::Kind::UnixPair);
    ASSERT_TRUE(s.ok());
    const int closed = ::dup(s.ours());
    ::close(closed);
    char buf[4];
    EXPECT_EQ(sockif::recv(closed, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;  // some unrelated runtime call
#if defined(LDAP_TEST_BREVANT)
    EXPECT_EQ(tcpip32::sock_errno(), EBADF);
#elif defined(LDAP_TEST_OLMISK)
    EXPECT_EQ(so32::sock_errno(), EBADF);
#endif
    EXPECT_EQ(sockif::close(closed), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(SocketInterface, StreamLayerReadsAndWritesTheSocket)
{
    LocalSockets s(LocalSockets::Kind::UnixPair);
    ASSERT_TRUE(s.ok());
    Sockbuf *sb = ber_sockbuf_alloc();
    ber_socket_t fd = s.release_ours();
    ASSERT_EQ(ber_sockbuf_add_io(sb, &ber_sockbuf_io_tcp, SB_LEVEL_PROVIDER, &fd), 0);
    EXPECT_EQ(ber_sockbuf_ctrl(sb, SBCTL_DATA_READY, nullptr), 0) << "the stream layer answers nothing";
    char out[] = "ping";
    EXPECT_EQ(ber_int_sb_write(sb, out, 4), 4);
    char in[8] = {};
    ASSERT_EQ(::recv(s.peer(), in, sizeof in, 0), 4);
    EXPECT_STREQ(in, "ping");
    ASSERT_EQ(::send(s.peer(), "pong", 4, 0), 4);
    EXPECT_EQ(ber_int_sb_read(sb, in, 4), 4);
    EXPECT_EQ(std::memcmp(in, "pong", 4), 0);
    ber_sockbuf_free(sb);
    EXPECT_FALSE(testsupport::fd_is_open(fd));
}

// The address record is the interface's own: the newer one starts with a
// length and a family octet, the older one with a 16-bit family; port and
// address follow in network order, then eight zero bytes.
TEST(SocketInterface, SocketAddressHasTheInterfaceLayout)
{
    sockif::SocketAddress sa;
    std::memset(sa.bytes, 0xAA, sizeof sa.bytes);
    sockif::make_inet_address(&sa, sockif::host_to_net32(0x7F000001U), sockif::host_to_net16(389));
    const unsigned char tail[] = {0x01, 0x85, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(sa.bytes + 2, tail, sizeof tail), 0) << "port, address, zeros";
    std::uint16_t family16;
    std::memcpy(&family16, sa.bytes, 2);
#if defined(LDAP_TEST_BREVANT)
    EXPECT_EQ(sa.bytes[0], 0) << "length octet";
    EXPECT_EQ(sa.bytes[1], 2) << "family octet";
#elif defined(LDAP_TEST_OLMISK)
    EXPECT_EQ(family16, 2) << "16-bit family";
#endif
    EXPECT_EQ(sockif::net_to_host16(sockif::host_to_net16(389)), 389);
    EXPECT_STREQ(sockif::inet_ntoa(sockif::host_to_net32(0x0A000102U)), "10.0.1.2");
}
