// LDAP URLs (RFC 2255): prefix recognition, percent-decoding, the parser,
// and copying and releasing descriptors.
//
//   ldap://host:port/dn?attrs?scope?filter?extensions
//
// The parser works on a private copy of the text after "scheme://". It cuts
// the copy into NUL-terminated pieces at the separators first and
// percent-decodes each piece in place afterwards, so an escaped separator
// ("%2F", "%3F", "%3A", "%2C") never splits anything. Every piece lies
// inside the copy and every search stops at a terminator, so no input
// makes the parser leave its buffer. The descriptor is held by an owner
// until it is complete: any failure releases it with whatever it holds.
//
// The grammar is applied leniently where RFC 2255 is strict (a port text is
// read for its leading digits, characters between "]" and ":" are
// ignored), because referrals from servers are parsed with it too.
#include <cstring>

#include "ldap_log.h"
#include "ldap_pvt.h"

namespace {

inline unsigned char ascii_lower(unsigned char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// s starts with the lower-case word, in any case. Stops at the end of
// either string.
bool starts_with_nocase(const char *s, const char *word) noexcept
{
    for (; *word != '\0'; ++s, ++word) {
        if (ascii_lower(static_cast<unsigned char>(*s)) != static_cast<unsigned char>(*word))
            return false;
    }
    return true;
}

bool equals_nocase(const char *s, const char *word) noexcept
{
    return starts_with_nocase(s, word) && s[std::strlen(word)] == '\0';
}

struct Prefix {
    const char *text;
    const char *scheme;
};

// Tried in this order; "ldap://" cannot shadow the other two because their
// fifth character is not "/".
constexpr Prefix prefixes[] = {
    {"ldap://", "ldap"},
    {"ldaps://", "ldaps"},
    {"ldapi://", "ldapi"},
};

// Position just past "scheme://", or NULL when url is no LDAP URL.
// *enclosedp tells whether the text opened with "<"; *scheme receives the
// canonical lower-case scheme (a constant). No white space is skipped.
const char *skip_url_prefix(const char *url, int *enclosedp, const char **scheme) noexcept
{
    if (url == nullptr) return nullptr;
    const char *p = url;
    *enclosedp = 0;
    if (*p == '<') {
        *enclosedp = 1;
        ++p;
    }
    if (starts_with_nocase(p, "url:")) p += 4;
    for (const Prefix &pre : prefixes) {
        if (starts_with_nocase(p, pre.text)) {
            *scheme = pre.scheme;
            return p + std::strlen(pre.text);
        }
    }
    return nullptr;
}

const char *url_scheme(const char *url) noexcept
{
    int enclosed = 0;
    const char *scheme = nullptr;
    return skip_url_prefix(url, &enclosed, &scheme) != nullptr ? scheme : nullptr;
}

// The scope word of a URL, in any case; -1 for anything else.
int str2scope(const char *p) noexcept
{
    if (equals_nocase(p, "base")) return LDAP_SCOPE_BASE;
    if (equals_nocase(p, "one") || equals_nocase(p, "onetree")) return LDAP_SCOPE_ONELEVEL;
    if (equals_nocase(p, "sub") || equals_nocase(p, "subtree")) return LDAP_SCOPE_SUBTREE;
    return -1;
}

// Cuts s at its first c: returns the text after it, or NULL without one.
char *cut_at(char *s, char c) noexcept
{
    char *p = std::strchr(s, c);
    if (p == nullptr) return nullptr;
    *p = '\0';
    return p + 1;
}

// Copies s into *out; false when memory runs out.
bool copy_into(char **out, const char *s) noexcept
{
    *out = lber::dup_bytes(s, std::strlen(s));
    return *out != nullptr;
}

// A string that may be NULL, copied; false only when memory runs out.
bool dup_optional(char **out, const char *s) noexcept
{
    if (s == nullptr) {
        *out = nullptr;
        return true;
    }
    return copy_into(out, s);
}

bool dup_optional(char ***out, char **a) noexcept
{
    if (a == nullptr) {
        *out = nullptr;
        return true;
    }
    *out = ldap_charray_dup(a);
    return *out != nullptr;
}

// Step 6 of the parse: host and port from the host part (the text before
// the first "/"). Returns the decoded port text through *port_text, or NULL
// when there is none.
int parse_host_part(char *hostpart, LDAPURLDesc *lud, char **port_text) noexcept
{
    char *host = hostpart;
    char *sep;
    if (*host == '[') {
        // A bracketed address (RFC 2732) may hold colons; the port comes
        // after the closing bracket.
        char *close = std::strchr(host, ']');
        if (close == nullptr) return LDAP_URLERR_SYNTAX;
        *close = '\0';
        sep = std::strchr(close + 1, ':');
        ++host;
    } else {
        sep = std::strchr(host, ':');
    }

    *port_text = nullptr;
    if (sep != nullptr) {
        *sep = '\0';
        char *port = sep + 1;
        ldap_pvt_hex_unescape(port);
        if (*port == '\0') return LDAP_URLERR_SYNTAX;
        lud->lud_port = ldap_pvt_url_portnum(port);
        *port_text = port;
    }

    ldap_pvt_hex_unescape(host);
    return copy_into(&lud->lud_host, host) ? LDAP_URLERR_NONE : LDAP_URLERR_NOMEM;
}

// Step 9: "dn?attrs?scope?filter?extensions" after the "/".
int parse_path(char *p, LDAPURLDesc *lud) noexcept
{
    char *next = cut_at(p, '?');
    ldap_pvt_hex_unescape(p);
    if (!copy_into(&lud->lud_dn, p)) return LDAP_URLERR_NOMEM;
    if (next == nullptr) return LDAP_URLERR_NONE;

    p = next;
    next = cut_at(p, '?');
    if (*p != '\0') {
        // Decoded before splitting: "a%2Cb" names two attributes.
        ldap_pvt_hex_unescape(p);
        lud->lud_attrs = ldap_str2charray(p, ",");
        if (lud->lud_attrs == nullptr) return LDAP_URLERR_ATTRS;
    }
    if (next == nullptr) return LDAP_URLERR_NONE;

    p = next;
    next = cut_at(p, '?');
    if (*p != '\0') {
        ldap_pvt_hex_unescape(p);
        lud->lud_scope = str2scope(p);
        if (lud->lud_scope == -1) return LDAP_URLERR_SCOPE;
    }
    if (next == nullptr) return LDAP_URLERR_NONE;

    p = next;
    next = cut_at(p, '?');
    if (*p != '\0') {
        ldap_pvt_hex_unescape(p);
        if (*p == '\0') return LDAP_URLERR_FILTER;
        if (!copy_into(&lud->lud_filter, p)) return LDAP_URLERR_NOMEM;
    }
    if (next == nullptr) return LDAP_URLERR_NONE;

    p = next;
    if (std::strchr(p, '?') != nullptr) return LDAP_URLERR_SYNTAX;
    // Split before decoding, so an escaped comma stays inside its
    // extension (RFC 2255 section 5).
    lud->lud_exts = ldap_str2charray(p, ",");
    if (lud->lud_exts == nullptr) return LDAP_URLERR_EXTS;
    if (lud->lud_exts[0] == nullptr) return LDAP_URLERR_EXTS;
    for (char **e = lud->lud_exts; *e != nullptr; ++e) {
        ldap_pvt_hex_unescape(*e);
        if (**e == '!') ++lud->lud_crit_exts;
    }
    return LDAP_URLERR_NONE;
}

}  // namespace

int ldap_pvt_unhex(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
}

void ldap_pvt_hex_unescape(char *s)
{
    if (s == nullptr) return;
    const char *r = s;
    char *w = s;
    while (*r != '\0') {
        if (*r != '%') {
            *w++ = *r++;
            continue;
        }
        // An escape cut short by the end produces nothing; the two
        // checks keep the reads inside the string.
        if (r[1] == '\0' || r[2] == '\0') break;
        const int hi = ldap_pvt_unhex(static_cast<unsigned char>(r[1]));
        const int lo = ldap_pvt_unhex(static_cast<unsigned char>(r[2]));
        *w++ = static_cast<char>(static_cast<unsigned char>(hi * 16 + lo));
        r += 3;
    }
    *w = '\0';
}

int ldap_pvt_url_portnum(const char *text)
{
    // Saturates instead of overflowing: such a port is refused by the
    // connect anyway, and the value stays the same when rendered and read
    // back.
    std::int64_t value = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int>(value);
}

int ldap_pvt_url_scheme2proto(const char *scheme)
{
    if (scheme == nullptr) return -1;
    if (equals_nocase(scheme, "ldap") || equals_nocase(scheme, "ldaps")) return LDAP_PROTO_TCP;
    if (equals_nocase(scheme, "ldapi")) return LDAP_PROTO_IPC;
    return -1;
}

int ldap_is_ldap_url(const char *url)
{
    return url_scheme(url) != nullptr ? 1 : 0;
}

int ldap_is_ldaps_url(const char *url)
{
    const char *scheme = url_scheme(url);
    return scheme != nullptr && std::strcmp(scheme, "ldaps") == 0 ? 1 : 0;
}

int ldap_is_ldapi_url(const char *url)
{
    const char *scheme = url_scheme(url);
    return scheme != nullptr && std::strcmp(scheme, "ldapi") == 0 ? 1 : 0;
}

int ldap_url_parse_ext(const char *url_in, LDAPURLDesc **ludpp)
{
    if (url_in == nullptr || ludpp == nullptr) return LDAP_URLERR_PARAM;
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_url_parse_ext(%s)\n", url_in);
    *ludpp = nullptr;

    int enclosed = 0;
    const char *scheme = nullptr;
    const char *after = skip_url_prefix(url_in, &enclosed, &scheme);
    if (after == nullptr) return LDAP_URLERR_SCHEME;

    std::size_t len = std::strlen(after);
    lber::Owned<char> work(lber::dup_bytes(after, len));
    if (!work) return LDAP_URLERR_NOMEM;
    char *buf = work.get();
    if (enclosed) {
        if (len == 0 || buf[len - 1] != '>') return LDAP_URLERR_ENCLOSURE;
        buf[--len] = '\0';
    }

    ldapint::OwnedUrl lud(lber::alloc_array<LDAPURLDesc>(1));
    if (!lud) return LDAP_URLERR_NOMEM;
    lud->lud_port = LDAP_PORT;
    lud->lud_scope = -1;
    if (!copy_into(&lud->lud_scheme, scheme)) return LDAP_URLERR_NOMEM;
    if (std::strcmp(scheme, "ldaps") == 0) lud->lud_port = LDAPS_PORT;

    char *path = cut_at(buf, '/');
    char *port_text = nullptr;
    int rc = parse_host_part(buf, lud.get(), &port_text);
    if (rc != LDAP_URLERR_NONE) return rc;

    if (path == nullptr) {
        // "ldap://host:port??dn": without a "/" a base may still follow
        // the port after two question marks.
        if (port_text != nullptr) {
            char *q = std::strchr(port_text, '?');
            if (q != nullptr && q[1] == '?') {
                char *dn = q + 2;
                ldap_pvt_hex_unescape(dn);
                if (!copy_into(&lud->lud_dn, dn)) return LDAP_URLERR_NOMEM;
            }
        }
    } else {
        rc = parse_path(path, lud.get());
        if (rc != LDAP_URLERR_NONE) return rc;
    }

    *ludpp = lud.release();
    return LDAP_URLERR_NONE;
}

int ldap_url_parse(const char *url, LDAPURLDesc **ludpp)
{
    const int rc = ldap_url_parse_ext(url, ludpp);
    if (rc != LDAP_URLERR_NONE) return rc;
    LDAPURLDesc *lud = *ludpp;
    // What applications see: a URL without a scope asks for the base
    // object (RFC 2255 section 5), and an empty host is no host.
    if (lud->lud_scope == -1) lud->lud_scope = LDAP_SCOPE_BASE;
    if (lud->lud_host != nullptr && lud->lud_host[0] == '\0') {
        ber_memfree(lud->lud_host);
        lud->lud_host = nullptr;
    }
    return LDAP_URLERR_NONE;
}

void ldap_free_urldesc(LDAPURLDesc *ludp)
{
    if (ludp == nullptr) return;
    ber_memfree(ludp->lud_scheme);
    ber_memfree(ludp->lud_host);
    ber_memfree(ludp->lud_dn);
    ldap_charray_free(ludp->lud_attrs);
    ber_memfree(ludp->lud_filter);
    ldap_charray_free(ludp->lud_exts);
    ber_memfree(ludp);
}

LDAPURLDesc *ldap_url_dup(const LDAPURLDesc *ludp)
{
    if (ludp == nullptr) return nullptr;
    ldapint::OwnedUrl dest(lber::alloc_array<LDAPURLDesc>(1));
    if (!dest) return nullptr;
    dest->lud_port = ludp->lud_port;
    dest->lud_scope = ludp->lud_scope;
    dest->lud_crit_exts = ludp->lud_crit_exts;
    if (!dup_optional(&dest->lud_scheme, ludp->lud_scheme) ||
        !dup_optional(&dest->lud_host, ludp->lud_host) ||
        !dup_optional(&dest->lud_dn, ludp->lud_dn) ||
        !dup_optional(&dest->lud_attrs, ludp->lud_attrs) ||
        !dup_optional(&dest->lud_filter, ludp->lud_filter) ||
        !dup_optional(&dest->lud_exts, ludp->lud_exts))
        return nullptr;
    return dest.release();
}
