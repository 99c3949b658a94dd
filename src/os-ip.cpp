// The transport: from a server's URL, or a host and port, to a connected
// non-blocking TCP socket carrying the stream and read-ahead layers;
// and the descriptor sets that a handle waits on for its connections.
//
// Connecting, step by step:
//  1. A host name is looked up and each of its addresses tried in turn, each
//     with a fresh socket and the full connect limit; a dotted address (or
//     the address given when there is no name) is tried once.
//  2. The socket is refused before anything is sent when the handle's sets
//     could not hold it later (see ldap_int_prepare_socket).
//  3. The connect runs non-blocking, so that the limit ldo_tm_net can bound
//     it; a wait for writability with that limit follows every connect that
//     does not complete at once, and a writable socket is then checked for
//     really being connected (a refused connect is writable too).
//  4. The socket stays non-blocking. A blocking socket would let a server
//     that sends half a message, or stops reading what is sent to it, hold
//     the caller in recv or send beyond every time limit; the reader keeps
//     its progress between calls and the writer waits for writability
//     within the handle's limits instead.
//
// The sets come from the socket interface, which alone knows their layout:
// a count and 64 descriptors for the newer interface, a bit map of 2048 for
// the older. No descriptor is ever written outside them: adding to a full
// set, or a descriptor a set cannot represent, is refused and reported.
//
// "ldaps" gets TLS (src/tls.cpp) before anything else is sent, and a
// connection whose TLS does not start is closed: never plain TCP, which
// would send binds and passwords in the clear.
#include <cerrno>
#include <cstring>

#include "ldap-int.h"
#include "ldap_log.h"
#include "ldap_pvt.h"
#include "sockif/sockif.h"

int ldap_int_tblsize = 0;

namespace {


// The four sets of a handle lie one after the other in one block, in this
// order; only their size is known here.
enum SelectSet { si_readfds, si_writefds, si_use_readfds, si_use_writefds, kSelectSets };

sockif::DescriptorSet *select_set(void *sip, SelectSet which) noexcept
{
    return reinterpret_cast<sockif::DescriptorSet *>(static_cast<unsigned char *>(sip) +
                                                     which * sockif::descriptor_set_size());
}

ber_socket_t sockbuf_fd(Sockbuf *sb) noexcept
{
    ber_socket_t fd = -1;
    if (sb == nullptr || ber_sockbuf_ctrl(sb, SBCTL_GET_FD, &fd) != 1) return -1;
    return fd;
}

bool equals_nocase(const char *a, const char *b) noexcept
{
    for (;; ++a, ++b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(*a) != lower(*b)) return false;
        if (*a == '\0') return true;
    }
}

int connection_count(const LDAP *ld) noexcept
{
    int n = 0;
    for (const LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next) ++n;
    return n;
}

constexpr std::uint32_t kLoopback = 0x7F000001U;  // 127.0.0.1, host order

}  // namespace

void ldap_int_ip_init(void) { ldap_int_tblsize = sockif::descriptor_table_size(); }

int ldap_int_open_connection(LDAP *ld, LDAPConn *conn, LDAPURLDesc *srv, int async)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_int_open_connection\n");
    if (conn == nullptr || conn->lconn_sb == nullptr || srv == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (ldap_pvt_url_scheme2proto(srv->lud_scheme) != LDAP_PROTO_TCP) {
        ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_int_open_connection: scheme %s not supported\n",
              srv->lud_scheme != nullptr ? srv->lud_scheme : "(null)");
        errno = EPROTONOSUPPORT;
        return -1;
    }
    // A port beyond 16 bits would be cut to another, valid-looking one.
    if (srv->lud_port < 0 || srv->lud_port > 0xFFFF) {
        errno = EINVAL;
        return -1;
    }
    const int port = sockif::host_to_net16(static_cast<std::uint16_t>(srv->lud_port));
    const char *host = srv->lud_host;
    std::uint32_t address = 0;
    if (host == nullptr || *host == '\0') {
        host = nullptr;
        address = sockif::host_to_net32(kLoopback);
    }

    Sockbuf *sb = conn->lconn_sb;
    if (ldap_connect_to_host(ld, sb, 0, host, address, port, async) == -1) return -1;

    // Without the stream layer nothing would read, write or ever close the
    // socket. Without read-ahead the connection still works, one small
    // read at a time.
    if (ber_sockbuf_add_io(sb, &ber_sockbuf_io_tcp, SB_LEVEL_PROVIDER, nullptr) != 0) {
        ber_socket_t fd = sockbuf_fd(sb);
        ldap_pvt_close_socket(ld, fd);
        fd = -1;
        ber_sockbuf_ctrl(sb, SBCTL_SET_FD, &fd);
        errno = ENOMEM;
        return -1;
    }
    ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER, nullptr);

    // "ldaps": the TLS handshake and its checks come before any LDAP byte.
    if (equals_nocase(srv->lud_scheme, "ldaps") && ldap_int_tls_start(ld, sb, srv->lud_host) != 0) {
        ber_int_sb_close(sb);
        ber_int_sb_destroy(sb);
        errno = LDAP_INT_TLS_FAILED_ERRNO;
        return -1;
    }
    return 0;
}

