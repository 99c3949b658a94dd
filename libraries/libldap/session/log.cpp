// The debug log of the LDAP layers. Levels are bit masks: a message is
// written when its level and the receiver's level share a bit. The library
// itself always passes no handle, so the library-wide level governs what
// appears; a handle's own level is only stored.
#include <cstdarg>
#include <cstdio>

#include "ldap-int.h"
#include "ldap_log.h"

int ldap_log_check(LDAP *ld, int loglvl)
{
    const int mask = ld != nullptr ? ld->ld_options.ldo_debug : ldap_int_global_options.ldo_debug;
    return (mask & loglvl) != 0 ? 1 : 0;
}

int ldap_log_printf(LDAP *ld, int loglvl, const char *fmt, ...)
{
    if (fmt == nullptr || !ldap_log_check(ld, loglvl)) return 0;
    // vsnprintf cuts a longer message at the buffer's end and always
    // terminates it, so no format can write past the 1024 bytes.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    if (ber_pvt_log_print != nullptr) ber_pvt_log_print(buf);
    return 1;
}
