// Checks on generated search filters: whatever a value holds, the structure
// of the filter (its parentheses) is the template's, and every backslash
// starts a two-digit escape.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace testsupport {

// The "(" and ")" of s, in order.
inline std::string parens_of(std::string_view s)
{
    std::string out;
    for (const char c : s) {
        if (c == '(' || c == ')') out += c;
    }
    return out;
}

// The parentheses that prefix, pattern and suffix put into a filter built
// by ldap_build_filter: the pattern's literal text and "%" codes, with the
// value codes (%v, %v$, %vN, %vN-, %vN-M) contributing nothing.
inline std::string template_parens(const char *pattern, const char *prefix, const char *suffix,
                                   const char *attr)
{
    std::string text = prefix != nullptr ? prefix : "";
    for (const char *p = pattern != nullptr ? pattern : ""; *p != '\0'; ++p) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        ++p;
        if (*p == '\0') break;
        if (*p == 'a' && attr != nullptr) {
            text += attr;
        } else if (*p != 'v') {
            text += *p;
        } else if (p[1] == '$') {
            ++p;
        } else if (std::isdigit(static_cast<unsigned char>(p[1]))) {
            ++p;
            if (p[1] == '-') {
                ++p;
                if (std::isdigit(static_cast<unsigned char>(p[1]))) ++p;
            }
        }
    }
    if (suffix != nullptr) text += suffix;
    return parens_of(text);
}

// Every backslash of s is followed by two hexadecimal digits.
inline bool escapes_well_formed(std::string_view s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') continue;
        if (i + 2 >= s.size()) return false;
        if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
            return false;
        i += 2;
    }
    return true;
}

}  // namespace testsupport
