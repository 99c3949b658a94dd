// The transport against real listeners on 127.0.0.1: connecting (with the
// non-blocking mode and the layers it leaves), each address of a name in turn,
// the connect limit, the schemes it refuses without a socket, descriptors
// the handle's sets cannot hold, and the sets themselves with the wait on
// them. Names with several addresses come from the resolver of the socket
// interface's test seam; connect attempts are counted through its observer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ldap-int.h"
#include "ldap_pvt.h"
#include "local_sockets.h"
#include "sockif/sockif.h"
#if defined(LDAP_TEST_BREVANT)
#include "sockif/tcpip32.h"
#elif defined(LDAP_TEST_OLMISK)
#include "sockif/so32.h"
#endif

using testsupport::fd_is_nonblocking;
using testsupport::fd_is_open;
using testsupport::LocalSockets;

namespace {

std::uint32_t ip(const char *dotted)
{
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

int open_fd_count()
{
    int n = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// A TCP listener on addr (127.0.0.1 by default), on port (0: any).
class Listener {
public:
    explicit Listener(int backlog = 16, const char *addr = "127.0.0.1", std::uint16_t port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = ip(addr);
        socklen_t len = sizeof sa;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(sa.sin_port);
    }
    ~Listener()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    // Whether a connection is waiting to be accepted within ms.
    bool pending(int ms) const
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    // The next connection (-1 if none within a second).
    int accept_one() const
    {
        if (!pending(1000)) return -1;
        return ::accept(fd_, nullptr, nullptr);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ip("127.0.0.1");
    socklen_t len = sizeof sa;
    ::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    ::getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
    ::close(s);
    return ntohs(sa.sin_port);
}

// The handle as far as the transport uses it: the descriptor sets, the
// connect limit and the list of connections.
struct Handle {
    ldap ld{};
    timeval limit{};
    Handle() { ld.ld_selectinfo = ldap_new_select_info(); }
    ~Handle() { ldap_free_select_info(ld.ld_selectinfo); }
    void set_limit(long sec, long usec)
    {
        limit.tv_sec = sec;
        limit.tv_usec = usec;
        ld.ld_options.ldo_tm_net = &limit;
    }
};

// A connection record with a socket buffer of its own.
struct Conn {
    LDAPConn lc{};
    Conn() { lc.lconn_sb = ber_sockbuf_alloc(); }
    ~Conn() { ber_sockbuf_free(lc.lconn_sb); }
    ber_socket_t fd() const
    {
        ber_socket_t fd = -1;
        ber_sockbuf_ctrl(lc.lconn_sb, SBCTL_GET_FD, &fd);
        return fd;
    }
};

// An URL descriptor over texts the test owns.
struct Url {
    std::string scheme, host;
    LDAPURLDesc lud{};
    Url(const char *s, const char *h, int port) : scheme(s), host(h != nullptr ? h : "")
    {
        lud.lud_scheme = scheme.data();
        lud.lud_host = h != nullptr ? host.data() : nullptr;
        lud.lud_port = port;
    }
};

// ---- Test seam: a resolver and the connect attempts ------------------

struct Attempt {
    std::uint32_t addr;
    std::uint16_t port;
};
std::vector<Attempt> attempts;

void record_attempt(ber_socket_t, std::uint32_t addr, std::uint16_t port)
{
    attempts.push_back({addr, ntohs(port)});
}

struct Known {
    const char *name;
    std::vector<const char *> addrs;
};
std::vector<Known> known_names;

int test_resolver(const char *name, std::uint32_t *addrs, int max)
{
    for (const Known &k : known_names) {
        if (std::strcmp(k.name, name) != 0) continue;
        int n = 0;
        for (const char *a : k.addrs)
            if (n < max) addrs[n++] = ip(a);
        return n;
    }
    return 0;  // nothing else resolves while a test runs
}

class Transport : public ::testing::Test {
protected:
    void SetUp() override
    {
        attempts.clear();
        known_names.clear();
        sockif::set_connect_observer(record_attempt);
        sockif::set_test_resolver(test_resolver);
    }
    void TearDown() override
    {
        sockif::set_connect_observer(nullptr);
        sockif::set_test_resolver(nullptr);
    }
};

double elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// ---- Connecting --------------------------------------------------------

TEST_F(Transport, OpenConnectionLeavesABlockingSocketWithBothLayers)
{
    known_names = {{"ldap.test", {"127.0.0.1"}}};
    struct Case {
        const char *host;
    };
    const Case cases[] = {{"127.0.0.1"}, {"ldap.test"}, {""}, {nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host != nullptr ? c.host : "(null host)");
        attempts.clear();
        Listener l;
        ASSERT_TRUE(l.ok());
        Handle h;
        Conn conn;
        Url url("ldap", c.host, l.port());
        ASSERT_EQ(ldap_int_open_connection(&h.ld, &conn.lc, &url.lud, 0), 0);
        ASSERT_EQ(attempts.size(), 1u);
        EXPECT_EQ(attempts[0].addr, ip("127.0.0.1")) << "no host means the loopback address";
        EXPECT_EQ(attempts[0].port, l.port());

        const ber_socket_t fd = conn.fd();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(fd_is_nonblocking(fd));
        EXPECT_EQ(ber_sockbuf_ctrl(conn.lc.lconn_sb, SBCTL_HAS_IO, &ber_sockbuf_io_tcp), 1);
        EXPECT_EQ(ber_sockbuf_ctrl(conn.lc.lconn_sb, SBCTL_HAS_IO, &ber_sockbuf_io_readahead), 1);

        const int peer = l.accept_one();
        ASSERT_GE(peer, 0);
        // A read with nothing to read returns at once, even where a
        // blocking socket would wait for its receive time-out: the socket
        // really is non-blocking.
        const timeval rcv{2, 0};
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv), 0);
        char buf[16];
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ber_int_sb_read(conn.lc.lconn_sb, buf, sizeof buf), -1);
        EXPECT_TRUE(lber::is_would_block(errno));
        EXPECT_LT(elapsed_ms(t0), 1000.0);

        // Both directions through the layers.
        char ping[] = "ping";
        EXPECT_EQ(ber_int_sb_write(conn.lc.lconn_sb, ping, 4), 4);
        ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 4);
        ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
        pollfd ready{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 5000), 1);
        EXPECT_EQ(ber_int_sb_read(conn.lc.lconn_sb, buf, 4), 4);
        EXPECT_EQ(std::memcmp(buf, "pong", 4), 0);
        ::close(peer);
        ber_sockbuf_free(conn.lc.lconn_sb);
        conn.lc.lconn_sb = nullptr;
        EXPECT_FALSE(fd_is_open(fd)) << "the socket belongs to the socket buffer";
    }
}

