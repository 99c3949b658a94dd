/* ldapdemo: a small directory client written against the public interface
 * only, as an example of its use.
 *
 *   ldapdemo [OPTIONS] URL BASE [DN PASSWORD]
 *
 * It opens a session for an LDAP URL in protocol version 3 ("ldaps" URLs
 * run TLS from the start; --starttls asks an "ldap" server for TLS before
 * anything else; either way the server's certificate is verified, against
 * FILE with --cacert FILE, else the system's trusted certificates), binds
 * anonymously and reads the server's root entry, then (with DN and PASSWORD)
 * binds as that user, searches BASE for people and prints them, and finally
 * adds an entry of its own below BASE, modifies it, compares two of its
 * values, renames it and deletes it again. Every step prints its result code
 * with the library's text and what the server said (matched DN, message).
 *
 * No step waits for ever: connecting is limited by LDAP_OPT_NETWORK_TIMEOUT
 * and every synchronous call by LDAP_OPT_TIMEOUT (--connect-timeout and
 * --timeout). Exit status: 0 when every step went as expected, 1 when one
 * failed, 2 for a command line that could not be used.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "lber.h"
#include "ldap.h"

/* Length of the UTF-8 sequence at p (at most n bytes) when it is a
 * well-formed, printable character, else 0. Control characters count as
 * unprintable: a terminal would act on them. */
static size_t printable_char(const unsigned char *p, size_t n)
{
    size_t len, i;
    unsigned long cp;
    if (p[0] < 0x80) return p[0] >= 0x20 && p[0] != 0x7f ? 1 : 0;
    if (p[0] >= 0xc2 && p[0] <= 0xdf) len = 2, cp = p[0] & 0x1f;
    else if (p[0] >= 0xe0 && p[0] <= 0xef) len = 3, cp = p[0] & 0x0f;
    else if (p[0] >= 0xf0 && p[0] <= 0xf4) len = 4, cp = p[0] & 0x07;
    else return 0;
    if (len > n) return 0;
    for (i = 1; i < len; i++) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    /* Overlong forms, surrogates, beyond Unicode, C1 controls. */
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp < 0xa0))
        return 0;
    return len;
}

/* Prints bytes as text when they are printable UTF-8 throughout, otherwise
 * (binary data, control characters) as their length and first bytes in
 * hexadecimal. */
static void print_safely(const char *bytes, size_t n)
{
    const unsigned char *p = (const unsigned char *)bytes;
    size_t i = 0, step;
    while (i < n && (step = printable_char(p + i, n - i)) != 0) i += step;
    if (i == n) {
        printf("%.*s", (int)n, bytes);
        return;
    }
    printf("<%lu bytes:", (unsigned long)n);
    for (i = 0; i < n && i < 16; i++) printf(" %02x", p[i]);
    printf("%s>", n > 16 ? " ..." : "");
}

/* Prints a text of the handle (an LDAP_OPT_* text option) under a label,
 * line by line, when the handle holds one that is not empty. */
static void print_handle_text(LDAP *ld, int option, const char *label)
{
    char *text = NULL;
    const char *line;
    int first = 1;
    if (ldap_get_option(ld, option, &text) != 0 || text == NULL) return;
    for (line = text; *line != '\0';) {
        size_t n = strcspn(line, "\r\n");
        if (n > 0) {
            printf("    %-12s", first ? label : "");
            print_safely(line, n);
            printf("\n");
            first = 0;
        }
        line += n;
        line += strspn(line, "\r\n");
    }
    ldap_memfree(text);
}

/* The result code of a step and its text, then what the server said with
 * it: the matched DN and the whole of its message. After a failure of the
 * library's own the handle holds neither. */
static int report(LDAP *ld, const char *what, int rc)
{
    printf("%-34s %2d  %s\n", what, rc, ldap_err2string(rc));
    print_handle_text(ld, LDAP_OPT_MATCHED_DN, "matched DN:");
    print_handle_text(ld, LDAP_OPT_ERROR_STRING, "server:");
    return rc;
}

/* Prints every entry of a search's chain: its DN, then each attribute with
 * its values. */
