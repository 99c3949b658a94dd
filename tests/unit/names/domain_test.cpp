// DNS domains and DNs of domain components, both ways.
#include <gtest/gtest.h>

#include <string>

#include "alloc_hooks.h"
#include "ldap_pvt.h"

namespace {

// A writable array, because the results are char pointers and cannot point at a string literal.
// Tests compare its address, not its text, to see whether a call has written its output.
char sentinel[] = "untouched";

}  // namespace

TEST(NamesDomain, DnToDomainUsesTheTrailingDomainComponents)
{
    // The domain is the unbroken run of single-valued dc components at the end of the name, and
    // another RDN starts the run afresh. So "dc=a,ou=b,dc=c" gives "c", and "dc=a,cn=b" gives
    // none. Finding no domain is a success with a null result. The negative codes stand for a name
    // that cannot be split (-2) and for an empty dc value (-4).
    const struct {
        const char *dn;
        int rc;
        const char *domain;  // nullptr: no domain
    } cases[] = {
        {"cn=x,dc=example,DC=org", 0, "example.org"},
        {"dc=a,ou=b,dc=c", 0, "c"},
        {"dc=a,cn=b", 0, nullptr},
        {"cn=a,o=b", 0, nullptr},
        {"", 0, nullptr},
        {"0.9.2342.19200300.100.1.25=org", 0, "org"},
        {"dc=www,0.9.2342.19200300.100.1.25=example,Dc=net", 0, "www.example.net"},
        // The OID is matched exactly, and a type must be followed by "=".
        {"0.9.2342.19200300.100.1.25X=org", 0, nullptr},
        {"dcx=org", 0, nullptr},
        {"dc = org", 0, nullptr},
        // A multi-valued RDN is no domain component.
        {"dc=a+dc=b,dc=c", 0, "c"},
        {"dc=c,dc=a+dc=b", 0, nullptr},
        {"uid=u, dc=x , dc=y", 0, "x.y"},
        {"dc=\"x,y\",dc=z", 0, "\"x,y\".z"},  // values are taken verbatim
        {"dc=,dc=b", -4, nullptr},
        {"dc=a,dc=", -4, nullptr},
        {"dc=\"a", -2, nullptr},
    };
    for (const auto &c : cases) {
        char *domain = sentinel;
        EXPECT_EQ(ldap_dn2domain(c.dn, &domain), c.rc) << c.dn;
        // The address tells the outcomes apart: an error leaves the sentinel in place, while
        // success without a domain overwrites it with null.
        if (c.rc != 0) {
            EXPECT_EQ(domain, sentinel) << c.dn;
        } else if (c.domain == nullptr) {
            EXPECT_EQ(domain, nullptr) << c.dn;
        } else {
            ASSERT_NE(domain, nullptr) << c.dn;
            EXPECT_STREQ(domain, c.domain);
            ber_memfree(domain);
        }
    }
    char *domain = sentinel;
    EXPECT_EQ(ldap_dn2domain(nullptr, &domain), -1);
    EXPECT_EQ(domain, sentinel);
    EXPECT_EQ(ldap_dn2domain("dc=a", nullptr), -1);
}

