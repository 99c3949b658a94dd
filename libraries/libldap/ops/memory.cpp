// The library's memory functions under the ldap_ prefix. Everything the
// library hands out was obtained through the BER memory functions, possibly
// ones the application installed, so callers release it through these and
// never mix in another allocator.
#include "ldap-int.h"

void *ldap_memalloc(ber_len_t s) { return ber_memalloc(s); }

void *ldap_memcalloc(ber_len_t n, ber_len_t s) { return ber_memcalloc(n, s); }

void *ldap_memrealloc(void *p, ber_len_t s) { return ber_memrealloc(p, s); }

void ldap_memfree(void *p) { ber_memfree(p); }

void ldap_memvfree(void **v) { ber_memvfree(v); }

char *ldap_strdup(const char *s) { return ber_strdup(s); }
