// Brevant's socket interface: the newer 32-bit interface, emulated over
// POSIX sockets, and the library's seam implemented on top of it.
#include "tcpip32.h"

#include <cstring>

#include "posix_resolver.h"
#include "posix_select.h"
#include "posix_socket.h"
#include "sockif.h"

// The runtime's byte-order macros would rewrite the interface's own helpers.
#undef htons
#undef htonl
#undef ntohs

namespace tcpip32 {

// Carries the library's socket calls through two layers: the sockif functions convert arguments
// and call the tcpip32 functions, which check the newer interface's argument forms and hand the
// work to sockif::posix helpers. Failing socket calls are reported through posix::seam_result,
// which is given tcpip32::sock_errno. A descriptor set is a counted array, so membership is a
// linear search and capacity depends on how many descriptors it holds, not on their values.
// Waiting gathers the arrays into pollfd entries, polls, and compacts each array to its ready
// members, so a caller must refill or copy a set before waiting again.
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

int socket(int domain, int type, int protocol) noexcept
{
    if (domain != kAF_INET) return sockif::posix::fail_with(EAFNOSUPPORT);
    if (type != kSOCK_STREAM || protocol != 0) return sockif::posix::fail_with(EPROTONOSUPPORT);
    return sockif::posix::stream_socket();
}

int connect(int s, sockaddr *name, int namelen) noexcept
{
    // The length is checked before the family is read, so a record too short for a sockaddr_in is
    // refused with EINVAL whatever it holds.
    if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in)))
        return sockif::posix::fail_with(EINVAL);
    if (name->sa_family != kAF_INET) return sockif::posix::fail_with(EAFNOSUPPORT);
    sockaddr_in sin;
    std::memcpy(&sin, name, sizeof sin);
    return sockif::posix::connect_inet(s, sin.sin_addr.s_addr, sin.sin_port);
}

int getpeername(int s, sockaddr *name, int *namelen) noexcept
{
    // *namelen must state enough room for a whole sockaddr_in; a smaller buffer is refused rather
    // than given a cut-off address.
    if (name == nullptr || namelen == nullptr || *namelen < static_cast<int>(sizeof(sockaddr_in)))
        return sockif::posix::fail_with(EINVAL);
    sockaddr_in sin{};
    // Address and port are filled straight into the zeroed local record, and the caller's buffer
    // is written only after this succeeds.
    if (sockif::posix::peer_inet(s, &sin.sin_addr.s_addr, &sin.sin_port) < 0) return -1;
    sin.sin_family = kAF_INET;
    std::memcpy(name, &sin, sizeof sin);
    *namelen = static_cast<int>(sizeof sin);
    return 0;
}

int __TCPFDIsSet(int s, fd_set *set) noexcept
{
    if (set == nullptr) return 0;
    // Capping the count keeps the search inside fd_array even if the record holds a count above
    // its capacity.
    const int n = set->fd_count < kFD_SETSIZE ? set->fd_count : kFD_SETSIZE;
    for (int i = 0; i < n; ++i)
        if (set->fd_array[i] == s) return 1;
    return 0;
}

