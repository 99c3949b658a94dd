/*
 * Runs ber_printf with short format strings and checks two things: the int it returns and the
 * exact octets left in the element. The fixture supplies the elements ber_ and der_, and several
 * calls in one test append to the same element, so a single comparison at the end covers them in
 * order. The '!' tests pass in small callbacks, and the logging test collects messages in a global
 * list through a hook that must be put back afterwards. The last test repeats a whole search
 * request while allocations fail one by one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ber_output.h"
#include "lber-int.h"

namespace {

using testsupport::Bytes;
using testsupport::written;

// Variadic arguments are not converted to the type the callee reads, so a plain int literal could
// have the wrong width for a tag or a length. These two helpers give such arguments their exact
// type.
constexpr ber_tag_t tag(unsigned t) { return static_cast<ber_tag_t>(t); }
constexpr ber_len_t len(unsigned n) { return static_cast<ber_len_t>(n); }

// The expected bytes show how the two elements differ: ber_ writes constructed lengths as 84 plus
// four octets, der_ in the shortest form.
class Printf : public testsupport::BothLengthForms {};

// The log hook is a plain function pointer and cannot carry state, so the captured text goes to a
// global that the test clears before use.
std::vector<std::string> g_log;
void capture(const char *text) { g_log.emplace_back(text); }

// Writes under its own tag 0x82 and hands back the octet count from ber_put_int, as a normal '!'
// callback would.
int put_tagged_int(BerElement *ber, void *p)
{
    return ber_put_int(ber, *static_cast<ber_int_t *>(p), 0x82);
}
// Writes nothing, so a test can choose the callback result freely and watch what ber_printf makes
// of it.
int return_given(BerElement *, void *p) { return *static_cast<int *>(p); }

}  // namespace

TEST_F(Printf, NonDerExampleUsesFiveOctetLengths)
{
    // Each opened element costs six octets before its contents: the inner one is 6 + 3 = 9, the
    // integer 3, which gives 12 (0x0c) inside and 18 in all.
    EXPECT_EQ(ber_printf(ber_, "{it{s}}", 5, tag(0x63), "x"), 18);
    EXPECT_EQ(written(ber_), (Bytes{0x30, 0x84, 0x00, 0x00, 0x00, 0x0c, 0x02, 0x01, 0x05,
                                    0x63, 0x84, 0x00, 0x00, 0x00, 0x03, 0x04, 0x01, 0x78}));
}

TEST_F(Printf, DerSearchRequestIsByteExact)
{
    char cn[] = "cn";
    char *attrs[] = {cn, nullptr};
    berval value{1, const_cast<char *>("a")};
    // SearchRequest for (&(cn=a)(objectClass=*)) under dc=x, subtree.
    const int rc = ber_printf(der_, "{it{seeiibt[t{sO}ts]{v}}}", 1, tag(0x63), "dc=x", 2, 0, 0, 0,
                              0, tag(0xa0), tag(0xa3), "cn", &value, tag(0x87), "objectClass",
                              attrs);
    // The result of the outermost '}' counts the whole message: two header octets plus 0x38 = 56
    // of contents.
    EXPECT_EQ(rc, 58);
    EXPECT_EQ(written(der_),
              (Bytes{0x30, 0x38, 0x02, 0x01, 0x01,                                 // message id
                     0x63, 0x33, 0x04, 0x04, 'd', 'c', '=', 'x',                   // base
                     0x0a, 0x01, 0x02, 0x0a, 0x01, 0x00,                           // scope, deref
                     0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x01, 0x01, 0x00,         // limits, types
                     0xa0, 0x16, 0xa3, 0x07, 0x04, 0x02, 'c', 'n', 0x04, 0x01, 'a',  // and, eq
                     0x87, 0x0b, 'o', 'b', 'j', 'e', 'c', 't', 'C', 'l', 'a', 's', 's',  // present
                     0x30, 0x04, 0x04, 0x02, 'c', 'n'}));                          // attributes
}

TEST_F(Printf, EachLetterWritesItsValue)
{
    char bits[] = {'\xa5', '\x80'};
    berval value{2, const_cast<char *>("ok")};
    struct Case {
        const char *name;
        std::function<int(BerElement *)> call;
        int result;
        Bytes bytes;
    };
    // Some rows pin edge cases. -129 needs two octets because one reaches only down to -128. Nine
    // bits take two octets with 7 unused, hence the leading 0x07, and zero bits still write that
    // count octet. "o" keeps the NUL inside its string because the length is explicit. "{]" shows
    // that the opening letter picks the tag and either closer ends it.
    const Case cases[] = {
        {"b", [](BerElement *b) { return ber_printf(b, "b", 7); }, 3, {0x01, 0x01, 0xff}},
        {"b0", [](BerElement *b) { return ber_printf(b, "b", 0); }, 3, {0x01, 0x01, 0x00}},
        {"i", [](BerElement *b) { return ber_printf(b, "i", -129); }, 4, {0x02, 0x02, 0xff, 0x7f}},
        {"e", [](BerElement *b) { return ber_printf(b, "e", 2); }, 3, {0x0a, 0x01, 0x02}},
        {"n", [](BerElement *b) { return ber_printf(b, "n"); }, 2, {0x05, 0x00}},
        {"o", [](BerElement *b) { return ber_printf(b, "o", "a\0b", len(3)); }, 5,
         {0x04, 0x03, 'a', 0x00, 'b'}},
        {"s", [](BerElement *b) { return ber_printf(b, "s", "hi"); }, 4, {0x04, 0x02, 'h', 'i'}},
        {"B", [&](BerElement *b) { return ber_printf(b, "B", bits, len(9)); }, 5,
         {0x03, 0x03, 0x07, 0xa5, 0x80}},
        {"X", [&](BerElement *b) { return ber_printf(b, "X", bits, len(0)); }, 3, {0x03, 0x01, 0x00}},
        {"O", [&](BerElement *b) { return ber_printf(b, "O", &value); }, 4, {0x04, 0x02, 'o', 'k'}},
        {"[]", [](BerElement *b) { return ber_printf(b, "[i]", 1); }, 5,
         {0x31, 0x03, 0x02, 0x01, 0x01}},
        {"{]", [](BerElement *b) { return ber_printf(b, "{i]", 1); }, 5,
         {0x30, 0x03, 0x02, 0x01, 0x01}},
        {"ti", [](BerElement *b) { return ber_printf(b, "ti", tag(0x80), 5); }, 3,
         {0x80, 0x01, 0x05}},
        {"empty", [](BerElement *b) { return ber_printf(b, ""); }, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh element for each row keeps octets or a pending tag from one format out of the
        // next.
        BerElement *ber = ber_alloc_t(BER_DER_MODE);
        ASSERT_NE(ber, nullptr);
        EXPECT_EQ(c.call(ber), c.result);
        EXPECT_EQ(written(ber), c.bytes);
        ber_free(ber, 1);
    }
}

TEST_F(Printf, TagAppliesToTheNextLetterOnly)
{
    // The tag replaces the 0x30 of the inner sequence and is then used up, so both integers keep
    // 0x02. The inner element takes 5 octets and the second integer 3, plus 2 for the header: 10.
    EXPECT_EQ(ber_printf(der_, "{t{i}i}", tag(0xa0), 1, 2), 10);
    EXPECT_EQ(ber_printf(der_, "tii", tag(0x81), 3, 4), 3);
    EXPECT_EQ(written(der_), (Bytes{0x30, 0x08, 0xa0, 0x03, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02,
                                    0x81, 0x01, 0x03, 0x02, 0x01, 0x04}));
}

TEST_F(Printf, TrailingTagCarriesIntoTheNextCall)
{
    EXPECT_EQ(ber_printf(der_, "it", 1, tag(0x1f21)), 3);  // t leaves the result alone
    // The pending two-octet tag goes to the first integer, which becomes 1f 21 01 02. The result
    // is 3, not 4, because it belongs to the last item, which has its default tag again.
    EXPECT_EQ(ber_printf(der_, "ii", 2, 3), 3);
    EXPECT_EQ(written(der_),
              (Bytes{0x02, 0x01, 0x01, 0x1f, 0x21, 0x01, 0x02, 0x02, 0x01, 0x03}));
}

TEST_F(Printf, NWritesNothingAndResultsInZero)
{
    // The 0 from 'N' is overwritten by the '}' that follows, so the result is 5; in the next call
    // 'N' comes last and its 0 remains.
    EXPECT_EQ(ber_printf(der_, "{iN}", 9), 5);
    EXPECT_EQ(ber_printf(der_, "iN", 9), 0);
    EXPECT_EQ(written(der_), (Bytes{0x30, 0x03, 0x02, 0x01, 0x09, 0x02, 0x01, 0x09}));
}

TEST_F(Printf, NullBervalWritesNothingButAnEmptyOneIsAnEmptyString)
{
    berval empty{0, nullptr};
    // The null pointer needs the cast to be passed as a berval pointer through the variadic call.
    // The result stays 3, from the integer before it.
    EXPECT_EQ(ber_printf(der_, "iO", 1, static_cast<berval *>(nullptr)), 3);
    EXPECT_EQ(ber_printf(der_, "O", &empty), 2);
    EXPECT_EQ(written(der_), (Bytes{0x02, 0x01, 0x01, 0x04, 0x00}));
}

TEST_F(Printf, ValueArrays)
{
    berval a{1, const_cast<char *>("a")};
    berval bc{2, const_cast<char *>("bc")};
    berval *values[] = {&a, &bc, nullptr};
    berval *no_values[] = {nullptr};
    char s1[] = "x", s2[] = "yz";
    char *strings[] = {s1, s2, nullptr};
    char *no_strings[] = {nullptr};

    // Missing or empty arrays write nothing and leave the result alone.
    EXPECT_EQ(ber_printf(der_, "iV", 1, static_cast<berval **>(nullptr)), 3);
    EXPECT_EQ(ber_printf(der_, "iV", 1, no_values), 3);
    EXPECT_EQ(ber_printf(der_, "iv", 1, static_cast<char **>(nullptr)), 3);
    // The brackets are still written around an empty array, as 30 00, so the result is their 2
    // octets.
    EXPECT_EQ(ber_printf(der_, "{V}", no_values), 2);
    EXPECT_EQ(ber_printf(der_, "{v}", no_strings), 2);
    // Every value takes the tag; the result is that of the last one.
    EXPECT_EQ(ber_printf(der_, "tVi", tag(0x80), values, 7), 3);
    // Here the closing brace comes last, so the result is the full 2 + 3 + 4 = 9. Without braces,
    // the next call yields only the 4 octets of "yz".
    EXPECT_EQ(ber_printf(der_, "{v}", strings), 9);
    EXPECT_EQ(ber_printf(der_, "tv", tag(0x81), strings), 4);
    EXPECT_EQ(written(der_), (Bytes{0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01,  //
                                    0x30, 0x00, 0x30, 0x00,                               //
                                    0x80, 0x01, 'a', 0x80, 0x02, 'b', 'c', 0x02, 0x01, 0x07,
                                    0x30, 0x07, 0x04, 0x01, 'x', 0x04, 0x02, 'y', 'z',  //
                                    0x81, 0x01, 'x', 0x81, 0x02, 'y', 'z'}));
}

TEST_F(Printf, FailureStopsTheFormat)
{
    EXPECT_EQ(ber_printf(der_, "}"), -1);
    // The integer before the unmatched ']' stays in the output, while the one after it is not
    // written.
    EXPECT_EQ(ber_printf(der_, "i]i", 1, 2), -1);
    EXPECT_EQ(written(der_), (Bytes{0x02, 0x01, 0x01}));
    EXPECT_EQ(ber_printf(nullptr, "i", 1), -1);
    EXPECT_EQ(ber_printf(der_, nullptr), -1);
}

TEST_F(Printf, CallbackResultBecomesTheItemResult)
{
    ber_int_t num = 300;
    // 300 is 0x012c, so the callback writes 82 02 01 2c; with the sequence header that makes 6.
    EXPECT_EQ(ber_printf(der_, "{!}", &put_tagged_int, &num), 6);
    int minus_two = -2;
    EXPECT_EQ(ber_printf(der_, "n!", &return_given, &minus_two), -2);
    // Only -1 stops the format.
    EXPECT_EQ(ber_printf(der_, "!i", &return_given, &minus_two, 4), 3);
    int minus_one = -1;
    // The 5 must not appear in the octets checked below, which end with the 4 from the call
    // before.
    EXPECT_EQ(ber_printf(der_, "!i", &return_given, &minus_one, 5), -1);
    EXPECT_EQ(written(der_),
              (Bytes{0x30, 0x04, 0x82, 0x02, 0x01, 0x2c, 0x05, 0x00, 0x02, 0x01, 0x04}));
}

TEST_F(Printf, UnknownLetterFailsAndIsLoggedOnlyWhenDebugging)
{
    ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<const void *>(&capture)),
              0);
    g_log.clear();
    // Debugging is off for this element, so the failure stays silent although the hook is
    // installed.
    EXPECT_EQ(ber_printf(der_, "iz", 1), -1);
    EXPECT_TRUE(g_log.empty());

    const int level = BER_LOG_TRACE;
    ASSERT_EQ(ber_set_option(der_, BER_OPTION_DEBUG, &level), 0);
    EXPECT_EQ(ber_printf(der_, "q", 1), -1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"ber_printf: unknown fmt q\n"}));
    EXPECT_EQ(written(der_), (Bytes{0x02, 0x01, 0x01}));
    // The hook was set with a null element and so is not tied to der_; putting ber_error_print
    // back keeps later tests from writing into g_log.
    ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<const void *>(&ber_error_print));
}

TEST_F(Printf, AllocationFailuresReturnMinusOneAndLeakNothing)
{
    // At over 1200 octets the string forces the buffer to grow, which adds a second buffer
    // allocation that can fail.
    const std::string base = "cn=" + std::string(1200, 'b') + ",dc=example";
    char a1[] = "cn", a2[] = "mail";
    char *attrs[] = {a1, a2, nullptr};
    berval value{5, const_cast<char *>("alice")};
    for (int options : {0, BER_DER_MODE}) {
        SCOPED_TRACE(options);
        // The run with k of 0 must succeed; in the others an allocation fails. With k of 1 it is
        // the element itself, so there is nothing to write to or free.
        long calls = testsupport::sweep_allocations([&](long k) {
            // Reset for each run, so that a code left by an earlier failure cannot satisfy the
            // check below.
            ber_int_errno = 0;
            BerElement *ber = ber_alloc_t(options);
            if (ber == nullptr) {
                EXPECT_EQ(k, 1);
                return;
            }
            const int rc = ber_printf(ber, "{it{seeiibt[t{sO}ts]{v}}}", 2, tag(0x63), base.c_str(),
                                      2, 0, 0, 0, 0, tag(0xa0), tag(0xa3), "cn", &value, tag(0x87),
                                      "objectClass", attrs);
            if (k == 0) {
                ber_len_t done = 0;
                EXPECT_EQ(ber_get_option(ber, BER_OPTION_WRITTEN, &done), 0);
                EXPECT_GT(rc, 1200);
                // The outermost braces enclose everything, so the last result and the octets
                // written must agree.
                EXPECT_EQ(done, static_cast<ber_len_t>(rc));
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(ber_int_errno, BER_ERR_NO_MEMORY);
            }
            ber_free(ber, 1);
        });
        // The element, five open records and two buffer sizes.
        EXPECT_EQ(calls, 8);
    }
}
