// Arbitrary bytes as a filter configuration, then filters generated from it
// for a value taken from the input.
//
// Input layout: configuration bytes, and optionally after a NUL byte a tag
// pattern, a NUL and the value (without them the tag pattern is ".*" and
// the value the input's last bytes).
//
// Properties, for every input:
//  - a loaded configuration holds only what the format allows: scopes 0 to
//    2, exactness as the template says, patterns that compile;
//  - every template built directly, into buffers of several sizes, stays
//    inside its buffer, keeps the template's parentheses (a prefix of them
//    when cut), and writes only whole escapes: the value cannot change the
//    filter's structure;
//  - getfirstfilter/getnextfilter hand out, in order, exactly the filters
//    of one list's templates as ldap_build_filter makes them, each under
//    1024 bytes, never more than the list has;
//  - the configuration buffer is never written to.
// Reads and writes outside any buffer, and leaks, are left to the
// sanitizers.
#include <regex.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter_shape.h"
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

// The platform's regcomp copies the tree of an expression for every "+" and
// every interval, so nested repetitions need memory in proportion to their
// product ("(a{1000}){1000}" takes hundreds of MB, "x" and sixty "+" more
// than there is). That is the regular-expression engine, not this code, so
// inputs with more than a few of them are skipped.
bool heavy_repetition(const uint8_t *data, size_t size)
{
    int braces = 0;
    int repeats = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '+' || data[i] == '?') {
            if (++repeats > 6) return true;
            continue;
        }
        if (data[i] != '{') continue;
        if (++braces > 2) return true;
        size_t digits = 0;
        for (size_t j = i + 1; j < size && data[j] >= '0' && data[j] <= '9'; ++j) ++digits;
        if (digits > 2) return true;
    }
    return false;
}

