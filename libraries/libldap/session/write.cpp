// Writing a message on a connection within the handle's limits.
//
// Connections are non-blocking, so a write that the socket cannot take at
// once comes back short and the rest waits for the socket to become
// writable again. That wait is bounded: by LDAP_OPT_TIMEOUT when it is set,
// else by the network time-out, else it has no end (a server that reads
// slowly is still served). A message that could not be written whole
// cannot be continued by anything else, since the server would read the
// next message as the rest of this one: the connection is given up.
#include <cerrno>

#include "ldap-int.h"
#include "session/deadline.h"
#include "session/trace.h"

namespace {

const struct timeval *write_limit(const LDAP *ld)
{
    const ldapoptions &lo = ld->ld_options;
    return lo.ldo_tm_api != nullptr ? lo.ldo_tm_api : lo.ldo_tm_net;
}

}  // namespace

int ldap_int_flush_request(LDAP *ld, LDAPConn *lc, BerElement *ber)
{
    if (lc->lconn_status != LDAP_CONNST_CONNECTED) {
        ld->ld_errno = LDAP_SERVER_DOWN;
        return -1;
    }
    const ldapint::Deadline deadline(write_limit(ld));
    for (;;) {
        errno = 0;
        if (ber_flush(lc->lconn_sb, ber, 0) == 0) return 0;
        if (!lber::is_would_block(errno) && errno != EINTR) break;
        struct timeval left;
        const int rc = ldap_int_wait_writable(ld, lc->lconn_sb, deadline.remaining(&left));
        if (rc == 0) {
            LDAP_INT_TRACE("ldap_int_flush_request: time limit ran out while sending\n");
            ld->ld_errno = LDAP_TIMEOUT;
            ldap_int_connection_lost(ld, lc, nullptr);
            return -1;
        }
        if (rc < 0 && errno != EINTR) break;
    }
    ld->ld_errno = LDAP_SERVER_DOWN;
    ldap_int_connection_lost(ld, lc, nullptr);
    return -1;
}

int ldap_int_flush_sockbuf(LDAP *ld, Sockbuf *sb, BerElement *ber)
{
    for (LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next)
        if (lc->lconn_sb == sb) return ldap_int_flush_request(ld, lc, ber);
    // A socket buffer of no connection (the handle's before it connected):
    // nothing to wait on and nothing to give up.
    if (ber_flush(sb, ber, 0) == 0) return 0;
    ld->ld_errno = LDAP_SERVER_DOWN;
    return -1;
}
