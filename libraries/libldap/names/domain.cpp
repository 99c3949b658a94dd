// DNS domains and DNs of domain components (RFC 2247): "dc=example,dc=org"
// names the domain "example.org".
#include <cstring>
#include <string_view>

#include "ldap_pvt.h"

namespace {

inline char ascii_lower(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of a domain component RDN, or NULL when rdn is none. The
// attribute is named by its type in any case or by its OID (RFC 2247,
// section 4), which is matched exactly.
const char *dc_value(const char *rdn) noexcept
{
    static constexpr std::string_view kOid = "0.9.2342.19200300.100.1.25=";
    if (ascii_lower(rdn[0]) == 'd' && ascii_lower(rdn[1]) == 'c' && rdn[2] == '=') return rdn + 3;
    if (std::strncmp(rdn, kOid.data(), kOid.size()) == 0) return rdn + kOid.size();
    return nullptr;
}

// Characters that would end or change an RDN value if written bare
// (RFC 4514, section 2.4); they get a backslash.
bool needs_escape(std::string_view label, std::size_t i) noexcept
{
    const char c = label[i];
    switch (c) {
    case ',': case '+': case '"': case '\\': case '<': case '>': case ';':
        return true;
    case '#':
        return i == 0;
    case ' ':
        return i == 0 || i + 1 == label.size();
    default:
        return false;
    }
}

std::size_t escaped_length(std::string_view label) noexcept
{
    std::size_t n = label.size();
    for (std::size_t i = 0; i < label.size(); ++i) n += needs_escape(label, i) ? 1 : 0;
    return n;
}

// Calls f for every non-empty label of domain, left to right: runs of dots
// count as one, and dots at either end produce no label.
template <typename F>
void for_each_label(const char *domain, F &&f)
{
    std::string_view rest(domain);
    while (!rest.empty()) {
        const std::size_t dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (!label.empty()) f(label);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
}

}  // namespace

int ldap_dn2domain(const char *dn_in, char **domainp)
{
    if (dn_in == nullptr || domainp == nullptr) return -1;
    ldapint::OwnedCharray rdns(ldap_pvt_explode_name(dn_in, 0, LDAP_NAME_DN));
    if (!rdns) return -2;

    // Only the domain components after the last RDN of another kind form
    // the domain: "dc=a,ou=b,dc=c" is in "c".
    lber::Owned<char> domain;
    std::size_t len = 0;
    for (char **r = rdns.get(); *r != nullptr; ++r) {
        ldapint::OwnedCharray values(ldap_pvt_explode_name(*r, 0, LDAP_NAME_RDN));
        if (!values || values.get()[0] == nullptr) return -3;
        const char *value = values.get()[1] == nullptr ? dc_value(values.get()[0]) : nullptr;
        if (value == nullptr) {
            domain.reset();
            len = 0;
            continue;
        }
        const std::size_t vlen = std::strlen(value);
        if (vlen == 0) return -4;
        const std::size_t newlen = len == 0 ? vlen : len + 1 + vlen;
        if (newlen >= UINT32_MAX) return -5;
        char *grown = static_cast<char *>(
            ber_memrealloc(domain.get(), static_cast<ber_len_t>(newlen + 1)));
        if (grown == nullptr) return -5;
        domain.release();
        domain.reset(grown);
        if (len != 0) grown[len++] = '.';
        std::memcpy(grown + len, value, vlen + 1);
        len = newlen;
    }
    *domainp = domain.release();
    return 0;
}

int ldap_domain2dn(const char *domain_in, char **dnp)
{
    if (domain_in == nullptr || dnp == nullptr) return LDAP_NO_MEMORY;

    std::size_t size = 0;
    for_each_label(domain_in, [&](std::string_view label) {
        size += (size != 0 ? 1 : 0) + 3 + escaped_length(label);
    });
    if (size == 0) {
        *dnp = nullptr;
        return LDAP_SUCCESS;
    }
    if (size >= UINT32_MAX) return LDAP_NO_MEMORY;
    char *out = static_cast<char *>(ber_memalloc(static_cast<ber_len_t>(size + 1)));
    if (out == nullptr) return LDAP_NO_MEMORY;

    char *w = out;
    for_each_label(domain_in, [&](std::string_view label) {
        if (w != out) *w++ = ',';
        std::memcpy(w, "dc=", 3);
        w += 3;
        for (std::size_t i = 0; i < label.size(); ++i) {
            if (needs_escape(label, i)) *w++ = '\\';
            *w++ = label[i];
        }
    });
    *w = '\0';
    *dnp = out;
    return LDAP_SUCCESS;
}

int ldap_domain2hostlist(const char *, char **)
{
    // Servers are not located through DNS SRV records; the caller names them.
    return LDAP_NOT_SUPPORTED;
}
