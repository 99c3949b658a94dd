// Splitting distinguished names, and the user-friendly and DCE forms built
// on the splitter.
//
// One scanner serves DNs (RFC 4514 and the older RFC 1779 texts, separated
// by "," or ";"), RDNs ("+") and DCE names ("/"). It never unescapes: a
// backslash steps over the whole UTF-8 character after it, quotation marks
// switch separators off, and both stay in the components it hands out, so
// a component can be put back into a DN as it is. The only rewriting is the
// value-only mode, which drops the type and the quotation marks around a
// quoted value.
//
// The scanner reads one byte at a time up to the terminator; the escape
// step uses ldap_utf8_next, which stops at the terminator too, so no input
// takes it past the end of the text.
#include <cstring>
#include <string_view>

#include "ldap_log.h"
#include "ldap_pvt.h"

namespace {

bool is_separator(char c, ldap_pvt_name_mode mode) noexcept
{
    switch (mode) {
    case LDAP_NAME_DN:
        return c == ',' || c == ';';
    case LDAP_NAME_RDN:
        return c == '+';
    case LDAP_NAME_DCE:
        return c == '/';
    }
    return false;
}

const char *skip_space(const char *p) noexcept
{
    while (*p != '\0' && ldap_utf8_isspace(p)) p = ldap_utf8_next(p);
    return p;
}

// A string array that grows as components are added. The slots past the
// last component stay NULL, so what has been built so far can always be
// released as an ordinary array.
class ComponentList {
public:
    bool add(const char *p, std::size_t len) noexcept
    {
        if (n_ + 1 >= cap_ && !grow()) return false;
        char *s = lber::dup_bytes(p, len);
        if (s == nullptr) return false;
        array_.get()[n_++] = s;
        return true;
    }
    std::size_t size() const noexcept { return n_; }
    char **release() noexcept { return array_.release(); }

private:
    bool grow() noexcept
    {
        const std::size_t cap = cap_ == 0 ? 8 : cap_ * 2;
        ber_len_t bytes = 0;
        if (!lber::mul_len(static_cast<ber_len_t>(cap), sizeof(char *), &bytes)) return false;
        void *p = ber_memrealloc(array_.get(), bytes);
        if (p == nullptr) return false;
        array_.release();
        array_.reset(static_cast<char **>(p));
        for (std::size_t i = n_; i < cap; ++i) array_.get()[i] = nullptr;
        cap_ = cap;
        return true;
    }

    ldapint::OwnedCharray array_;
    std::size_t n_ = 0;
    std::size_t cap_ = 0;
};

// Adds the component [start, end). `escaped_to` is the position just past
// the last escaped character of the component (or start): trimming stops
// there, because "cn=a\ " ends in an escaped space that belongs to the
// value, and cutting it would leave a dangling backslash.
bool add_component(ComponentList &out, const char *start, const char *end,
                   const char *escaped_to, bool notypes) noexcept
{
    const char *vstart = start;
    const char *vend = end;
    while (vend > escaped_to && ldap_utf8_isspace(vend - 1)) --vend;

    if (notypes) {
        // The first "=" separates type and value; attribute types hold
        // neither quotes nor escapes, so none is looked for.
        const void *eq = std::memchr(start, '=', static_cast<std::size_t>(vend - start));
        if (eq != nullptr) vstart = static_cast<const char *>(eq) + 1;
        // A quoted value loses its two quotation marks, and only then: a
        // value such as a"b" keeps what it has. The closing mark must be
        // the last character and not itself escaped ("x\"" is no quote).
        if (vstart < vend && *vstart == '"') {
            ++vstart;
            const bool last_escaped = vend == escaped_to && escaped_to != start;
            if (vend > vstart && vend[-1] == '"' && !last_escaped) --vend;
        }
    }
    return out.add(vstart, static_cast<std::size_t>(vend - vstart));
}

}  // namespace

