// Client-side sorting: value arrays, the case-insensitive comparator, and
// the entries of result chains.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ldap-int.h"
#include "message_builder.h"
#include "session_env.h"

namespace {

// Reads up to the null terminator, which the array must have, and puts a comma after each value,
// the last included.
std::string joined(char **vals)
{
    std::string out;
    for (; *vals != nullptr; ++vals) out += std::string(*vals) + ",";
    return out;
}

// Swapping the sign turns the ascending order into a descending one, which shows that the sort
// follows the comparator it is given.
int reversed(const void *a, const void *b) { return -ldap_sort_strcasecmp(a, b); }

TEST(SortValues, SortsInPlaceUpToTheTerminatorWithTheCallersComparator)
{
    char b[] = "beta", a[] = "Alpha", c[] = "gamma", a2[] = "alpha", z[] = "Zed";
    // The terminator sits at index 4 with one more pointer behind it. The four values before it
    // are to be sorted; a2 would compare equal to "Alpha" if it were drawn in.
    char *vals[] = {b, c, z, a, nullptr, a2};
    EXPECT_EQ(ldap_sort_values(nullptr, vals, ldap_sort_strcasecmp), 0);
    // Case is ignored: in plain byte order "Zed" would come second, before "beta".
    EXPECT_EQ(joined(vals), "Alpha,beta,gamma,Zed,");
    EXPECT_EQ(vals[5], a2);  // past the terminator: untouched

    EXPECT_EQ(ldap_sort_values(nullptr, vals, reversed), 0);
    EXPECT_EQ(joined(vals), "Zed,gamma,beta,Alpha,");

    char *empty[] = {nullptr};
    EXPECT_EQ(ldap_sort_values(nullptr, empty, ldap_sort_strcasecmp), 0);
    char *one[] = {b, nullptr};
    EXPECT_EQ(ldap_sort_values(nullptr, one, ldap_sort_strcasecmp), 0);
    EXPECT_EQ(one[0], b);
}

// Arguments are pointers to char pointers, as qsort passes array elements, not the strings
// themselves.
TEST(SortStrcasecmp, ComparesTheTextsTheArgumentsPointTo)
{
    const char *x = "abc", *y = "ABD", *z = "aBc", *e = "";
    // The third letter decides, c before d. A byte comparison would give the opposite answer at
    // the first letter, since 'a' is 97 and 'A' is 65.
    EXPECT_LT(ldap_sort_strcasecmp(&x, &y), 0);
    EXPECT_GT(ldap_sort_strcasecmp(&y, &x), 0);
    EXPECT_EQ(ldap_sort_strcasecmp(&x, &z), 0);
    EXPECT_LT(ldap_sort_strcasecmp(&e, &x), 0);
}

}  // namespace

