#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ldap_pvt.h"

namespace {

using Tokenizer = char *(*)(char *, const char *, char **);

// All tokens of text, joined by "|" so a table row compares in one go.
std::string tokens(Tokenizer tok, const std::string &text, const char *sep)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char *pos = nullptr;
    std::string out;
    int guard = 0;
    for (char *t = tok(buf.data(), sep, &pos); t != nullptr; t = tok(nullptr, sep, &pos)) {
        if (!out.empty() || guard > 0) out += '|';
        out += t;
        if (++guard > 100) return "runaway";
    }
    return out;
}

}  // namespace

TEST(Tokenize, BothTokenizersSplitAsciiAlike)
{
    const struct {
        const char *text;
        const char *sep;
        const char *want;
    } cases[] = {
        {"a b", " ", "a|b"},
        {"  a  b  ", " ", "a|b"},
        {"a,b,,c", ",", "a|b|c"},
        {"a, b ,c", ", ", "a|b|c"},
        {"abc", ",", "abc"},
        {"abc", "", "abc"},
        {"", " ", ""},
        {"   ", " ", ""},
        {"(cn=a) (sn=b)", " ", "(cn=a)|(sn=b)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tokens(ldap_pvt_strtok, c.text, c.sep), c.want) << c.text;
        EXPECT_EQ(tokens(ldap_utf8_strtok, c.text, c.sep), c.want) << c.text;
    }
}

TEST(Tokenize, Utf8TokenizerCutsWholeSeparatorCharacters)
{
    const struct {
        const char *text;
        const char *sep;
        const char *want;
    } cases[] = {
        // A multi-byte separator leaves none of its bytes in a token.
        {"a\xE2\x82\xAC" "b\xE2\x82\xAC\xE2\x82\xAC" "c", "\xE2\x82\xAC", "a|b|c"},
        // The over-long comma separates like a comma.
        {"a\xC0\xAC" "b", ",", "a|b"},
        // A multi-byte character that merely shares its lead byte does not.
        {"a\xE2\x82\xAD" "b", "\xE2\x82\xAC", "a\xE2\x82\xAD" "b"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tokens(ldap_utf8_strtok, c.text, c.sep), c.want) << c.text;
    }
    // The byte tokenizer would split the first at every byte of the euro sign.
    EXPECT_EQ(tokens(ldap_pvt_strtok, "a\xE2\x82\xAC" "b", "\xE2\x82\xAC"), "a|b");
}

TEST(Tokenize, Utf8TokenizerClearsItsPositionAtTheEnd)
{
    char text[] = "a b";
    char *last = text;
    char *t = ldap_utf8_strtok(text, " ", &last);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "a");
    t = ldap_utf8_strtok(nullptr, " ", &last);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "b");
    EXPECT_EQ(last, text + 3);  // at the terminator: no token left
    EXPECT_EQ(ldap_utf8_strtok(nullptr, " ", &last), nullptr);
    EXPECT_EQ(last, nullptr);
    EXPECT_EQ(ldap_utf8_strtok(nullptr, " ", &last), nullptr);
}

TEST(Tokenize, ByteTokenizerKeepsPositionWhenOnlyDelimitersRemain)
{
    char blank[] = "  ";
    char sentinel = 0;
    char *pos = &sentinel;
    EXPECT_EQ(ldap_pvt_strtok(blank, " ", &pos), nullptr);
    EXPECT_EQ(pos, &sentinel);

    char text[] = "a  ";
    pos = nullptr;
    EXPECT_STREQ(ldap_pvt_strtok(text, " ", &pos), "a");
    EXPECT_EQ(pos, text + 2);
    EXPECT_EQ(ldap_pvt_strtok(nullptr, " ", &pos), nullptr);
    EXPECT_EQ(pos, text + 2);

    char last[] = "x,y";
    EXPECT_STREQ(ldap_pvt_strtok(last, ",", &pos), "x");
    EXPECT_STREQ(ldap_pvt_strtok(nullptr, ",", &pos), "y");
    EXPECT_EQ(pos, nullptr);  // no delimiter followed the last token
    EXPECT_EQ(ldap_pvt_strtok(nullptr, ",", &pos), nullptr);
}

TEST(Tokenize, NullPositionsEndTokenizing)
{
    char text[] = "a b";
    EXPECT_EQ(ldap_pvt_strtok(text, " ", nullptr), nullptr);
    EXPECT_EQ(ldap_utf8_strtok(text, " ", nullptr), nullptr);
    char *pos = nullptr;
    EXPECT_EQ(ldap_pvt_strtok(nullptr, " ", &pos), nullptr);
    EXPECT_EQ(ldap_utf8_strtok(nullptr, " ", &pos), nullptr);
    EXPECT_STREQ(text, "a b");
}
