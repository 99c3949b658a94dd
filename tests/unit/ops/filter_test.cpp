// The string-filter encoder: the exact bytes written for every kind of
// filter and its edge cases, the texts it refuses, its helpers, its nesting
// bound, its trace lines and its behaviour when memory runs out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ber_output.h"
#include "ldap-int.h"
#include "ldap_log.h"

namespace {

using testsupport::Bytes;

// "a3 07 04 02 ..." to bytes.
Bytes hex(const char *text)
{
    // The loop scans two hex digits at a time. %x skips the blank before a pair and %n, which
    // sscanf leaves out of its return value, tells how far to move on: for "a3 07" the first pass
    // yields 0xa3 with n = 2, the second 0x07 with n = 3. Scanning ends at the terminator or at
    // the first character that is not a hex digit, so a typing error in a table silently shortens
    // the expected bytes.
    Bytes out;
    unsigned v;
    int n;
    while (std::sscanf(text, " %2x%n", &v, &n) == 1) {
        out.push_back(static_cast<std::uint8_t>(v));
        text += n;
    }
    return out;
}

// Both sides of a comparison are rendered here, which makes a mismatch readable in the test log.
// Every byte gets a trailing blank, also the last, so a text from this function equals only
// another text from it, not a table literal. The buffer holds two digits, the blank and the
// terminator.
std::string show(const Bytes &b)
{
    std::string s;
    char buf[4];
    for (std::uint8_t c : b) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        s += buf;
    }
    return s;
}

// The bytes written for filter in DER length form, or "refused".
std::string encode(const char *filter, int options = LBER_USE_DER)
{
    BerElement *ber = ber_alloc_t(options);
    if (ber == nullptr) return "no element";
    // Three outcomes are kept apart: bytes for 0, "refused" for -1, and "rc?" for any other code.
    // Neither "rc?" nor "no element" is the expected text of a table row, so an odd return code or
    // a failed allocation fails the row and does not pass for a refusal.
    const int rc = ldap_int_put_filter(ber, filter);
    std::string out = rc == 0 ? show(testsupport::written(ber)) : (rc == -1 ? "refused" : "rc?");
    // The bytes have been copied into out by now, so the element and its buffer can go. The caller
    // frees the element after a refusal too, since a failed encode does not release it.
    ber_free(ber, 1);
    return out;
}

// A row pairs a filter with its encoding as hex text. For "(cn=x)" that is a3 07 04 02 63 6e 04 01
// 78: the equality tag, a length of 7 made of 2+2 for the attribute and 2+1 for the value, then
// both octet strings. An empty hex text would mean zero bytes written, which is not the same as
// nullptr.
struct Case {
    const char *filter;
    const char *bytes;  // nullptr: refused
};