// Words of value between runs of delims, as the library cuts them.
std::vector<std::string> words_of(const std::string &value, const char *delims)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char c : value) {
        if (std::strchr(delims, c) != nullptr) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::string build(const LDAPFiltInfo *fi, const char *prefix, const char *suffix, const char *attr,
                  const std::string &value, const std::vector<std::string> &words,
                  std::size_t buflen, const std::string &in)
{
    std::vector<char *> ptrs;
    for (const auto &w : words) ptrs.push_back(const_cast<char *>(w.c_str()));
    ptrs.push_back(nullptr);
    std::vector<char> buf(buflen + 1, '\x7f');
    ldap_build_filter(buf.data(), static_cast<ber_len_t>(buflen), fi->lfi_filter, prefix, suffix,
                      attr, value.c_str(), ptrs.data());
    CHECK(buf[buflen] == '\x7f', in);
    if (buflen == 0) return std::string();
    const std::string out(buf.data());
    CHECK(out.size() < buflen, in);

    const std::string want = testsupport::template_parens(fi->lfi_filter, prefix, suffix, attr);
    const std::string got = testsupport::parens_of(out);
    CHECK(want.compare(0, got.size(), got) == 0, in + " -> " + out);
    const bool plain_template = std::strchr(fi->lfi_filter, '\\') == nullptr &&
                                (prefix == nullptr || std::strchr(prefix, '\\') == nullptr) &&
                                (suffix == nullptr || std::strchr(suffix, '\\') == nullptr) &&
                                (attr == nullptr || std::strchr(attr, '\\') == nullptr);
    if (plain_template) CHECK(testsupport::escapes_well_formed(out), in + " -> " + out);
    return out;
}

void check_loaded(LDAPFiltDesc *lfd, const std::string &in)
{
    for (const LDAPFiltList *fl = lfd->lfd_filtlist; fl != nullptr; fl = fl->lfl_next) {
        CHECK(fl->lfl_pattern != nullptr && fl->lfl_delims != nullptr && fl->lfl_ilist != nullptr,
              in);
        regex_t re;
        CHECK(regcomp(&re, fl->lfl_pattern, 0) == 0, in);
        regfree(&re);
        for (const LDAPFiltInfo *fi = fl->lfl_ilist; fi != nullptr; fi = fi->lfi_next) {
            CHECK(fi->lfi_filter != nullptr && fi->lfi_desc != nullptr, in);
            CHECK(fi->lfi_scope >= 0 && fi->lfi_scope <= 2, in);
            CHECK(fi->lfi_isexact == (std::strpbrk(fi->lfi_filter, "*~") == nullptr ? 1 : 0), in);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (heavy_repetition(data, size)) return 0;
    const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
    const size_t conf_len = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    std::string tagpat = ".*";
    std::string value;
    if (nul != nullptr) {
        const std::string rest(reinterpret_cast<const char *>(nul + 1), size - conf_len - 1);
        const size_t cut = rest.find('\0');
        tagpat = rest.substr(0, cut);
        if (cut != std::string::npos) value = std::string(rest.c_str() + cut + 1);
    } else {
        const size_t from = size > 24 ? size - 24 : 0;
        value.assign(reinterpret_cast<const char *>(data + from), size - from);
    }
    const std::string in(reinterpret_cast<const char *>(data), size);

    // An exact-size copy, so that a read past the configuration's end is
    // caught; it must come back unchanged.
    char *conf = static_cast<char *>(std::malloc(conf_len != 0 ? conf_len : 1));
    if (conf == nullptr) return 0;
    if (conf_len != 0) std::memcpy(conf, data, conf_len);
    ldapint::OwnedFiltDesc lfd(ldap_init_getfilter_buf(conf, static_cast<ber_len_t>(conf_len)));
    CHECK(conf_len == 0 || std::memcmp(conf, data, conf_len) == 0, in);
    std::free(conf);
    if (!lfd) return 0;
    check_loaded(lfd.get(), in);

    const char *prefix = value.size() % 3 == 1 ? "(&(objectClass=person)" : nullptr;
    const char *suffix = prefix != nullptr ? ")" : nullptr;
    ldap_setfilteraffixes(lfd.get(), prefix, suffix);
    const std::size_t sizes[] = {0, 1, 7, 64, 1024};
    for (const LDAPFiltList *fl = lfd->lfd_filtlist; fl != nullptr; fl = fl->lfl_next) {
        const auto words = words_of(value, fl->lfl_delims);
        for (const LDAPFiltInfo *fi = fl->lfl_ilist; fi != nullptr; fi = fi->lfi_next) {
            for (const std::size_t n : sizes) build(fi, prefix, suffix, "cn", value, words, n, in);
        }
    }

    // One generation: each filter handed out is the next template of the
    // list that the first one came from, built as above.
    LDAPFiltInfo *got = ldap_getfirstfilter(lfd.get(), tagpat.c_str(), value.c_str());
    if (got == nullptr) return 0;
    const LDAPFiltList *list = nullptr;
    const LDAPFiltInfo *fi = nullptr;
    for (const LDAPFiltList *fl = lfd->lfd_filtlist; fl != nullptr && list == nullptr;
         fl = fl->lfl_next) {
        if (fl->lfl_ilist->lfi_desc == got->lfi_desc) {
            list = fl;
            fi = fl->lfl_ilist;
        }
    }
    CHECK(list != nullptr, in);
    const auto words = words_of(value, list->lfl_delims);
    for (; got != nullptr; got = ldap_getnextfilter(lfd.get()), fi = fi->lfi_next) {
        CHECK(fi != nullptr, in);
        CHECK(got->lfi_desc == fi->lfi_desc && got->lfi_scope == fi->lfi_scope, in);
        CHECK(got->lfi_isexact <= fi->lfi_isexact, in);
        CHECK(std::strlen(got->lfi_filter) < LDAP_FILT_MAXSIZ, in);
        const std::string want = build(fi, prefix, suffix, nullptr, value, words, LDAP_FILT_MAXSIZ, in);
        CHECK(want == got->lfi_filter, in + " -> " + got->lfi_filter + " / " + want);
    }
    CHECK(fi == nullptr, in);
    return 0;
}