int ldap_connect_to_host(LDAP *ld, Sockbuf *sb, int proto, const char *host, std::uint32_t address,
                         int port, int async)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_connect_to_host: %s\n", host != nullptr ? host : "(null)");

    // One address to try, or the list of a looked-up host.
    std::uint32_t single = address;
    char *single_list[2] = {reinterpret_cast<char *>(&single), nullptr};
    char **addrs = single_list;
    bool looked_up = false;
    if (host != nullptr && ldap_pvt_inet_aton(host, &single) == 0) {
        sockif::HostEntry *he = nullptr;
        char *buf = nullptr;
        int herr = 0;
        if (ldap_pvt_gethostbyname_a(host, nullptr, &buf, &he, &herr) != 0 || he == nullptr ||
            he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr ||
            he->h_length != static_cast<int>(sizeof single)) {
            errno = sockif::last_error();
            return -1;
        }
        addrs = he->h_addr_list;
        looked_up = true;
    }

    for (char **ap = addrs; *ap != nullptr; ++ap) {
        const ber_socket_t s = ldap_int_socket(ld, sockif::kAfInet, sockif::kSockStream);
        if (s == -1) return -1;
        if (ldap_int_prepare_socket(ld, s, proto) == -1) {
            const int err = errno;
            ldap_pvt_close_socket(ld, s);
            errno = err;
            return -1;
        }
        std::uint32_t addr;
        std::memcpy(&addr, *ap, sizeof addr);
        sockif::SocketAddress sin;
        sockif::make_inet_address(&sin, addr, static_cast<std::uint16_t>(port));
        ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_connect_to_host: Trying %s:%d\n", sockif::inet_ntoa(addr),
              static_cast<int>(sockif::net_to_host16(static_cast<std::uint16_t>(port))));

        if (ldap_pvt_connect(ld, s, &sin, static_cast<int>(sizeof sin), async) == 0) {
            ber_socket_t fd = s;
            ber_sockbuf_ctrl(sb, SBCTL_SET_FD, &fd);
            return 0;
        }
        // The attempt's error is what the caller learns, not the close's.
        const int err = errno;
        ldap_pvt_close_socket(ld, s);
        errno = err;
        if (!looked_up) return -1;
    }
    return -1;
}

int ldap_pvt_connect(LDAP *ld, ber_socket_t s, const sockif::SocketAddress *sin, int addrlen, int async)
{
    struct timeval limit {};
    struct timeval *tvp = nullptr;
    if (ld != nullptr && ld->ld_options.ldo_tm_net != nullptr) {
        limit = *ld->ld_options.ldo_tm_net;
        tvp = &limit;
    }
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_connect_timeout: fd: %d tm: %ld async: %d\n", s,
          tvp != nullptr ? static_cast<long>(limit.tv_sec) : -1L, async);

    // The wait below needs a set holding s; a socket that no set can hold
    // is refused before a connection is begun.
    if (!sockif::descriptor_representable(s)) {
        errno = EMFILE;
        return -1;
    }
    if (ldap_pvt_ndelay_on(ld, s) == -1) return -1;
    if (sockif::connect(s, sin, addrlen) != -1) return 0;
    errno = sockif::last_error();

    // The wait looks at writability only: a refused connect is writable
    // too and is told apart by the check that follows.
    if (ldap_int_tblsize == 0) ldap_int_ip_init();
    const int rc = sockif::wait_writable(s, ldap_int_tblsize, tvp);
    if (rc == -1) return -1;
    if (rc == 0) {
        ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_connect_timeout: timed out\n");
        errno = lber::kErrTimedOut;
        return -1;
    }
    return ldap_pvt_is_socket_ready(ld, s) == -1 ? -1 : 0;
}

