// The configuration line tokenizer over buffers that need not end in NUL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ldap_pvt.h"

namespace {

// Every line of text as its tokens joined by "|", lines joined by " / ";
// the buffer is an exact-size copy, so reading past its end is caught by
// the sanitizers.
std::string lines_of(const std::string &text, std::size_t *rest = nullptr)
{
    std::vector<char> buf(text.begin(), text.end());
    const char *p = buf.data();
    ber_slen_t len = static_cast<ber_slen_t>(buf.size());
    std::string out;
    for (;;) {
        char **toks = nullptr;
        const int n = ldap_int_next_line_tokens(&p, &len, &toks);
        if (n <= 0) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(toks, nullptr);
            break;
        }
        if (!out.empty()) out += " / ";
        int count = 0;
        for (char **t = toks; *t != nullptr; ++t, ++count) {
            if (t != toks) out += '|';
            out += *t;
        }
        EXPECT_EQ(count, n);
        ber_memvfree(reinterpret_cast<void **>(toks));
    }
    if (rest != nullptr) *rest = static_cast<std::size_t>(len);
    return out;
}

}  // namespace

TEST(AssistLinetok, LinesAndTokens)
{
    const struct {
        std::string text;
        const char *want;
    } cases[] = {
        {"a b\nc", "a|b / c"},
        {"x\n", "x"},
        {"# note\n\n\nx", "x"},
        {"a\r\n\r\nb\r\n", "a / b"},
        {"a\rb\n\rc\r\nd", "a / b / c / d"},
        {"a\n\n\rb", "a / b"},
        {"one \"two three\" fo\"u r\"", "one|two three|fou r"},
        {"\"\" x", "|x"},
        {"a\t\tb  c\t", "a|b|c"},
        {"  # not a comment", "#|not|a|comment"},
        {"\"open quote runs on", "open quote runs on"},
        {"a\"b\"c", "abc"},
        {"end", ""},
        {"a\nEnD\nb", "a"},
        {"a\n\"END\"\nb", "a"},
        {"END x\nb", "END|x / b"},
        {"ENDS\nb", "ENDS / b"},
        // A line of blanks is skipped, not taken for the end.
        {"a\n   \nb", "a / b"},
        {"a\n\t\nb", "a / b"},
        {"", ""},
        {"\n\n\r\r", ""},
        // A NUL ends the line it is in.
        {std::string("ab\0cd\nx", 7), "ab / x"},
        {std::string("\0zz\nx", 5), "x"},
        // Form feed and vertical tab are not blanks.
        {"a\fb\vc", "a\fb\vc"},
    };
    for (const auto &c : cases) EXPECT_EQ(lines_of(c.text), c.want) << c.text;
}

TEST(AssistLinetok, TheCursorAdvancesPastEveryLineRead)
{
    std::size_t rest = 99;
    EXPECT_EQ(lines_of("a\nb\n", &rest), "a / b");
    EXPECT_EQ(rest, 0u);
    EXPECT_EQ(lines_of("a\nend\nb c\n", &rest), "a");
    EXPECT_EQ(rest, 4u);  // "b c\n" is left for whoever reads on

    const char *p = "abc";
    ber_slen_t len = 2;  // only "ab" belongs to the data
    char **toks = nullptr;
    ASSERT_EQ(ldap_int_next_line_tokens(&p, &len, &toks), 1);
    EXPECT_STREQ(toks[0], "ab");
    ber_memvfree(reinterpret_cast<void **>(toks));
    EXPECT_EQ(len, 0);
    len = -5;
    EXPECT_EQ(ldap_int_next_line_tokens(&p, &len, &toks), 0);
    EXPECT_EQ(toks, nullptr);
}

TEST(AssistLinetok, AllocationFailureGivesMinusOneAndLeaksNothing)
{
    const std::string text = "# c\n\"a b\" c d\n";
    const long n = testsupport::sweep_allocations([&](long k) {
        const char *p = text.data();
        ber_slen_t len = static_cast<ber_slen_t>(text.size());
        char *dummy[] = {nullptr};
        char **toks = dummy;  // overwritten either way
        const int rc = ldap_int_next_line_tokens(&p, &len, &toks);
        if (k == 0) {
            ASSERT_EQ(rc, 3);
            EXPECT_STREQ(toks[0], "a b");
            ber_memvfree(reinterpret_cast<void **>(toks));
        } else {
            EXPECT_EQ(rc, -1) << k;
            EXPECT_EQ(toks, nullptr) << k;
        }
        EXPECT_EQ(len, 0);  // the line is consumed even when it fails
    });
    EXPECT_EQ(n, 5);  // the line, the array, three tokens
}