TEST(NamesDomain, DomainToDnWritesOneComponentPerLabel)
{
    const struct {
        const char *domain;
        const char *dn;  // nullptr: no DN
    } cases[] = {
        {"example.org", "dc=example,dc=org"},
        {".a..b.", "dc=a,dc=b"},
        {"org", "dc=org"},
        {"", nullptr},
        {"...", nullptr},
        // Labels that would change the DN's structure are escaped.
        {"a,b.org", "dc=a\\,b,dc=org"},
        {"x+cn=y.org", "dc=x\\+cn=y,dc=org"},
        {"q\"\\;<>.z", "dc=q\\\"\\\\\\;\\<\\>,dc=z"},
        {"#a. b .c ", "dc=\\#a,dc=\\ b\\ ,dc=c\\ "},
        {"a=b.c", "dc=a=b,dc=c"},
    };
    for (const auto &c : cases) {
        char *dn = sentinel;
        // A domain without labels counts as a success too. The output then has to change from the
        // sentinel to null.
        ASSERT_EQ(ldap_domain2dn(c.domain, &dn), LDAP_SUCCESS) << c.domain;
        if (c.dn == nullptr) {
            EXPECT_EQ(dn, nullptr) << c.domain;
        } else {
            ASSERT_NE(dn, nullptr) << c.domain;
            EXPECT_STREQ(dn, c.dn);
            // The escaped DN splits back into one RDN per label.
            char **rdns = ldap_explode_dn(dn, 0);
            ASSERT_NE(rdns, nullptr);
            std::size_t n = 0;
            while (rdns[n] != nullptr) ++n;
            std::size_t labels = 0;
            // The tokenizer cuts its text in place, so it works on a copy and not on the literal
            // in the table. It skips empty labels as well, which makes its count comparable with
            // the number of RDNs.
            char *copy = ber_strdup(c.domain);
            char *pos = nullptr;
            for (char *t = ldap_pvt_strtok(copy, ".", &pos); t != nullptr;
                 t = ldap_pvt_strtok(nullptr, ".", &pos))
                ++labels;
            ber_memfree(copy);
            EXPECT_EQ(n, labels) << c.domain;
            ldap_charray_free(rdns);
            ber_memfree(dn);
        }
    }
    char *dn = sentinel;
    // A null argument is reported with the same code as a failed allocation, and the output is
    // left alone in both cases.
    EXPECT_EQ(ldap_domain2dn(nullptr, &dn), LDAP_NO_MEMORY);
    EXPECT_EQ(dn, sentinel);
    EXPECT_EQ(ldap_domain2dn("a.b", nullptr), LDAP_NO_MEMORY);
}

TEST(NamesDomain, PlainDomainsSurviveTheRoundTrip)
{
    // The round trip holds for labels that need no escape. "a,b.org" would come back as
    // "a\,b.org", because ldap_dn2domain takes the values as they are written.
    for (const char *d : {"example.org", "a.b.c.d.e.f.g.h.i.j", "x"}) {
        char *dn = nullptr;
        ASSERT_EQ(ldap_domain2dn(d, &dn), 0);
        char *back = nullptr;
        ASSERT_EQ(ldap_dn2domain(dn, &back), 0);
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back, d);
        ber_memfree(back);
        ber_memfree(dn);
    }
}

TEST(NamesDomain, HostListIsNotSupportedAndLooksNothingUp)
{
    // Nothing is resolved, so no path of this function needs a network.
    char *list = sentinel;
    EXPECT_EQ(ldap_domain2hostlist("example.org", &list), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(list, sentinel);
    // Null arguments get the same answer as valid ones, so callers see LDAP_NOT_SUPPORTED whatever
    // they pass.
    EXPECT_EQ(ldap_domain2hostlist(nullptr, nullptr), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(testsupport::outstanding(), 0);
}

TEST(NamesDomain, AllocationFailuresLeaveTheResultUntouched)
{
    const long n = testsupport::sweep_allocations([](long k) {
        char *domain = sentinel;
        const int rc = ldap_dn2domain("cn=x,ou=y,dc=www,dc=example,dc=org", &domain);
        if (k == 0) {
            // A failing ASSERT leaves just the lambda, not the test, and the sweep goes on. This
            // also requires that the lambda returns void.
            ASSERT_EQ(rc, 0);
            EXPECT_STREQ(domain, "www.example.org");
            ber_memfree(domain);
        } else {
            // The code depends on the step whose allocation failed, so each of the three is
            // accepted. A caller cannot read -2 as a malformed name alone: it is also the answer
            // to an unterminated quote.
            EXPECT_TRUE(rc == -2 || rc == -3 || rc == -5) << k << " " << rc;
            EXPECT_EQ(domain, sentinel) << k;
        }
    });
    // The name has five RDNs, and a sweep of ten steps or fewer would count as incomplete.
    EXPECT_GT(n, 10);

    testsupport::sweep_allocations([](long k) {
        char *dn = sentinel;
        const int rc = ldap_domain2dn("www.example.org", &dn);
        if (k == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_STREQ(dn, "dc=www,dc=example,dc=org");
            ber_memfree(dn);
        } else {
            // In this direction there is a single failure code, so it can be compared exactly.
            EXPECT_EQ(rc, LDAP_NO_MEMORY);
            EXPECT_EQ(dn, sentinel);
        }
    });
}