TEST_F(Transport, RefusedDottedAddressIsTriedOnce)
{
    const int before = open_fd_count();
    Handle h;
    Conn conn;
    Url url("ldap", "127.0.0.1", closed_port());
    errno = 0;
    EXPECT_EQ(ldap_int_open_connection(&h.ld, &conn.lc, &url.lud, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(attempts.size(), 1u);
    EXPECT_EQ(conn.fd(), -1);
    EXPECT_EQ(ber_sockbuf_ctrl(conn.lc.lconn_sb, SBCTL_HAS_IO, &ber_sockbuf_io_tcp), 0);
    EXPECT_EQ(open_fd_count(), before) << "the failed socket was closed";
}

TEST_F(Transport, EachAddressOfANameIsTriedInTurn)
{
    Listener l;
    ASSERT_TRUE(l.ok());
    // Nothing listens on 127.0.0.2 and 127.0.0.3 at that port: both refuse.
    known_names = {{"multi.test", {"127.0.0.2", "127.0.0.3", "127.0.0.1"}},
                   {"none.test", {"127.0.0.2", "127.0.0.3"}}};
    const int before = open_fd_count();
    {
        Handle h;
        Conn conn;
        Url url("ldap", "multi.test", l.port());
        ASSERT_EQ(ldap_int_open_connection(&h.ld, &conn.lc, &url.lud, 0), 0);
        ASSERT_EQ(attempts.size(), 3u);
        const char *order[] = {"127.0.0.2", "127.0.0.3", "127.0.0.1"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(attempts[i].addr, ip(order[i])) << i;
            EXPECT_EQ(attempts[i].port, l.port()) << i;
        }
        EXPECT_EQ(open_fd_count(), before + 1) << "the two refused sockets were closed";
        const int peer = l.accept_one();
        EXPECT_GE(peer, 0);
        if (peer >= 0) ::close(peer);
    }
    EXPECT_EQ(open_fd_count(), before);

    attempts.clear();
    {
        Handle h;
        Conn conn;
        Url url("ldap", "none.test", l.port());
        errno = 0;
        EXPECT_EQ(ldap_int_open_connection(&h.ld, &conn.lc, &url.lud, 0), -1);
        EXPECT_EQ(attempts.size(), 2u) << "every address, then failure";
        EXPECT_EQ(errno, ECONNREFUSED) << "the last attempt's error";
        EXPECT_EQ(conn.fd(), -1);
    }
    EXPECT_EQ(open_fd_count(), before);

    attempts.clear();
    {
        Handle h;
        Conn conn;
        Url url("ldap", "unknown.test", l.port());
        EXPECT_EQ(ldap_int_open_connection(&h.ld, &conn.lc, &url.lud, 0), -1);
        EXPECT_TRUE(attempts.empty()) << "a name that is not found creates no socket";
        EXPECT_EQ(open_fd_count(), before);
    }
    EXPECT_FALSE(l.pending(0));
}

// A listener with backlog 0 whose queue is full drops further SYNs, so a
// connection to it is never established. Fills the queue; false if the
// system accepts regardless.
bool fill_backlog(const Listener &l, std::vector<int> *fillers)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(l.port());
    sa.sin_addr.s_addr = ip("127.0.0.1");
    for (int i = 0; i < 8; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        fillers->push_back(c);
        testsupport::fd_set_nonblocking(c, true);
        ::connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        pollfd p{c, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) return true;
    }
    return false;
}

TEST_F(Transport, ConnectLimitEndsAnUnansweredConnectWithTimedOut)
{
    Listener full(0);
    ASSERT_TRUE(full.ok());
    std::vector<int> fillers;
    if (!fill_backlog(full, &fillers)) {
        for (int c : fillers) ::close(c);
        GTEST_SKIP() << "the loopback listener took every connection; no way to leave one unanswered";
    }
    const int before = open_fd_count();
    struct Case {
        long sec, usec;
        double min_ms, max_ms;
    };
    const Case cases[] = {{0, 0, 0.0, 100.0}, {0, 200000, 180.0, 1500.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.usec);
        attempts.clear();
        Handle h;
        h.set_limit(c.sec, c.usec);
        Conn conn;
        Url url("ldap", "127.0.0.1", full.port());
        const auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(ldap_int_open_connection(&h.ld, &conn.lc, &url.lud, 0), -1);
        const double ms = elapsed_ms(t0);
        EXPECT_EQ(errno, lber::kErrTimedOut);
        EXPECT_EQ(attempts.size(), 1u);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LT(ms, c.max_ms);
        EXPECT_EQ(open_fd_count(), before);
    }

    // A name whose first address does not answer in time: the next one gets
    // a fresh, full limit.
    Listener second(16, "127.0.0.2", full.port());
    if (second.ok()) {
        known_names = {{"slow.test", {"127.0.0.1", "127.0.0.2"}}};
        attempts.clear();
        Handle h;
        h.set_limit(0, 200000);
        Conn conn;
        Url url("ldap", "slow.test", full.port());
        EXPECT_EQ(ldap_int_open_connection(&h.ld, &conn.lc, &url.lud, 0), 0);
        ASSERT_EQ(attempts.size(), 2u);
        EXPECT_EQ(attempts[1].addr, ip("127.0.0.2"));
        EXPECT_TRUE(fd_is_nonblocking(conn.fd()));
        const int peer = second.accept_one();
        EXPECT_GE(peer, 0);
        if (peer >= 0) ::close(peer);
    }
    for (int c : fillers) ::close(c);
}

// URLs that open no socket at all: "ldapi", and a port beyond 16 bits that
// would otherwise be cut to another one. ("ldaps" runs TLS: tls_test.cpp.)
TEST_F(Transport, RefusedUrlsOpenNoSocketAndSendNothing)
{
    Listener l;
    ASSERT_TRUE(l.ok());
    struct Case {
        const char *scheme;
        int port;
    };
    const Case cases[] = {{"ldapi", l.port()},
                          {"ldap", 0x10000 + l.port()},
                          {"ldap", -1}};
    const int before = open_fd_count();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + std::to_string(c.port));
        Handle h;
        Conn conn;
        Url url(c.scheme, "127.0.0.1", c.port);
        EXPECT_EQ(ldap_int_open_connection(&h.ld, &conn.lc, &url.lud, 0), -1);
        EXPECT_EQ(conn.fd(), -1);
        EXPECT_EQ(ber_sockbuf_ctrl(conn.lc.lconn_sb, SBCTL_HAS_IO, &ber_sockbuf_io_tcp), 0);
        EXPECT_EQ(open_fd_count(), before);
    }
    EXPECT_TRUE(attempts.empty());
    EXPECT_FALSE(l.pending(100)) << "the listener saw a connection";

    // The same listener is reachable with "ldap".
    Handle h;
    Conn conn;
    Url url("ldap", "127.0.0.1", l.port());
    EXPECT_EQ(ldap_int_open_connection(&h.ld, &conn.lc, &url.lud, 0), 0);
}

