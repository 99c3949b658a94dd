// UTF-8 stepping and decoding for the tokenizers and the DN splitter.
//
// These functions are deliberately lenient: text from servers and users is
// not validated anywhere, so invalid input must never fail, only decode to
// LDAP_UCS4_INVALID. Two rules keep every function inside its string:
// continuation bytes are 10xxxxxx, and the terminating NUL is not one, so
// any walk over continuation bytes stops at the end of the string.
#include "ldap_pvt.h"

namespace {

inline unsigned char byte_at(const char *p) noexcept
{
    return static_cast<unsigned char>(*p);
}

inline bool is_continuation(unsigned char c) noexcept
{
    return (c & 0xC0) == 0x80;
}

// A character of str equal to the one at chr: the comparison used by every
// search below. Invalid sequences all decode to the same value, so they all
// match each other, and an over-long form matches what it encodes.
inline bool same_char(const char *a, ldap_ucs4_t b) noexcept
{
    return ldap_utf8_to_ucs4(a) == b;
}

bool set_holds(const char *set, ldap_ucs4_t c) noexcept
{
    for (const char *s = set; *s != '\0'; s = ldap_utf8_next(s)) {
        if (same_char(s, c)) return true;
    }
    return false;
}

}  // namespace

int ldap_utf8_charlen(const char *p)
{
    const unsigned char c = byte_at(p);
    // The order matters: 0xFC/0xFD before 0xF8..0xFB and so on down;
    // 0xFE and 0xFF declare nothing.
    if ((c & 0xFE) == 0xFC) return 6;
    if ((c & 0xFC) == 0xF8) return 5;
    if ((c & 0xF8) == 0xF0) return 4;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0x80) == 0x80) return 0;
    return 1;
}

const char *ldap_utf8_next(const char *p)
{
    if (byte_at(p) < 0x80) return p + 1;
    // The declared length is not trusted: a truncated sequence ends at the
    // first byte that cannot continue it, and a stray continuation byte is
    // swallowed with the ones after it.
    ++p;
    for (int i = 0; i < 5 && is_continuation(byte_at(p)); ++i) ++p;
    return p;
}

int ldap_utf8_offset(const char *p)
{
    return static_cast<int>(ldap_utf8_next(p) - p);
}

ldap_ucs4_t ldap_utf8_to_ucs4(const char *p)
{
    static constexpr unsigned char payload_mask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
    const unsigned char lead = byte_at(p);
    if (lead < 0x80) return lead;
    const int len = ldap_utf8_charlen(p);
    if (len == 0) return LDAP_UCS4_INVALID;
    // Six bytes carry at most 31 bits, so the value fits without a sign.
    std::uint32_t value = lead & payload_mask[len];
    for (int i = 1; i < len; ++i) {
        const unsigned char c = byte_at(p + i);
        // The NUL terminator is no continuation byte, so a truncated
        // sequence stops here before reading past the string.
        if (!is_continuation(c)) return LDAP_UCS4_INVALID;
        value = (value << 6) | (c & 0x3F);
    }
    return static_cast<ldap_ucs4_t>(value);
}

int ldap_utf8_isspace(const char *p)
{
    switch (byte_at(p)) {
    case 0x20: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        return 1;
    default:
        return 0;
    }
}

const char *ldap_utf8_strchr(const char *str, const char *chr)
{
    const ldap_ucs4_t c = ldap_utf8_to_ucs4(chr);
    for (const char *s = str; *s != '\0'; s = ldap_utf8_next(s)) {
        if (same_char(s, c)) return s;
    }
    return nullptr;
}

std::size_t ldap_utf8_strcspn(const char *str, const char *set)
{
    const char *s = str;
    for (; *s != '\0'; s = ldap_utf8_next(s)) {
        if (set_holds(set, ldap_utf8_to_ucs4(s))) break;
    }
    return static_cast<std::size_t>(s - str);
}

std::size_t ldap_utf8_strspn(const char *str, const char *set)
{
    const char *s = str;
    for (; *s != '\0'; s = ldap_utf8_next(s)) {
        if (!set_holds(set, ldap_utf8_to_ucs4(s))) break;
    }
    return static_cast<std::size_t>(s - str);
}
