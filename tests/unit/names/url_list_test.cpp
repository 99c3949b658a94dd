/*
 * Checks that texts listing URLs or hosts are parsed into chains of LDAPURLDesc, rendered as text
 * again, copied and released. The table tests flatten each parsed chain into one string, compare
 * it with a literal, then render the chain and, where the text can be read back, parse it a second
 * time. The output pointer first holds the address of a local sentinel, which shows whether a
 * failing call set it to null or left it alone. The last test repeats parsing, copying and
 * rendering under failing allocations.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ldap_pvt.h"

namespace {

std::string opt(const char *s)
{
    return s != nullptr ? std::string(s) : std::string("-");
}

// "scheme|host|port|dn" for each descriptor, separated by spaces.
std::string listing(const LDAPURLDesc *list)
{
    std::string out;
    // A null list is an empty list and gives "". Comparing with the head puts a blank before each
    // later descriptor.
    for (const LDAPURLDesc *l = list; l != nullptr; l = l->lud_next) {
        if (l != list) out += ' ';
        out += opt(l->lud_scheme) + "|" + opt(l->lud_host) + "|" + std::to_string(l->lud_port) +
               "|" + opt(l->lud_dn);
    }
    return out;
}

std::string hosts_text(const LDAPURLDesc *list)
{
    // The owner releases the rendered text after opt() has copied it. An empty list renders as
    // null, which shows as "-" in the tables.
    lber::Owned<char> s(ldap_url_list2hosts(list));
    return opt(s.get());
}

std::string urls_text(const LDAPURLDesc *list)
{
    lber::Owned<char> s(ldap_url_list2urls(list));
    return opt(s.get());
}

// Reduces each run of equal codes to one entry followed by a blank: 90, 90, 1, 1, 1 gives "90 1 ".
// A test can thus check the order of the codes without fixing how often each occurs.
std::string collapse(const std::vector<int> &v)
{
    std::string runs;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i == 0 || v[i] != v[i - 1]) runs += std::to_string(v[i]) + " ";
    }
    return runs;
}

}  // namespace

TEST(UrlList, HostListTableParsesAndRendersBack)
{
    const struct {
        const char *text;
        // Used for items that name no port. "h:" does name one, though an empty one, and gets 0
        // instead.
        int defport;
        int rc;
        // Null in the rows that expect an error, which leave the loop before the texts are
        // compared.
        const char *list;
        const char *hosts;  // ldap_url_list2hosts
        const char *urls;   // ldap_url_list2urls
        // False where a port of 0 is lost: "h:" has port 0 and renders as "h", which reads back
        // with the default 389. With a default of 0 nothing is lost, so "a,b" is stable. The host
        // of "[a:b]:" is written as "a%3Ab" for a similar reason, since "[a:b]" with its single
        // colon would read as host "[a".
        bool stable;        // reading the host text back gives the same list
    } cases[] = {
        {"a, b:1389 [fe80::1]:636 ::1", 389, 0,
         "ldap|a|389|- ldap|b|1389|- ldap|fe80::1|636|- ldap|::1|389|-",
         "a:389 b:1389 [fe80::1]:636 [::1]:389",
         "ldap://a:389/ ldap://b:1389/ ldap://[fe80::1]:636/ ldap://[::1]:389/", true},
        {"alpha beta:1389", 389, 0, "ldap|alpha|389|- ldap|beta|1389|-", "alpha:389 beta:1389",
         "ldap://alpha:389/ ldap://beta:1389/", true},
        {"a,b", 0, 0, "ldap|a|0|- ldap|b|0|-", "a b", "ldap://a/ ldap://b/", true},
        {"", 389, 0, "", "-", "-", true},
        {" ,, ", 389, 0, "", "-", "-", true},
        {"[fe80::1]", 636, 0, "ldap|fe80::1|636|-", "[fe80::1]:636", "ldap://[fe80::1]:636/", true},
        {"::ffff:1.2.3.4", 389, 0, "ldap|::ffff:1.2.3.4|389|-", "[::ffff:1.2.3.4]:389",
         "ldap://[::ffff:1.2.3.4]:389/", true},
        // An empty or non-numeric port is 0, which is not rendered.
        {"h:", 389, 0, "ldap|h|0|-", "h", "ldap://h/", false},
        {"h:abc", 389, 0, "ldap|h|0|-", "h", "ldap://h/", false},
        {"[fe80::1]:", 389, 0, "ldap|fe80::1|0|-", "[fe80::1]", "ldap://[fe80::1]/", false},
        // One colon is a port separator even inside brackets.
        {"[h]:5", 389, 0, "ldap|[h]|5|-", "[h]:5", "ldap://%5Bh%5D:5/", true},
        {"[a:b]", 389, 0, "ldap|[a|0|-", "[a", "ldap://%5Ba/", false},
        // Hosts are percent-decoded, and encoded again where they would not
        // read back.
        {"a%20b:7", 389, 0, "ldap|a b|7|-", "a%20b:7", "ldap://a%20b:7/", true},
        {"h%3A1", 389, 0, "ldap|h:1|389|-", "h%3A1:389", "ldap://[h:1]:389/", true},
        {"[a:b]:", 0, 0, "ldap|a:b|0|-", "a%3Ab", "ldap://[a:b]/", true},
        {"a%C0%ACb", 389, 0, "ldap|a\xC0\xAC" "b|389|-", "a%C0\xAC" "b:389",
         "ldap://a%C0\xAC" "b:389/", true},
        {"%00 x", 0, 0, "ldap||0|- ldap|x|0|-", ": x", "ldap:/// ldap://x/", true},
        {"x]:1::", 389, 0, "ldap|x]:1::|389|-", "[x%5D:1::]:389", "ldap://[x%5D:1::]:389/", true},
        {":389", 389, 0, "ldap||389|-", ":389", "ldap://:389/", true},
        // A bracketed address must close, and only a port may follow it.
        {"[fe80::1", 389, LDAP_PARAM_ERROR, nullptr, nullptr, nullptr, false},
        {"[fe80::1]x", 389, LDAP_PARAM_ERROR, nullptr, nullptr, nullptr, false},
        {"ok [::1]x [::2]", 389, LDAP_PARAM_ERROR, nullptr, nullptr, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        LDAPURLDesc sentinel{};
        LDAPURLDesc *raw = &sentinel;
        const int rc = ldap_url_parsehosts(&raw, c.text, c.defport);
        // The branch is on the actual result, not the expected one, so an unexpected failure is
        // reported here and the checks that need a list are skipped.
        if (rc != 0) {
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(raw, nullptr);
            continue;
        }
        // Ownership is taken before the ASSERT below, which leaves the test when it fails and
        // would otherwise lose the list.
        ldapint::OwnedUrlList list(raw);
        ASSERT_EQ(rc, c.rc);
        EXPECT_EQ(listing(list.get()), c.list);
        const std::string hosts = hosts_text(list.get());
        EXPECT_EQ(hosts, c.hosts);
        EXPECT_EQ(urls_text(list.get()), c.urls);
        // An empty list is left out because its rendered text here is "-", the mark for null, and
        // that would parse as a host.
        if (c.stable && list) {
            ASSERT_EQ(ldap_url_parsehosts(&raw, hosts.c_str(), c.defport), 0);
            ldapint::OwnedUrlList again(raw);
            EXPECT_EQ(listing(again.get()), c.list);
            // As URLs, a port of 0 would come back as the scheme's default.
            bool zero_port = false;
            for (const LDAPURLDesc *l = list.get(); l != nullptr; l = l->lud_next)
                zero_port = zero_port || l->lud_port == 0;
            if (zero_port) continue;
            ASSERT_EQ(ldap_url_parselist(&raw, c.urls), 0);
            again.reset(raw);
            // The rendered texts are compared, not the listings: a URL ending in "/" has an empty
            // DN, while a descriptor from a host list has a null one, so the listings would
            // differ.
            EXPECT_EQ(urls_text(again.get()), c.urls);
        }
    }
}

TEST(UrlList, UrlListTableKeepsTextOrder)
{
    const struct {
        const char *text;
        int rc;
        const char *list;
        const char *urls;
    } cases[] = {
        {"ldap://a/,ldap://b:1389/", 0, "ldap|a|389| ldap|b|1389|",
         "ldap://a:389/ ldap://b:1389/"},
        {"ldap://localhost/", 0, "ldap|localhost|389|", "ldap://localhost:389/"},
        {"  ldaps://h ,, ldapi://%2Ftmp%2Fs  ", 0, "ldaps|h|636|- ldapi|/tmp/s|389|-",
         "ldaps://h:636/ ldapi://%2Ftmp%2Fs:389/"},
        {"<ldap://a/o=x> URL:ldap://b", 0, "ldap|a|389|o=x ldap|b|389|-",
         "ldap://a:389/ ldap://b:389/"},
        {"ldap:///", 0, "ldap|-|389|", "ldap://:389/"},
        {"", 0, "", "-"},
        {" , ", 0, "", "-"},
        // No quoting: the comma splits the URL.
        {"ldap://h/o=a,c=b", LDAP_URLERR_SCHEME, nullptr, nullptr},
        // Items are parsed from the last: the last bad one is reported.
        {"ldap://h:/ nope", LDAP_URLERR_SCHEME, nullptr, nullptr},
        {"nope ldap://h:/", LDAP_URLERR_SYNTAX, nullptr, nullptr},
        {"ldap://a/ ldap://b/????", LDAP_URLERR_EXTS, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        LDAPURLDesc sentinel{};
        LDAPURLDesc *raw = &sentinel;
        const int rc = ldap_url_parselist(&raw, c.text);
        if (rc != 0) {
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(raw, nullptr);
            continue;
        }
        ldapint::OwnedUrlList list(raw);
        ASSERT_EQ(rc, c.rc);
        EXPECT_EQ(listing(list.get()), c.list);
        const std::string urls = urls_text(list.get());
        EXPECT_EQ(urls, c.urls);
        if (list) {
            ASSERT_EQ(ldap_url_parselist(&raw, urls.c_str()), 0);
            ldapint::OwnedUrlList again(raw);
            // Since the first rendering dropped the DNs, the second list can differ from the
            // first. What has to stay the same is the text.
            EXPECT_EQ(urls_text(again.get()), urls);
        }
    }
}

TEST(UrlList, NullArgumentsAreBadParametersAndChangeNothing)
{
    LDAPURLDesc sentinel{};
    LDAPURLDesc *list = &sentinel;
    // A null text is refused before the output is touched. That differs from a malformed text,
    // which sets the output to null.
    EXPECT_EQ(ldap_url_parselist(&list, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_url_parsehosts(&list, nullptr, 389), LDAP_PARAM_ERROR);
    EXPECT_EQ(list, &sentinel);
    EXPECT_EQ(ldap_url_parselist(nullptr, "ldap://h/"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_url_parsehosts(nullptr, "h", 389), LDAP_PARAM_ERROR);
    // Null stands for the empty list in the functions below, so it gives null and not an error.
    EXPECT_EQ(ldap_url_list2hosts(nullptr), nullptr);
    EXPECT_EQ(ldap_url_list2urls(nullptr), nullptr);
    EXPECT_EQ(ldap_url_duplist(nullptr), nullptr);
    ldap_free_urllist(nullptr);
}

TEST(UrlList, DuplistCopiesEveryDescriptorInOrder)
{
    LDAPURLDesc *raw = nullptr;
    ASSERT_EQ(ldap_url_parselist(&raw, "ldap://a/o=1?cn ldaps://b:7/ ldapi://c"), 0);
    ldapint::OwnedUrlList orig(raw);
    ldapint::OwnedUrlList copy(ldap_url_duplist(orig.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(listing(copy.get()), listing(orig.get()));
    for (const LDAPURLDesc *a = orig.get(), *b = copy.get(); a != nullptr;
         a = a->lud_next, b = b->lud_next) {
        // Stops the walk if the copy is shorter, because the listing check above does not end the
        // test when it fails.
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b);
        // Each list releases its own strings, so a shared scheme pointer would be freed twice.
        EXPECT_NE(a->lud_scheme, b->lud_scheme);
    }
    // Attributes do not appear in the listing and need a check of their own.
    ASSERT_NE(copy->lud_attrs, nullptr);
    EXPECT_STREQ(copy->lud_attrs[0], "cn");
}

TEST(UrlList, AllocationFailuresReleaseThePartialList)
{
    std::vector<int> results;
    const long total = testsupport::sweep_allocations([&](long k) {
        LDAPURLDesc sentinel{};
        LDAPURLDesc *list = &sentinel;
        const int rc = ldap_url_parselist(&list, "ldap://a/ ldap://b:1389/o=x");
        if (k == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(listing(list), "ldap|a|389| ldap|b|1389|o=x");
        } else {
            EXPECT_EQ(list, nullptr) << k;
            // If the parser left its output alone, the pointer still refers to a local object,
            // which must not reach ldap_free_urllist.
            if (list == &sentinel) list = nullptr;
            results.push_back(rc);
        }
        ldap_free_urllist(list);
    });
    // The split reports LDAP_NO_MEMORY; a failing item passes on the URL
    // parser's own LDAP_URLERR_NOMEM.
    EXPECT_EQ(collapse(results), "90 1 ");
    // The first four failures hit the split and give 90, the other ten hit a descriptor and give
    // 1. The exact sum has to be adapted when the parser allocates more or less often.
    EXPECT_EQ(total, 4 + 5 + 5);  // split, then two descriptors

    testsupport::sweep_allocations([&](long k) {
        LDAPURLDesc sentinel{};
        LDAPURLDesc *list = &sentinel;
        const int rc = ldap_url_parsehosts(&list, "a b:1 [::1]:2", 389);
        if (k == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(listing(list), "ldap|a|389|- ldap|b|1|- ldap|::1|2|-");
        } else {
            // Unlike the URL list parser, this one has a single code for a failure at either
            // stage.
            EXPECT_EQ(rc, LDAP_NO_MEMORY) << k;
            EXPECT_EQ(list, nullptr) << k;
            if (list == &sentinel) list = nullptr;
        }
        ldap_free_urllist(list);
    });

    LDAPURLDesc *raw = nullptr;
    // The first URL fills the DN, attributes, scope, filter and extensions, so the copy has all of
    // these to duplicate. It is parsed outside the sweeps, which therefore fail allocations of the
    // copy and not of the original.
    ASSERT_EQ(ldap_url_parselist(&raw, "ldap://a/o=1?cn?sub?(x=y)?e ldaps://[::1]:7/"), 0);
    ldapint::OwnedUrlList orig(raw);
    testsupport::sweep_allocations([&](long k) {
        LDAPURLDesc *copy = ldap_url_duplist(orig.get());
        EXPECT_EQ(copy == nullptr, k != 0) << k;
        ldap_free_urllist(copy);
    });
    testsupport::sweep_allocations([&](long k) {
        char *h = ldap_url_list2hosts(orig.get());
        char *u = ldap_url_list2urls(orig.get());
        if (k == 0) {
            EXPECT_STREQ(h, "a:389 [::1]:7");
            EXPECT_STREQ(u, "ldap://a:389/ ldaps://[::1]:7/");
        } else {
            // Both renderers share one sweep, so a failure may hit either. The other may still
            // return a text, which is why both are released.
            EXPECT_TRUE(h == nullptr || u == nullptr) << k;
        }
        ber_memfree(h);
        ber_memfree(u);
    });
}