namespace {

using testsupport::Attr;

// Unlike the value comparator, this one receives the strings directly. It compares bytes, so upper
// case sorts before lower case.
int by_text(const char *a, const char *b) { return std::strcmp(a, b); }

// The DN of every message in chain order, "result"/"ref" for the others.
std::string order(LDAP *ld, LDAPMessage *chain)
{
    std::string out;
    for (LDAPMessage *m = chain; m != nullptr; m = m->lm_chain) {
        if (m->lm_msgtype == testsupport::kEntryTag) {
            // ldap_get_dn returns allocated text, so it is released in each round.
            char *dn = ldap_get_dn(ld, m);
            out += dn != nullptr ? dn : "?";
            ldap_memfree(dn);
        } else {
            out += m->lm_msgtype == testsupport::kReferenceTag ? "ref" : "result";
        }
        out += ";";
    }
    return out;
}

// An empty sn list leaves the attribute out altogether instead of adding it without values.
LDAPMessage *person(const char *dn, std::vector<std::string> sn)
{
    std::vector<Attr> attrs{{"objectClass", {"person"}}};
    if (!sn.empty()) attrs.push_back({"sn", std::move(sn)});
    return testsupport::entry(2, dn, attrs);
}

class SortEntries : public testsupport::HandleTest {
protected:
    void TearDown() override
    {
        // The chain is freed from whatever head the sort left in chain_, and before the base class
        // tears down its own state.
        testsupport::free_chain(chain_);
        HandleTest::TearDown();
    }
    LDAPMessage *chain_ = nullptr;
};

TEST_F(SortEntries, ByAttributeEntriesLackingItFirstPrefixesFirstResultKeptLast)
{
    // With by_text, "Zorn" precedes "adams". Entries 1 and 4 tie on "lee", and the one whose
    // values run out first wins, so cn=4 precedes cn=1. Values are compared in message order:
    // sorted first, "b" would have put cn=1 ahead.
    chain_ = testsupport::link({person("cn=1", {"lee", "b"}), person("cn=2", {}),
                                person("cn=3", {"adams"}), person("cn=4", {"lee"}),
                                person("cn=5", {"Zorn"}), testsupport::result(2, 0x65, 0)});
    ld_->ld_errno = LDAP_TIMEOUT;
    ASSERT_EQ(ldap_sort_entries(ld_.get(), &chain_, "sn", by_text), 0);
    EXPECT_EQ(order(ld_.get(), chain_), "cn=2;cn=5;cn=3;cn=4;cn=1;result;");
    // The entry without sn is not an error of the sort.
    EXPECT_EQ(ld_->ld_errno, LDAP_TIMEOUT);
}

TEST_F(SortEntries, ByDnTheLeftmostRdnValuesDecide)
{
    // The entry with o=a goes last because its leftmost value c is the largest; comparing from the
    // right would put it first. The two cn=b entries are separated by the next component, w before
    // x.
    chain_ = testsupport::link({person("cn=c,o=a", {}), person("cn=b,o=x", {}),
                                person("cn=b,o=w", {}), testsupport::result(2, 0x65, 0)});
    ASSERT_EQ(ldap_sort_entries(ld_.get(), &chain_, nullptr, by_text), 0);
    EXPECT_EQ(order(ld_.get(), chain_), "cn=b,o=w;cn=b,o=x;cn=c,o=a;result;");
}

TEST_F(SortEntries, ReferencesAmongTheEntriesMoveBehindThemInTheirOrder)
{
    chain_ = testsupport::link({person("cn=z", {}), testsupport::reference(2, {"ldap://h/o=1"}),
                                person("cn=y", {}), testsupport::reference(2, {"ldap://h/o=2"}),
                                person("cn=x", {}), testsupport::result(2, 0x65, 0)});
    // Taken before the sort rewrites the links. Both references print as "ref", so only their
    // addresses can prove that they kept their order.
    LDAPMessage *const ref1 = chain_->lm_chain;
    LDAPMessage *const ref2 = ref1->lm_chain->lm_chain;
    ASSERT_EQ(ldap_sort_entries(ld_.get(), &chain_, nullptr, by_text), 0);
    EXPECT_EQ(order(ld_.get(), chain_), "cn=x;cn=y;cn=z;ref;ref;result;");
    LDAPMessage *after = chain_->lm_chain->lm_chain->lm_chain;
    EXPECT_EQ(after, ref1);
    EXPECT_EQ(after->lm_chain, ref2);
}

TEST_F(SortEntries, FewerThanTwoEntriesAndBadArguments)
{
    chain_ = testsupport::link({person("cn=b", {}), testsupport::result(2, 0x65, 0)});
    LDAPMessage *const head = chain_;
    EXPECT_EQ(ldap_sort_entries(ld_.get(), &chain_, nullptr, by_text), 0);
    EXPECT_EQ(chain_, head);
    EXPECT_EQ(order(ld_.get(), chain_), "cn=b;result;");

    // An empty chain counts as sorted, whereas a null pointer to the chain is a parameter error.
    LDAPMessage *none = nullptr;
    EXPECT_EQ(ldap_sort_entries(ld_.get(), &none, "sn", by_text), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ldap_sort_entries(nullptr, &chain_, nullptr, by_text), -1);
    EXPECT_EQ(ldap_sort_entries(ld_.get(), nullptr, nullptr, by_text), -1);
    EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_sort_entries(ld_.get(), &chain_, nullptr, nullptr), -1);
}

TEST_F(SortEntries, EveryAllocationFailureLeavesTheChainWholeAndIsReported)
{
    // One round sorts by attribute, the other by DN. The cast gives both list elements the same
    // type, which the braced list needs.
    for (const char *attr : {"sn", static_cast<const char *>(nullptr)}) {
        LDAPMessage *const c = person("cn=c,o=1", {"c"});
        LDAPMessage *const a = person("cn=a,o=1", {"a", "x"});
        LDAPMessage *const b = person("cn=b,o=1", {"b"});
        LDAPMessage *const r = testsupport::result(2, 0x65, 0);
        LDAPMessage *const original[] = {c, a, b, r};
        LDAPMessage *const sorted[] = {a, b, c, r};
        auto relink = [&] {
            // Sorting relinks the same four messages, so each run restores the starting order c,
            // a, b, r.
            chain_ = testsupport::link({c, a, b, r});
        };
        // Compares addresses, then requires the end of the chain after the fourth message. A chain
        // that is too short fails at the first null, before it is followed.
        auto is = [&](LDAPMessage *const(&want)[4]) {
            LDAPMessage *m = chain_;
            for (LDAPMessage *w : want) {
                if (m != w) return false;
                m = m->lm_chain;
            }
            return m == nullptr;
        };
        testsupport::sweep_allocations([&](long k) {
            relink();
            const int rc = ldap_sort_entries(ld_.get(), &chain_, attr, by_text);
            if (rc == 0) {
                EXPECT_TRUE(is(sorted)) << k;
            } else {
                EXPECT_NE(k, 0);
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(ld_->ld_errno, LDAP_NO_MEMORY);
                // A failed sort must be all or nothing: no message lost and none moved.
                EXPECT_TRUE(is(original)) << k;
            }
        });
        // Puts all four messages back on one chain so that each is freed, then clears chain_ so
        // that neither the next round nor TearDown frees them again.
        relink();
        testsupport::free_chain(chain_);
        chain_ = nullptr;
    }
}

}  // namespace
