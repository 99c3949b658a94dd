/* The LDAP client interface. It grows with the library: what is declared
 * here is implemented and exported by both deliverables. */
#ifndef LDAP_H
#define LDAP_H

#include "lber.h"
#include "ldap_features.h"

LDAP_BEGIN_DECL

#define LDAP_VERSION1 1
#define LDAP_VERSION2 2
#define LDAP_VERSION3 3
#define LDAP_VERSION_MIN LDAP_VERSION2
#define LDAP_VERSION_MAX LDAP_VERSION3

#define LDAP_PORT 389
#define LDAPS_PORT 636

/* Result codes of the library's own that the URL and host lists return. */
#define LDAP_PARAM_ERROR 0x59
#define LDAP_NO_MEMORY 0x5a

/* Search scopes (RFC 2251, SearchRequest.scope). */
#define LDAP_SCOPE_BASE 0
#define LDAP_SCOPE_ONELEVEL 1
#define LDAP_SCOPE_SUBTREE 2

/* One parsed LDAP URL (RFC 2255); a list is a chain through lud_next.
 * Everything it points to is owned by the descriptor. */
typedef struct ldap_url_desc {
    struct ldap_url_desc *lud_next; /* next descriptor of a list, or NULL */
    char *lud_scheme;               /* "ldap", "ldaps" or "ldapi" */
    char *lud_host;                 /* percent-decoded, no brackets; or NULL */
    int lud_port;                   /* 389 by default, 636 for "ldaps" */
    char *lud_dn;                   /* base DN, percent-decoded; or NULL */
    char **lud_attrs;               /* NULL-terminated attribute types, or NULL */
    int lud_scope;                  /* LDAP_SCOPE_* */
    char *lud_filter;               /* percent-decoded filter text, or NULL */
    char **lud_exts;                /* extensions, critical ones start with '!' */
    int lud_crit_exts;              /* how many of lud_exts are critical */
} LDAPURLDesc;

/* Results of ldap_url_parse. */
#define LDAP_URLERR_NONE 0x00      /* parsed */
#define LDAP_URLERR_NOMEM 0x01     /* out of memory */
#define LDAP_URLERR_PARAM 0x02     /* NULL text or result location */
#define LDAP_URLERR_SCHEME 0x03    /* no ldap://, ldaps:// or ldapi:// prefix */
#define LDAP_URLERR_ENCLOSURE 0x04 /* "<" without the closing ">" */
#define LDAP_URLERR_SYNTAX 0x05    /* "[" without "]", empty port, "?" among extensions */
#define LDAP_URLERR_ATTRS 0x07     /* out of memory splitting the attributes */
#define LDAP_URLERR_SCOPE 0x08     /* unknown scope word */
#define LDAP_URLERR_FILTER 0x09    /* empty filter */
#define LDAP_URLERR_EXTS 0x0a      /* no extension, or out of memory splitting them */

/* 1 if url starts with "ldap://", "ldaps://" or "ldapi://" (any case, optionally
 * after "<" and "URL:"), else 0; NULL gives 0. */
LDAP_F(int) ldap_is_ldap_url(const char *url);
/* 1 if url has such a prefix and its scheme is "ldaps", else 0. */
LDAP_F(int) ldap_is_ldaps_url(const char *url);
/* 1 if url has such a prefix and its scheme is "ldapi", else 0. */
LDAP_F(int) ldap_is_ldapi_url(const char *url);
/* Parses url into a new descriptor at *ludpp (free with ldap_free_urldesc);
 * returns LDAP_URLERR_*. *ludpp is NULL after any failure but PARAM. */
LDAP_F(int) ldap_url_parse(const char *url, LDAPURLDesc **ludpp);
/* Releases one descriptor and everything it owns (not lud_next); NULL is ignored. */
LDAP_F(void) ldap_free_urldesc(LDAPURLDesc *ludp);

LDAP_END_DECL

#endif /* LDAP_H */
