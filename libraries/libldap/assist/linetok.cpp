// Line-oriented configuration text in memory, handed out one meaningful
// line at a time as tokens.
//
// Lines end at CR, LF, CR LF or LF CR (a pair counts once) or at the end of
// the data, which need not be NUL-terminated: every read is bounded by the
// remaining length. Empty lines, lines whose first byte is "#" and lines of
// nothing but blanks are skipped; a line of the single token END (any case)
// ends the data. Tokens are separated by spaces and tabs; quotation marks
// group blanks into a token and are removed, and there is no escape, so a
// token cannot hold a quotation mark.
#include <cstring>

#include "ldap_pvt.h"

namespace {

inline bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n'; }

inline bool is_line_end(char c) noexcept { return c == '\r' || c == '\n'; }

// The next line that is neither empty nor a comment: a new copy of it in
// *linep (cut at a NUL byte inside it) and its length in bytes, or 0 when
// the data is used up, or -1 when memory runs out. The cursor moves past
// the line in every case.
ber_slen_t next_line(const char **bufp, ber_slen_t *blenp, char **linep) noexcept
{
    *linep = nullptr;
    const char *p = *bufp;
    ber_slen_t left = *blenp > 0 ? *blenp : 0;
    while (left > 0) {
        ber_slen_t len = 0;
        while (len < left && !is_line_end(p[len])) ++len;
        ber_slen_t term = 0;
        if (len < left) {
            term = 1;
            if (len + 1 < left && is_line_end(p[len + 1]) && p[len + 1] != p[len]) term = 2;
        }
        const char *line = p;
        p += len + term;
        left -= len + term;
        if (len == 0 || line[0] == '#') continue;

        *bufp = p;
        *blenp = left;
        const void *nul = std::memchr(line, '\0', static_cast<std::size_t>(len));
        const std::size_t keep = nul != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nul) - line)
                                                : static_cast<std::size_t>(len);
        *linep = lber::dup_bytes(line, keep);
        return *linep != nullptr ? len : -1;
    }
    *bufp = p;
    *blenp = 0;
    return 0;
}

// Finds the next token of the line at *sp: its raw text [*start, *end)
// with the quotation marks still in it. Returns false when the line holds
// no further token. *sp moves past the token and the blank that ended it.
bool next_token(const char **sp, const char **start, const char **end) noexcept
{
    const char *p = *sp;
    while (*p != '\0' && is_blank(*p)) ++p;
    if (*p == '\0') {
        *sp = p;
        return false;
    }
    *start = p;
    bool quoted = false;
    for (; *p != '\0'; ++p) {
        if (*p == '"')
            quoted = !quoted;
        else if (!quoted && is_blank(*p))
            break;
    }
    *end = p;
    *sp = *p != '\0' ? p + 1 : p;
    return true;
}

// The token [start, end) without its quotation marks, as a new string.
char *copy_token(const char *start, const char *end) noexcept
{
    std::size_t len = 0;
    for (const char *p = start; p < end; ++p) len += *p != '"' ? 1 : 0;
    char *out = static_cast<char *>(ber_memalloc(static_cast<ber_len_t>(len + 1)));
    if (out == nullptr) return nullptr;
    char *w = out;
    for (const char *p = start; p < end; ++p) {
        if (*p != '"') *w++ = *p;
    }
    *w = '\0';
    return out;
}

// Whether the token [start, end), quotation marks removed, is "END" in any case.
bool is_end_token(const char *start, const char *end) noexcept
{
    static constexpr char kEnd[] = "end";
    std::size_t i = 0;
    for (const char *p = start; p < end; ++p) {
        if (*p == '"') continue;
        const char c = (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
        if (i >= 3 || c != kEnd[i]) return false;
        ++i;
    }
    return i == 3;
}

}  // namespace

int ldap_int_next_line_tokens(const char **bufp, ber_slen_t *blenp, char ***toksp)
{
    *toksp = nullptr;
    for (;;) {
        char *raw = nullptr;
        const ber_slen_t rc = next_line(bufp, blenp, &raw);
        if (rc <= 0) return rc < 0 ? -1 : 0;
        lber::Owned<char> line(raw);

        // Count first, so the array is allocated once and the END line is
        // recognised before anything is copied.
        std::size_t count = 0;
        const char *first_start = nullptr;
        const char *first_end = nullptr;
        const char *s = line.get();
        const char *start = nullptr;
        const char *end = nullptr;
        while (next_token(&s, &start, &end)) {
            if (count++ == 0) {
                first_start = start;
                first_end = end;
            }
        }
        // A line of blanks carries nothing. It is skipped like an empty
        // line rather than taken as the end, which would silently drop
        // the rest of the configuration.
        if (count == 0) continue;
        if (count == 1 && is_end_token(first_start, first_end)) return 0;
        if (count > INT32_MAX - 1) return -1;

        ldapint::OwnedCharray toks(lber::alloc_array<char *>(count + 1));
        if (!toks) return -1;
        s = line.get();
        for (std::size_t i = 0; i < count && next_token(&s, &start, &end); ++i) {
            toks.get()[i] = copy_token(start, end);
            if (toks.get()[i] == nullptr) return -1;
        }
        *toksp = toks.release();
        return static_cast<int>(count);
    }
}
