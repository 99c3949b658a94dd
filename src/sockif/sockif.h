// The seam between the library and the platform's socket interface. The
// files under src/ call only these functions; each deliverable links exactly
// one implementation (tcpip32.cpp for Brevant, so32.cpp for Olmisk), written
// over that interface's own calls; the POSIX plumbing the two share is in
// posix_socket.h, posix_resolver.h and posix_select.h, so each interface file
// holds only what is its own (argument forms, request codes, descriptor sets,
// address layouts, byte order and resolver forms). Error numbers come back in
// the local runtime's errno numbering: EINTR is the error on which a call is
// simply retried, EWOULDBLOCK/EAGAIN means "not now", ETIMEDOUT a connect
// time-out (see lber::kErr* in lber_pvt.h).
#ifndef LDAP_SOCKIF_H
#define LDAP_SOCKIF_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "lber.h"

namespace sockif {

/* Name of the socket interface this deliverable is bound to. */
const char *interface_name() noexcept;

/* recv/send with flags 0: byte count, 0 at end of stream (recv), or -1 with
 * the interface's error in errno. */
ber_slen_t recv(ber_socket_t s, void *buf, ber_len_t len) noexcept;
ber_slen_t send(ber_socket_t s, const void *buf, ber_len_t len) noexcept;

/* Closes the socket; 0, or -1 with errno. */
int close(ber_socket_t s) noexcept;

/* Switches the socket to non-blocking (nb != 0) or blocking mode through the
 * interface's I/O-control call with its FIONBIO request; 0, or -1. */
int set_nonblock(ber_socket_t s, int nb) noexcept;

/* Turns off the delay of small writes (TCP_NODELAY through the interface's
 * setsockopt); 0, or -1 with errno. */
int set_nodelay(ber_socket_t s) noexcept;

/* The interface's sock_errno: the error of this thread's last failed socket
 * call, kept apart from errno. */
int last_error() noexcept;

/* ---- Sockets and addresses ------------------------------------------- */

/* Family and type numbers of both interfaces (BSD's). */
constexpr int kAfInet = 2;
constexpr int kSockStream = 1;

/* An IPv4 socket address in the interface's own 16-byte layout; only the
 * interface file knows where the family, port and address sit in it. */
struct SocketAddress {
    alignas(4) unsigned char bytes[16];
};

/* A zeroed address of family kAfInet with the port and address given in
 * network byte order. */
void make_inet_address(SocketAddress *sa, std::uint32_t addr_net, std::uint16_t port_net) noexcept;

/* The interface's byte-order helpers. */
std::uint16_t host_to_net16(std::uint16_t v) noexcept;
std::uint16_t net_to_host16(std::uint16_t v) noexcept;
std::uint32_t host_to_net32(std::uint32_t v) noexcept;

/* inet_addr: the dotted text as a network-order address, or 0xFFFFFFFF
 * (INADDR_NONE) when the text is not one. */
std::uint32_t inet_addr(const char *text) noexcept;
/* inet_ntoa: the dotted text of a network-order address, in the interface's
 * buffer (valid until the thread's next call). */
const char *inet_ntoa(std::uint32_t addr_net) noexcept;

/* socket(family, type, 0): a descriptor, or -1 with errno. */
ber_socket_t socket(int family, int type) noexcept;
/* connect with an address of len bytes; 0, or -1 with errno (EINPROGRESS
 * for a non-blocking socket whose connection is under way). */
int connect(ber_socket_t s, const SocketAddress *sa, int len) noexcept;
/* getpeername into sa (*len bytes, updated); 0 when s is connected, else -1
 * with errno. */
int getpeername(ber_socket_t s, SocketAddress *sa, int *len) noexcept;

/* ---- Name resolution --------------------------------------------------- */

/* The BSD host entry. */
struct HostEntry {
    char *h_name;
    char **h_aliases;
    int h_addrtype;
    int h_length;
    char **h_addr_list; /* h_length-byte addresses in network order, null-terminated */
};

/* The interface's gethostbyname for IPv4: the entry, in storage of the
 * interface that the thread's next lookup overwrites; or null with the
 * resolver's error (1 host not found, 2 try again, 3 no recovery, 4 no
 * address) in *herr, read through the interface's tcp_h_errno. */
HostEntry *gethostbyname(const char *name, int *herr) noexcept;

/* ---- Descriptor sets and waiting --------------------------------------- */

/* One descriptor set in the interface's own record; opaque above the seam. */
struct DescriptorSet;

/* Bytes of one DescriptorSet; sets may be laid out one after the other. */
std::size_t descriptor_set_size() noexcept;
/* How many descriptors one set can hold: the first argument of select. */
int descriptor_table_size() noexcept;
/* Whether s is a value that a set of this interface can represent at all
 * (the count-based sets of the newer interface take any descriptor, the
 * bit map of the older one only those below its size). */
bool descriptor_representable(ber_socket_t s) noexcept;

void set_zero(DescriptorSet *set) noexcept;
/* Adds s; true when s is a member afterwards. false, with the set untouched,
 * when the set cannot hold s (full, or s not representable). */
bool set_add(DescriptorSet *set, ber_socket_t s) noexcept;
/* Removes s; a descriptor that is not a member changes nothing. */
void set_remove(DescriptorSet *set, ber_socket_t s) noexcept;
bool set_has(const DescriptorSet *set, ber_socket_t s) noexcept;
void set_copy(DescriptorSet *to, const DescriptorSet *from) noexcept;

/* The interface's select over nfds descriptors; any set may be null and
 * timeout null waits without limit. The sets are rewritten to hold only the
 * ready descriptors. The number of ready memberships, 0 when the time ran
 * out, or -1 with errno. A time value with negative seconds or microseconds
 * is refused (EINVAL) under both interfaces, whatever the sign of their own
 * time-value fields. */
int select(int nfds, DescriptorSet *readfds, DescriptorSet *writefds, DescriptorSet *exceptfds,
           const struct timeval *timeout) noexcept;
/* Waits until s is readable (for_write: writable) with a set holding only
 * s: 1 ready, 0 time ran out, -1 with errno (EMFILE when no set of the
 * interface can hold s). */
int wait_ready(ber_socket_t s, int nfds, const struct timeval *timeout, bool for_write) noexcept;
/* wait_ready for writing. */
int wait_writable(ber_socket_t s, int nfds, const struct timeval *timeout) noexcept;

/* ---- Test seam --------------------------------------------------------- *
 * Never exported; for the unit tests of the transport. */

/* Answers a lookup before the system resolver: a count > 0 of network-order
 * addresses written to addrs (at most max), 0 for "no such host", or -1 to
 * leave the name to the system resolver. */
using TestResolver = int (*)(const char *name, std::uint32_t *addrs, int max);
/* Installs fn for every lookup of the interface; null removes it. */
void set_test_resolver(TestResolver fn) noexcept;

/* Told of every connect the interface is asked to make, before it is made. */
using ConnectObserver = void (*)(ber_socket_t s, std::uint32_t addr_net, std::uint16_t port_net);
void set_connect_observer(ConnectObserver fn) noexcept;

}  // namespace sockif

#endif
