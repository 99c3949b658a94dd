/* berdemo: encodes an LDAP SearchRequest message with ber_printf, shows the
 * bytes with the codec's element dump, decodes it again with ber_scanf and
 * prints what came back. A small, complete example of the codec interface. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lber.h"

#define TAG_SEARCH_REQUEST 0x63U   /* [APPLICATION 3] constructed */
#define TAG_FILTER_EQUALITY 0xa3U  /* [3] constructed */

static void print_to_stdout(const char *text) { fputs(text, stdout); }

static int fail(const char *what)
{
    fprintf(stderr, "berdemo: %s failed\n", what);
    return 1;
}

int main(void)
{
    static char cn[] = "cn", mail[] = "mail", phone[] = "telephoneNumber";
    char *attrs[] = {cn, mail, phone, NULL};
    BerElement *ber;
    struct berval *bv = NULL;
    ber_int_t msgid = 0, scope = 0, deref = 0, sizelimit = 0, timelimit = 0, typesonly = 0;
    ber_tag_t op = 0, filter_tag = 0;
    char *base = NULL, *attr = NULL, *value = NULL, **wanted = NULL;
    int i, rc;

    /* All diagnostic text goes through one print function; send it to stdout. */
    if (ber_set_option(NULL, BER_OPTION_LOG_FN, (const void *)print_to_stdout) != 0)
        return fail("setting the print function");

    /* Protocol requests use the minimal length form. */
    ber = der_alloc();
    if (ber == NULL) return fail("der_alloc");
    rc = ber_printf(ber, "{it{seeiibt{ss}{v}}}", (ber_int_t)1, (ber_tag_t)TAG_SEARCH_REQUEST,
                    "ou=People,dc=example,dc=com", (ber_int_t)2, (ber_int_t)0, (ber_int_t)100,
                    (ber_int_t)30, 0, (ber_tag_t)TAG_FILTER_EQUALITY, "sn", "Jensen", attrs);
    if (rc < 0) {
        ber_free(ber, 1);
        return fail("ber_printf");
    }
    printf("Encoded SearchRequest (%d octets):\n", rc);
    ber_dump(ber, 0);

    if (ber_flatten(ber, &bv) != 0) {
        ber_free(ber, 1);
        return fail("ber_flatten");
    }
    ber_free(ber, 1);

    ber = ber_init(bv);
    ber_bvfree(bv);
    if (ber == NULL) return fail("ber_init");
    if (ber_scanf(ber, "{iT", &msgid, &op) == BER_NOTAG ||
        ber_scanf(ber, "aeeiibTaa{v}}", &base, &scope, &deref, &sizelimit, &timelimit, &typesonly,
                  &filter_tag, &attr, &value, &wanted) == BER_NOTAG) {
        ber_free(ber, 1);
        return fail("ber_scanf");
    }
    ber_free(ber, 1);

    printf("Decoded:\n");
    printf("  message id   %d\n", (int)msgid);
    printf("  operation    0x%02x (SearchRequest)\n", (unsigned)op);
    printf("  base         %s\n", base);
    printf("  scope        %d, deref %d, size limit %d, time limit %d, types only %d\n", (int)scope,
           (int)deref, (int)sizelimit, (int)timelimit, (int)typesonly);
    printf("  filter       0x%02x (%s=%s)\n", (unsigned)filter_tag, attr, value);
    printf("  attributes  ");
    for (i = 0; wanted != NULL && wanted[i] != NULL; ++i) printf(" %s", wanted[i]);
    printf("\n");

    ber_memfree(base);
    ber_memfree(attr);
    ber_memfree(value);
    ber_memvfree((void **)wanted);
    return 0;
}
