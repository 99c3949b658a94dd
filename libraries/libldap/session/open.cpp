// ldap_open: a handle whose default connection is opened at once rather
// than by its first request.
#include "ldap-int.h"
#include "ldap_log.h"
#include "session/trace.h"

LDAP *ldap_open(const char *host, int port)
{
    LDAP_INT_TRACE("ldap_open(%s, %d)\n", host != nullptr ? host : "(null)", port);
    LDAP *ld = ldap_init(host, port);
    // Nothing was sent on a connection that could not be opened.
    if (ld != nullptr && ldap_open_defconn(ld) < 0) {
        ldap_ld_free(ld, 0, nullptr, nullptr);
        ld = nullptr;
    }
    LDAP_INT_TRACE("ldap_open: %s\n", ld != nullptr ? "succeeded" : "failed");
    return ld;
}
