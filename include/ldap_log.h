/* The LDAP layers' debug log. Every message goes through the codec's one
 * print function, so an application that replaced it sees all of them.
 * C++ only; never installed. */
#ifndef LDAP_LOG_H
#define LDAP_LOG_H

#include "ldap.h"

/* Levels: entry and progress messages, and the few that must appear
 * whenever any debugging is on. */
#define LDAP_DEBUG_TRACE 0x0001
#define LDAP_DEBUG_ANY (-1)

/* 1 when loglvl shares a bit with the debug level of ld, or of the
 * library-wide block for a NULL ld; else 0. */
int ldap_log_check(LDAP *ld, int loglvl);
/* Formats like printf into a buffer of 1024 bytes (longer text is cut) and
 * hands it to the print function when ldap_log_check passes: 1; else 0. */
int ldap_log_printf(LDAP *ld, int loglvl, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif /* LDAP_LOG_H */
