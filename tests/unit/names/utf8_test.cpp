#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ldap_pvt.h"

namespace {

// A copy of text in a heap block of exactly its size plus the terminator,
// so that a read past the terminator is caught by AddressSanitizer.
std::unique_ptr<char[]> exact(const std::string &text)
{
    std::unique_ptr<char[]> buf(new char[text.size() + 1]);
    std::memcpy(buf.get(), text.c_str(), text.size() + 1);
    return buf;
}

}  // namespace

TEST(Utf8, CharlenFollowsTheLeadByte)
{
    const struct {
        unsigned char lead;
        int len;
    } cases[] = {
        {0x00, 1}, {0x41, 1}, {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC0, 2}, {0xDF, 2},
        {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 5}, {0xFB, 5}, {0xFC, 6},
        {0xFD, 6}, {0xFE, 0}, {0xFF, 0},
    };
    for (const auto &c : cases) {
        const char s[2] = {static_cast<char>(c.lead), 0};
        EXPECT_EQ(ldap_utf8_charlen(s), c.len) << std::hex << int(c.lead);
    }
}

TEST(Utf8, DecodingAcceptsOverlongAndRejectsBrokenSequences)
{
    const struct {
        const char *bytes;
        ldap_ucs4_t value;
    } cases[] = {
        {"A", 0x41},
        {"\xE2\x82\xAC", 0x20AC},
        {"\xF0\x9F\x98\x80", 0x1F600},
        {"\xFC\x84\x80\x80\x80\x80", 0x4000000},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", 0x7FFFFFFF},
        {"\xC0\xAC", 0x2C},  // over-long "," is not refused
        {"\xE0\x80\x80", 0},
        {"\xE2\x82" "A", LDAP_UCS4_INVALID},
        {"\xE2\x82", LDAP_UCS4_INVALID},  // the terminator cuts it short
        {"\x80", LDAP_UCS4_INVALID},
        {"\xFE\x80", LDAP_UCS4_INVALID},
        {"\xFF", LDAP_UCS4_INVALID},
    };
    for (const auto &c : cases) {
        auto buf = exact(c.bytes);
        EXPECT_EQ(ldap_utf8_to_ucs4(buf.get()), c.value) << c.bytes;
    }
}

TEST(Utf8, NextStepsOverContinuationBytesOnly)
{
    const struct {
        const char *bytes;
        int step;
    } cases[] = {
        {"ab", 1},
        {"\xE2\x82\xAC" "x", 3},
        {"\xF0\x9F" "x", 2},          // truncated: stops at "x"
        {"\x80\x80\x41", 2},          // stray continuation swallows the next
        {"\xC2\x80\x80\x80\x80\x80\x80\x80", 6},  // at most five continuations
        {"\xE2", 1},                  // stops at the terminator
        {"\xFF\x80" "a", 2},
    };
    for (const auto &c : cases) {
        auto buf = exact(c.bytes);
        EXPECT_EQ(ldap_utf8_next(buf.get()) - buf.get(), c.step) << c.bytes;
        EXPECT_EQ(ldap_utf8_offset(buf.get()), c.step) << c.bytes;
    }
}

TEST(Utf8, IsspaceIsAsciiOnly)
{
    for (int b = 1; b < 256; ++b) {
        const char s[2] = {static_cast<char>(b), 0};
        const bool space = b == ' ' || (b >= 0x09 && b <= 0x0D);
        EXPECT_EQ(ldap_utf8_isspace(s), space ? 1 : 0) << b;
    }
    EXPECT_EQ(ldap_utf8_isspace("\xC2\xA0"), 0);  // no-break space is not white space here
}

TEST(Utf8, SearchesCompareDecodedCharacters)
{
    const char *euro = "\xE2\x82\xAC";
    const std::string text = std::string("a") + euro + "b,\xC0\xAC" "c";
    EXPECT_EQ(ldap_utf8_strchr(text.c_str(), euro), text.c_str() + 1);
    EXPECT_EQ(ldap_utf8_strchr(text.c_str(), "b"), text.c_str() + 4);
    EXPECT_EQ(ldap_utf8_strchr(text.c_str(), "z"), nullptr);
    // The over-long comma is found by an ordinary one, and the other way round.
    const char *overlong = "x\xC0\xAC";
    const char *comma = "x,";
    EXPECT_EQ(ldap_utf8_strchr(overlong, ","), overlong + 1);
    EXPECT_EQ(ldap_utf8_strchr(comma, "\xC0\xAC"), comma + 1);

    // Every invalid sequence equals every other one.
    const char *bad = "ab\x80" "c";
    EXPECT_EQ(ldap_utf8_strchr(bad, "\xFF"), bad + 2);

    const struct {
        const char *str;
        const char *set;
        std::size_t cspn;
        std::size_t spn;
    } cases[] = {
        {"abc, d", ", ", 3, 0},
        {", abc", ", ", 0, 2},
        {"abc", "", 3, 0},
        {"", "abc", 0, 0},
        {"a\xE2\x82\xAC" "b", "\xE2\x82\xAC", 1, 0},
        {"\xE2\x82\xAC\xE2\x82\xAC" "b", "\xE2\x82\xAC", 0, 6},
        {"ab\xC0\xAC" "c", ",", 2, 0},
        {"\x80\x80\xFF" "a", "\xFE", 0, 3},  // two invalid characters, then "a"
    };
    for (const auto &c : cases) {
        auto str = exact(c.str);
        auto set = exact(c.set);
        EXPECT_EQ(ldap_utf8_strcspn(str.get(), set.get()), c.cspn) << c.str;
        EXPECT_EQ(ldap_utf8_strspn(str.get(), set.get()), c.spn) << c.str;
    }
}

TEST(Utf8, TruncatedSequencesAtTheEndStayInsideTheString)
{
    // Every lead byte as the last byte, alone and after text: each function
    // must stop at the terminator (checked by ASan on the exact-size blocks).
    for (int b = 0x80; b < 0x100; ++b) {
        for (const std::string &prefix : {std::string(), std::string("a"), std::string("\xF0\x9F")}) {
            auto buf = exact(prefix + static_cast<char>(b));
            const char *p = buf.get();
            const char *end = p + prefix.size() + 1;
            for (const char *s = p; *s != '\0'; s = ldap_utf8_next(s)) {
                ASSERT_LE(ldap_utf8_next(s), end);
                (void)ldap_utf8_to_ucs4(s);
            }
            (void)ldap_utf8_strcspn(p, ",");
            (void)ldap_utf8_strspn(p, p);
            (void)ldap_utf8_strchr(p, p);
        }
    }
}