static void print_entries(LDAP *ld, LDAPMessage *chain)
{
    LDAPMessage *e;
    for (e = ldap_first_entry(ld, chain); e != NULL; e = ldap_next_entry(ld, e)) {
        BerElement *walk = NULL;
        char *dn = ldap_get_dn(ld, e);
        char *attr;
        printf("  dn: ");
        if (dn != NULL) print_safely(dn, strlen(dn));
        printf("\n");
        ldap_memfree(dn);
        for (attr = ldap_first_attribute(ld, e, &walk); attr != NULL;
             attr = ldap_next_attribute(ld, e, walk)) {
            struct berval **vals = ldap_get_values_len(ld, e, attr);
            int i;
            for (i = 0; vals != NULL && vals[i] != NULL; i++) {
                printf("    %s: ", attr);
                print_safely(vals[i]->bv_val, vals[i]->bv_len);
                printf("\n");
            }
            ldap_value_free_len(vals);
            ldap_memfree(attr);
        }
        ber_free(walk, 0);
    }
}

/* One search; prints the entries it found and its result. */
static int search_and_print(LDAP *ld, const char *what, const char *base, int scope,
                            const char *filter, char **attrs)
{
    LDAPMessage *res = NULL;
    int rc = ldap_search_ext_s(ld, base, scope, filter, attrs, 0, NULL, NULL, NULL, 0, &res);
    char line[96];
    snprintf(line, sizeof line, "%s (%d entries)", what, ldap_count_entries(ld, res));
    report(ld, line, rc);
    print_entries(ld, res);
    ldap_msgfree(res);
    return rc;
}

/* One modification or one attribute of a new entry, with text values. */
static void text_mod(LDAPMod *mod, int op, char *type, char **values)
{
    mod->mod_op = op;
    mod->mod_type = type;
    mod->mod_values = values;
}

/* Adds, modifies, compares, renames and deletes an entry of our own below
 * base. Returns the first failing code, 0 when every step went as expected.
 * The interface takes values as char *; these arrays are our own. */
