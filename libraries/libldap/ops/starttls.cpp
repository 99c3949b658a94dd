// Start of TLS (the extended operation of RFC 2830). This library has no TLS
// layer, so the operation is refused before anything is sent and the
// connection stays as it is.
#include "ldap-int.h"

int ldap_start_tls_s(LDAP *, LDAPControl **, LDAPControl **)
{
    return LDAP_NOT_SUPPORTED;
}
