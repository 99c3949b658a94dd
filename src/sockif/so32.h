// The older socket interface, split over a socket library (so32dll) and a
// resolver and utility library (tcp32dll). Our own rendering over POSIX
// sockets of the calls the library uses, with that interface's argument forms.
#ifndef LDAP_SOCKIF_SO32_H
#define LDAP_SOCKIF_SO32_H

namespace so32 {

/* The four-argument I/O-control request that switches non-blocking mode. */
constexpr int kFIONBIO = 0x667E;

/* The socket library (so32dll). */
int ioctl(int s, int request, char *data, int datalen) noexcept;
int recv(int s, char *buf, int len, int flags) noexcept;
int send(int s, const char *buf, int len, int flags) noexcept;
int soclose(int s) noexcept;
int sock_errno() noexcept;

}  // namespace so32

#endif
