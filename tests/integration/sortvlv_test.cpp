// Ordering against the private ApacheDS instance, through the shared library
// only: server-side sorting with the key lists and the sort request control
// built here, the sort response read back from the result, the virtual list
// view next to it (this server lists it but ignores it, which the tests
// allow for), and client-side sorting of real result chains and values.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "directory.h"
#include "lber.h"
#include "ldap.h"

using namespace directory;

namespace {

using Strings = std::vector<std::string>;

// The people but zoe, whose UTF-8 surname has no order the protocol fixes.
const char *const kFilter = "(&(objectClass=inetOrgPerson)(!(uid=zoe)))";
const char *kAttrs[] = {"sn", "uid", "title", nullptr};
const Strings kBySurname = {"Archer", "Baker",   "Carter", "Dalton", "Evans",
                            "Fischer", "Green", "Moore",  "Turner"};

Strings reversed(Strings v)
{
    std::reverse(v.begin(), v.end());
    return v;
}

// The first value of attr of each entry, in chain order ("-" for none).
Strings column(LDAP *ld, LDAPMessage *chain, const char *attr)
{
    Strings out;
    for (LDAPMessage *e = ldap_first_entry(ld, chain); e != nullptr; e = ldap_next_entry(ld, e)) {
        const Strings v = values(ld, e, attr);
        out.push_back(v.empty() ? "-" : v.front());
    }
    return out;
}

// The response controls of the chain's result; the caller frees them.
LDAPControl **response_controls(LDAP *ld, LDAPMessage *chain, int *code)
{
    LDAPControl **ctrls = nullptr;
    EXPECT_EQ(ldap_parse_result(ld, chain, code, nullptr, nullptr, nullptr, &ctrls, 0),
              LDAP_SUCCESS);
    return ctrls;
}

class Sorting : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session_.bind()); }
    LDAP *ld() const { return session_.get(); }

    // A sort control for keys, or null (with a failure) when it cannot be
    // built.
    LDAPControl *sort_control(const char *keys, int critical)
    {
        LDAPSortKey **list = nullptr;
        EXPECT_EQ(ldap_create_sort_keylist(&list, keys), LDAP_SUCCESS) << keys;
        LDAPControl *ctrl = nullptr;
        EXPECT_EQ(ldap_create_sort_control(ld(), list, critical, &ctrl), LDAP_SUCCESS) << keys;
        ldap_free_sort_keylist(list);
        return ctrl;
    }

    int search(LDAPControl **sctrls, Chain *res)
    {
        return ldap_search_ext_s(ld(), kPeople, LDAP_SCOPE_SUBTREE, kFilter,
                                 const_cast<char **>(kAttrs), 0, sctrls, nullptr, nullptr, 0,
                                 res->out());
    }

    Session session_;
};

int by_text(const char *a, const char *b) { return std::strcmp(a, b); }
int by_text_descending(const char *a, const char *b) { return std::strcmp(b, a); }
int by_text_ignoring_case(const char *a, const char *b) { return strcasecmp(a, b); }

}  // namespace

TEST_F(Sorting, ServerSortsByTheKeysOfTheControl)
{
    struct Case {
        const char *keys;
        const char *column;
        Strings want;
    };
    const Strings by_uid = {"alice", "bob",   "carol",   "dave", "eve",
                            "frank", "grace", "mallory", "trent"};
    const Case cases[] = {
        {"sn", "sn", kBySurname},
        {"-sn", "sn", reversed(kBySurname)},
        {"sn:2.5.13.3", "sn", kBySurname},
        {"-uid:2.5.13.3", "uid", reversed(by_uid)},
        {"  uid  ", "uid", by_uid},
    };
    for (const Case &c : cases) {
        for (const int critical : {1, 0}) {
            SCOPED_TRACE(std::string(c.keys) + (critical ? " critical" : ""));
            LDAPControl *sort = sort_control(c.keys, critical);
            ASSERT_NE(sort, nullptr);
            LDAPControl *sctrls[] = {sort, nullptr};
            Chain res;
            EXPECT_EQ(search(sctrls, &res), LDAP_SUCCESS);
            ldap_control_free(sort);
            EXPECT_EQ(column(ld(), res.get(), c.column), c.want);
            EXPECT_EQ(ldap_count_messages(ld(), res.get()), 10);

            int code = -1;
            LDAPControl **ctrls = response_controls(ld(), res.get(), &code);
            EXPECT_EQ(code, LDAP_SUCCESS);
            ASSERT_NE(ctrls, nullptr);
            ber_int_t sort_result = -1;
            char *attr = reinterpret_cast<char *>(&code);
            EXPECT_EQ(ldap_parse_sort_control(ld(), ctrls, &sort_result, &attr), LDAP_SUCCESS);
            EXPECT_EQ(sort_result, LDAP_SUCCESS);
            // The type is only meant for a failure; this server names the
            // key anyway.
            if (attr != nullptr) {
                EXPECT_EQ(lower(attr), lower(c.column));
                ldap_memfree(attr);
            }
            EXPECT_EQ(ldap_parse_sort_control(ld(), ctrls, &sort_result, nullptr), LDAP_SUCCESS);
            EXPECT_EQ(error_of(ld()), LDAP_SUCCESS);
            // No VLV was asked for, and none answered.
            unsigned long pos = 77;
            EXPECT_EQ(ldap_parse_vlv_control(ld(), ctrls, &pos, nullptr, nullptr, nullptr),
                      LDAP_CONTROL_NOT_FOUND);
            EXPECT_EQ(pos, 77u);
            ldap_controls_free(ctrls);
        }
    }
}

