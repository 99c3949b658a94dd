/* ldapdemo: talks to a directory server through the public interface only.
 * It opens a session for an LDAP URL, switches it to protocol version 3,
 * binds anonymously and then as the given user, and prints each result code
 * with its text and the server's message.
 *
 *   ldapdemo URL [DN PASSWORD]
 */
#include <stdio.h>
#include <stdlib.h>

#include "lber.h"
#include "ldap.h"

/* One bind and its outcome; returns the result code. */
static int bind_and_report(LDAP *ld, const char *what, const char *dn, const char *password)
{
    char *text = NULL;
    int rc = ldap_simple_bind_s(ld, dn, password);
    printf("%-28s %2d  %s", what, rc, ldap_err2string(rc));
    if (ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &text) == 0 && text != NULL) {
        if (text[0] != '\0') printf("  (server: %s)", text);
        ldap_memfree(text);
    }
    printf("\n");
    return rc;
}

int main(int argc, char **argv)
{
    LDAP *ld = NULL;
    int version = LDAP_VERSION3;
    int rc;

    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: ldapdemo URL [DN PASSWORD]\n");
        return 2;
    }
    rc = ldap_initialize(&ld, argv[1]);
    if (rc != LDAP_SUCCESS) {
        fprintf(stderr, "ldapdemo: %s: %s\n", argv[1], ldap_err2string(rc));
        return 1;
    }
    if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != 0) {
        fprintf(stderr, "ldapdemo: cannot select protocol version 3\n");
        ldap_unbind(ld);
        return 1;
    }

    printf("server %s, protocol version %d\n", argv[1], version);
    rc = bind_and_report(ld, "anonymous bind", NULL, NULL);
    if (rc == LDAP_SUCCESS && argc == 4) rc = bind_and_report(ld, "bind as the user", argv[2], argv[3]);
    if (rc == LDAP_SUCCESS && argc == 4) {
        /* A wrong password, to show how a refusal looks. */
        bind_and_report(ld, "bind with a wrong password", argv[2], "not-the-password");
    }

    ldap_unbind(ld);
    return rc == LDAP_SUCCESS ? 0 : 1;
}
