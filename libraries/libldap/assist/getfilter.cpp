// Search filters generated from what a user typed, driven by a filter
// configuration.
//
// The configuration groups filter templates into lists. A list has the tag
// in force where it was defined and a POSIX regular expression for the
// value; ldap_getfirstfilter selects the first list whose tag matches the
// caller's tag pattern and whose expression matches the value, and each
// call then hands out one template of it with the value substituted.
//
// Lines of the configuration, by their number of tokens:
//   1  tag line: the tag of the lists that follow
//   4  new list: pattern, delimiters, template, description
//   5  the same and a scope word (subtree, onelevel, base) for the template
//   2  another template of the last list: template, description
//   3  the same and a scope word
//
// The value comes from a user, so it may not change the structure of the
// filter it is put into (RFC 4515, section 3): where the value or its words
// are substituted, "(", ")" and "\" (and NUL) are written as the escapes
// \28, \29, \5c (and \00). A "*" stays a wildcard, as the user of a search
// box expects; a filter that got one from the value is not reported as
// exact.
#include <regex.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "ldap_pvt.h"

namespace {

inline char ascii_lower(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_nocase(const char *a, const char *b) noexcept
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
    }
    return *a == *b;
}

char *dup(const char *s) noexcept { return lber::dup_bytes(s, std::strlen(s)); }

// ---- Loading -------------------------------------------------------------

void free_templates(LDAPFiltInfo *fi) noexcept
{
    while (fi != nullptr) {
        LDAPFiltInfo *next = fi->lfi_next;
        ber_memfree(fi->lfi_filter);
        ber_memfree(fi->lfi_desc);
        ber_memfree(fi);
        fi = next;
    }
}

void free_list(LDAPFiltList *fl) noexcept
{
    ber_memfree(fl->lfl_tag);
    ber_memfree(fl->lfl_pattern);
    ber_memfree(fl->lfl_delims);
    free_templates(fl->lfl_ilist);
    ber_memfree(fl);
}

using OwnedList = lber::Holder<LDAPFiltList, free_list>;
using OwnedTemplates = lber::Holder<LDAPFiltInfo, free_templates>;

enum class LineResult { ok, malformed, no_memory };

// The scope a word names, or -1.
int scope_of(const char *word) noexcept
{
    if (equals_nocase(word, "subtree")) return LDAP_SCOPE_SUBTREE;
    if (equals_nocase(word, "onelevel")) return LDAP_SCOPE_ONELEVEL;
    if (equals_nocase(word, "base")) return LDAP_SCOPE_BASE;
    return -1;
}

// Appends the template of toks (filter, description, optional scope word)
// to list.
LineResult add_template(LDAPFiltList *list, char **toks, int ntoks) noexcept
{
    const int scope = ntoks == 3 ? scope_of(toks[2]) : LDAP_SCOPE_SUBTREE;
    if (scope < 0) return LineResult::malformed;
    OwnedTemplates fi(lber::alloc_array<LDAPFiltInfo>(1));
    if (!fi) return LineResult::no_memory;
    fi->lfi_filter = dup(toks[0]);
    fi->lfi_desc = dup(toks[1]);
    if (fi->lfi_filter == nullptr || fi->lfi_desc == nullptr) return LineResult::no_memory;
    fi->lfi_scope = scope;
    fi->lfi_isexact = std::strpbrk(toks[0], "*~") == nullptr ? 1 : 0;

    LDAPFiltInfo **tail = &list->lfl_ilist;
    while (*tail != nullptr) tail = &(*tail)->lfi_next;
    *tail = fi.release();
    return LineResult::ok;
}