// The first argument is ignored because each set carries its own count. Null sets are skipped, and
// the result is the number of ready memberships over the three sets.
int select(int, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout) noexcept
{
    namespace px = sockif::posix;
    int ms = -1;
    if (timeout != nullptr) {
        // The fields are signed here, and the casts below would turn -1 into an enormous unsigned
        // wait, so negatives are refused first.
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return px::fail_with(EINVAL);
        ms = px::timeout_ms(static_cast<std::uint64_t>(timeout->tv_sec),
                            static_cast<std::uint64_t>(timeout->tv_usec));
    }
    // Ties each set to the events it asks for and the test that reads the answer, so one loop body
    // serves reading, writing and exceptions.
    struct Wanted {
        fd_set *set;
        short events;
        bool (*ready)(short) noexcept;
    };
    const Wanted wanted[] = {{readfds, px::kWantRead, px::ready_read},
                             {writefds, px::kWantWrite, px::ready_write},
                             {exceptfds, px::kWantExcept, px::ready_except}};
    // Sized for the case where the three sets are full and share no descriptor.
    pollfd fds[3 * kFD_SETSIZE];
    int n = 0;
    for (const Wanted &w : wanted) {
        if (w.set == nullptr) continue;
        // The cap is stored in the set itself, so the compacting pass after the wait walks the
        // same members as this one.
        if (w.set->fd_count > kFD_SETSIZE) w.set->fd_count = kFD_SETSIZE;
        for (int i = 0; i < w.set->fd_count; ++i) {
            pollfd *p = px::poll_entry(fds, &n, 3 * kFD_SETSIZE, w.set->fd_array[i]);
            // Interests are added with |=, so an entry already holding events for this descriptor
            // from another set keeps them.
            if (p != nullptr) p->events |= w.events;
        }
    }
    // On failure the function leaves before compacting, so the members are still in place for a
    // retry.
    if (px::poll_wait(fds, n, ms) < 0) return -1;

    // Each set keeps its ready members, still in their order.
    int total = 0;
    for (const Wanted &w : wanted) {
        if (w.set == nullptr) continue;
        std::uint16_t kept = 0;
        for (int i = 0; i < w.set->fd_count; ++i) {
            const int fd = w.set->fd_array[i];
            // kept never runs ahead of i, so writing in place overwrites only slots already read.
            // If 5, 9 and 12 are waited for and 9 and 12 are ready, the array starts 9, 12 and the
            // count becomes 2.
            if (w.ready(px::revents_of(fds, n, fd))) w.set->fd_array[kept++] = fd;
        }
        w.set->fd_count = kept;
        // A descriptor ready in two sets is counted once for each.
        total += kept;
    }
    return total;
}

hostent *gethostbyname(const char *name) noexcept
{
    // Storage is per thread: another thread's lookup leaves this entry alone, but this thread's
    // next one reuses it.
    static thread_local sockif::posix::HostStorage<hostent> storage;
    return sockif::posix::lookup_host(storage, name);
}

// Hands out the location instead of the value, so the caller must dereference it, and do so before
// another lookup on the thread can change it.
int *tcp_h_errno() noexcept { return &sockif::posix::last_h_error; }

std::uint32_t inet_addr(const char *cp) noexcept { return sockif::posix::inet_addr(cp); }

char *inet_ntoa(in_addr in) noexcept { return sockif::posix::inet_ntoa(in.s_addr); }

// The parentheses around the name keep a function-like macro called htons from expanding in this
// definition.
std::uint16_t(htons)(std::uint16_t v) noexcept { return sockif::posix::net16(v); }
std::uint32_t(htonl)(std::uint32_t v) noexcept { return sockif::posix::net32(v); }
std::uint16_t(ntohs)(std::uint16_t v) noexcept { return sockif::posix::net16(v); }

}  // namespace tcpip32

