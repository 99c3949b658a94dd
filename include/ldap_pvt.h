/* Functions that the LDAP layers share among themselves: string arrays,
 * tokenizers, UTF-8 stepping, and LDAP URL and host lists. C++ only; never
 * installed. Every string and array handed out here comes from the BER
 * memory functions, so any part of the library may release it. */
#ifndef LDAP_PVT_H
#define LDAP_PVT_H

#include <cstddef>
#include <cstdint>

#include "lber_pvt.h"
#include "ldap.h"

/* ---- String arrays ---------------------------------------------------
 * A NULL-terminated array of separately allocated strings. */

/* Releases every string, then the array; NULL is ignored. */
void ldap_charray_free(char **a);
/* Copies the array and its strings; NULL for a NULL array or no memory. */
char **ldap_charray_dup(char **a);
/* The tokens of str between runs of the characters of brkstr (UTF-8 aware),
 * as a new array (empty but not NULL when there are none); NULL when
 * memory runs out or an argument is NULL. str is not changed. */
char **ldap_str2charray(const char *str, const char *brkstr);
/* The elements joined by sep (NULL means " ") as a new string; NULL when the
 * result would be empty of elements and separators, or no memory. */
char *ldap_charray2str(char **a, const char *sep);

/* ---- Tokenizers ------------------------------------------------------
 * Both write NUL over the separator that ends a token. */

/* Next token of str (or, for a NULL str, of the text saved in *pos) between
 * bytes of delim; NULL when none is left or pos is NULL. */
char *ldap_pvt_strtok(char *str, const char *delim, char **pos);
/* Next token of str (or of *last) between UTF-8 characters of sep; NULL
 * when none is left (then *last is NULL too) or last is NULL. */
char *ldap_utf8_strtok(char *str, const char *sep, char **last);

/* ---- UTF-8 -----------------------------------------------------------
 * Each function takes a pointer into a NUL-terminated string and never
 * reads past its terminator, whatever the bytes before it. */

/* One decoded character; LDAP_UCS4_INVALID marks an invalid sequence. */
typedef std::int32_t ldap_ucs4_t;
inline constexpr ldap_ucs4_t LDAP_UCS4_INVALID = INT32_MIN;

/* Length that the lead byte at p declares (1 to 6); 0 for no lead byte. */
int ldap_utf8_charlen(const char *p);
/* Bytes from p to the next character: 1 below 0x80, else the distance
 * ldap_utf8_next steps. p must not point at the terminator. */
int ldap_utf8_offset(const char *p);
/* The next character after the one at p (over at most five continuation
 * bytes). p must not point at the terminator. */
const char *ldap_utf8_next(const char *p);
inline char *ldap_utf8_next(char *p)
{
    return const_cast<char *>(ldap_utf8_next(static_cast<const char *>(p)));
}
/* The character at p, or LDAP_UCS4_INVALID. Over-long forms decode to the
 * value they encode. */
ldap_ucs4_t ldap_utf8_to_ucs4(const char *p);
/* 1 if the byte at p is ASCII white space (space, \t \n \v \f \r), else 0. */
int ldap_utf8_isspace(const char *p);
/* First character of str that decodes to the same value as the one at chr,
 * or NULL. */
const char *ldap_utf8_strchr(const char *str, const char *chr);
inline char *ldap_utf8_strchr(char *str, const char *chr)
{
    return const_cast<char *>(ldap_utf8_strchr(static_cast<const char *>(str), chr));
}
/* Byte length of the longest prefix of str holding no character of set. */
std::size_t ldap_utf8_strcspn(const char *str, const char *set);
/* Byte length of the longest prefix of str holding only characters of set. */
std::size_t ldap_utf8_strspn(const char *str, const char *set);

/* ---- LDAP URLs --------------------------------------------------------
 * Descriptors and lists are released with ldap_free_urldesc (one) and
 * ldap_free_urllist (a chain). */

/* Transport numbers of ldap_pvt_url_scheme2proto. */
#define LDAP_PROTO_TCP 1
#define LDAP_PROTO_IPC 3

/* LDAP_PROTO_TCP for "ldap" and "ldaps", LDAP_PROTO_IPC for "ldapi" (any
 * case); -1 for anything else or NULL. */
