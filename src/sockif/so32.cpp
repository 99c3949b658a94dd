// Olmisk's socket interface: the older split interface, emulated over
// POSIX sockets, and the library's seam implemented on top of it.
#include "so32.h"

#include <cstring>
#include <initializer_list>

#include "posix_resolver.h"
#include "posix_select.h"
#include "posix_socket.h"
#include "sockif.h"

namespace {

// Carries the library's socket calls through two layers: the sockif functions convert arguments
// and call the so32 and tcp32 functions, which check the older interface's argument forms and hand
// the work to sockif::posix helpers. Failing socket calls are reported through posix::seam_result,
// which is given so32::sock_errno. Descriptor sets are bit maps, so waiting turns bits into a
// pollfd array, polls, and turns ready entries back into bits. A set must be zeroed before
// descriptors are added, and select overwrites it, so a caller keeps a copy or rebuilds it for the
// next wait.
bool bit_in_range(int d) noexcept { return d >= 0 && d < so32::kFD_SETSIZE; }

// Gives the bit within a word; the caller picks the word with d / 32. Descriptor 37 is in word 1,
// and its mask is 1 << 5, or 0x20.
std::uint32_t bit_mask(int d) noexcept { return 1U << (d % so32::kNFDBITS); }

bool bit_test(const so32::fd_set *set, int d) noexcept
{
    // The range test has to come first: it stops the expression before an out-of-range d can index
    // past fds_bits.
    return bit_in_range(d) && (set->fds_bits[d / so32::kNFDBITS] & bit_mask(d)) != 0;
}

}  // namespace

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

int socket(int domain, int type, int protocol) noexcept
{
    if (domain != kAF_INET) return sockif::posix::fail_with(EAFNOSUPPORT);
    if (type != kSOCK_STREAM || protocol != 0) return sockif::posix::fail_with(EPROTONOSUPPORT);
    return sockif::posix::stream_socket();
}

int connect(int s, sockaddr *name, int namelen) noexcept
{
    // The length is checked before the family is read, so a record shorter than 16 bytes is
    // refused with EINVAL whatever it holds.
    if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in)))
        return sockif::posix::fail_with(EINVAL);
    if (name->sa_family != kAF_INET) return sockif::posix::fail_with(EAFNOSUPPORT);
    sockaddr_in sin;
    // Copying into a sockaddr_in gives access to port and address without reading one struct type
    // through a pointer to another.
    std::memcpy(&sin, name, sizeof sin);
    return sockif::posix::connect_inet(s, sin.sin_addr.s_addr, sin.sin_port);
}

int getpeername(int s, sockaddr *name, int *namelen) noexcept
{
    // *namelen is both input and output: the room the caller has on entry, the size written on
    // success.
    if (name == nullptr || namelen == nullptr || *namelen < static_cast<int>(sizeof(sockaddr_in)))
        return sockif::posix::fail_with(EINVAL);
    // Zeroing the record first means sin_zero reaches the caller as zeros. On failure neither name
    // nor *namelen is touched.
    sockaddr_in sin{};
    if (sockif::posix::peer_inet(s, &sin.sin_addr.s_addr, &sin.sin_port) < 0) return -1;
    sin.sin_family = kAF_INET;
    std::memcpy(name, &sin, sizeof sin);
    *namelen = static_cast<int>(sizeof sin);
    return 0;
}