// Each row: a filter text and the Filter it must become.
const Case kCases[] = {
    // equality, and the forms around it
    {"(cn=x)", "a3 07 04 02 63 6e 04 01 78"},
    {"cn=x", "a3 07 04 02 63 6e 04 01 78"},
    {" (cn=x)", "a3 07 04 02 63 6e 04 01 78"},
    {"(cn=x)  ", "a3 07 04 02 63 6e 04 01 78"},
    {"( \t\ncn=x)", "a3 07 04 02 63 6e 04 01 78"},
    {"(cn=)", "a3 06 04 02 63 6e 04 00"},
    {"(c;n=x)", "a3 08 04 03 63 3b 6e 04 01 78"},
    {"(=x)", "a3 05 04 00 04 01 78"},
    {"(cn=a=b)", "a3 09 04 02 63 6e 04 03 61 3d 62"},
    // the other comparisons
    {"(cn>=x)", "a5 07 04 02 63 6e 04 01 78"},
    {"(cn<=x)", "a6 07 04 02 63 6e 04 01 78"},
    {"(cn~=x)", "a8 07 04 02 63 6e 04 01 78"},
    {"(c n<=x)", nullptr},
    {"(<=x)", nullptr},
    {"(c(n>=x)", nullptr},
    // escapes
    {"(cn=\\2a)", "a3 07 04 02 63 6e 04 01 2a"},
    {"(cn=a\\2Ab)", "a3 09 04 02 63 6e 04 03 61 2a 62"},
    {"(cn=a\\00b)", "a3 09 04 02 63 6e 04 03 61 00 62"},
    {"(cn=\\00\\00)", "a3 08 04 02 63 6e 04 02 00 00"},
    {"(cn=a\\(b)", "a3 09 04 02 63 6e 04 03 61 28 62"},
    {"(cn=\\*)", "a3 07 04 02 63 6e 04 01 2a"},
    {"(cn=\\x\\\\)", "a3 08 04 02 63 6e 04 02 78 5c"},
    {"(cn=a\\4)", nullptr},
    {"(cn=a\\4g)", nullptr},
    {"(cn=a\\)", nullptr},
    {"cn=a\\", nullptr},
    {"(cn>=\\4)", nullptr},
    // presence and substrings
    {"(cn=*)", "87 02 63 6e"},
    {"(=*)", "87 00"},
    {"(cn=ab*)", "a4 0a 04 02 63 6e 30 04 80 02 61 62"},
    {"(cn=*ab*)", "a4 0a 04 02 63 6e 30 04 81 02 61 62"},
    {"(cn=*ab)", "a4 0a 04 02 63 6e 30 04 82 02 61 62"},
    {"(cn=a**b)", "a4 0c 04 02 63 6e 30 06 80 01 61 82 01 62"},
    {"(cn=a*b*c)", "a4 0f 04 02 63 6e 30 09 80 01 61 81 01 62 82 01 63"},
    {"(cn=**)", "a4 06 04 02 63 6e 30 00"},
    {"(cn=a\\\\*)", "a4 0a 04 02 63 6e 30 04 80 02 61 5c"},
    {"(cn=a\\**\\2a)", "a4 0d 04 02 63 6e 30 07 80 02 61 2a 82 01 2a"},
    {"(cn=\\00*)", "a4 09 04 02 63 6e 30 03 80 01 00"},
    {"(cn=a*\\4)", nullptr},
    // extensible match: attribute, dn and rule forms; dnAttributes is
    // written only when TRUE (FALSE is its default, RFC 4511 5.1)
    {"(cn:=x)", "a9 07 82 02 63 6e 83 01 78"},
    {"(cn:dn:=x)", "a9 0a 82 02 63 6e 83 01 78 84 01 ff"},
    {"(cn:DN:=x)", "a9 0a 82 02 63 6e 83 01 78 84 01 ff"},
    {"(cn:Dn:=x)", "a9 0a 82 02 63 6e 83 01 78 84 01 ff"},
    {"(:1.2.3:=x)", "a9 0a 81 05 31 2e 32 2e 33 83 01 78"},
    {"(cn:1.2.3:=x)", "a9 0e 81 05 31 2e 32 2e 33 82 02 63 6e 83 01 78"},
    {"(cn:dn:1.2.3:=x)", "a9 11 81 05 31 2e 32 2e 33 82 02 63 6e 83 01 78 84 01 ff"},
    {"(:dn:1.2.3:=x)", "a9 0d 81 05 31 2e 32 2e 33 83 01 78 84 01 ff"},
    {"(cn::=x)", "a9 07 82 02 63 6e 83 01 78"},
    {"(cn:dn:=a\\2a\\00)", "a9 0c 82 02 63 6e 83 03 61 2a 00 84 01 ff"},
    {"(cn;lang-en:dn:=x)", "a9 12 82 0a 63 6e 3b 6c 61 6e 67 2d 65 6e 83 01 78 84 01 ff"},
    {"(2.5.4.3:1.2:=x)", "a9 11 81 03 31 2e 32 82 07 32 2e 35 2e 34 2e 33 83 01 78"},
    // matching rules named by a descriptor
    {"(cn:caseExactMatch:=x)",
     "a9 17 81 0e 63 61 73 65 45 78 61 63 74 4d 61 74 63 68 82 02 63 6e 83 01 78"},
    {"(cn:dN:caseIgnoreIA5Match:=x)",
     "a9 1e 81 12 63 61 73 65 49 67 6e 6f 72 65 49 41 35 4d 61 74 63 68 82 02 63 6e 83 01 78 84 01 "
     "ff"},
    {"(:caseExactMatch:=x)", "a9 13 81 0e 63 61 73 65 45 78 61 63 74 4d 61 74 63 68 83 01 78"},
    {"(:x-rule-2:=x)", "a9 0d 81 08 78 2d 72 75 6c 65 2d 32 83 01 78"},
    {"(cn:1abc:=x)", nullptr},
    {"(cn:case_exact:=x)", nullptr},
    {"(:-rule:=x)", nullptr},
    {"(cn:dn:caseExact Match:=x)", nullptr},
    {"(:=x)", nullptr},
    {"(:dn:=x)", nullptr},
    {"(:DN:=x)", nullptr},
    {"(c n:=x)", nullptr},
    {"(cn:x:1.2:=v)", nullptr},
    {"(cn:d:1.2:=v)", nullptr},
    {"(cn:dnx:1.2:=v)", nullptr},
    {"(cn:dn:1..2:=x)", nullptr},
    {"(cn:dn:1.2.:=x)", nullptr},
    {"(cn:dn:1.2:3:=x)", nullptr},
    {"(cn:=a\\4)", nullptr},
    // and, or, not
    {"(&)", "a0 00"},
    {"(|)", "a1 00"},
    {"(& )", "a0 00"},
    {"(&(a=1)(b=2))", "a0 10 a3 06 04 01 61 04 01 31 a3 06 04 01 62 04 01 32"},
    {"(| (a=1)\n(b=2) )", "a1 10 a3 06 04 01 61 04 01 31 a3 06 04 01 62 04 01 32"},
    {"(!(a=1))", "a2 08 a3 06 04 01 61 04 01 31"},
    {"(&(|(a=1)(b=2))(!(c=3)))",
     "a0 1c a1 10 a3 06 04 01 61 04 01 31 a3 06 04 01 62 04 01 32 a2 08 a3 06 04 01 63 04 01 33"},
    {"(&(cn=a\\29)(sn=*))", "a0 0e a3 08 04 02 63 6e 04 02 61 29 87 02 73 6e"},
    {"(!)", nullptr},
    {"(!(a=1)(b=2))", nullptr},
    {"(&(a=1)x)", nullptr},
    {"(&a=1)", nullptr},
    // parentheses that do not balance, and texts that hold no one filter
    {"(cn=x))", nullptr},
    {"((cn=x)", nullptr},
    {"(cn=x", nullptr},
    {"(&(a=1)", nullptr},
    {")", nullptr},
    {"(", nullptr},
    {"()", nullptr},
    {"", nullptr},
    {"   ", nullptr},
    {"(a=1)(b=2)", nullptr},
    {"(cn)", nullptr},
    {"cn", nullptr},
};

