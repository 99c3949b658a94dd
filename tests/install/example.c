/*
 * Prints the parts of a fixed DN, then a status text.
 */
#include <stdio.h>
#include <ldap.h>

int main(void)
{
    /* The 1 drops attribute types: "cn=Ann Lee" yields "Ann Lee". */
    char **rdns = ldap_explode_dn("cn=Ann Lee,ou=People,dc=example,dc=com", 1);
    for (int i = 0; rdns != NULL && rdns[i] != NULL; ++i) printf("%s\n", rdns[i]);
    printf("%s\n", ldap_err2string(rdns != NULL ? LDAP_SUCCESS : LDAP_NO_MEMORY));
    ldap_value_free(rdns);
    return 0;
}