TEST_F(Sorting, ServerRefusesAnUnknownSortAttribute)
{
    // Marked critical, the search fails; otherwise the entries come back
    // unsorted. Either way the sort response names the failure.
    for (const int critical : {1, 0}) {
        SCOPED_TRACE(critical ? "critical" : "not critical");
        LDAPControl *sort = sort_control("noSuchAttributeHere", critical);
        ASSERT_NE(sort, nullptr);
        LDAPControl *sctrls[] = {sort, nullptr};
        Chain res;
        const int rc = search(sctrls, &res);
        ldap_control_free(sort);
        if (critical) {
            EXPECT_EQ(rc, LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
            EXPECT_EQ(ldap_count_entries(ld(), res.get()), 0);
        } else {
            EXPECT_EQ(rc, LDAP_SUCCESS);
            EXPECT_EQ(sorted(column(ld(), res.get(), "sn")), kBySurname);
        }
        int code = -1;
        LDAPControl **ctrls = response_controls(ld(), res.get(), &code);
        EXPECT_EQ(code, rc);
        ASSERT_NE(ctrls, nullptr);
        ber_int_t sort_result = -1;
        char *attr = nullptr;
        EXPECT_EQ(ldap_parse_sort_control(ld(), ctrls, &sort_result, &attr), LDAP_SUCCESS);
        EXPECT_NE(sort_result, LDAP_SUCCESS);
        EXPECT_EQ(sort_result, LDAP_NO_SUCH_ATTRIBUTE);
        ASSERT_NE(attr, nullptr);
        EXPECT_EQ(lower(attr), "nosuchattributehere");
        ldap_memfree(attr);
        ldap_controls_free(ctrls);
    }
}

TEST_F(Sorting, VirtualListViewNextToTheSort)
{
    // Before 0, after 2 around the second entry: a server that honours it
    // sends the entries 2 to 4 of the sorted list and its position.
    struct Case {
        const char *what;
        ber_uint_t offset;
        const char *value;  // greaterThanOrEqual target, or null for the offset
    };
    const Case cases[] = {{"by offset", 2, nullptr}, {"by value", 0, "Baker"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LDAPControl *sort = sort_control("sn", 1);
        ASSERT_NE(sort, nullptr);
        berval target{c.value != nullptr ? static_cast<ber_len_t>(std::strlen(c.value)) : 0,
                      const_cast<char *>(c.value)};
        LDAPVLVInfo info{};
        info.ldvlv_version = 1;
        info.ldvlv_before_count = 0;
        info.ldvlv_after_count = 2;
        info.ldvlv_offset = c.offset;
        info.ldvlv_count = 0;
        info.ldvlv_attrvalue = c.value != nullptr ? &target : nullptr;
        LDAPControl *vlv = nullptr;
        ASSERT_EQ(ldap_create_vlv_control(ld(), &info, &vlv), LDAP_SUCCESS);
        ASSERT_NE(vlv, nullptr);
        EXPECT_STREQ(vlv->ldctl_oid, LDAP_CONTROL_VLVREQUEST);
        EXPECT_NE(vlv->ldctl_iscritical, 0);

        LDAPControl *sctrls[] = {sort, vlv, nullptr};
        Chain res;
        const int rc = search(sctrls, &res);
        ldap_control_free(sort);
        ldap_control_free(vlv);
        EXPECT_EQ(rc, LDAP_SUCCESS);

        int code = -1;
        LDAPControl **ctrls = response_controls(ld(), res.get(), &code);
        ber_int_t sort_result = -1;
        EXPECT_EQ(ldap_parse_sort_control(ld(), ctrls, &sort_result, nullptr), LDAP_SUCCESS);
        EXPECT_EQ(sort_result, LDAP_SUCCESS);

        unsigned long pos = 0;
        unsigned long count = 0;
        berval *context = reinterpret_cast<berval *>(&pos);
        int vlv_result = -1;
        const int vrc = ldap_parse_vlv_control(ld(), ctrls, &pos, &count, &context, &vlv_result);
        if (vrc == LDAP_CONTROL_NOT_FOUND) {
            // Ignored: the whole sorted list, and nothing written.
            EXPECT_EQ(context, nullptr);
            EXPECT_EQ(pos, 0u);
            EXPECT_EQ(error_of(ld()), LDAP_CONTROL_NOT_FOUND);
            EXPECT_EQ(column(ld(), res.get(), "sn"), kBySurname);
        } else {
            ASSERT_EQ(vrc, LDAP_SUCCESS);
            EXPECT_EQ(vlv_result, LDAP_SUCCESS);
            EXPECT_EQ(pos, 2u);
            EXPECT_EQ(count, kBySurname.size());
            EXPECT_EQ(column(ld(), res.get(), "sn"),
                      Strings(kBySurname.begin() + 1, kBySurname.begin() + 4));
            if (context != nullptr) ber_bvfree(context);
        }
        ldap_controls_free(ctrls);
    }
}

TEST_F(Sorting, ClientSortsARealChainByAnAttribute)
{
    // All ten people this time: as bytes, zoe's UTF-8 surname sorts last.
    Chain res;
    ASSERT_EQ(ldap_search_s(ld(), kPeople, LDAP_SCOPE_SUBTREE, "(objectClass=inetOrgPerson)",
                            const_cast<char **>(kAttrs), 0, res.out()),
              LDAP_SUCCESS);
    Strings surnames = kBySurname;
    surnames.push_back("\xc3\x85ngstr\xc3\xb6m");

    struct Case {
        const char *attr;
        LDAP_SORT_VALUE_CMP_PROC *cmp;
        const char *column;
        Strings want;
    };
    const Case cases[] = {
        {"sn", by_text, "sn", surnames},
        {"SN", by_text_descending, "sn", reversed(surnames)},
        {"uid", by_text_ignoring_case, "uid",
         {"alice", "bob", "carol", "dave", "eve", "frank", "grace", "mallory", "trent", "zoe"}},
        // By DN: the leftmost RDN values decide, whatever the branch.
        {nullptr, by_text, "uid",
         {"alice", "bob", "carol", "dave", "eve", "frank", "grace", "mallory", "trent", "zoe"}},
        {nullptr, by_text_descending, "uid",
         {"zoe", "trent", "mallory", "grace", "frank", "eve", "dave", "carol", "bob", "alice"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attr != nullptr ? c.attr : "by DN");
        ASSERT_EQ(ldap_sort_entries(ld(), res.head(), c.attr, c.cmp), 0);
        EXPECT_EQ(column(ld(), res.get(), c.column), c.want);
        // The result is still there, at the end.
        EXPECT_EQ(ldap_count_messages(ld(), res.get()), 11);
        LDAPMessage *last = res.get();
        while (ldap_next_message(ld(), last) != nullptr) last = ldap_next_message(ld(), last);
        EXPECT_EQ(ldap_msgtype(last), static_cast<int>(LDAP_RES_SEARCH_RESULT));
        EXPECT_EQ(ldap_result2error(ld(), res.get(), 0), LDAP_SUCCESS);
    }

    // Only alice has a title: the entries without one come first.
    ASSERT_EQ(ldap_sort_entries(ld(), res.head(), "title", by_text), 0);
    const Strings titles = column(ld(), res.get(), "title");
    ASSERT_EQ(titles.size(), 10u);
    EXPECT_EQ(titles.back(), "Engineer");
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "-"), 9);
}

TEST_F(Sorting, ClientAndServerAgree)
{
    LDAPControl *sort = sort_control("-sn", 1);
    ASSERT_NE(sort, nullptr);
    LDAPControl *sctrls[] = {sort, nullptr};
    Chain res;
    ASSERT_EQ(search(sctrls, &res), LDAP_SUCCESS);
    ldap_control_free(sort);
    ASSERT_EQ(column(ld(), res.get(), "sn"), reversed(kBySurname));
    ASSERT_EQ(ldap_sort_entries(ld(), res.head(), "sn", by_text_ignoring_case), 0);
    EXPECT_EQ(column(ld(), res.get(), "sn"), kBySurname);
    // The sort response is still readable from the relinked chain.
    int code = -1;
    LDAPControl **ctrls = response_controls(ld(), res.get(), &code);
    ber_int_t sort_result = -1;
    EXPECT_EQ(ldap_parse_sort_control(ld(), ctrls, &sort_result, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(sort_result, LDAP_SUCCESS);
    ldap_controls_free(ctrls);
}

TEST_F(Sorting, ClientSortsTheValuesOfAnEntry)
{
    Chain res;
    ASSERT_EQ(ldap_search_s(ld(), kAlice, LDAP_SCOPE_BASE, nullptr, nullptr, 0, res.out()),
              LDAP_SUCCESS);
    LDAPMessage *e = ldap_first_entry(ld(), res.get());
    ASSERT_NE(e, nullptr);
    char **vals = ldap_get_values(ld(), e, "objectClass");
    ASSERT_NE(vals, nullptr);
    ASSERT_EQ(ldap_count_values(vals), 4);
    EXPECT_EQ(ldap_sort_values(ld(), vals, ldap_sort_strcasecmp), 0);
    const Strings got(vals, vals + 4);
    EXPECT_EQ(lower_sorted(got), lower_sorted(ldif_values(kAlice, "objectClass")));
    EXPECT_EQ(lower(got[0]), "inetorgperson");
    EXPECT_EQ(lower(got[1]), "organizationalperson");
    EXPECT_EQ(lower(got[2]), "person");
    EXPECT_EQ(lower(got[3]), "top");
    EXPECT_EQ(vals[4], nullptr);
    ldap_value_free(vals);
}
