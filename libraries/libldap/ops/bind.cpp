// The older bind calls: a simple bind with a password given as text, and
// ldap_bind with an authentication method, which this library accepts only
// as LDAP_AUTH_SIMPLE. Both go through ldap_sasl_bind (sasl.cpp).
#include <cstring>

#include "ldap-int.h"
#include "ldap_log.h"

namespace {

// The password as simple credentials: its bytes without the terminating
// zero (RFC 2251 4.2); no password is an empty one. Because credentials are
// always given, a NULL dn falls back to the default bind DN.
berval password_of(const char *passwd) noexcept
{
    if (passwd == nullptr) return berval{0, const_cast<char *>("")};
    return berval{static_cast<ber_len_t>(std::strlen(passwd)), const_cast<char *>(passwd)};
}

}  // namespace

int ldap_simple_bind(LDAP *ld, const char *dn, const char *passwd)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_simple_bind\n");
    berval cred = password_of(passwd);
    int msgid = -1;
    if (ldap_sasl_bind(ld, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid) != LDAP_SUCCESS)
        return -1;
    return msgid;
}

int ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_simple_bind_s\n");
    berval cred = password_of(passwd);
    return ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

int ldap_bind(LDAP *ld, const char *dn, const char *passwd, int authmethod)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_bind\n");
    if (static_cast<ber_tag_t>(authmethod) == LDAP_AUTH_SIMPLE) return ldap_simple_bind(ld, dn, passwd);
    if (ld != nullptr) ldap_int_local_error(ld, LDAP_AUTH_UNKNOWN);
    return -1;
}

int ldap_bind_s(LDAP *ld, const char *dn, const char *passwd, int authmethod)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_bind_s\n");
    if (static_cast<ber_tag_t>(authmethod) == LDAP_AUTH_SIMPLE) return ldap_simple_bind_s(ld, dn, passwd);
    if (ld != nullptr) ldap_int_local_error(ld, LDAP_AUTH_UNKNOWN);
    return LDAP_AUTH_UNKNOWN;
}
