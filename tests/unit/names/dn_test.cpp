// Splitting DNs and RDNs, the user-friendly form and the DCE form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ldap_log.h"
#include "ldap_pvt.h"

namespace {

// The elements joined by "|", or "(null)" for a null array; the array is
// released.
std::string take(char **a)
{
    // The check has to come first, since the loop below reads *a. It also keeps a failed split
    // apart from an empty one: a null array gives "(null)", while an array without elements gives
    // "".
    if (a == nullptr) return "(null)";
    std::string out;
    for (char **v = a; *v != nullptr; ++v) {
        // The test is on position, not on whether out is still empty, so that an empty first
        // component keeps its separator: the elements "" and "a" give "|a".
        if (v != a) out += '|';
        out += *v;
    }
    ldap_charray_free(a);
    return out;
}

// Overload for the converters that return a single string. The text is copied before it is
// released, so the result stays valid, and the release goes through ber_memfree because the
// library allocated it.
std::string take(char *s)
{
    // Building a std::string from a null pointer is undefined, so a failed conversion becomes a
    // text that differs from the empty result.
    if (s == nullptr) return "(null)";
    std::string out = s;
    ber_memfree(s);
    return out;
}

// One row for a splitter that is called twice: with_types is the joined result for flag 0 and
// values the one for flag 1. Both are written as take() prints them.
struct SplitCase {
    const char *in;
    const char *with_types;
    const char *values;
};

}  // namespace

