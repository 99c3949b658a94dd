// The seam between the library and the platform's socket interface. The
// files under src/ call only these functions; each deliverable links exactly
// one implementation (tcpip32.cpp for Brevant, so32.cpp for Olmisk), written
// over that interface's own calls; the POSIX plumbing the two share is in
// posix_socket.h, so each interface file holds only what is its own (argument
// forms, request codes, later descriptor sets and address layouts). Error
// numbers come back in the local runtime's errno numbering: EINTR is the
// error on which a call is simply retried, EWOULDBLOCK/EAGAIN means "not
// now", ETIMEDOUT a connect time-out (see lber::kErr* in lber_pvt.h).
#ifndef LDAP_SOCKIF_H
#define LDAP_SOCKIF_H

#include <cstddef>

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

}  // namespace sockif

#endif