int ldap_pvt_is_socket_ready(LDAP *, ber_socket_t s)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_is_sock_ready: %d\n", s);
    sockif::SocketAddress sin;
    int len = static_cast<int>(sizeof sin);
    if (sockif::getpeername(s, &sin, &len) != -1) return 0;

    // Not connected: a read brings the pending connection error into the
    // interface's error; what it reads does not matter.
    char ch;
    (void)sockif::recv(s, &ch, 1);
    errno = sockif::last_error();
    const char *text = std::strerror(errno);
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_is_socket_ready: error on socket %d: errno: %d (%s)\n", s, errno,
          text != nullptr ? text : "unknown error");
    return -1;
}

ber_socket_t ldap_int_socket(LDAP *, int family, int type)
{
    const ber_socket_t s = sockif::socket(family, type);
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_new_socket: %d\n", s);
    return s;
}

// Refusing here, before the connect, means a descriptor that the handle
// could never wait on costs no traffic. A handle never has more marked
// descriptors than connections, so keeping the connections below what one
// set holds keeps every later mark within the set.
int ldap_int_prepare_socket(LDAP *ld, ber_socket_t s, int)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_prepare_socket: %d\n", s);
    if (!sockif::descriptor_representable(s) ||
        (ld != nullptr && connection_count(ld) >= sockif::descriptor_table_size())) {
        ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_prepare_socket: descriptor %d does not fit the descriptor sets\n", s);
        errno = EMFILE;
        return -1;
    }
    return 0;
}

int ldap_pvt_close_socket(LDAP *, ber_socket_t s)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_close_socket: %d\n", s);
    return sockif::close(s);
}

int ldap_pvt_ndelay_on(LDAP *, ber_socket_t fd)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_ndelay_on: %d\n", fd);
    return ber_pvt_socket_set_nonblock(fd, 1);
}

int ldap_pvt_ndelay_off(LDAP *, ber_socket_t fd)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_ndelay_off: %d\n", fd);
    return ber_pvt_socket_set_nonblock(fd, 0);
}

// ---- Descriptor sets of a handle -------------------------------------

void *ldap_new_select_info(void)
{
    void *sip = ber_memcalloc(kSelectSets, static_cast<ber_len_t>(sockif::descriptor_set_size()));
    if (sip == nullptr) return nullptr;
    for (int i = 0; i < kSelectSets; ++i) sockif::set_zero(select_set(sip, static_cast<SelectSet>(i)));
    return sip;
}

void ldap_free_select_info(void *sip) { ber_memfree(sip); }

int ldap_mark_select_read(LDAP *ld, Sockbuf *sb)
{
    if (ld == nullptr || ld->ld_selectinfo == nullptr) return -1;
    const ber_socket_t fd = sockbuf_fd(sb);
    if (fd == -1) return -1;
    if (!sockif::set_add(select_set(ld->ld_selectinfo, si_readfds), fd)) {
        ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_mark_select_read: descriptor %d does not fit the read set\n", fd);
        return -1;
    }
    return 0;
}

void ldap_mark_select_clear(LDAP *ld, Sockbuf *sb)
{
    if (ld == nullptr || ld->ld_selectinfo == nullptr) return;
    const ber_socket_t fd = sockbuf_fd(sb);
    if (fd == -1) return;
    sockif::set_remove(select_set(ld->ld_selectinfo, si_writefds), fd);
    sockif::set_remove(select_set(ld->ld_selectinfo, si_readfds), fd);
}

int ldap_is_read_ready(LDAP *ld, Sockbuf *sb)
{
    if (ld == nullptr || ld->ld_selectinfo == nullptr) return 0;
    const ber_socket_t fd = sockbuf_fd(sb);
    if (fd == -1) return 0;
    return sockif::set_has(select_set(ld->ld_selectinfo, si_use_readfds), fd) ? 1 : 0;
}

int do_ldap_select(LDAP *ld, struct timeval *timeout)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "do_ldap_select\n");
    if (ldap_int_tblsize == 0) ldap_int_ip_init();
    if (ld == nullptr || ld->ld_selectinfo == nullptr) {
        errno = EINVAL;
        return -1;
    }
    void *sip = ld->ld_selectinfo;
    sockif::set_copy(select_set(sip, si_use_readfds), select_set(sip, si_readfds));
    sockif::set_copy(select_set(sip, si_use_writefds), select_set(sip, si_writefds));
    return sockif::select(ldap_int_tblsize, select_set(sip, si_use_readfds),
                          select_set(sip, si_use_writefds), nullptr, timeout);
}

int ldap_int_wait_writable(LDAP *, Sockbuf *sb, const struct timeval *timeout)
{
    const ber_socket_t fd = sockbuf_fd(sb);
    if (fd == -1) {
        errno = EBADF;
        return -1;
    }
    if (ldap_int_tblsize == 0) ldap_int_ip_init();
    return sockif::wait_writable(fd, ldap_int_tblsize, timeout);
}