static int update_round_trip(LDAP *ld, const char *base)
{
    static char top[] = "top", person[] = "person", demo[] = "Demo";
    static char old_text[] = "created by ldapdemo", new_text[] = "changed by ldapdemo";
    static char phone[] = "+1 555 0100";
    static char objectclass[] = "objectClass", cn[] = "cn", sn[] = "sn";
    static char description[] = "description", telephone[] = "telephoneNumber";
    char rdn[64], dn[512], newrdn[64], newdn[512];
    char *oc_vals[] = {top, person, NULL};
    char *cn_vals[] = {rdn + 3, NULL};
    char *sn_vals[] = {demo, NULL};
    char *desc_vals[] = {old_text, NULL};
    char *new_desc[] = {new_text, NULL};
    struct berval phone_bv;
    struct berval *phone_vals[] = {&phone_bv, NULL};
    LDAPMod add_oc, add_cn, add_sn, add_desc, replace_desc, add_phone;
    LDAPMod *entry[] = {&add_oc, &add_cn, &add_sn, &add_desc, NULL};
    LDAPMod *changes[] = {&replace_desc, &add_phone, NULL};
    struct berval probe;
    int rc, failed = 0;

    snprintf(rdn, sizeof rdn, "cn=ldapdemo-%ld", (long)getpid());
    snprintf(dn, sizeof dn, "%s,%s", rdn, base);
    snprintf(newrdn, sizeof newrdn, "cn=ldapdemo-renamed-%ld", (long)getpid());
    snprintf(newdn, sizeof newdn, "%s,%s", newrdn, base);

    text_mod(&add_oc, LDAP_MOD_ADD, objectclass, oc_vals);
    text_mod(&add_cn, LDAP_MOD_ADD, cn, cn_vals);
    text_mod(&add_sn, LDAP_MOD_ADD, sn, sn_vals);
    text_mod(&add_desc, LDAP_MOD_ADD, description, desc_vals);

    printf("\nentry %s\n", dn);
    rc = report(ld, "add", ldap_add_ext_s(ld, dn, entry, NULL, NULL));
    if (rc != LDAP_SUCCESS) return rc;

    text_mod(&replace_desc, LDAP_MOD_REPLACE, description, new_desc);
    /* Values given as berval pointers may hold any bytes. */
    phone_bv.bv_val = phone;
    phone_bv.bv_len = (ber_len_t)strlen(phone);
    add_phone.mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
    add_phone.mod_type = telephone;
    add_phone.mod_bvalues = phone_vals;
    rc = report(ld, "modify (replace, add)", ldap_modify_ext_s(ld, dn, changes, NULL, NULL));
    if (rc != LDAP_SUCCESS) failed = rc;

    rc = report(ld, "compare sn=Demo", ldap_compare_s(ld, dn, "sn", "Demo"));
    if (rc != LDAP_COMPARE_TRUE && failed == 0) failed = rc;
    probe.bv_val = old_text;
    probe.bv_len = (ber_len_t)strlen(old_text);
    rc = report(ld, "compare the old description",
                ldap_compare_ext_s(ld, dn, "description", &probe, NULL, NULL));
    if (rc != LDAP_COMPARE_FALSE && failed == 0) failed = rc;

    rc = report(ld, "rename", ldap_rename_s(ld, dn, newrdn, NULL, 1, NULL, NULL));
    if (rc == LDAP_SUCCESS) {
        static char attr_cn[] = "cn", attr_desc[] = "description";
        char *attrs[] = {attr_cn, attr_desc, telephone, NULL};
        search_and_print(ld, "read it back", newdn, LDAP_SCOPE_BASE, NULL, attrs);
        rc = report(ld, "delete", ldap_delete_ext_s(ld, newdn, NULL, NULL));
    } else {
        if (failed == 0) failed = rc;
        rc = report(ld, "delete", ldap_delete_ext_s(ld, dn, NULL, NULL));
    }
    if (rc != LDAP_SUCCESS && failed == 0) failed = rc;
    rc = report(ld, "delete it again", ldap_delete_s(ld, newdn));
    if (rc != LDAP_NO_SUCH_OBJECT && failed == 0) failed = rc;
    return failed;
}

/* What the command line asks for. */
struct settings {
    const char *url;
    const char *base;
    const char *dn;       /* NULL: anonymous only */
    const char *password;
    long timeout;         /* seconds for each synchronous call */
    long connect_timeout; /* seconds for opening the connection */
    const char *cacert;   /* trusted certificates; NULL: the system's */
    int starttls;         /* StartTLS before anything else */
};

/* A whole number of seconds from 1 to a day into *out: 0, or -1. */
static int seconds(const char *arg, long *out)
{
    char *end = NULL;
    long v = strtol(arg, &end, 10);
    if (end == arg || *end != '\0' || v < 1 || v > 86400) return -1;
    *out = v;
    return 0;
}

static int set_timeout(struct settings *s, const char *arg) { return seconds(arg, &s->timeout); }

static int set_connect_timeout(struct settings *s, const char *arg)
{
    return seconds(arg, &s->connect_timeout);
}

static int set_cacert(struct settings *s, const char *arg)
{
    s->cacert = arg;
    return 0;
}

static int set_starttls(struct settings *s, const char *arg)
{
    (void)arg;
    s->starttls = 1;
    return 0;
}

/* The options, one row each: its name, the name of its argument (NULL for
 * none), its line in the usage text, and what it sets (0, or -1 for an
 * argument it cannot use). --help is handled before the table is used. */
struct option_row {
    const char *name;
    const char *arg;
    const char *help;
    int (*apply)(struct settings *s, const char *arg);
};

static const struct option_row options[] = {
    {"--timeout", "SECONDS", "give up any one operation after SECONDS (default 30)", set_timeout},
    {"--connect-timeout", "SECONDS", "give up connecting after SECONDS (default 10)",
     set_connect_timeout},
    {"--starttls", NULL, "ask an ldap:// server for TLS first (StartTLS)", set_starttls},
    {"--cacert", "FILE", "trust the CA certificates in FILE (PEM) for TLS", set_cacert},
    {"--help", NULL, "print this text and exit", NULL},
};

