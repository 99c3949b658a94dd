/*
 * Checks the helpers that split text into a null-terminated array of strings, join such an array,
 * copy it and free it. Expected arrays are written as one joined string and compared through a
 * small helper. Results are held by owning wrappers, except where a test makes allocations fail
 * one after another and frees each result by hand. Null and empty arrays are kept apart
 * throughout, since the functions treat them differently.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc_hooks.h"
#include "ldap_pvt.h"

namespace {

// The elements joined by "|", or "(null)" for a null array.
std::string joined(char **a)
{
    if (a == nullptr) return "(null)";
    std::string out;
    for (char **v = a; *v != nullptr; ++v) {
        if (v != a) out += '|';
        out += *v;
    }
    return out;
}

// Needed beside joined, which gives "" both for an empty array and for one that holds a single
// empty string.
std::size_t count(char **a)
{
    std::size_t n = 0;
    while (a[n] != nullptr) ++n;
    return n;
}

}  // namespace

TEST(Charray, SplittingDropsEmptyTokens)
{
    const struct {
        const char *text;
        const char *brk;
        const char *want;
        std::size_t n;
    } cases[] = {
        {",,a, ,b,,", ", ", "a|b", 2},
        {"", ",", "", 0},
        {", , ", ", ", "", 0},
        {"abc", ",", "abc", 1},
        {"cn,mail,sn", ",", "cn|mail|sn", 3},
        {"a\xC0\xAC" "b", ",", "a|b", 2},  // the over-long comma separates
        {"x\xE2\x82\xAC" "y", "\xE2\x82\xAC", "x|y", 2},
        {"ldap://a/ ldap://b/", ", ", "ldap://a/|ldap://b/", 2},
    };
    // The separators form a set of UTF-8 characters, not bytes: the three bytes of the euro sign
    // act as one. The over-long form C0 AC decodes to 2C, the comma.
    for (const auto &c : cases) {
        const std::string before = c.text;
        ldapint::OwnedCharray a(ldap_str2charray(c.text, c.brk));
        ASSERT_TRUE(a) << c.text;  // an empty result is an array, not NULL
        EXPECT_EQ(joined(a.get()), c.want) << c.text;
        EXPECT_EQ(count(a.get()), c.n) << c.text;
        // The split works on a copy of its own, so the caller's text, here a literal, stays
        // unchanged.
        EXPECT_EQ(before, c.text);
    }
    EXPECT_EQ(ldap_str2charray(nullptr, ","), nullptr);
}

TEST(Charray, JoiningPlacesSeparatorsBetweenElements)
{
    char a[] = "a", b[] = "b", c[] = "c", e1[] = "", e2[] = "";
    char *abc[] = {a, b, c, nullptr};
    char *empty[] = {nullptr};
    char *two_empty[] = {e1, e2, nullptr};
    char *one_empty[] = {e1, nullptr};
    // A null separator means one space. No string results when the lengths of elements and
    // separators, added once per element, come to zero; a single empty element with " " counts 1
    // and so gives "".
    const struct {
        char **array;
        const char *sep;
        const char *want;  // nullptr: no string
    } cases[] = {
        {abc, nullptr, "a b c"},
        {abc, ", ", "a, b, c"},
        {abc, "", "abc"},
        {empty, ", ", nullptr},
        {two_empty, ", ", ", "},
        {two_empty, "", nullptr},
        {one_empty, " ", ""},
    };
    for (const auto &cs : cases) {
        lber::Owned<char> s(ldap_charray2str(cs.array, cs.sep));
        if (cs.want == nullptr) {
            EXPECT_FALSE(s) << joined(cs.array);
        } else {
            ASSERT_TRUE(s) << joined(cs.array);
            EXPECT_STREQ(s.get(), cs.want);
        }
    }
}

TEST(Charray, SplitThenJoinRestoresNormalisedText)
{
    for (const char *text : {"a b c", "cn sn mail", "x"}) {
        ldapint::OwnedCharray a(ldap_str2charray(text, " "));
        ASSERT_TRUE(a);
        lber::Owned<char> s(ldap_charray2str(a.get(), " "));
        ASSERT_TRUE(s);
        EXPECT_STREQ(s.get(), text);
    }
}

TEST(Charray, DupCopiesEveryString)
{
    ldapint::OwnedCharray a(ldap_str2charray("one two three", " "));
    ASSERT_TRUE(a);
    ldapint::OwnedCharray d(ldap_charray_dup(a.get()));
    ASSERT_TRUE(d);
    EXPECT_EQ(joined(d.get()), "one|two|three");
    // The pointers must differ, as both arrays free their own strings.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(d.get()[i], a.get()[i]);

    char *empty[] = {nullptr};
    ldapint::OwnedCharray e(ldap_charray_dup(empty));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.get()[0], nullptr);
    EXPECT_EQ(ldap_charray_dup(nullptr), nullptr);
    ldap_charray_free(nullptr);
}

TEST(Charray, AllocationFailuresGiveNullAndLeakNothing)
{
    // The round with k = 0 runs without a failure; every other round fails the k-th allocation.
    // The sweep returns how many allocations there were.
    const long splits = testsupport::sweep_allocations([](long k) {
        char **a = ldap_str2charray(",alpha, beta,gamma", ", ");
        if (k == 0) {
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(joined(a), "alpha|beta|gamma");
        } else {
            EXPECT_EQ(a, nullptr) << k;
        }
        // Also reached with null after a failure, which the function accepts.
        ldap_charray_free(a);
    });
    EXPECT_EQ(splits, 5);  // working copy, array, three tokens

    ldapint::OwnedCharray src(ldap_str2charray("alpha beta gamma", " "));
    ASSERT_TRUE(src);
    testsupport::sweep_allocations([&](long k) {
        char **d = ldap_charray_dup(src.get());
        EXPECT_EQ(d == nullptr, k != 0) << k;
        ldap_charray_free(d);
    });
    testsupport::sweep_allocations([&](long k) {
        char *s = ldap_charray2str(src.get(), ", ");
        EXPECT_EQ(s == nullptr, k != 0) << k;
        if (s != nullptr) {
            EXPECT_STREQ(s, "alpha, beta, gamma");
        }
        ber_memfree(s);
    });
}
