// Arbitrary text through the name splitter in every mode and through the
// user-friendly, DCE and domain converters.
//
// Properties, for every input:
//  - a split fails exactly when a quotation mark is left open; a converter
//    fails exactly when its split does (memory does not run out here);
//  - splitting loses and invents nothing: the components hold the input's
//    bytes in order, less separators and blanks only;
//  - each value of the value-only mode lies inside its typed component,
//    and both modes give the same number of components;
//  - an RDN that a DN split handed out splits again to itself;
//  - without "/" and backslashes in the DN, the DCE form converts back to
//    the RDNs joined by ",";
//  - a domain found in a DN converts to a DN of one "dc=" RDN per label,
//    whatever the labels hold;
//  - the input text is never written to.
// Reads and writes outside any buffer, and leaks, are left to the
// sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldap_pvt.h"

namespace {

void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "property violated: %s\n  %s\n", what, detail.c_str());
    std::abort();
}

#define CHECK(cond, detail)                 \
    do {                                    \
        if (!(cond)) fail(#cond, (detail)); \
    } while (0)

std::vector<std::string> take(char **a)
{
    std::vector<std::string> out;
    if (a == nullptr) return out;
    for (char **v = a; *v != nullptr; ++v) out.emplace_back(*v);
    ldap_charray_free(a);
    return out;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_sep(char c, ldap_pvt_name_mode mode)
{
    switch (mode) {
    case LDAP_NAME_DN: return c == ',' || c == ';';
    case LDAP_NAME_RDN: return c == '+';
    case LDAP_NAME_DCE: return c == '/';
    }
    return false;
}

// Whether a quotation mark is left open: marks toggle, and a backslash
// hides the character after it (with its continuation bytes).
bool quote_left_open(const char *s)
{
    bool open = false;
    for (const char *p = s; *p != '\0'; ++p) {
        if (*p == '\\' && p[1] != '\0') {
            ++p;
            if (static_cast<unsigned char>(*p) >= 0x80) {
                int n = 0;
                while (n < 5 && (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
                    ++p;
                    ++n;
                }
            }
            continue;
        }
        if (*p == '"') open = !open;
    }
    return open;
}

std::string without(const std::string &s, ldap_pvt_name_mode mode)
{
    std::string out;
    for (const char c : s) {
        if (!is_blank(c) && !is_sep(c, mode)) out += c;
    }
    return out;
}

std::string joined(const std::vector<std::string> &v, const char *sep)
{
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += sep;
        out += v[i];
    }
    return out;
}

void check_split(const char *text, ldap_pvt_name_mode mode, const std::string &in)
{
    char **typed_raw = ldap_pvt_explode_name(text, 0, mode);
    char **values_raw = ldap_pvt_explode_name(text, 1, mode);
    const bool open = quote_left_open(text);
    CHECK((typed_raw == nullptr) == open, in);
    CHECK((values_raw == nullptr) == open, in);
    if (open) return;
    const auto typed = take(typed_raw);
    const auto values = take(values_raw);
    CHECK(!typed.empty() && typed.size() == values.size(), in);

    std::string all;
    for (const auto &t : typed) all += t;
    CHECK(without(all, mode) == without(text, mode), in);
    for (std::size_t i = 0; i < typed.size(); ++i) {
        CHECK(typed[i].find(values[i]) != std::string::npos, in + " -> " + typed[i]);
        CHECK(typed[i].empty() || !is_blank(typed[i][0]), in);
    }
    if (mode == LDAP_NAME_DN) {
        for (const auto &t : typed) {
            const auto again = take(ldap_pvt_explode_name(t.c_str(), 0, mode));
            CHECK(again.size() == 1 && again[0] == t, in + " -> " + t);
        }
    }
}

// domain converts to one "dc=" RDN per non-empty label.
void check_domain(const char *domain, const std::string &in)
{
    char *dcdn = nullptr;
    CHECK(ldap_domain2dn(domain, &dcdn) == 0, in);
    std::size_t labels = 0;
    for (const char *p = domain; *p != '\0';) {
        while (*p == '.') ++p;
        if (*p == '\0') break;
        ++labels;
        while (*p != '\0' && *p != '.') ++p;
    }
    CHECK((dcdn == nullptr) == (labels == 0), in + " -> " + domain);
    if (dcdn == nullptr) return;
    const auto rdns = take(ldap_explode_dn(dcdn, 0));
    CHECK(rdns.size() == labels, in + " -> " + domain + " -> " + dcdn);
    for (const auto &r : rdns) CHECK(r.rfind("dc=", 0) == 0, in + " -> " + dcdn);
    ber_memfree(dcdn);
}

void check_converters(const char *text, const std::string &in)
{
    const bool open = quote_left_open(text);
    char *ufn = ldap_dn2ufn(text);
    CHECK((ufn == nullptr) == open, in);
    ber_memfree(ufn);
    char *dce = ldap_dn2dcedn(text);
    CHECK((dce == nullptr) == open, in);
    char *dn = ldap_dcedn2dn(text);
    CHECK((dn == nullptr) == open, in);
    ber_memfree(dn);

    if (dce != nullptr) {
        CHECK(dce[0] == '/', in);
        if (std::strchr(text, '/') == nullptr && std::strchr(text, '\\') == nullptr) {
            const auto rdns = take(ldap_explode_dn(text, 0));
            char *back = ldap_dcedn2dn(dce);
            CHECK(back != nullptr && joined(rdns, ",") == back, in + " -> " + dce);
            ber_memfree(back);
        }
        ber_memfree(dce);
    }

    char sentinel[] = "x";
    char *domain = sentinel;
    const int rc = ldap_dn2domain(text, &domain);
    CHECK(rc == 0 || rc == -4 || (rc == -2 && open), in);
    CHECK(rc == 0 || domain == sentinel, in);
    if (rc != 0 || domain == nullptr) return;
    CHECK(domain[0] != '\0', in);

    check_domain(domain, in);
    ber_memfree(domain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The functions take NUL-terminated text; an exact-size block lets ASan
    // catch any read past the terminator.
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (text == nullptr) return 0;
    if (size != 0) std::memcpy(text, data, size);
    text[size] = '\0';
    const std::string in(text);

    for (ldap_pvt_name_mode mode : {LDAP_NAME_DN, LDAP_NAME_RDN, LDAP_NAME_DCE})
        check_split(text, mode, in);
    check_converters(text, in);

    // The whole input as a domain as well.
    check_domain(text, in);

    CHECK(std::strcmp(text, in.c_str()) == 0, in);
    std::free(text);
    return 0;
}