// The examples of RFC 4515 section 4, each as the Filter it denotes.
const Case kRfc4515Examples[] = {
    {"(cn=Babs Jensen)", "a3 11 04 02 63 6e 04 0b 42 61 62 73 20 4a 65 6e 73 65 6e"},
    {"(!(cn=Tim Howes))", "a2 11 a3 0f 04 02 63 6e 04 09 54 69 6d 20 48 6f 77 65 73"},
    {"(&(objectClass=Person)(|(sn=Jensen)(cn=Babs J*)))",
     "a0 37 a3 15 04 0b 6f 62 6a 65 63 74 43 6c 61 73 73 04 06 50 65 72 73 6f 6e a1 1e a3 0c 04 "
     "02 73 6e 04 06 4a 65 6e 73 65 6e a4 0e 04 02 63 6e 30 08 80 06 42 61 62 73 20 4a"},
    {"(o=univ*of*mich*)", "a4 15 04 01 6f 30 10 80 04 75 6e 69 76 81 02 6f 66 81 04 6d 69 63 68"},
    {"(seeAlso=)", "a3 0b 04 07 73 65 65 41 6c 73 6f 04 00"},
    {"(cn:caseExactMatch:=Fred Flintstone)",
     "a9 25 81 0e 63 61 73 65 45 78 61 63 74 4d 61 74 63 68 82 02 63 6e 83 0f 46 72 65 64 20 46 "
     "6c 69 6e 74 73 74 6f 6e 65"},
    {"(cn:=Betty Rubble)", "a9 12 82 02 63 6e 83 0c 42 65 74 74 79 20 52 75 62 62 6c 65"},
    {"(sn:dn:2.4.6.8.10:=Barney Rubble)",
     "a9 22 81 0a 32 2e 34 2e 36 2e 38 2e 31 30 82 02 73 6e 83 0d 42 61 72 6e 65 79 20 52 75 62 "
     "62 6c 65 84 01 ff"},
    {"(o:dn:=Ace Industry)",
     "a9 14 82 01 6f 83 0c 41 63 65 20 49 6e 64 75 73 74 72 79 84 01 ff"},
    {"(:1.2.3:=Wilma Flintstone)",
     "a9 19 81 05 31 2e 32 2e 33 83 10 57 69 6c 6d 61 20 46 6c 69 6e 74 73 74 6f 6e 65"},
    {"(:DN:2.4.6.8.10:=Dino)",
     "a9 15 81 0a 32 2e 34 2e 36 2e 38 2e 31 30 83 04 44 69 6e 6f 84 01 ff"},
    {"(o=Parens R Us \\28for all your parenthetical needs\\29)",
     "a3 33 04 01 6f 04 2e 50 61 72 65 6e 73 20 52 20 55 73 20 28 66 6f 72 20 61 6c 6c 20 79 6f "
     "75 72 20 70 61 72 65 6e 74 68 65 74 69 63 61 6c 20 6e 65 65 64 73 29"},
    {"(cn=*\\2A*)", "a4 09 04 02 63 6e 30 03 81 01 2a"},
    {"(filename=C:\\5cMyFile)",
     "a3 15 04 08 66 69 6c 65 6e 61 6d 65 04 09 43 3a 5c 4d 79 46 69 6c 65"},
    {"(bin=\\00\\00\\00\\04)", "a3 0b 04 03 62 69 6e 04 04 00 00 00 04"},
    {"(sn=Lu\\c4\\8di\\c4\\87)", "a3 0d 04 02 73 6e 04 07 4c 75 c4 8d 69 c4 87"},
    {"(1.3.6.1.4.1.1466.0=\\04\\02\\48\\69)",
     "a3 1a 04 12 31 2e 33 2e 36 2e 31 2e 34 2e 31 2e 31 34 36 36 2e 30 04 04 04 02 48 69"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing parameter would be printed as the raw bytes of two pointers.
void PrintTo(const Case &c, std::ostream *os) { *os << '"' << c.filter << '"'; }

class FilterEncoding : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(FilterEncoding, WritesTheFilterOrRefusesIt)
{
    const Case &c = GetParam();
    // The literal goes through hex and show to get the spacing that encode produces: "87 02 63 6e"
    // gains a trailing blank. Line breaks and spacing inside the tables therefore do not matter.
    const std::string want = c.bytes != nullptr ? show(hex(c.bytes)) : "refused";
    EXPECT_EQ(encode(c.filter), want) << "filter " << c.filter;
}

// The rows are numbered by position in the test names, so a row inserted in the middle shifts the
// numbers of those after it. The prefix tells which of the two tables a failure belongs to.
INSTANTIATE_TEST_SUITE_P(Table, FilterEncoding, ::testing::ValuesIn(kCases));
INSTANTIATE_TEST_SUITE_P(Rfc4515, FilterEncoding, ::testing::ValuesIn(kRfc4515Examples));

// With options 0 a constructed element gets the length octet 84 and four octets after it, while
// strings keep their short form. The lengths add up from the inside: the substring part has 4 + 6
// + 4 = 14 bytes (0e), the negated part 6 + 6 = 12 (0c), and the outer AND (6 + 14) + (6 + 12) =
// 38 (26).
TEST(FilterEncoder, LongLengthFormsCloseEveryElement)
{
    // Without DER the encoder reserves four length octets for every
    // constructed element; the closes must still nest correctly.
    EXPECT_EQ(encode("(&(cn=ab*)(!(x=1)))", 0),
              show(hex("a0 84 00 00 00 26"
                       " a4 84 00 00 00 0e 04 02 63 6e 30 84 00 00 00 04 80 02 61 62"
                       " a2 84 00 00 00 0c a3 84 00 00 00 06 04 01 78 04 01 31")));
}

TEST(FilterEncoder, WritesIntoAnOpenRequestAndLeavesItOpen)
{
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ASSERT_NE(ber, nullptr);
    // This leaves two sequences open, the message and the body tagged 63, as a search request
    // stands when its filter is due. The cast is needed because a variadic call converts nothing:
    // the t format reads a ber_tag_t, and a plain int may have another size.
    ASSERT_NE(ber_printf(ber, "{it{s", 5, static_cast<ber_tag_t>(0x63), "o=x"), -1);
    ASSERT_EQ(ldap_int_put_filter(ber, "(cn=*)"), 0);
    // An empty attribute list follows the filter, then both sequences are closed. These closes
    // succeed only if the filter left exactly the two outer sequences open. The body length 0b is
    // 5 + 4 + 2 and the message length 10 is 3 + 2 + 11; the N formats add no bytes.
    ASSERT_NE(ber_printf(ber, "{}N}N}"), -1);
    EXPECT_EQ(show(testsupport::written(ber)),
              show(hex("30 10 02 01 05 63 0b 04 03 6f 3d 78 87 02 63 6e 30 00")));
    ber_free(ber, 1);
}

TEST(FilterEncoder, NestingIsFollowedToABound)
{
    // Wraps one simple filter in the given number of ANDs: two levels give "(&(&(a=1)))". The
    // parentheses balance at any depth, so a refusal can only come from the nesting.
    auto nested = [](int levels) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += "(&";
        s += "(a=1)";
        for (int i = 0; i < levels; ++i) s += ")";
        return s;
    };
    // Both sides of the limit are pinned: 128 ANDs around the leaf are accepted and one more is
    // refused. A change of the bound in the encoder has to be matched here.
    EXPECT_NE(encode(nested(128).c_str()), "refused");
    EXPECT_EQ(encode(nested(129).c_str()), "refused");
    // Deep enough to exhaust the stack if every level were followed.
    EXPECT_EQ(encode(nested(20000).c_str()), "refused");
}

TEST(FilterEncoder, NullArgumentsAreRefused)
{
    BerElement *ber = ber_alloc_t(0);
    ASSERT_NE(ber, nullptr);
    // A missing filter is an error here and not a request for a default one. The element stays
    // usable for the next call and is still freed by the test.
    EXPECT_EQ(ldap_int_put_filter(ber, nullptr), -1);
    EXPECT_EQ(ldap_int_put_filter(nullptr, "(a=1)"), -1);
    ber_free(ber, 1);
}

TEST(FilterEncoder, EveryAllocationFailureIsRefusedWithoutLeaks)
{
    // One text takes the encoder through many of its branches: AND, OR and NOT, substrings, an
    // escaped value, presence, an extensible match with dn and a rule, and an ordering comparison.
    // Allocations made in only one of these branches are thereby reached as well.
    const char *filter = "(&(|(cn=a*b*c)(sn=\\2a))(!(mail=*))(cn:dn:1.2.3:=x)(uid>=7))";
    const long total = testsupport::sweep_allocations([&](long k) {
        BerElement *ber = ber_alloc_t(0);
        // The element is the first thing allocated, so only the run that fails allocation 1 may
        // end here. A null element in another run would mean that the failure hit something else
        // than intended.
        if (ber == nullptr) {
            EXPECT_EQ(k, 1);
            return;
        }
        // Run 0 has no failure and must succeed, which proves the filter itself valid. In the
        // other runs a -1 can then be blamed on the missing memory.
        const int rc = ldap_int_put_filter(ber, filter);
        if (k == 0) {
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_EQ(rc, -1) << "allocation " << k;
        }
        ber_free(ber, 1);
    });
    EXPECT_GT(total, 3);
}

namespace {

// The log hook is a plain function pointer and cannot carry a capture, so the collected lines live
// at namespace scope.
std::vector<std::string> lines;
// The text is copied, so the logger may reuse its buffer after the call. One call makes one
// element, and the comparison below therefore also checks that a trace line arrives in one piece.
void capture(const char *text) { lines.emplace_back(text); }

}  // namespace

TEST(FilterEncoder, TraceShowsEachStepWithTheTextLeft)
{
    // A null handle addresses the library-wide settings, so the level and the log function apply
    // beyond this test's own element.
    const int trace = LDAP_DEBUG_TRACE;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &trace), 0);
    ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<void *>(capture)), 0);
    BerElement *ber = ber_alloc_t(0);
    ASSERT_NE(ber, nullptr);
    EXPECT_EQ(ldap_int_put_filter(ber, "(&(cn=a*)(sn=x))"), 0);
    ber_free(ber, 1);
    // The standard printer goes back in before the comparison, so that output from later tests
    // does not end up in the captured lines.
    ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<void *>(ber_error_print));
    // The order is depth first: the steps for the first list item are complete before the second
    // is announced. The list is shown without the outer parentheses, and an item without its
    // neighbours. "cn=a*" goes one step further than "sn=x" because its star sends it on to the
    // substring encoder.
    const std::vector<std::string> want = {
        "put_filter \"(&(cn=a*)(sn=x))\"\n",
        "put_filter: AND\n",
        "put_filter_list \"(cn=a*)(sn=x)\"\n",
        "put_filter \"(cn=a*)\"\n",
        "put_filter: simple\n",
        "put_simple_filter \"cn=a*\"\n",
        "put_substring_filter \"cn=a*\"\n",
        "put_filter \"(sn=x)\"\n",
        "put_filter: simple\n",
        "put_simple_filter \"sn=x\"\n",
    };
    EXPECT_EQ(lines, want);
}

