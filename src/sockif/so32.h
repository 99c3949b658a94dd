// The older socket interface, split over a socket library (so32dll) and a
// resolver and utility library (tcp32dll). Our own rendering over POSIX
// sockets of the calls the library uses, with that interface's argument
// forms and records.
#ifndef LDAP_SOCKIF_SO32_H
#define LDAP_SOCKIF_SO32_H

#include <cstdint>

namespace so32 {

/* The four-argument I/O-control request that switches non-blocking mode. */
constexpr int kFIONBIO = 0x667E;

constexpr int kAF_INET = 2;
constexpr int kSOCK_STREAM = 1;

/* A descriptor set: a bit map of 2048 descriptors, descriptor d being bit
 * d % 32 of word d / 32. Descriptors from 2048 on cannot be members. */
constexpr int kFD_SETSIZE = 2048;
constexpr int kNFDBITS = 32;
struct fd_set {
    std::uint32_t fds_bits[kFD_SETSIZE / kNFDBITS];
};

struct in_addr {
    std::uint32_t s_addr;
};

/* Socket addresses begin with a 16-bit family. */
struct sockaddr {
    std::uint16_t sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    std::int16_t sin_family;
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

/* Time values are unsigned. */
struct timeval {
    std::uint32_t tv_sec;
    std::uint32_t tv_usec;
};

/* The socket library (so32dll). */
int ioctl(int s, int request, char *data, int datalen) noexcept;
int recv(int s, char *buf, int len, int flags) noexcept;
int send(int s, const char *buf, int len, int flags) noexcept;
int soclose(int s) noexcept;
int sock_errno() noexcept;
int socket(int domain, int type, int protocol) noexcept;
int connect(int s, sockaddr *name, int namelen) noexcept;
int getpeername(int s, sockaddr *name, int *namelen) noexcept;
/* BSD select over the descriptors below nfds (at most kFD_SETSIZE). */
int bsdselect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, timeval *timeout) noexcept;

}  // namespace so32

namespace tcp32 {

/* The resolver and utility library (tcp32dll). */

/* The entry is the interface's, valid until the thread's next lookup. */
so32::hostent *gethostbyname(const char *name) noexcept;
/* The thread's resolver error itself (the newer interface gives its location). */
int tcp_h_errno() noexcept;
std::uint32_t inet_addr(const char *cp) noexcept;
char *inet_ntoa(so32::in_addr in) noexcept;
/* Byte order: 16 and 32 bits between host and network order. */
std::uint16_t bswap(std::uint16_t v) noexcept;
std::uint32_t lswap(std::uint32_t v) noexcept;

}  // namespace tcp32

#endif