static void usage(FILE *out)
{
    size_t i;
    fprintf(out,
            "usage: ldapdemo [OPTIONS] URL BASE [DN PASSWORD]\n"
            "Binds anonymously to the server of the LDAP URL and reads its root entry;\n"
            "with DN and PASSWORD binds as that user, lists the people below BASE and\n"
            "adds, modifies, compares, renames and deletes an entry of its own there.\n"
            "Options:\n");
    for (i = 0; i < sizeof options / sizeof options[0]; i++) {
        char left[40];
        snprintf(left, sizeof left, "%s%s%s", options[i].name, options[i].arg ? " " : "",
                 options[i].arg ? options[i].arg : "");
        fprintf(out, "  %-26s %s\n", left, options[i].help);
    }
}

/* Reads the command line into *s: 0 to go on, 1 when --help was asked for
 * (the usage is printed), 2 for a command line that cannot be used (the
 * reason is printed on standard error). Options come before the operands;
 * "--" ends them. An option's argument follows it or is joined by "=". */
static int parse_command_line(int argc, char **argv, struct settings *s)
{
    const char *operands[4];
    int n = 0, i;
    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        const struct option_row *o = NULL;
        const char *value = NULL;
        size_t k, len;
        if (n == 0 && strcmp(a, "--") == 0) {
            i++;
            break;
        }
        if (n > 0 || strncmp(a, "--", 2) != 0) {
            if (n == 4) {
                fprintf(stderr, "ldapdemo: too many arguments\n");
                return 2;
            }
            operands[n++] = a;
            continue;
        }
        len = strcspn(a, "=");
        for (k = 0; k < sizeof options / sizeof options[0]; k++) {
            if (strlen(options[k].name) == len && strncmp(options[k].name, a, len) == 0)
                o = &options[k];
        }
        if (o == NULL) {
            fprintf(stderr, "ldapdemo: unknown option %.*s (see --help)\n", (int)len, a);
            return 2;
        }
        if (o->arg != NULL) {
            if (a[len] == '=')
                value = a + len + 1;
            else if (i + 1 < argc)
                value = argv[++i];
            if (value == NULL) {
                fprintf(stderr, "ldapdemo: %s needs %s\n", o->name, o->arg);
                return 2;
            }
        } else if (a[len] == '=') {
            fprintf(stderr, "ldapdemo: %s takes no argument\n", o->name);
            return 2;
        }
        if (o->apply == NULL) {
            usage(stdout);
            return 1;
        }
        if (o->apply(s, value) != 0) {
            fprintf(stderr, "ldapdemo: %s: cannot use \"%s\"\n", o->name, value ? value : "");
            return 2;
        }
    }
    for (; i < argc; i++) {
        if (n == 4) {
            fprintf(stderr, "ldapdemo: too many arguments\n");
            return 2;
        }
        operands[n++] = argv[i];
    }
    if (n != 2 && n != 4) {
        usage(stderr);
        return 2;
    }
    s->url = operands[0];
    s->base = operands[1];
    s->dn = n == 4 ? operands[2] : NULL;
    s->password = n == 4 ? operands[3] : NULL;
    return 0;
}

/* Why the URL parser refused a URL, in words for the user; the parser's
 * numbers are no result codes and have no text of the library. */
static const char *url_problem(int rc)
{
    switch (rc) {
    case LDAP_URLERR_SCHEME:
        return "it must begin with ldap://, ldaps:// or ldapi://";
    case LDAP_URLERR_ENCLOSURE:
        return "a \"<\" without its closing \">\"";
    case LDAP_URLERR_SYNTAX:
        return "the host, port or extensions are malformed";
    case LDAP_URLERR_SCOPE:
        return "the scope is none of base, one and sub";
    case LDAP_URLERR_FILTER:
        return "the filter is empty";
    case LDAP_URLERR_EXTS:
        return "an extension is empty or malformed";
    case LDAP_URLERR_NOMEM:
    case LDAP_URLERR_ATTRS:
        return "out of memory while reading it";
    default:
        return "it is no LDAP URL";
    }
}