TEST(FilterHelpers, UnescapeValues)
{
    struct Row {
        std::string in;
        ber_slen_t len;  // -1: refused
        std::string out;
    };
    // A backslash before a hex digit must start a full pair, while one before any other character
    // yields that character: "\g" gives "g" but "\fg" is refused. The row with ff and 00 states
    // its length, because a string built from the literal alone would end at the zero byte.
    const Row rows[] = {
        {"plain", 5, "plain"},
        {"", 0, ""},
        {"\\2a\\2A", 2, "**"},
        {"\\ff\\00", 2, std::string("\xff\0", 2)},
        {"\\(\\)\\\\", 3, "()\\"},
        {"\\g", 1, "g"},
        {"a\\", -1, ""},
        {"a\\4", -1, ""},
        {"a\\4x", -1, ""},
        {"\\fg", -1, ""},
    };
    for (const Row &r : rows) {
        // Unescaping rewrites the buffer in place, so it works on a copy and r.in stays intact for
        // the failure messages. The result never needs more room than the input: "\2a\2A" shrinks
        // from six characters to two.
        std::string buf = r.in;
        const ber_slen_t n =
            ldap_pvt_filter_value_unescape(buf.data(), static_cast<ber_len_t>(buf.size()));
        EXPECT_EQ(n, r.len) << r.in;
        // EXPECT_EQ does not stop the test, so both lengths are checked before n is used as a
        // size. After a refusal the buffer content is not looked at.
        if (n >= 0 && r.len >= 0) {
            EXPECT_EQ(buf.substr(0, static_cast<std::size_t>(n)), r.out) << r.in;
        }
    }
}

