// The newer 32-bit socket interface: one library that supplies sockets and
// name resolution. This is our own rendering of the calls the library uses,
// over POSIX sockets, with the interface's own argument forms and records.
#ifndef LDAP_SOCKIF_TCPIP32_H
#define LDAP_SOCKIF_TCPIP32_H

#include <cstdint>

namespace tcpip32 {

/* The three-argument I/O-control request that switches non-blocking mode. */
constexpr unsigned long kFIONBIO = 0x8004667EUL;

constexpr int kAF_INET = 2;
constexpr int kSOCK_STREAM = 1;

/* A descriptor set: a count followed by the member descriptors, in the order
 * they were added. It holds at most kFD_SETSIZE of them, whatever their
 * values. */
constexpr int kFD_SETSIZE = 64;
struct fd_set {
    std::uint16_t fd_count;
    std::int32_t fd_array[kFD_SETSIZE];
};

struct in_addr {
    std::uint32_t s_addr;
};

/* Socket addresses begin with a length octet (left 0) and a family octet. */
struct sockaddr {
    std::uint8_t sa_len;
    std::uint8_t sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    std::uint8_t sin_len;
    std::uint8_t sin_family;
    std::uint16_t sin_port;
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr) == 16);

struct hostent {
    char *h_name;
    char **h_aliases;
    int h_addrtype;
    int h_length;
    char **h_addr_list;
};

/* Time values are signed. */
struct timeval {
    std::int32_t tv_sec;
    std::int32_t tv_usec;
};

int ioctl(int s, unsigned long request, char *data) noexcept;
int recv(int s, char *buf, int len, int flags) noexcept;
int send(int s, const char *buf, int len, int flags) noexcept;
int soclose(int s) noexcept;
/* The error of the last failed socket call of this thread. */
int sock_errno() noexcept;

int socket(int domain, int type, int protocol) noexcept;
int connect(int s, sockaddr *name, int namelen) noexcept;
int getpeername(int s, sockaddr *name, int *namelen) noexcept;

/* Waits on the members of the sets (nfds is not needed: the sets name their
 * members) and leaves only the ready ones in them, in their order. */
int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout) noexcept;
/* Non-zero when s is a member of set. */
int __TCPFDIsSet(int s, fd_set *set) noexcept;

/* The entry is the interface's, valid until the thread's next lookup. */
hostent *gethostbyname(const char *name) noexcept;
/* The location of the thread's resolver error. */
int *tcp_h_errno() noexcept;
std::uint32_t inet_addr(const char *cp) noexcept;
char *inet_ntoa(in_addr in) noexcept;

/* Byte order. The names are in parentheses because the local runtime may
 * define them as macros. */
std::uint16_t(htons)(std::uint16_t v) noexcept;
std::uint32_t(htonl)(std::uint32_t v) noexcept;
std::uint16_t(ntohs)(std::uint16_t v) noexcept;

}  // namespace tcpip32

#endif