int ldap_pvt_url_scheme2proto(const char *scheme);
/* Value of one hexadecimal digit; other characters are not rejected (c - 87). */
int ldap_pvt_unhex(int c);
/* Percent-decodes s in place; an escape cut short by the end produces nothing. */
void ldap_pvt_hex_unescape(char *s);
/* The leading decimal number of text (0 without leading digits), capped at
 * INT32_MAX: how every port text is read. */
int ldap_pvt_url_portnum(const char *text);

/* ldap_url_parse without its adjustments (scope -1 and an empty host stay). */
int ldap_url_parse_ext(const char *url, LDAPURLDesc **ludpp);
/* Deep copy of one descriptor, lud_next NULL; NULL for NULL or no memory. */
LDAPURLDesc *ldap_url_dup(const LDAPURLDesc *ludp);
/* Deep copy of a chain in order; NULL for NULL or no memory. */
LDAPURLDesc *ldap_url_duplist(const LDAPURLDesc *ludlist);
/* Releases a chain; NULL is ignored. */
void ldap_free_urllist(LDAPURLDesc *ludlist);

/* Parses URLs separated by commas and spaces into *ludlist (NULL for an empty
 * text). 0; LDAP_PARAM_ERROR for a NULL argument (*ludlist untouched);
 * LDAP_NO_MEMORY; or the LDAP_URLERR_* of the last bad item (the items are
 * parsed last to first). After a failure other than PARAM *ludlist is NULL. */
int ldap_url_parselist(LDAPURLDesc **ludlist, const char *url);
/* Parses "host", "host:port" and "[v6]:port" items separated by commas and
 * spaces into "ldap" descriptors, port defaulting to port. 0, LDAP_NO_MEMORY,
 * or LDAP_PARAM_ERROR for a NULL argument (*ludlist untouched) or a bad
 * bracketed item; after a failure other than a NULL argument *ludlist is NULL. */
int ldap_url_parsehosts(LDAPURLDesc **ludlist, const char *hosts, int port);
/* "host[:port] ..." for the chain as a new string (ldap_memfree/ber_memfree);
 * NULL for an empty chain or no memory. */
char *ldap_url_list2hosts(const LDAPURLDesc *ludlist);
/* "scheme://host[:port]/ ..." for the chain as a new string; NULL for an
 * empty chain or no memory. */
char *ldap_url_list2urls(const LDAPURLDesc *ludlist);

namespace ldapint {

using lber::Holder;

using OwnedUrl = Holder<LDAPURLDesc, ldap_free_urldesc>;
using OwnedUrlList = Holder<LDAPURLDesc, ldap_free_urllist>;
using OwnedCharray = Holder<char *, ldap_charray_free>;

}  // namespace ldapint

/* ---- DN splitting, configuration lines, filter generation ---------- */

/* What ends a component of a name: "," and ";" (a DN), "+" (an RDN), "/"
 * (a DCE name). */
enum ldap_pvt_name_mode { LDAP_NAME_DN, LDAP_NAME_RDN, LDAP_NAME_DCE };

/* The components of name (NULL is the empty name) as a new string array,
 * with quotation marks and escapes kept; notypes non-zero keeps only each
 * value. NULL for an unterminated quotation mark or no memory. */
char **ldap_pvt_explode_name(const char *name, int notypes, ldap_pvt_name_mode mode);

/* Tokens of the next meaningful line of the *blenp bytes at *bufp, which
 * both advance past it: the count (at least 1) with a new array in *toksp
 * (ber_memvfree); 0 at the end of the data or an END line, -1 for no memory
 * (*toksp NULL for both). Comment, empty and blank lines are skipped. */
int ldap_int_next_line_tokens(const char **bufp, ber_slen_t *blenp, char ***toksp);

/* ldap_build_filter; returns true when a substituted value or word brought
 * a "*" into the filter (so it no longer matches exactly). */
bool ldap_int_build_filter(char *filtbuf, ber_len_t buflen, const char *pattern,
                           const char *prefix, const char *suffix, const char *attr,
                           const char *value, char **valwords);

namespace ldapint {
using OwnedFiltDesc = lber::Holder<LDAPFiltDesc, ldap_getfilter_free>;
}  // namespace ldapint

#endif /* LDAP_PVT_H */