// Parses the configuration into lfd, which holds whatever was built when
// this fails.
LineResult load(LDAPFiltDesc *lfd, const char *buf, ber_slen_t len) noexcept
{
    lber::Owned<char> tag;
    LDAPFiltList **tail = &lfd->lfd_filtlist;
    LDAPFiltList *current = nullptr;
    for (;;) {
        char **raw = nullptr;
        const int ntoks = ldap_int_next_line_tokens(&buf, &len, &raw);
        if (ntoks == 0) return LineResult::ok;
        // Running out of memory part way must not pass for a configuration
        // that simply ended there.
        if (ntoks < 0) return LineResult::no_memory;
        ldapint::OwnedCharray toks(raw);
        char **t = toks.get();

        switch (ntoks) {
        case 1: {
            char *copy = dup(t[0]);
            if (copy == nullptr) return LineResult::no_memory;
            tag.reset(copy);
            break;
        }
        case 4:
        case 5: {
            OwnedList fl(lber::alloc_array<LDAPFiltList>(1));
            if (!fl) return LineResult::no_memory;
            fl->lfl_tag = tag ? dup(tag.get()) : nullptr;
            fl->lfl_pattern = dup(t[0]);
            fl->lfl_delims = dup(t[1]);
            if ((tag && fl->lfl_tag == nullptr) || fl->lfl_pattern == nullptr ||
                fl->lfl_delims == nullptr)
                return LineResult::no_memory;
            regex_t re;
            if (regcomp(&re, t[0], 0) != 0) return LineResult::malformed;
            regfree(&re);
            const LineResult r = add_template(fl.get(), t + 2, ntoks - 2);
            if (r != LineResult::ok) return r;
            current = fl.release();
            *tail = current;
            tail = &current->lfl_next;
            break;
        }
        case 2:
        case 3: {
            // Templates before the first list have nothing to belong to.
            if (current == nullptr) break;
            const LineResult r = add_template(current, t, ntoks);
            if (r != LineResult::ok) return r;
            break;
        }
        default:
            return LineResult::malformed;
        }
    }
}

// ---- Generation --------------------------------------------------------