int bsdselect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout) noexcept
{
    namespace px = sockif::posix;
    if (nfds < 0) return px::fail_with(EINVAL);
    // A larger nfds is cut to the size of the bit map rather than refused, which keeps the loops
    // below inside fds_bits.
    const int limit = nfds < kFD_SETSIZE ? nfds : kFD_SETSIZE;
    const int ms = timeout != nullptr ? px::timeout_ms(timeout->tv_sec, timeout->tv_usec) : -1;

    // One entry per descriptor is enough, since a descriptor in several sets merges its interests
    // into one events value; n therefore cannot exceed limit.
    pollfd fds[kFD_SETSIZE];
    int n = 0;
    for (int d = 0; d < limit; ++d) {
        short events = 0;
        if (readfds != nullptr && bit_test(readfds, d)) events |= px::kWantRead;
        if (writefds != nullptr && bit_test(writefds, d)) events |= px::kWantWrite;
        if (exceptfds != nullptr && bit_test(exceptfds, d)) events |= px::kWantExcept;
        // Skipping descriptors in no set keeps the array dense, so an entry's index is not its
        // descriptor; the later pass reads the number back from fds[i].fd.
        if (events == 0) continue;
        fds[n].fd = d;
        fds[n].events = events;
        fds[n].revents = 0;
        ++n;
    }
    // Returning before the clearing loop leaves the caller's sets as they were when the wait
    // fails.
    if (px::poll_wait(fds, n, ms) < 0) return -1;

    // The descriptors below nfds are rewritten to the ready ones; the
    // entries are in ascending order, so one pass puts the bits back.
    for (fd_set *set : {readfds, writefds, exceptfds}) {
        if (set == nullptr) continue;
        // Bits at or above limit keep their value. With nfds 40, word 0 is cleared whole and word
        // 1 loses only bits 0 to 7.
        for (int d = 0; d < limit; ++d) set->fds_bits[d / kNFDBITS] &= ~bit_mask(d);
    }
    // Counts memberships, not descriptors: one that is ready for both reading and writing adds 2.
    int total = 0;
    for (int i = 0; i < n; ++i) {
        const int d = fds[i].fd;
        const short ev = fds[i].revents;
        const std::uint32_t mask = bit_mask(d);
        // The events test limits the answer to what was asked, and it also shows that readfds is
        // not null, because the flag was set only from a bit found there.
        if ((fds[i].events & px::kWantRead) != 0 && px::ready_read(ev)) {
            readfds->fds_bits[d / kNFDBITS] |= mask;
            ++total;
        }
        if ((fds[i].events & px::kWantWrite) != 0 && px::ready_write(ev)) {
            writefds->fds_bits[d / kNFDBITS] |= mask;
            ++total;
        }
        if ((fds[i].events & px::kWantExcept) != 0 && px::ready_except(ev)) {
            exceptfds->fds_bits[d / kNFDBITS] |= mask;
            ++total;
        }
    }
    return total;
}

}  // namespace so32

namespace tcp32 {

so32::hostent *gethostbyname(const char *name) noexcept
{
    // Each thread has its own storage, so lookups on different threads do not overwrite each
    // other, while a second lookup on one thread reuses the first one's entry.
    static thread_local sockif::posix::HostStorage<so32::hostent> storage;
    return sockif::posix::lookup_host(storage, name);
}

int tcp_h_errno() noexcept { return sockif::posix::last_h_error; }

std::uint32_t inet_addr(const char *cp) noexcept { return sockif::posix::inet_addr(cp); }

char *inet_ntoa(so32::in_addr in) noexcept { return sockif::posix::inet_ntoa(in.s_addr); }

// The platform swaps because it is little-endian; what the callers want is
// the conversion to and from network order.
std::uint16_t bswap(std::uint16_t v) noexcept { return sockif::posix::net16(v); }
std::uint32_t lswap(std::uint32_t v) noexcept { return sockif::posix::net32(v); }

}  // namespace tcp32