// Every allocation of opening a connection (the two layers and the
// read-ahead buffer) may fail: the connection then either fails with its
// socket closed, or works without read-ahead.
TEST_F(Transport, OpenConnectionSurvivesEveryAllocationFailure)
{
    Listener l(64);
    ASSERT_TRUE(l.ok());
    const int before = open_fd_count();
    const long total = testsupport::sweep_allocations([&](long k) {
        Sockbuf *sb = ber_sockbuf_alloc();
        if (sb == nullptr) return;
        Handle h;  // its sets are allocated before the failure is armed
        LDAPConn lc{};
        lc.lconn_sb = sb;
        Url url("ldap", "127.0.0.1", l.port());
        const int rc = ldap_int_open_connection(&h.ld, &lc, &url.lud, 0);
        ber_socket_t fd = -1;
        ber_sockbuf_ctrl(sb, SBCTL_GET_FD, &fd);
        if (rc == 0) {
            EXPECT_EQ(ber_sockbuf_ctrl(sb, SBCTL_HAS_IO, &ber_sockbuf_io_tcp), 1) << k;
            const int peer = l.accept_one();
            char ping[] = "ping";
            EXPECT_EQ(ber_int_sb_write(sb, ping, 4), 4) << k;
            char buf[4];
            EXPECT_EQ(::recv(peer, buf, 4, 0), 4) << k;
            ::close(peer);
        } else {
            EXPECT_EQ(fd, -1) << k;
            const int peer = l.accept_one();
            if (peer >= 0) ::close(peer);
        }
        ber_sockbuf_free(sb);
        EXPECT_EQ(open_fd_count(), before) << k;
    });
    EXPECT_GE(total, 3);
}