namespace sockif {

struct DescriptorSet {
    tcpip32::fd_set set;
};

namespace {

// Adding: only when not yet a member and the count is below 64; the new
// member goes at the end.
bool fd_add(tcpip32::fd_set *set, int s) noexcept
{
    if (s < 0) return false;
    // Membership is tested before capacity, so adding an existing member to a full set still
    // reports true, and no duplicate is stored.
    if (tcpip32::__TCPFDIsSet(s, set) != 0) return true;
    if (set->fd_count >= tcpip32::kFD_SETSIZE) return false;
    set->fd_array[set->fd_count++] = s;
    return true;
}

// Removing: every later member moves down one place.
void fd_remove(tcpip32::fd_set *set, int s) noexcept
{
    const int n = set->fd_count < tcpip32::kFD_SETSIZE ? set->fd_count : tcpip32::kFD_SETSIZE;
    for (int i = 0; i < n; ++i) {
        if (set->fd_array[i] != s) continue;
        // Shifting keeps the remaining members in order: removing 7 from 4, 7, 9 leaves 4, 9 with
        // a count of 2.
        for (int j = i + 1; j < n; ++j) set->fd_array[j - 1] = set->fd_array[j];
        set->fd_count = static_cast<std::uint16_t>(n - 1);
        // Stopping at the first match is enough for sets filled through fd_add, which stores a
        // descriptor at most once.
        return;
    }
}

// Returns null for null, which keeps the wait unlimited, otherwise out. Only large values are
// clamped, so select has to refuse negative ones before calling this.
tcpip32::timeval *interface_time(const struct ::timeval *tv, tcpip32::timeval *out) noexcept
{
    if (tv == nullptr) return nullptr;
    const auto clamp = [](long long v) {
        // Values above 2147483647 are held at that limit, because narrowing them could yield a
        // negative time, which tcpip32::select would refuse with EINVAL.
        return static_cast<std::int32_t>(v > INT32_MAX ? INT32_MAX : v);
    };
    out->tv_sec = clamp(tv->tv_sec);
    out->tv_usec = clamp(tv->tv_usec);
    return out;
}

}  // namespace

const char *interface_name() noexcept { return "tcpip32"; }

ber_slen_t recv(ber_socket_t s, void *buf, ber_len_t len) noexcept
{
    // The interface's length is an int, so len is clamped; a caller with more data must continue
    // from the returned count.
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
    // The request reads an int through the char pointer, so the flag needs to be a real int, and
    // it only has to live for this call.
    int value = nb != 0 ? 1 : 0;
    return posix::seam_result(tcpip32::ioctl(s, tcpip32::kFIONBIO, reinterpret_cast<char *>(&value)),
                              tcpip32::sock_errno);
}

int set_nodelay(ber_socket_t s) noexcept
{
    return posix::seam_result(posix::set_nodelay(s), tcpip32::sock_errno);
}

int last_error() noexcept { return tcpip32::sock_errno(); }

void make_inet_address(SocketAddress *sa, std::uint32_t addr_net, std::uint16_t port_net) noexcept
{
    tcpip32::sockaddr_in sin{};
    // sin_len stays 0 here and in tcpip32::getpeername; connect checks the family and the separate
    // length argument, not this field.
    sin.sin_len = 0;
    sin.sin_family = tcpip32::kAF_INET;
    sin.sin_port = port_net;
    sin.sin_addr.s_addr = addr_net;
    static_assert(sizeof sin == sizeof sa->bytes);
    std::memcpy(sa->bytes, &sin, sizeof sin);
}

std::uint16_t host_to_net16(std::uint16_t v) noexcept { return tcpip32::htons(v); }
std::uint16_t net_to_host16(std::uint16_t v) noexcept { return tcpip32::ntohs(v); }
std::uint32_t host_to_net32(std::uint32_t v) noexcept { return tcpip32::htonl(v); }

std::uint32_t inet_addr(const char *text) noexcept { return tcpip32::inet_addr(text); }

const char *inet_ntoa(std::uint32_t addr_net) noexcept
{
    tcpip32::in_addr in{};
    in.s_addr = addr_net;
    return tcpip32::inet_ntoa(in);
}

ber_socket_t socket(int family, int type) noexcept
{
    return posix::seam_result(tcpip32::socket(family, type, 0), tcpip32::sock_errno);
}

int connect(ber_socket_t s, const SocketAddress *sa, int len) noexcept
{
    tcpip32::sockaddr name;
    std::memcpy(&name, sa->bytes, sizeof name);
    return posix::seam_result(tcpip32::connect(s, &name, len), tcpip32::sock_errno);
}

int getpeername(ber_socket_t s, SocketAddress *sa, int *len) noexcept
{
    tcpip32::sockaddr name{};
    const int rc = posix::seam_result(tcpip32::getpeername(s, &name, len), tcpip32::sock_errno);
    // Copied only on success, so sa keeps its old content when the socket has no peer.
    if (rc == 0) std::memcpy(sa->bytes, &name, sizeof name);
    return rc;
}

HostEntry *gethostbyname(const char *name, int *herr) noexcept
{
    // The strings and address list are shared with the lookup's storage, not duplicated, so a
    // caller that needs them past this thread's next lookup must copy them.
    static thread_local HostEntry entry;
    const tcpip32::hostent *he = tcpip32::gethostbyname(name);
    if (he == nullptr) {
        if (herr != nullptr) *herr = *tcpip32::tcp_h_errno();
        return nullptr;
    }
    entry.h_name = he->h_name;
    entry.h_aliases = he->h_aliases;
    entry.h_addrtype = he->h_addrtype;
    entry.h_length = he->h_length;
    entry.h_addr_list = he->h_addr_list;
    return &entry;
}

std::size_t descriptor_set_size() noexcept { return sizeof(DescriptorSet); }

int descriptor_table_size() noexcept { return tcpip32::kFD_SETSIZE; }

// True does not promise that set_add will succeed, since a full set still refuses a new
// descriptor.
bool descriptor_representable(ber_socket_t s) noexcept { return s >= 0; }

// Resetting the count is enough: searches stop at fd_count, so old values left in fd_array are not
// seen.
void set_zero(DescriptorSet *set) noexcept { set->set.fd_count = 0; }

bool set_add(DescriptorSet *set, ber_socket_t s) noexcept { return fd_add(&set->set, s); }

void set_remove(DescriptorSet *set, ber_socket_t s) noexcept { fd_remove(&set->set, s); }

bool set_has(const DescriptorSet *set, ber_socket_t s) noexcept
{
    // The cast only satisfies the interface's non-const parameter; __TCPFDIsSet reads the set
    // without changing it.
    return tcpip32::__TCPFDIsSet(s, const_cast<tcpip32::fd_set *>(&set->set)) != 0;
}

void set_copy(DescriptorSet *to, const DescriptorSet *from) noexcept { *to = *from; }

int select(int nfds, DescriptorSet *readfds, DescriptorSet *writefds, DescriptorSet *exceptfds,
           const struct ::timeval *timeout) noexcept
{
    // This has to precede interface_time, whose clamp bounds values only from above.
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0))
        return posix::fail_with(EINVAL);
    tcpip32::timeval tv;
    return posix::seam_result(
        tcpip32::select(nfds, readfds != nullptr ? &readfds->set : nullptr,
                        writefds != nullptr ? &writefds->set : nullptr,
                        exceptfds != nullptr ? &exceptfds->set : nullptr,
                        interface_time(timeout, &tv)),
        tcpip32::sock_errno);
}

int wait_ready(ber_socket_t s, int nfds, const struct ::timeval *timeout, bool for_write) noexcept
{
    DescriptorSet set;
    set_zero(&set);
    // A freshly zeroed set has room, so this fails only for a negative s, before any waiting is
    // done.
    if (!set_add(&set, s)) return posix::fail_with(EMFILE);
    const int rc = for_write ? select(nfds, nullptr, &set, nullptr, timeout)
                             : select(nfds, &set, nullptr, nullptr, timeout);
    if (rc < 0) return -1;
    // After a time-out select has compacted the set to nothing, so the membership test gives 0.
    return set_has(&set, s) ? 1 : 0;
}

int wait_writable(ber_socket_t s, int nfds, const struct ::timeval *timeout) noexcept
{
    return wait_ready(s, nfds, timeout, true);
}

void set_test_resolver(TestResolver fn) noexcept { posix::test_resolver = fn; }

void set_connect_observer(ConnectObserver fn) noexcept { posix::connect_observer = fn; }

}  // namespace sockif
