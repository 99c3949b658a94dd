/* ldapdemo: a small directory client written against the public interface
 * only, as an example of its use.
 *
 *   ldapdemo [--starttls] [--cacert FILE] URL BASE [DN PASSWORD]
 *
 * It opens a session for an LDAP URL in protocol version 3 ("ldaps" URLs
 * run TLS from the start; --starttls asks an "ldap" server for TLS before
 * anything else; either way the server's certificate is verified, against
 * FILE with --cacert, else the system's trusted certificates), binds
 * anonymously and reads the server's root entry, then (with DN and PASSWORD)
 * binds as that user, searches BASE for people and prints them, and finally
 * adds an entry of its own below BASE, modifies it, compares two of its
 * values, renames it and deletes it again. Every step prints its result code
 * with the library's text and the server's message.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

/* The result code of a step, its text and the first line of the server's
 * message. */
static int report(LDAP *ld, const char *what, int rc)
{
    char *text = NULL;
    printf("%-34s %2d  %s", what, rc, ldap_err2string(rc));
    if (ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &text) == 0 && text != NULL) {
        size_t line = strcspn(text, "\r\n");
        if (line > 0) {
            printf("  (server: ");
            print_safely(text, line);
            printf("%s)", text[line] != '\0' ? " ..." : "");
        }
        ldap_memfree(text);
    }
    printf("\n");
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

int main(int argc, char **argv)
{
    LDAP *ld = NULL;
    int version = LDAP_VERSION3;
    int rc;
    static char naming[] = "namingContexts", versions[] = "supportedLDAPVersion";
    static char extensions[] = "supportedExtension", vendor[] = "vendorName";
    static char cn[] = "cn", sn[] = "sn", mail[] = "mail", certificate[] = "userCertificate";
    char *root_attrs[] = {naming, versions, extensions, vendor, NULL};
    char *person_attrs[] = {cn, sn, mail, certificate, NULL};

    int starttls = 0, tls = 0;
    const char *cacert = NULL;

    while (argc > 1 && strncmp(argv[1], "--", 2) == 0) {
        if (strcmp(argv[1], "--starttls") == 0) {
            starttls = 1;
        } else if (strcmp(argv[1], "--cacert") == 0 && argc > 2) {
            cacert = argv[2];
            argv++, argc--;
        } else {
            argc = 0;
            break;
        }
        argv++, argc--;
    }
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: ldapdemo [--starttls] [--cacert FILE] URL BASE [DN PASSWORD]\n");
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

    if (cacert != NULL && ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, cacert) != 0) {
        fprintf(stderr, "ldapdemo: cannot set the CA file\n");
        ldap_unbind(ld);
        return 1;
    }

    printf("server %s, protocol version %d\n", argv[1], version);
    rc = LDAP_SUCCESS;
    if (starttls) rc = report(ld, "StartTLS", ldap_start_tls_s(ld, NULL, NULL));
    if (rc == LDAP_SUCCESS) rc = report(ld, "anonymous bind", ldap_simple_bind_s(ld, NULL, NULL));
    if (ldap_get_option(ld, LDAP_OPT_X_TLS_ACTIVE, &tls) == 0)
        printf("connection %s\n", tls ? "encrypted with TLS, server certificate verified"
                                       : "not encrypted");
    if (rc == LDAP_SUCCESS)
        rc = search_and_print(ld, "root entry", "", LDAP_SCOPE_BASE, NULL, root_attrs);
    if (rc == LDAP_SUCCESS && argc == 5) {
        rc = report(ld, "bind as the user", ldap_simple_bind_s(ld, argv[3], argv[4]));
        if (rc == LDAP_SUCCESS) {
            /* A wrong password, to show how a refusal looks. */
            report(ld, "bind with a wrong password", ldap_simple_bind_s(ld, argv[3], "not-it"));
            rc = report(ld, "bind as the user again", ldap_simple_bind_s(ld, argv[3], argv[4]));
        }
        if (rc == LDAP_SUCCESS) {
            printf("\n");
            rc = search_and_print(ld, "people", argv[2], LDAP_SCOPE_SUBTREE,
                                  "(objectClass=person)", person_attrs);
        }
        if (rc == LDAP_SUCCESS) rc = update_round_trip(ld, argv[2]);
    }

    ldap_unbind(ld);
    return rc == LDAP_SUCCESS ? 0 : 1;
}
