// The two re-entrant tokenizers. Both keep their position in a caller's
// variable instead of a static, so a caller may tokenize several strings at
// once, and both cut tokens by writing NUL into the caller's string.
#include "ldap_pvt.h"

namespace {

bool is_delim(char c, const char *delim) noexcept
{
    // The terminator of delim is not a delimiter (std::strchr would say so).
    for (const char *d = delim; *d != '\0'; ++d) {
        if (*d == c) return true;
    }
    return false;
}

}  // namespace

char *ldap_pvt_strtok(char *str, const char *delim, char **pos)
{
    if (pos == nullptr) return nullptr;
    char *p = str != nullptr ? str : *pos;
    if (p == nullptr) return nullptr;

    while (*p != '\0' && is_delim(*p, delim)) ++p;
    // Only delimiters left: the saved position is kept, so asking again
    // keeps answering "no more tokens".
    if (*p == '\0') return nullptr;

    char *token = p;
    while (*p != '\0' && !is_delim(*p, delim)) ++p;
    if (*p != '\0') {
        *p = '\0';
        *pos = p + 1;
    } else {
        *pos = nullptr;
    }
    return token;
}

char *ldap_utf8_strtok(char *str, const char *sep, char **last)
{
    if (last == nullptr) return nullptr;
    char *p = str != nullptr ? str : *last;
    if (p == nullptr) return nullptr;

    p += ldap_utf8_strspn(p, sep);
    if (*p == '\0') {
        *last = nullptr;
        return nullptr;
    }

    char *end = p + ldap_utf8_strcspn(p, sep);
    if (*end != '\0') {
        // Step over the whole separator before cutting: once its lead byte
        // is NUL its continuation bytes could not be found any more and
        // would start the next token.
        char *next = ldap_utf8_next(end);
        *end = '\0';
        *last = next;
    } else {
        *last = end;
    }
    return p;
}