// ---- Descriptors the sets cannot hold ----------------------------------

#if defined(LDAP_TEST_BREVANT)
// The count-based set holds 64 descriptors: a handle with 64 connections
// opens no 65th, and the set itself takes no 65th member.
TEST_F(Transport, SixtyFifthConnectionIsRefusedBeforeConnecting)
{
    Listener l(128);
    ASSERT_TRUE(l.ok());
    for (const int existing : {63, 64}) {
        SCOPED_TRACE(existing);
        attempts.clear();
        Handle h;
        std::vector<LDAPConn> others(existing);
        for (int i = 0; i + 1 < existing; ++i) others[i].lconn_next = &others[i + 1];
        h.ld.ld_conns = &others[0];
        Conn conn;
        Url url("ldap", "127.0.0.1", l.port());
        const int before = open_fd_count();
        const int rc = ldap_int_open_connection(&h.ld, &conn.lc, &url.lud, 0);
        if (existing == 63) {
            EXPECT_EQ(rc, 0);
            const int peer = l.accept_one();
            EXPECT_GE(peer, 0);
            if (peer >= 0) ::close(peer);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EMFILE);
            EXPECT_TRUE(attempts.empty()) << "refused before the connect";
            EXPECT_EQ(open_fd_count(), before);
            EXPECT_FALSE(l.pending(100));
        }
    }
}

