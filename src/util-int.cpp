// Host lookups for the transport, through the deliverable's socket
// interface.
#include "ldap-int.h"
#include "sockif/sockif.h"

int ldap_pvt_inet_aton(const char *host, std::uint32_t *in)
{
    // inet_addr has no error value of its own: all ones is also the address
    // 255.255.255.255, which is therefore looked up as a name.
    const std::uint32_t addr = sockif::inet_addr(host);
    if (addr == 0xFFFFFFFFU) return 0;
    *in = addr;
    return 1;
}

int ldap_pvt_gethostbyname_a(const char *name, sockif::HostEntry *, char **buf,
                             sockif::HostEntry **result, int *herrno_ptr)
{
    *buf = nullptr;
    int herr = 0;
    *result = sockif::gethostbyname(name, &herr);
    if (*result == nullptr) {
        *herrno_ptr = herr;
        return -1;
    }
    return 0;
}