TEST(NamesDn, ExplodeDnKeepsQuotesEscapesAndEmptyComponents)
{
    // Commas and semicolons both separate RDNs, and unescaped blanks around them are dropped. A
    // plus sign does not separate here, so "cn=a+sn=b" stays one element, and value mode cuts off
    // just the text up to its first "=", which leaves "a+sn=b". An empty component keeps its
    // place: "cn=a,,o=b" gives three elements.
    const SplitCase cases[] = {
        {"cn=a, o=b ;c=d", "cn=a|o=b|c=d", "a|b|d"},
        {"cn=a,,o=b", "cn=a||o=b", "a||b"},
        {"cn=a,", "cn=a|", "a|"},
        {"", "", ""},
        {"   ", "", ""},
        {"  cn=a  ", "cn=a", "a"},
        {"cn=\"a, b\",o=d", "cn=\"a, b\"|o=d", "a, b|d"},
        {"cn=\"a; b+c\"", "cn=\"a; b+c\"", "a; b+c"},
        {"cn=a\\,b,o=c", "cn=a\\,b|o=c", "a\\,b|c"},
        {"cn=a\\;b;o=c", "cn=a\\;b|o=c", "a\\;b|c"},
        // An escaped trailing space belongs to the value.
        {"cn=a\\ ,o=b", "cn=a\\ |o=b", "a\\ |b"},
        {"cn=a\\  ,o=b", "cn=a\\ |o=b", "a\\ |b"},
        // A backslash at the very end escapes nothing.
        {"cn=a\\", "cn=a\\", "a\\"},
        {"cn=\\\"x,o=b", "cn=\\\"x|o=b", "\\\"x|b"},
        // The escape steps over a whole UTF-8 character.
        {"cn=\\\xC3\xA9,o=b", "cn=\\\xC3\xA9|o=b", "\\\xC3\xA9|b"},
        {"cn=a+sn=b,o=c", "cn=a+sn=b|o=c", "a+sn=b|c"},
        {"abc,def", "abc|def", "abc|def"},
        {"cn==x", "cn==x", "=x"},
        // RFC 4514, section 4.
        {"UID=jsmith,DC=example,DC=net", "UID=jsmith|DC=example|DC=net", "jsmith|example|net"},
        {"OU=Sales+CN=J.  Smith,DC=example,DC=net", "OU=Sales+CN=J.  Smith|DC=example|DC=net",
         "Sales+CN=J.  Smith|example|net"},
        {"CN=James \\\"Jim\\\" Smith\\, III,DC=example,DC=net",
         "CN=James \\\"Jim\\\" Smith\\, III|DC=example|DC=net",
         "James \\\"Jim\\\" Smith\\, III|example|net"},
        {"CN=Before\\0DAfter,DC=example,DC=net", "CN=Before\\0DAfter|DC=example|DC=net",
         "Before\\0DAfter|example|net"},
        {"1.3.6.1.4.1.1466.0=#04024869", "1.3.6.1.4.1.1466.0=#04024869", "#04024869"},
        {"CN=Lu\\C4\\8Di\\C4\\87", "CN=Lu\\C4\\8Di\\C4\\87", "Lu\\C4\\8Di\\C4\\87"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(take(ldap_explode_dn(c.in, 0)), c.with_types) << c.in;
        // Value mode removes the enclosing quotes but keeps escapes as written, so cn="a, b" gives
        // "a, b" while cn=a\,b still shows its backslash.
        EXPECT_EQ(take(ldap_explode_dn(c.in, 1)), c.values) << c.in;
    }
    // A null name behaves like an empty one and gives an array without elements. Were it treated
    // as a failure, take() would return "(null)".
    EXPECT_EQ(take(ldap_explode_dn(nullptr, 0)), "");
}

TEST(NamesDn, UnterminatedQuoteFailsTheWholeName)
{
    // One open quote spoils the whole result, even when earlier RDNs were complete, as in
    // cn=a,o="b. In the last name the final quote is escaped, so it does not close the value.
    for (const char *dn : {"cn=\"abc", "cn=a,o=\"b", "cn=a,o=\"b,c=d", "\"", "cn=\"a\\\""}) {
        EXPECT_EQ(ldap_explode_dn(dn, 0), nullptr) << dn;
        EXPECT_EQ(ldap_explode_dn(dn, 1), nullptr) << dn;
        EXPECT_EQ(ldap_dn2ufn(dn), nullptr) << dn;
        EXPECT_EQ(ldap_dn2dcedn(dn), nullptr) << dn;
    }
    // The same rule holds for the other separators: the "+" and the "/" here stand inside the open
    // quote.
    EXPECT_EQ(ldap_explode_rdn("cn=\"a+b", 0), nullptr);
    EXPECT_EQ(ldap_dcedn2dn("/o=\"a/b"), nullptr);
}

TEST(NamesDn, ValueOnlyModeDropsTypeAndQuotes)
{
    // An RDN is split at each "+" outside quotes. The name "+" alone therefore has two empty
    // parts, printed as "|". A part without "=" has no type to drop and is returned whole, so "cn"
    // stays "cn" in both modes.
    const SplitCase cases[] = {
        {"cn=a+sn=b", "cn=a|sn=b", "a|b"},
        {"cn=\" a \"", "cn=\" a \"", " a "},
        // Trailing blanks after the closing mark are not part of the value.
        {"cn=\"x\" ", "cn=\"x\"", "x"},
        {"cn=\"x\"  +sn=y", "cn=\"x\"|sn=y", "x|y"},
        {"cn=\"\"", "cn=\"\"", ""},
        {"cn=\"a\\\"\"", "cn=\"a\\\"\"", "a\\\""},
        // A mark that does not open the value closes nothing.
        {"cn=a\"b\"", "cn=a\"b\"", "a\"b\""},
        // An escaped mark at the end is no closing mark.
        {"cn=\"a\"\\\"", "cn=\"a\"\\\"", "a\"\\\""},
        {"cn", "cn", "cn"},
        {"cn=", "cn=", ""},
        {"+", "|", "|"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(take(ldap_explode_rdn(c.in, 0)), c.with_types) << c.in;
        EXPECT_EQ(take(ldap_explode_rdn(c.in, 1)), c.values) << c.in;
    }
}

TEST(NamesDn, ManyComponentsGrowTheArray)
{
    // Forty components are far more than the eleven in the allocation test below, which already
    // make the array grow. Since each component has its own number, one that is lost, doubled or
    // moved while growing shows up in the comparison.
    std::string dn;
    std::string want;
    for (int i = 0; i < 40; ++i) {
        if (i != 0) {
            dn += ',';
            want += '|';
        }
        dn += "ou=" + std::to_string(i);
        want += "ou=" + std::to_string(i);
    }
    EXPECT_EQ(take(ldap_explode_dn(dn.c_str(), 0)), want);
}

TEST(NamesDn, UserFriendlyNameJoinsValues)
{
    // RDNs are joined by ", " and the parts of one RDN by " + ", with types and enclosing quotes
    // dropped. The form cannot be turned back into a DN: cn="Lee, Ann",o=W becomes "Lee, Ann, W",
    // where the comma of the value looks like a separator.
    const struct {
        const char *dn;
        const char *ufn;
    } cases[] = {
        {"cn=Ann Lee+uid=al, o=Widgets,c=GB", "Ann Lee + al, Widgets, GB"},
        {"cn=\"Lee, Ann\",o=W", "Lee, Ann, W"},
        {"OU=Sales+CN=J.  Smith,DC=example,DC=net", "Sales + J.  Smith, example, net"},
        {"cn=a\\,b,o=c", "a\\,b, c"},
        {"cn=a,,o=b", "a, , b"},
        {"", ""},
        {"x", "x"},
    };
    for (const auto &c : cases) EXPECT_EQ(take(ldap_dn2ufn(c.dn)), c.ufn) << c.dn;
    // Unlike ldap_explode_dn and ldap_dn2dcedn, which treat a null name as an empty one, this
    // function answers null with null.
    EXPECT_EQ(ldap_dn2ufn(nullptr), nullptr);
}

TEST(NamesDn, DceFormBothWays)
{
    // The DCE form lists the RDNs from the root down, each after a "/", so the order is reversed.
    // Types and quotes stay, and a multi-valued RDN moves as one piece. An empty name still gives
    // the root "/".
    const struct {
        const char *dn;
        const char *dce;
    } to_dce[] = {
        {"cn=a,o=b,c=us", "/c=us/o=b/cn=a"},
        {"cn=a", "/cn=a"},
        {"", "/"},
        {"cn=\"x,y\",o=b", "/o=b/cn=\"x,y\""},
        {"cn=a+sn=b, o=c", "/o=c/cn=a+sn=b"},
    };
    for (const auto &c : to_dce) EXPECT_EQ(take(ldap_dn2dcedn(c.dn)), c.dce) << c.dn;
    EXPECT_EQ(take(ldap_dn2dcedn(nullptr)), "/");

    // The leading "/" is optional. A trailing one is not ignored: "c=us/" has an empty last
    // component, which comes first after the reversal and gives ",c=us".
    const struct {
        const char *dce;
        const char *dn;
    } to_dn[] = {
        {"/c=us/o=b/cn=a", "cn=a,o=b,c=us"},
        {"c=us/o=b", "o=b,c=us"},
        {"  /c=us/o=b", "o=b,c=us"},  // rooted after leading blanks too
        {"/", ""},
        {"", ""},
        {"cn=a", "cn=a"},
        {"/o=\"a/b\"/cn=x", "cn=x,o=\"a/b\""},
        {"/o=a\\/b/cn=x", "cn=x,o=a\\/b"},
        {"c=us/", ",c=us"},
    };
    for (const auto &c : to_dn) EXPECT_EQ(take(ldap_dcedn2dn(c.dce)), c.dn) << c.dce;
    EXPECT_EQ(take(ldap_dcedn2dn(nullptr)), "");

    // Without "/" in values the two forms convert back and forth.
    for (const char *dn : {"cn=a,o=b,c=us", "uid=x+cn=y,dc=example,dc=org", "cn=\"q,r\",o=z"}) {
        // The names contain no blanks around separators, because the conversion drops those and
        // the exact comparison would fail. The intermediate string is held in a variable as it
        // must outlive the second call and then be released.
        char *dce = ldap_dn2dcedn(dn);
        ASSERT_NE(dce, nullptr);
        EXPECT_EQ(take(ldap_dcedn2dn(dce)), dn);
        ber_memfree(dce);
    }
}

TEST(NamesDn, EachEntryPointTracesItsName)
{
    // The callback has to become a plain function pointer, which is possible only for a lambda
    // that captures nothing. A static vector can be used without a capture, but it keeps its
    // contents between runs of the test, hence the clear().
    static std::vector<std::string> printed;
    printed.clear();
    auto capture = [](const char *text) { printed.emplace_back(text); };
    // The conversion to a function pointer happens here, since the lambda object itself could not
    // be cast to the void pointer that the option takes.
    void (*fn)(const char *) = capture;
    ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<void *>(fn)), 0);
    const int trace = LDAP_DEBUG_TRACE;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &trace), 0);

    ldap_charray_free(ldap_explode_dn("cn=a", 0));
    ldap_charray_free(ldap_explode_rdn("cn=a", 0));
    ber_memfree(ldap_dn2ufn("cn=a,o=b"));
    ber_memfree(ldap_dn2dcedn("cn=a"));
    ber_memfree(ldap_dcedn2dn("/cn=a"));

    // Both options were set without a handle and so outlive this test. They are put back before
    // the comparison, so that later trace output does not land in the vector.
    const int off = 0;
    ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &off);
    ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<void *>(ber_error_print));
    // The converters split through the shared splitter, not through the
    // exported functions, so each call traces once.
    EXPECT_EQ(printed, (std::vector<std::string>{"ldap_explode_dn\n", "ldap_explode_rdn\n",
                                                 "ldap_dn2ufn\n", "ldap_dn2dcedn\n",
                                                 "ldap_dcedn2dn\n"}));
}