// Whether the extended regular expression pattern matches somewhere in
// text; an expression that does not compile matches nothing.
bool matches(const char *pattern, const char *text) noexcept
{
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
    const bool hit = regexec(&re, text, 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

// Cuts str in place into the words between runs of the characters of
// delims: the count with a new NULL-terminated array of pointers into str
// in *wordsp, or -1 when memory runs out.
int break_into_words(char *str, const char *delims, char ***wordsp) noexcept
{
    const std::string_view d(delims);
    std::size_t count = 0;
    bool in_word = false;
    for (const char *p = str; *p != '\0'; ++p) {
        const bool sep = d.find(*p) != std::string_view::npos;
        if (!sep && !in_word) ++count;
        in_word = !sep;
    }
    if (count > INT32_MAX - 1) return -1;
    char **words = lber::alloc_array<char *>(count + 1);
    if (words == nullptr) return -1;
    std::size_t n = 0;
    char *pos = nullptr;
    for (char *w = ldap_pvt_strtok(str, delims, &pos); w != nullptr && n < count;
         w = ldap_pvt_strtok(nullptr, delims, &pos))
        words[n++] = w;
    *wordsp = words;
    return static_cast<int>(n);
}

void forget_value(LDAPFiltDesc *lfd) noexcept
{
    ber_memfree(lfd->lfd_curvalcopy);
    ber_memfree(lfd->lfd_curvalwords);
    lfd->lfd_curvalcopy = nullptr;
    lfd->lfd_curvalwords = nullptr;
}

// ---- Substitution --------------------------------------------------------

// The output of ldap_build_filter: writes while room is left for the
// terminator, and once something did not fit writes nothing more, so the
// text is cut at one place and never holds half an escape.
class FilterWriter {
public:
    FilterWriter(char *buf, std::size_t cap) noexcept : buf_(buf), cap_(cap) {}

    void put(char c) noexcept { put_bytes(&c, 1, false); }
    void put_text(std::string_view s) noexcept { put_bytes(s.data(), s.size(), false); }

    // Text from the user: RFC 4515 escapes for the characters that would
    // end the value or start an escape of its own. An escape is written
    // whole or not at all.
    void put_value(std::string_view v) noexcept
    {
        for (const char c : v) {
            switch (c) {
            case '(': put_bytes("\\28", 3, true); break;
            case ')': put_bytes("\\29", 3, true); break;
            case '\\': put_bytes("\\5c", 3, true); break;
            case '\0': put_bytes("\\00", 3, true); break;
            case '*': wildcard_ = true; put(c); break;
            default: put(c); break;
            }
        }
    }

    void finish() noexcept
    {
        if (cap_ != 0) buf_[n_] = '\0';
    }
    bool wildcard() const noexcept { return wildcard_; }

private:
    void put_bytes(const char *p, std::size_t len, bool whole) noexcept
    {
        if (full_) return;
        const std::size_t room = cap_ != 0 ? cap_ - 1 - n_ : 0;
        if (len <= room) {
            std::memcpy(buf_ + n_, p, len);
            n_ += len;
            return;
        }
        if (!whole) {
            std::memcpy(buf_ + n_, p, room);
            n_ += room;
        }
        full_ = true;
    }

    char *buf_;
    std::size_t cap_;
    std::size_t n_ = 0;
    bool full_ = false;
    bool wildcard_ = false;
};

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool ldap_int_build_filter(char *filtbuf, ber_len_t buflen, const char *pattern,
                           const char *prefix, const char *suffix, const char *attr,
                           const char *value, char **valwords)
{
    if (filtbuf == nullptr) return false;
    FilterWriter out(filtbuf, buflen);
    int nwords = 0;
    if (valwords != nullptr) {
        while (valwords[nwords] != nullptr) ++nwords;
    }
    // Words first..last (1-based), those that exist, separated by spaces.
    auto put_words = [&](int first, int last) {
        bool any = false;
        for (int i = first < 1 ? 1 : first; i <= last && i <= nwords; ++i) {
            if (any) out.put(' ');
            out.put_value(valwords[i - 1]);
            any = true;
        }
    };

    if (prefix != nullptr) out.put_text(prefix);
    for (const char *p = pattern != nullptr ? pattern : ""; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        ++p;
        if (*p == '\0') break;  // a lone "%" at the end is dropped
        if (*p == 'a' && attr != nullptr) {
            out.put_text(attr);
        } else if (*p != 'v') {
            out.put(*p);
        } else if (p[1] == '$') {
            ++p;
            put_words(nwords, nwords);
        } else if (is_digit(p[1])) {
            ++p;
            const int first = *p - '0';
            if (p[1] != '-') {
                put_words(first, first);
                continue;
            }
            ++p;
            int last = nwords;
            if (is_digit(p[1])) {
                ++p;
                last = *p - '0';
            }
            put_words(first, last);
        } else if (value != nullptr) {
            out.put_value(value);
        }
    }
    if (suffix != nullptr) out.put_text(suffix);
    out.finish();
    return out.wildcard();
}

void ldap_build_filter(char *filtbuf, ber_len_t buflen, const char *pattern, const char *prefix,
                       const char *suffix, const char *attr, const char *value, char **valwords)
{
    ldap_int_build_filter(filtbuf, buflen, pattern, prefix, suffix, attr, value, valwords);
}

LDAPFiltDesc *ldap_init_getfilter_buf(const char *buf, ber_len_t buflen)
{
    if ((buf == nullptr && buflen != 0) || buflen > INT32_MAX) {
        errno = EINVAL;
        return nullptr;
    }
    ldapint::OwnedFiltDesc lfd(lber::alloc_array<LDAPFiltDesc>(1));
    if (!lfd) return nullptr;
    switch (load(lfd.get(), buf != nullptr ? buf : "", static_cast<ber_slen_t>(buflen))) {
    case LineResult::ok:
        return lfd.release();
    case LineResult::malformed:
        errno = EINVAL;
        return nullptr;
    case LineResult::no_memory:
        return nullptr;
    }
    return nullptr;
}

LDAPFiltDesc *ldap_init_getfilter(const char *fname)
{
    if (fname == nullptr) return nullptr;
    std::FILE *f = std::fopen(fname, "r");
    if (f == nullptr) return nullptr;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 0 || size >= INT32_MAX || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return nullptr;
    }
    lber::Owned<char> buf(static_cast<char *>(ber_memalloc(static_cast<ber_len_t>(size + 1))));
    if (!buf) {
        std::fclose(f);
        return nullptr;
    }
    const std::size_t got = std::fread(buf.get(), 1, static_cast<std::size_t>(size), f);
    const bool short_read = got < static_cast<std::size_t>(size) && !std::feof(f);
    std::fclose(f);
    if (short_read) return nullptr;
    return ldap_init_getfilter_buf(buf.get(), static_cast<ber_len_t>(got));
}

void ldap_setfilteraffixes(LDAPFiltDesc *lfdp, const char *prefix, const char *suffix)
{
    if (lfdp == nullptr) return;
    // Both or neither: a filter that lost only its narrowing prefix would
    // search wider than the caller asked for.
    lber::Owned<char> p(prefix != nullptr ? dup(prefix) : nullptr);
    lber::Owned<char> s(suffix != nullptr ? dup(suffix) : nullptr);
    if ((prefix != nullptr && !p) || (suffix != nullptr && !s)) return;
    ber_memfree(lfdp->lfd_filtprefix);
    ber_memfree(lfdp->lfd_filtsuffix);
    lfdp->lfd_filtprefix = p.release();
    lfdp->lfd_filtsuffix = s.release();
}

LDAPFiltInfo *ldap_getfirstfilter(LDAPFiltDesc *lfdp, const char *tagpat, const char *value)
{
    if (lfdp == nullptr) return nullptr;
    forget_value(lfdp);
    lfdp->lfd_curval = const_cast<char *>(value);
    lfdp->lfd_curfip = nullptr;
    if (tagpat == nullptr || value == nullptr) return nullptr;

    LDAPFiltList *fl = lfdp->lfd_filtlist;
    for (; fl != nullptr; fl = fl->lfl_next) {
        if (fl->lfl_tag != nullptr && matches(tagpat, fl->lfl_tag) &&
            matches(fl->lfl_pattern, value))
            break;
    }
    if (fl == nullptr) return nullptr;

    // Two copies of the value in one block: the first is cut into words,
    // the second stays whole for "%v". The filters of this generation so
    // depend on the descriptor alone, not on the caller's buffer.
    const std::size_t len = std::strlen(value);
    if (len >= (UINT32_MAX - 2) / 2) return nullptr;
    char *copy = static_cast<char *>(ber_memalloc(static_cast<ber_len_t>(2 * len + 2)));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, value, len + 1);
    std::memcpy(copy + len + 1, value, len + 1);
    char **words = nullptr;
    if (break_into_words(copy, fl->lfl_delims, &words) < 0) {
        ber_memfree(copy);
        return nullptr;
    }
    lfdp->lfd_curvalcopy = copy;
    lfdp->lfd_curvalwords = words;
    lfdp->lfd_curval = copy + len + 1;
    lfdp->lfd_curfip = fl->lfl_ilist;
    return ldap_getnextfilter(lfdp);
}