TEST(TransportSets, FullCountBasedSetTakesNoMore)
{
    Handle h;
    auto *sets = static_cast<tcpip32::fd_set *>(h.ld.ld_selectinfo);
    std::vector<Sockbuf *> sbs;
    for (int i = 0; i < 65; ++i) {
        Sockbuf *sb = ber_sockbuf_alloc();
        ber_socket_t fd = 1000 + i;  // numbers only: nothing is read
        ber_sockbuf_ctrl(sb, SBCTL_SET_FD, &fd);
        sbs.push_back(sb);
    }
    for (int i = 0; i < 64; ++i) EXPECT_EQ(ldap_mark_select_read(&h.ld, sbs[i]), 0) << i;
    EXPECT_EQ(ldap_mark_select_read(&h.ld, sbs[64]), -1);
    EXPECT_EQ(ldap_mark_select_read(&h.ld, sbs[10]), 0) << "a member is still accepted";
    EXPECT_EQ(sets[0].fd_count, 64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(sets[0].fd_array[i], 1000 + i);
    EXPECT_EQ(sets[1].fd_count, 0) << "the write set behind it is untouched";

    // Room again after one is cleared: the newcomer goes last.
    ldap_mark_select_clear(&h.ld, sbs[0]);
    EXPECT_EQ(ldap_mark_select_read(&h.ld, sbs[64]), 0);
    EXPECT_EQ(sets[0].fd_array[0], 1001);
    EXPECT_EQ(sets[0].fd_array[63], 1064);
    for (Sockbuf *sb : sbs) ber_sockbuf_free(sb);
}

TEST(TransportSets, CountBasedSetStoresOnceAndKeepsOrder)
{
    Handle h;
    auto *sets = static_cast<tcpip32::fd_set *>(h.ld.ld_selectinfo);
    std::vector<Sockbuf *> sbs;
    for (const ber_socket_t fd : {12, 7, 30, 5}) {
        Sockbuf *sb = ber_sockbuf_alloc();
        ber_socket_t d = fd;
        ber_sockbuf_ctrl(sb, SBCTL_SET_FD, &d);
        sbs.push_back(sb);
        EXPECT_EQ(ldap_mark_select_read(&h.ld, sb), 0);
    }
    EXPECT_EQ(ldap_mark_select_read(&h.ld, sbs[1]), 0);
    ASSERT_EQ(sets[0].fd_count, 4) << "marking twice stores once";
    ldap_mark_select_clear(&h.ld, sbs[1]);
    ASSERT_EQ(sets[0].fd_count, 3);
    EXPECT_EQ(sets[0].fd_array[0], 12);
    EXPECT_EQ(sets[0].fd_array[1], 30);
    EXPECT_EQ(sets[0].fd_array[2], 5);
    ldap_mark_select_clear(&h.ld, sbs[1]);
    EXPECT_EQ(sets[0].fd_count, 3) << "clearing a non-member changes nothing";
    for (Sockbuf *sb : sbs) ber_sockbuf_free(sb);
}
#endif

#if defined(LDAP_TEST_OLMISK)
TEST(TransportSets, BitMapHoldsOnlyDescriptorsBelow2048)
{
    Handle h;
    auto *sets = static_cast<so32::fd_set *>(h.ld.ld_selectinfo);
    struct Case {
        ber_socket_t fd;
        int mark;
    };
    const Case cases[] = {{0, 0}, {31, 0}, {32, 0}, {2047, 0}, {2048, -1}, {5000, -1}, {-5, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fd);
        Sockbuf *sb = ber_sockbuf_alloc();
        ber_socket_t fd = c.fd;
        ber_sockbuf_ctrl(sb, SBCTL_SET_FD, &fd);
        EXPECT_EQ(ldap_mark_select_read(&h.ld, sb), c.mark);
        EXPECT_EQ(ldap_mark_select_read(&h.ld, sb), c.mark) << "twice";
        ldap_mark_select_clear(&h.ld, sb);  // out of range: nothing to do, nothing written
        EXPECT_EQ(ldap_is_read_ready(&h.ld, sb), 0);
        ber_sockbuf_free(sb);
    }
    // Marked: 0, 31, 32, 2047 and cleared again; nothing anywhere else.
    for (int set = 0; set < 4; ++set)
        for (int w = 0; w < 64; ++w) EXPECT_EQ(sets[set].fds_bits[w], 0u) << set << " " << w;

    Sockbuf *a = ber_sockbuf_alloc();
    Sockbuf *b = ber_sockbuf_alloc();
    ber_socket_t fa = 2047, fb = 33;
    ber_sockbuf_ctrl(a, SBCTL_SET_FD, &fa);
    ber_sockbuf_ctrl(b, SBCTL_SET_FD, &fb);
    EXPECT_EQ(ldap_mark_select_read(&h.ld, a), 0);
    EXPECT_EQ(ldap_mark_select_read(&h.ld, b), 0);
    EXPECT_EQ(sets[0].fds_bits[63], 0x80000000u) << "bit 2047 % 32 of word 2047 / 32";
    EXPECT_EQ(sets[0].fds_bits[1], 0x2u);
    ldap_mark_select_clear(&h.ld, a);
    EXPECT_EQ(sets[0].fds_bits[63], 0u);
    EXPECT_EQ(sets[0].fds_bits[1], 0x2u);
    ber_sockbuf_free(a);
    ber_sockbuf_free(b);
}
#endif

namespace {

// Makes descriptors from 2048 on available; false when the limit cannot be
// raised that far.
bool allow_high_descriptors()
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur >= 4096) return true;
    rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur >= 2100;
}