/* A session for the URL in protocol version 3 with both time limits set:
 * 0 with the handle in *ldp, else the exit status (the reason is printed). */
static int open_session(const struct settings *s, LDAP **ldp)
{
    LDAPURLDesc *lud = NULL;
    LDAP *ld = NULL;
    int version = LDAP_VERSION3;
    struct timeval op_limit, connect_limit;
    int rc = ldap_url_parse(s->url, &lud);
    if (rc != LDAP_URLERR_NONE) {
        fprintf(stderr, "ldapdemo: %s: not a usable LDAP URL: %s\n", s->url, url_problem(rc));
        return 2;
    }
    ldap_free_urldesc(lud);

    rc = ldap_initialize(&ld, s->url);
    if (rc != LDAP_SUCCESS) {
        fprintf(stderr, "ldapdemo: cannot set up a session for %s\n", s->url);
        return 1;
    }
    op_limit.tv_sec = s->timeout;
    op_limit.tv_usec = 0;
    connect_limit.tv_sec = s->connect_timeout;
    connect_limit.tv_usec = 0;
    if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != 0 ||
        ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect_limit) != 0 ||
        ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op_limit) != 0 ||
        (s->cacert != NULL && ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, s->cacert) != 0)) {
        fprintf(stderr, "ldapdemo: cannot set the session's options\n");
        ldap_unbind(ld);
        return 1;
    }
    *ldp = ld;
    return 0;
}

int main(int argc, char **argv)
{
    struct settings s = {NULL, NULL, NULL, NULL, 30, 10, NULL, 0};
    LDAP *ld = NULL;
    int rc, tls = 0;
    static char naming[] = "namingContexts", versions[] = "supportedLDAPVersion";
    static char extensions[] = "supportedExtension", vendor[] = "vendorName";
    static char cn[] = "cn", sn[] = "sn", mail[] = "mail", certificate[] = "userCertificate";
    char *root_attrs[] = {naming, versions, extensions, vendor, NULL};
    char *person_attrs[] = {cn, sn, mail, certificate, NULL};

    rc = parse_command_line(argc, argv, &s);
    if (rc != 0) return rc == 1 ? 0 : rc;
    rc = open_session(&s, &ld);
    if (rc != 0) return rc;

    printf("server %s, protocol version 3, time-outs %lds to connect, %lds per operation\n",
           s.url, s.connect_timeout, s.timeout);
    rc = LDAP_SUCCESS;
    if (s.starttls) rc = report(ld, "StartTLS", ldap_start_tls_s(ld, NULL, NULL));
    if (rc == LDAP_SUCCESS) rc = report(ld, "anonymous bind", ldap_simple_bind_s(ld, NULL, NULL));
    if (ldap_get_option(ld, LDAP_OPT_X_TLS_ACTIVE, &tls) == 0 && tls)
        printf("connection encrypted with TLS, server certificate verified\n");
    if (rc == LDAP_SUCCESS)
        rc = search_and_print(ld, "root entry", "", LDAP_SCOPE_BASE, NULL, root_attrs);
    if (rc == LDAP_SUCCESS && s.dn != NULL) {
        rc = report(ld, "bind as the user", ldap_simple_bind_s(ld, s.dn, s.password));
        if (rc == LDAP_SUCCESS) {
            /* A wrong password, to show how a refusal looks. */
            report(ld, "bind with a wrong password", ldap_simple_bind_s(ld, s.dn, "not-it"));
            rc = report(ld, "bind as the user again", ldap_simple_bind_s(ld, s.dn, s.password));
        }
        if (rc == LDAP_SUCCESS) {
            printf("\n");
            rc = search_and_print(ld, "people", s.base, LDAP_SCOPE_SUBTREE,
                                  "(objectClass=person)", person_attrs);
        }
        if (rc == LDAP_SUCCESS) rc = update_round_trip(ld, s.base);
    }

    ldap_unbind(ld);
    return rc == LDAP_SUCCESS ? 0 : 1;
}