TEST(NamesDn, AllocationFailuresGiveNullAndLeakNothing)
{
    // Enough RDNs to make the array grow once.
    const char *dn = "cn=Ann Lee+uid=al,ou=1,ou=2,ou=3,ou=4,ou=5,ou=6,ou=7,ou=8,o=W,c=GB";
    // The same eleven RDNs in reverse order, so that the way back handles as many components as
    // the way there.
    const char *dce = "/c=GB/o=W/ou=8/ou=7/ou=6/ou=5/ou=4/ou=3/ou=2/ou=1/cn=Ann Lee+uid=al";
    const struct {
        const char *name;
        char *(*fn)(const char *);
        const char *in;
    } converters[] = {
        {"ufn", ldap_dn2ufn, dn},
        {"dce", ldap_dn2dcedn, dn},
        {"dn", ldap_dcedn2dn, dce},
    };
    for (const auto &conv : converters) {
        const long n = testsupport::sweep_allocations([&](long k) {
            // In the run with k equal to 0 the conversion must succeed, and in the others it must
            // give null, not a shortened name. The release is unconditional, so it also receives
            // the null of the failing runs.
            char *s = conv.fn(conv.in);
            EXPECT_EQ(s == nullptr, k != 0) << conv.name << " " << k;
            ber_memfree(s);
        });
        // Guards against a sweep that ends after a few steps and would pass without having reached
        // the work on the single components.
        EXPECT_GT(n, 10) << conv.name;
    }
    testsupport::sweep_allocations([&](long k) {
        char **a = ldap_explode_dn(dn, 1);
        EXPECT_EQ(a == nullptr, k != 0) << k;
        ldap_charray_free(a);
    });
}