// Holds every free descriptor below 2048, so that the next socket gets a
// higher one.
class LowDescriptorsTaken {
public:
    LowDescriptorsTaken()
    {
        const int base = ::open("/dev/null", O_RDONLY);
        if (base < 0) return;
        held_.push_back(base);
        for (;;) {
            const int d = ::dup(base);
            if (d < 0) break;
            if (d >= 2048) {
                ::close(d);
                ok_ = true;
                break;
            }
            held_.push_back(d);
        }
    }
    ~LowDescriptorsTaken()
    {
        for (int d : held_) ::close(d);
    }
    bool ok() const { return ok_; }

private:
    std::vector<int> held_;
    bool ok_ = false;
};

}  // namespace

// A socket numbered 2048 or more: the older interface's bit map cannot hold
// it, so the connection is refused before the connect; the newer
// interface's sets take it.
TEST_F(Transport, DescriptorBeyondTheBitMapIsRefusedBeforeConnecting)
{
    if (!allow_high_descriptors()) GTEST_SKIP() << "RLIMIT_NOFILE cannot be raised past 2048";
    Listener l;
    ASSERT_TRUE(l.ok());
    const bool bitmap = std::string(sockif::interface_name()) == "so32";
    Handle h;
    h.set_limit(5, 0);  // a wait that missed the descriptor would end, not hang
    Conn conn;
    int rc;
    {
        LowDescriptorsTaken taken;
        if (!taken.ok()) GTEST_SKIP() << "could not take the descriptors below 2048";
        Url url("ldap", "127.0.0.1", l.port());
        errno = 0;
        rc = ldap_int_open_connection(&h.ld, &conn.lc, &url.lud, 0);
        if (bitmap) {
            EXPECT_EQ(errno, EMFILE);
        }
    }
    if (bitmap) {
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(attempts.empty());
        EXPECT_EQ(conn.fd(), -1);
        EXPECT_FALSE(l.pending(100));
    } else {
        ASSERT_EQ(rc, 0);
        EXPECT_GE(conn.fd(), 2048);
        EXPECT_EQ(ldap_mark_select_read(&h.ld, conn.lc.lconn_sb), 0);
        const int peer = l.accept_one();
        EXPECT_GE(peer, 0);
        if (peer >= 0) ::close(peer);
    }
}

// A descriptor that no set of the interface can hold is refused by the
// connect before a connection is begun, and by the wait's own set.
TEST_F(Transport, ConnectRefusesADescriptorItsWaitCannotHold)
{
    if (!allow_high_descriptors()) GTEST_SKIP() << "RLIMIT_NOFILE cannot be raised past 2048";
    Listener l;
    ASSERT_TRUE(l.ok());
    const bool bitmap = std::string(sockif::interface_name()) == "so32";
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    const int high = ::dup2(s, 3000);
    ::close(s);
    ASSERT_EQ(high, 3000);
    Handle h;
    h.set_limit(5, 0);
    sockif::SocketAddress sin;
    sockif::make_inet_address(&sin, ip("127.0.0.1"), htons(l.port()));
    errno = 0;
    const int rc = ldap_pvt_connect(&h.ld, high, &sin, sizeof sin, 0);
    if (bitmap) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EMFILE);
        EXPECT_TRUE(attempts.empty());
        EXPECT_FALSE(l.pending(100));
        const timeval zero{0, 0};
        errno = 0;
        EXPECT_EQ(sockif::wait_writable(high, 2048, &zero), -1);
        EXPECT_EQ(errno, EMFILE);
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(fd_is_nonblocking(high));
        const timeval zero{0, 0};
        EXPECT_EQ(sockif::wait_writable(high, 64, &zero), 1);
        const int peer = l.accept_one();
        EXPECT_GE(peer, 0);
        if (peer >= 0) ::close(peer);
    }
    ::close(high);
}