TEST(FilterHelpers, WildcardsAttributeDescriptionsAndOids)
{
    // After C++ escaping the second text is a\*b*, where the star at 2 is escaped and the one at 4
    // counts. In the third, a\\*, the first backslash escapes the second, so the star at 3 is a
    // real wildcard. A lone backslash at the end must not lead the search past the view.
    const std::string_view texts[] = {"ab*c", "a\\*b*", "a\\\\*", "a\\*", "abc", "a\\"};
    // Offsets parallel to texts, with -1 for no wildcard; a text added above needs its entry here.
    const std::ptrdiff_t stars[] = {2, 4, 3, -1, -1, -1};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const char *p = ldap_pvt_find_wildcard(texts[i]);
        EXPECT_EQ(p != nullptr ? p - texts[i].data() : -1, stars[i]) << texts[i];
    }

    // The check concerns the characters and not the grammar, which is why a lone ";" passes. Bytes
    // above 0x7f must be refused whether char is signed or not.
    for (const char *ok : {"cn", "x-Y.1;lang-en", "2.5.4.3", ";"}) EXPECT_EQ(ldap_is_attr_desc(ok), 1) << ok;
    for (const char *bad : {"", "c n", "cn=", "c_n", "\xc3\xa9"})
        EXPECT_EQ(ldap_is_attr_desc(bad), 0) << bad;

    // An OID is one or more runs of digits with single dots between them. A single run is enough,
    // but a dot at either end or two in a row leave an empty run and are refused.
    for (const char *ok : {"1", "1.2.840.113556", "0.0"}) EXPECT_EQ(ldap_is_attr_oid(ok), 1) << ok;
    for (const char *bad : {"", ".", "1.", ".1", "1..2", "1.a", "cn", "1 .2"})
        EXPECT_EQ(ldap_is_attr_oid(bad), 0) << bad;
}