namespace sockif {

struct DescriptorSet {
    so32::fd_set set;
};

namespace {

// Returns null for null, which bsdselect takes as no time limit, otherwise out. Only the upper
// bound is clamped, so negative values must be refused beforehand, as select does.
so32::timeval *interface_time(const struct ::timeval *tv, so32::timeval *out) noexcept
{
    if (tv == nullptr) return nullptr;
    const auto clamp = [](long long v) {
        // Without the clamp the narrowing would wrap: 4294967296 seconds would become 0, a poll
        // instead of a long wait.
        return static_cast<std::uint32_t>(v > static_cast<long long>(UINT32_MAX) ? UINT32_MAX : v);
    };
    out->tv_sec = clamp(tv->tv_sec);
    out->tv_usec = clamp(tv->tv_usec);
    return out;
}

}  // namespace

const char *interface_name() noexcept { return "so32"; }

ber_slen_t recv(ber_socket_t s, void *buf, ber_len_t len) noexcept
{
    // The interface takes an int length, so len is clamped first; callers must go by the returned
    // count, not by len.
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
    // Any nonzero nb becomes 1. The int's size is passed along because so32::ioctl refuses a
    // datalen other than sizeof(int).
    int value = nb != 0 ? 1 : 0;
    return posix::seam_result(so32::ioctl(s, so32::kFIONBIO, reinterpret_cast<char *>(&value),
                                          static_cast<int>(sizeof value)),
                              so32::sock_errno);
}

int set_nodelay(ber_socket_t s) noexcept
{
    return posix::seam_result(posix::set_nodelay(s), so32::sock_errno);
}

int last_error() noexcept { return so32::sock_errno(); }

void make_inet_address(SocketAddress *sa, std::uint32_t addr_net, std::uint16_t port_net) noexcept
{
    so32::sockaddr_in sin{};
    sin.sin_family = so32::kAF_INET;
    sin.sin_port = port_net;
    sin.sin_addr.s_addr = addr_net;
    static_assert(sizeof sin == sizeof sa->bytes);
    std::memcpy(sa->bytes, &sin, sizeof sin);
}

// Swapping is its own inverse, so both directions share bswap. On a little-endian host port 389,
// 0x0185, becomes 0x8501.
std::uint16_t host_to_net16(std::uint16_t v) noexcept { return tcp32::bswap(v); }
std::uint16_t net_to_host16(std::uint16_t v) noexcept { return tcp32::bswap(v); }
std::uint32_t host_to_net32(std::uint32_t v) noexcept { return tcp32::lswap(v); }

std::uint32_t inet_addr(const char *text) noexcept { return tcp32::inet_addr(text); }

const char *inet_ntoa(std::uint32_t addr_net) noexcept
{
    so32::in_addr in{};
    in.s_addr = addr_net;
    return tcp32::inet_ntoa(in);
}

ber_socket_t socket(int family, int type) noexcept
{
    return posix::seam_result(so32::socket(family, type, 0), so32::sock_errno);
}

int connect(ber_socket_t s, const SocketAddress *sa, int len) noexcept
{
    so32::sockaddr name;
    // Copies the full 16 bytes whatever len says; so32::connect then judges len itself and refuses
    // anything below 16.
    std::memcpy(&name, sa->bytes, sizeof name);
    return posix::seam_result(so32::connect(s, &name, len), so32::sock_errno);
}

int getpeername(ber_socket_t s, SocketAddress *sa, int *len) noexcept
{
    so32::sockaddr name{};
    const int rc = posix::seam_result(so32::getpeername(s, &name, len), so32::sock_errno);
    // The caller's address is written only on success, so a failed call leaves sa unchanged.
    if (rc == 0) std::memcpy(sa->bytes, &name, sizeof name);
    return rc;
}

HostEntry *gethostbyname(const char *name, int *herr) noexcept
{
    // Only the struct is separate; its pointers lead into the storage of tcp32::gethostbyname, so
    // the next lookup on this thread invalidates names and addresses too.
    static thread_local HostEntry entry;
    const so32::hostent *he = tcp32::gethostbyname(name);
    if (he == nullptr) {
        if (herr != nullptr) *herr = tcp32::tcp_h_errno();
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

int descriptor_table_size() noexcept { return so32::kFD_SETSIZE; }

bool descriptor_representable(ber_socket_t s) noexcept { return bit_in_range(s); }

void set_zero(DescriptorSet *set) noexcept { std::memset(set->set.fds_bits, 0, sizeof set->set.fds_bits); }

bool set_add(DescriptorSet *set, ber_socket_t s) noexcept
{
    if (!bit_in_range(s)) return false;
    // Adding a member again changes nothing and still reports true.
    set->set.fds_bits[s / so32::kNFDBITS] |= bit_mask(s);
    return true;
}

void set_remove(DescriptorSet *set, ber_socket_t s) noexcept
{
    if (bit_in_range(s)) set->set.fds_bits[s / so32::kNFDBITS] &= ~bit_mask(s);
}

bool set_has(const DescriptorSet *set, ber_socket_t s) noexcept { return bit_test(&set->set, s); }

void set_copy(DescriptorSet *to, const DescriptorSet *from) noexcept { *to = *from; }

int select(int nfds, DescriptorSet *readfds, DescriptorSet *writefds, DescriptorSet *exceptfds,
           const struct ::timeval *timeout) noexcept
{
    // The interface's unsigned fields would turn a negative value into a
    // wait of many years; both deliverables refuse it alike.
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0))
        return posix::fail_with(EINVAL);
    // Needs no initial value: interface_time either fills both fields or returns null, and then tv
    // is not used.
    so32::timeval tv;
    return posix::seam_result(
        so32::bsdselect(nfds, readfds != nullptr ? &readfds->set : nullptr,
                        writefds != nullptr ? &writefds->set : nullptr,
                        exceptfds != nullptr ? &exceptfds->set : nullptr,
                        interface_time(timeout, &tv)),
        so32::sock_errno);
}

// Builds a set holding only s and lets select rewrite it. nfds must be greater than s, because
// bsdselect examines only descriptors below nfds.
int wait_ready(ber_socket_t s, int nfds, const struct ::timeval *timeout, bool for_write) noexcept
{
    DescriptorSet set;
    set_zero(&set);
    if (!set_add(&set, s)) return posix::fail_with(EMFILE);
    const int rc = for_write ? select(nfds, nullptr, &set, nullptr, timeout)
                             : select(nfds, &set, nullptr, nullptr, timeout);
    if (rc < 0) return -1;
    // The answer is read from the rewritten set: after a time-out the bit of s has been cleared,
    // giving 0.
    return set_has(&set, s) ? 1 : 0;
}

int wait_writable(ber_socket_t s, int nfds, const struct ::timeval *timeout) noexcept
{
    return wait_ready(s, nfds, timeout, true);
}

void set_test_resolver(TestResolver fn) noexcept { posix::test_resolver = fn; }

void set_connect_observer(ConnectObserver fn) noexcept { posix::connect_observer = fn; }

}  // namespace sockif