// ---- The sets of a handle and the wait on them ------------------------

TEST(TransportSets, SelectWaitsForTheMarkedDescriptors)
{
    ldap_int_tblsize = 0;  // as before the library-wide set-up
    Handle h;
    LocalSockets one(LocalSockets::Kind::TcpLoopback);
    LocalSockets two(LocalSockets::Kind::TcpLoopback);
    ASSERT_TRUE(one.ok() && two.ok());
    Sockbuf *sb1 = ber_sockbuf_alloc();
    Sockbuf *sb2 = ber_sockbuf_alloc();
    ber_socket_t f1 = one.ours(), f2 = two.ours();
    ber_sockbuf_ctrl(sb1, SBCTL_SET_FD, &f1);
    ber_sockbuf_ctrl(sb2, SBCTL_SET_FD, &f2);
    ASSERT_EQ(ldap_mark_select_read(&h.ld, sb1), 0);
    ASSERT_EQ(ldap_mark_select_read(&h.ld, sb2), 0);

    // Nothing to read: the wait lasts its time and reports nothing.
    timeval tv{0, 100000};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(do_ldap_select(&h.ld, &tv), 0);
    EXPECT_GE(elapsed_ms(t0), 90.0);
    EXPECT_EQ(ldap_int_tblsize, sockif::descriptor_table_size()) << "set up by the first wait";
    EXPECT_EQ(ldap_is_read_ready(&h.ld, sb1), 0);
    EXPECT_EQ(ldap_is_read_ready(&h.ld, sb2), 0);

    // Data on the second: only it is ready, and the marks survive the wait.
    ASSERT_EQ(::send(two.peer(), "x", 1, 0), 1);
    tv = {5, 0};
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(do_ldap_select(&h.ld, &tv), 1);
    EXPECT_LT(elapsed_ms(t0), 2000.0);
    EXPECT_EQ(ldap_is_read_ready(&h.ld, sb1), 0);
    EXPECT_NE(ldap_is_read_ready(&h.ld, sb2), 0);
    EXPECT_EQ(do_ldap_select(&h.ld, nullptr), 1) << "no limit, and the data is still there";
    EXPECT_NE(ldap_is_read_ready(&h.ld, sb2), 0);

    // A peer that closes makes its descriptor readable too.
    one.close_peer();
    EXPECT_EQ(do_ldap_select(&h.ld, &tv), 2);
    EXPECT_NE(ldap_is_read_ready(&h.ld, sb1), 0);

    // Cleared descriptors are not waited for.
    ldap_mark_select_clear(&h.ld, sb1);
    ldap_mark_select_clear(&h.ld, sb2);
    tv = {0, 50000};
    EXPECT_EQ(do_ldap_select(&h.ld, &tv), 0);
    EXPECT_EQ(ldap_is_read_ready(&h.ld, sb2), 0);

    // Negative time values are refused alike under both interfaces.
    tv = {-1, 0};
    errno = 0;
    EXPECT_EQ(do_ldap_select(&h.ld, &tv), -1);
    EXPECT_EQ(errno, EINVAL);

    ber_sockbuf_free(sb1);  // no layers: the sockets stay with LocalSockets
    ber_sockbuf_free(sb2);
}

TEST(TransportSets, SelectInfoAllocationFailureGivesNull)
{
    testsupport::sweep_allocations([](long k) {
        void *si = ldap_new_select_info();
        if (k != 0) {
            EXPECT_EQ(si, nullptr);
        }
        ldap_free_select_info(si);
    });
}
