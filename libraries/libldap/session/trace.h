/* Trace output of the session core. Every trace here passes no handle, so
 * the library-wide level alone decides whether it is written (as
 * ldap_log_check(NULL, level) would); testing it first keeps the many
 * traces on the path of every message free when tracing is off, arguments
 * included. */
#ifndef LDAP_SESSION_TRACE_H
#define LDAP_SESSION_TRACE_H

#include "ldap-int.h"
#include "ldap_log.h"

#define LDAP_INT_TRACE(...)                                                       \
    do {                                                                          \
        if ((ldap_int_global_options.ldo_debug & LDAP_DEBUG_TRACE) != 0)          \
            ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, __VA_ARGS__);              \
    } while (0)

#endif /* LDAP_SESSION_TRACE_H */