char **ldap_pvt_explode_name(const char *name, int notypes, ldap_pvt_name_mode mode)
{
    const char *p = skip_space(name != nullptr ? name : "");
    ComponentList out;
    const char *start = p;
    const char *escaped_to = p;
    bool quoted = false;

    for (;;) {
        const char c = *p;
        if (c == '\\' && p[1] != '\0') {
            p = ldap_utf8_next(p + 1);
            escaped_to = p;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            ++p;
            continue;
        }
        if (c == '\0' || is_separator(c, mode)) {
            if (quoted) {
                // A quotation mark left open: the name is malformed as a
                // whole. Handing out the components before it would pass a
                // shorter name off as the one given.
                if (c == '\0') return nullptr;
                ++p;
                continue;
            }
            if (!add_component(out, start, p, escaped_to, notypes != 0)) return nullptr;
            if (c == '\0') break;
            p = skip_space(p + 1);
            start = p;
            escaped_to = p;
            continue;
        }
        ++p;
    }
    return out.release();
}

char **ldap_explode_dn(const char *dn, int notypes)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_explode_dn\n");
    return ldap_pvt_explode_name(dn, notypes, LDAP_NAME_DN);
}

char **ldap_explode_rdn(const char *rdn, int notypes)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_explode_rdn\n");
    return ldap_pvt_explode_name(rdn, notypes, LDAP_NAME_RDN);
}

char *ldap_dn2ufn(const char *dn)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_dn2ufn\n");
    if (dn == nullptr) return nullptr;
    ldapint::OwnedCharray rdns(ldap_pvt_explode_name(dn, 0, LDAP_NAME_DN));
    if (!rdns) return nullptr;
    for (char **r = rdns.get(); *r != nullptr; ++r) {
        ldapint::OwnedCharray values(ldap_pvt_explode_name(*r, 1, LDAP_NAME_RDN));
        if (!values) return nullptr;
        char *joined = ldap_charray2str(values.get(), " + ");
        if (joined == nullptr) return nullptr;
        ber_memfree(*r);
        *r = joined;
    }
    return ldap_charray2str(rdns.get(), ", ");
}

char *ldap_dn2dcedn(const char *dn)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_dn2dcedn\n");
    ldapint::OwnedCharray rdns(ldap_pvt_explode_name(dn, 0, LDAP_NAME_DN));
    if (!rdns) return nullptr;
    std::size_t n = 0;
    ber_len_t size = 1;
    for (; rdns.get()[n] != nullptr; ++n) {
        const auto len = static_cast<ber_len_t>(std::strlen(rdns.get()[n]));
        if (!lber::add_len(size, len, &size) || !lber::add_len(size, 1, &size)) return nullptr;
    }
    char *out = static_cast<char *>(ber_memalloc(size));
    if (out == nullptr) return nullptr;
    char *w = out;
    while (n-- > 0) {
        const std::size_t len = std::strlen(rdns.get()[n]);
        *w++ = '/';
        std::memcpy(w, rdns.get()[n], len);
        w += len;
    }
    // An empty DN still has its one empty RDN, so "/" is always written.
    *w = '\0';
    return out;
}

char *ldap_dcedn2dn(const char *dce)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_dcedn2dn\n");
    if (dce == nullptr) dce = "";
    ldapint::OwnedCharray parts(ldap_pvt_explode_name(dce, 0, LDAP_NAME_DCE));
    if (!parts) return nullptr;
    std::size_t n = 0;
    ber_len_t size = 1;
    for (; parts.get()[n] != nullptr; ++n) {
        const auto len = static_cast<ber_len_t>(std::strlen(parts.get()[n]));
        if (!lber::add_len(size, len, &size) || !lber::add_len(size, 1, &size)) return nullptr;
    }
    char *out = static_cast<char *>(ber_memalloc(size));
    if (out == nullptr) return nullptr;
    char *w = out;
    for (std::size_t i = n; i-- > 1;) {
        const std::size_t len = std::strlen(parts.get()[i]);
        std::memcpy(w, parts.get()[i], len);
        w += len;
        *w++ = ',';
    }
    // A rooted name ("/c=us/...") has an empty first component, the text
    // before its first "/": drop the last comma instead of appending it.
    // The splitter skipped leading white space, so the test does too.
    if (*skip_space(dce) == '/') {
        if (w > out) --w;
    } else {
        const std::size_t len = std::strlen(parts.get()[0]);
        std::memcpy(w, parts.get()[0], len);
        w += len;
    }
    *w = '\0';
    return out;
}
