// URL, URL-list and host-list parsing of arbitrary text, rendered back.
//
// Properties, for every input:
//  - the parsers return one of their documented results and leave no list
//    or descriptor behind on failure;
//  - a parsed descriptor holds only what the grammar allows (canonical
//    scheme, scope, a count of critical extensions that matches);
//  - whatever parsed renders to text that parses again, to the same
//    schemes, hosts and (where not 0, which is not rendered) ports, and
//    renders identically; one more round is a fixpoint in every case;
//  - copies equal their originals.
// Reads and writes outside any buffer are left to the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "ldap_pvt.h"

namespace {

std::string str(const char *s)
{
    return s != nullptr ? std::string(s) : std::string("(null)");
}

std::string take(char *s)
{
    std::string out = str(s);
    ber_memfree(s);
    return out;
}

bool same(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

// Hosts as the URL parser reports them: an empty host is no host.
bool same_host(const char *a, const char *b)
{
    if (a != nullptr && *a == '\0') a = nullptr;
    if (b != nullptr && *b == '\0') b = nullptr;
    return same(a, b);
}

bool same_array(char **a, char **b)
{
    if (a == nullptr || b == nullptr) return a == b;
    for (; *a != nullptr && *b != nullptr; ++a, ++b) {
        if (std::strcmp(*a, *b) != 0) return false;
    }
    return *a == nullptr && *b == nullptr;
}

bool same_desc(const LDAPURLDesc *a, const LDAPURLDesc *b)
{
    return same(a->lud_scheme, b->lud_scheme) && same(a->lud_host, b->lud_host) &&
           a->lud_port == b->lud_port && same(a->lud_dn, b->lud_dn) &&
           same_array(a->lud_attrs, b->lud_attrs) && a->lud_scope == b->lud_scope &&
           same(a->lud_filter, b->lud_filter) && same_array(a->lud_exts, b->lud_exts) &&
           a->lud_crit_exts == b->lud_crit_exts;
}

void check_descriptor(const LDAPURLDesc *lud, bool adjusted, const std::string &in)
{
    CHECK(same(lud->lud_scheme, "ldap") || same(lud->lud_scheme, "ldaps") ||
              same(lud->lud_scheme, "ldapi"),
          in);
    CHECK(lud->lud_scope >= (adjusted ? 0 : -1) && lud->lud_scope <= 2, in);
    if (adjusted) CHECK(lud->lud_host == nullptr || *lud->lud_host != '\0', in);
    CHECK(lud->lud_filter == nullptr || *lud->lud_filter != '\0', in);
    int crit = 0;
    if (lud->lud_exts != nullptr) {
        CHECK(lud->lud_exts[0] != nullptr, in);
        for (char **e = lud->lud_exts; *e != nullptr; ++e) crit += **e == '!';
    }
    CHECK(crit == lud->lud_crit_exts, in);
    CHECK(lud->lud_port >= 0, in);
}

bool has_zero_port(const LDAPURLDesc *list)
{
    for (; list != nullptr; list = list->lud_next) {
        if (list->lud_port == 0) return true;
    }
    return false;
}

using Render = char *(*)(const LDAPURLDesc *);
using Parse = int (*)(LDAPURLDesc **, const char *, int);

int parse_urls(LDAPURLDesc **out, const char *text, int)
{
    return ldap_url_parselist(out, text);
}

int parse_hosts(LDAPURLDesc **out, const char *text, int port)
{
    return ldap_url_parsehosts(out, text, port);
}

// render(list) parses back with parse to a list that renders the same.
void check_round_trip(const LDAPURLDesc *list, Render render, Parse parse, int defport,
                      const std::string &in)
{
    char *text = render(list);
    CHECK(text != nullptr, in);
    const std::string r1 = take(text);

    LDAPURLDesc *raw = nullptr;
    CHECK(parse(&raw, r1.c_str(), defport) == 0, in + " -> " + r1);
    ldapint::OwnedUrlList back(raw);
    const LDAPURLDesc *a = list;
    const LDAPURLDesc *b = back.get();
    for (; a != nullptr && b != nullptr; a = a->lud_next, b = b->lud_next) {
        CHECK(same(a->lud_scheme, b->lud_scheme), in + " -> " + r1);
        CHECK(same_host(a->lud_host, b->lud_host), in + " -> " + r1);
        if (a->lud_port != 0) CHECK(a->lud_port == b->lud_port, in + " -> " + r1);
    }
    CHECK(a == nullptr && b == nullptr, in + " -> " + r1);

    const std::string r2 = take(render(back.get()));
    if (!has_zero_port(list)) CHECK(r2 == r1, in + " -> " + r1 + " -> " + r2);

    CHECK(parse(&raw, r2.c_str(), defport) == 0, in + " -> " + r2);
    ldapint::OwnedUrlList again(raw);
    const std::string r3 = take(render(again.get()));
    CHECK(r3 == r2, in + " -> " + r2 + " -> " + r3);
}

void check_copy(const LDAPURLDesc *list, const std::string &in)
{
    ldapint::OwnedUrlList copy(ldap_url_duplist(list));
    const LDAPURLDesc *a = list;
    const LDAPURLDesc *b = copy.get();
    for (; a != nullptr && b != nullptr; a = a->lud_next, b = b->lud_next) {
        CHECK(same_desc(a, b), in);
    }
    CHECK(a == nullptr && b == nullptr, in);
}

void check_url(const char *text, const std::string &in)
{
    LDAPURLDesc *ext = nullptr;
    const int rc_ext = ldap_url_parse_ext(text, &ext);
    ldapint::OwnedUrl lud_ext(ext);
    LDAPURLDesc *raw = nullptr;
    const int rc = ldap_url_parse(text, &raw);
    ldapint::OwnedUrl lud(raw);

    CHECK(rc == rc_ext, in);
    CHECK((rc == LDAP_URLERR_SCHEME) == (ldap_is_ldap_url(text) == 0), in);
    if (rc != LDAP_URLERR_NONE) {
        // Memory does not run out here, so neither 1 nor 7 can come back.
        CHECK(rc == LDAP_URLERR_SCHEME || rc == LDAP_URLERR_ENCLOSURE ||
                  rc == LDAP_URLERR_SYNTAX || rc == LDAP_URLERR_SCOPE ||
                  rc == LDAP_URLERR_FILTER || rc == LDAP_URLERR_EXTS,
              in);
        CHECK(!lud && !lud_ext, in);
        return;
    }
    CHECK(lud && lud_ext, in);
    check_descriptor(lud.get(), true, in);
    check_descriptor(lud_ext.get(), false, in);
    CHECK(same(lud->lud_dn, lud_ext->lud_dn) && lud->lud_port == lud_ext->lud_port, in);
    CHECK(ldap_is_ldaps_url(text) == same(lud->lud_scheme, "ldaps"), in);
    CHECK(ldap_is_ldapi_url(text) == same(lud->lud_scheme, "ldapi"), in);
    CHECK(ldap_pvt_url_scheme2proto(lud->lud_scheme) ==
              (same(lud->lud_scheme, "ldapi") ? LDAP_PROTO_IPC : LDAP_PROTO_TCP),
          in);

    ldapint::OwnedUrl copy(ldap_url_dup(lud.get()));
    CHECK(copy && same_desc(copy.get(), lud.get()), in);
    check_round_trip(lud.get(), ldap_url_list2urls, parse_urls, 0, in);
}

void check_lists(const char *text, const std::string &in)
{
    LDAPURLDesc sentinel{};
    LDAPURLDesc *raw = &sentinel;
    int rc = ldap_url_parselist(&raw, text);
    if (rc != 0) {
        CHECK(raw == nullptr, in);
        CHECK(rc != LDAP_URLERR_NOMEM && rc != LDAP_NO_MEMORY, in);
    } else {
        ldapint::OwnedUrlList list(raw);
        for (const LDAPURLDesc *l = list.get(); l != nullptr; l = l->lud_next)
            check_descriptor(l, true, in);
        check_copy(list.get(), in);
        if (list) check_round_trip(list.get(), ldap_url_list2urls, parse_urls, 0, in);
    }

    for (int defport : {0, 389}) {
        raw = &sentinel;
        rc = ldap_url_parsehosts(&raw, text, defport);
        if (rc != 0) {
            CHECK(rc == LDAP_PARAM_ERROR && raw == nullptr, in);
            continue;
        }
        ldapint::OwnedUrlList list(raw);
        if (!list) continue;
        check_copy(list.get(), in);
        check_round_trip(list.get(), ldap_url_list2hosts, parse_hosts, defport, in);
        check_round_trip(list.get(), ldap_url_list2urls, parse_urls, defport, in);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The parsers take NUL-terminated text; what follows an embedded NUL is
    // simply not seen. An exact-size block lets ASan catch any read past
    // the terminator.
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (text == nullptr) return 0;
    if (size != 0) std::memcpy(text, data, size);
    text[size] = '\0';
    const std::string in(text);

    check_url(text, in);
    check_lists(text, in);

    // The parsers never write into the caller's text.
    CHECK(std::strcmp(text, in.c_str()) == 0, in);
    std::free(text);
    return 0;
}
