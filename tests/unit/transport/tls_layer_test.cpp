// The TLS layer on a non-blocking socket, as the transport may leave a
// connection: a handshake that has to wait for the peer still completes
// within the limit, a record that is not all there is a read that would
// block (and the message reader picks up where it was once the rest
// arrives), and the layer's own reports (data ready, end of stream).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <thread>
#include <vector>

#include "ldap-int.h"
#include "local_sockets.h"
#include "mock_server.h"
#include "tls/tls-int.h"
#include "tls_certs.h"

namespace {

using testsupport::LocalSockets;
using testsupport::TestCerts;
namespace ber = testsupport::ber;

const TestCerts &certs()
{
    static TestCerts c;
    return c;
}

// The server's end of a socket pair, speaking TLS on its own thread; steps
// run in order after the handshake.
class TlsPeer {
public:
    explicit TlsPeer(int fd) : fd_(fd), ctx_(certs().server_ctx(TestCerts::Which::good)) {}
    ~TlsPeer()
    {
        if (thread_.joinable()) thread_.join();
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    // Runs the handshake after delay, then writes each chunk (one TLS record
    // each) with gap between them.
    void serve(std::chrono::milliseconds delay, std::vector<testsupport::Bytes> chunks,
               std::chrono::milliseconds gap)
    {
        thread_ = std::thread([this, delay, chunks, gap] {
            std::this_thread::sleep_for(delay);
            ssl_ = SSL_new(ctx_);
            SSL_set_fd(ssl_, fd_);
            if (SSL_accept(ssl_) != 1) {
                ERR_clear_error();
                return;
            }
            for (const auto &c : chunks) {
                std::this_thread::sleep_for(gap);
                SSL_write(ssl_, c.data(), static_cast<int>(c.size()));
            }
            SSL_shutdown(ssl_);
        });
    }

private:
    int fd_;
    SSL_CTX *ctx_;
    SSL *ssl_ = nullptr;
    std::thread thread_;
};

struct Client {
    Client()
    {
        EXPECT_EQ(ldap_create(&ld), 0);
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, certs().ca_file().c_str());
        const timeval tv{5, 0};
        ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
        sb = ber_sockbuf_alloc();
    }
    ~Client()
    {
        ber_sockbuf_free(sb);
        ldap_int_destroy_handle(ld);
    }
    void attach(int fd)
    {
        ber_socket_t s = fd;
        ber_sockbuf_ctrl(sb, SBCTL_SET_FD, &s);
        ber_sockbuf_add_io(sb, &ber_sockbuf_io_tcp, SB_LEVEL_PROVIDER, nullptr);
        ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER, nullptr);
    }
    LDAP *ld = nullptr;
    Sockbuf *sb = nullptr;
};

bool wait_readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

class TlsLayer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(certs().ok()); }
};

// A non-blocking socket and a peer that answers late: the handshake waits
// for it, and one message split over two records, the second late, reads
// as would-block until it is all there.
TEST_F(TlsLayer, NonBlockingSocketHandshakeAndPartialMessage)
{
    LocalSockets pair(LocalSockets::Kind::TcpLoopback);
    ASSERT_TRUE(pair.ok());
    TlsPeer peer(pair.peer());
    const testsupport::Bytes msg = ber::result(1, 0x6b, 0, "", std::string(300, 'x'));
    const testsupport::Bytes first(msg.begin(), msg.begin() + 100);
    const testsupport::Bytes rest(msg.begin() + 100, msg.end());
    peer.serve(std::chrono::milliseconds(200), {first, rest}, std::chrono::milliseconds(150));

    Client c;
    const int fd = pair.release_ours();
    c.attach(fd);
    ASSERT_TRUE(testsupport::fd_set_nonblocking(fd, true));
    ASSERT_EQ(ldap_int_tls_start(c.ld, c.sb, "localhost"), 0) << c.ld->ld_error;
    EXPECT_TRUE(testsupport::fd_is_nonblocking(fd)) << "the socket's mode is the transport's";

    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ber_len_t len = 0;
    int would_block = 0;
    ber_tag_t tag = LBER_DEFAULT;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        errno = 0;
        tag = ber_get_next(c.sb, &len, ber);
        if (tag != LBER_DEFAULT) break;
        ASSERT_TRUE(lber::is_would_block(errno)) << "errno " << errno;
        ++would_block;
        if (ber_sockbuf_ctrl(c.sb, SBCTL_DATA_READY, nullptr) != 1) wait_readable(fd, 1000);
    }
    EXPECT_EQ(tag, 0x30u);
    EXPECT_EQ(len, msg.size() - 4);  // 30 82 xx xx
    EXPECT_GE(would_block, 1) << "the second record came late";
    ber_free(ber, 1);

    // Then the peer's close_notify: the end of the stream.
    char b;
    ber_slen_t n = -1;
    for (int i = 0; i < 50; ++i) {
        n = ber_int_sb_read(c.sb, &b, 1);
        if (n >= 0 || !lber::is_would_block(errno)) break;
        wait_readable(fd, 100);
    }
    EXPECT_EQ(n, 0);
}

// On a blocking socket too the limit holds: the peer never answers.
TEST_F(TlsLayer, BlockingSocketHandshakeIsBoundedByTheLimit)
{
    LocalSockets pair(LocalSockets::Kind::TcpLoopback);
    ASSERT_TRUE(pair.ok());
    Client c;
    const timeval tv{0, 200000};
    ldap_set_option(c.ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    const int fd = pair.release_ours();
    c.attach(fd);
    ASSERT_TRUE(testsupport::fd_set_nonblocking(fd, false));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_int_tls_start(c.ld, c.sb, "localhost"), -1);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_STREQ(c.ld->ld_error, "TLS handshake timed out");
    EXPECT_EQ(c.ld->ld_errno, LDAP_CONNECT_ERROR);
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(ldap_int_tls_active(c.sb), 0);
}

// Bytes the server sent in the clear behind its StartTLS answer are not
// taken for part of the TLS stream: the start fails.
TEST_F(TlsLayer, BufferedPlaintextRefusesTheStart)
{
    LocalSockets pair(LocalSockets::Kind::TcpLoopback);
    ASSERT_TRUE(pair.ok());
    Client c;
    const int fd = pair.release_ours();
    c.attach(fd);
    const testsupport::Bytes two = ber::cat({ber::result(1, 0x78, 0), ber::result(2, 0x65, 0)});
    ASSERT_EQ(::send(pair.peer(), two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ber_len_t len = 0;
    ASSERT_EQ(ber_get_next(c.sb, &len, ber), 0x30u);
    ber_free(ber, 1);
    EXPECT_EQ(ldap_int_tls_start(c.ld, c.sb, "localhost"), -1);
    EXPECT_STREQ(c.ld->ld_error, "the server sent data before TLS started");
    EXPECT_EQ(ldap_int_tls_active(c.sb), 0);
}

}  // namespace