LDAPFiltInfo *ldap_getnextfilter(LDAPFiltDesc *lfdp)
{
    if (lfdp == nullptr || lfdp->lfd_curfip == nullptr) return nullptr;
    const LDAPFiltInfo *fi = lfdp->lfd_curfip;
    lfdp->lfd_curfip = fi->lfi_next;
    const bool wildcard =
        ldap_int_build_filter(lfdp->lfd_filter, sizeof lfdp->lfd_filter, fi->lfi_filter,
                              lfdp->lfd_filtprefix, lfdp->lfd_filtsuffix, nullptr,
                              lfdp->lfd_curval, lfdp->lfd_curvalwords);
    lfdp->lfd_retfi.lfi_filter = lfdp->lfd_filter;
    lfdp->lfd_retfi.lfi_desc = fi->lfi_desc;
    lfdp->lfd_retfi.lfi_scope = fi->lfi_scope;
    lfdp->lfd_retfi.lfi_isexact = wildcard ? 0 : fi->lfi_isexact;
    lfdp->lfd_retfi.lfi_next = nullptr;
    return &lfdp->lfd_retfi;
}

void ldap_getfilter_free(LDAPFiltDesc *lfdp)
{
    if (lfdp == nullptr) return;
    for (LDAPFiltList *fl = lfdp->lfd_filtlist; fl != nullptr;) {
        LDAPFiltList *next = fl->lfl_next;
        free_list(fl);
        fl = next;
    }
    forget_value(lfdp);
    ber_memfree(lfdp->lfd_filtprefix);
    ber_memfree(lfdp->lfd_filtsuffix);
    ber_memfree(lfdp);
}
