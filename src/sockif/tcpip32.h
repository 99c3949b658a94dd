// The newer 32-bit socket interface: one library that supplies sockets and
// name resolution. This is our own rendering of the calls the library uses,
// over POSIX sockets, with the interface's own argument forms.
#ifndef LDAP_SOCKIF_TCPIP32_H
#define LDAP_SOCKIF_TCPIP32_H

namespace tcpip32 {

/* The three-argument I/O-control request that switches non-blocking mode. */
constexpr unsigned long kFIONBIO = 0x8004667EUL;

int ioctl(int s, unsigned long request, char *data) noexcept;
int recv(int s, char *buf, int len, int flags) noexcept;
int send(int s, const char *buf, int len, int flags) noexcept;
int soclose(int s) noexcept;
/* The error of the last failed socket call of this thread. */
int sock_errno() noexcept;

}  // namespace tcpip32

#endif
