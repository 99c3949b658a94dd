// Searches against the private ApacheDS instance, through the shared library
// only: the three scopes, every kind of filter the encoder writes (the
// server's answer shows that it read the filter we meant), the attribute
// selections, size limits given per search and through the handle, waits
// with and without time-outs, the server's and the library's errors, URL
// searches, and the asynchronous form read one message at a time. Entries
// are read back with the entry and value readers and compared with the LDIF
// the server was loaded from.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "directory.h"
#include "lber.h"
#include "ldap.h"

using namespace directory;

namespace {

using Strings = std::vector<std::string>;

const char *kNoAttributes[] = {"1.1", nullptr};
// The size-limit searches ask for uid: this server answers a search for no
// attributes ("1.1") that hits the limit with 80 (an internal error) instead
// of 4.
const char *kUid[] = {"uid", nullptr};
const char *const kPeopleFilter = "(objectClass=inetOrgPerson)";
const Strings kAllPeople = {"uid=alice", "uid=bob",     "uid=carol", "uid=dave",  "uid=eve",
                            "uid=frank", "uid=grace",   "uid=mallory", "uid=trent", "uid=zoe"};

char **attr_list(const char **attrs) { return const_cast<char **>(attrs); }

class Search : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session_.bind()); }

    LDAP *ld() const { return session_.get(); }

    // A subtree search from the suffix asking for no attributes: the RDNs
    // of the entries found, or the server's code when it is not 0.
    int find(const char *filter, Strings *found, const char *base = kSuffix)
    {
        Chain res;
        const int rc = ldap_search_ext_s(ld(), base, LDAP_SCOPE_SUBTREE, filter,
                                         attr_list(kNoAttributes), 0, nullptr, nullptr, nullptr,
                                         0, res.out());
        *found = rdns(ld(), res.get());
        return rc;
    }

    Session session_;
};

}  // namespace

TEST_F(Search, ScopesSelectTheBaseItsChildrenOrTheWholeSubtree)
{
    struct Case {
        const char *base;
        int scope;
        Strings want;  // DNs, sorted
    };
    const Strings tree = sorted(ldif_dns());
    ASSERT_EQ(tree.size(), 18u);
    Strings people_subtree;
    for (const std::string &dn : tree)
        if (lower(dn).find("ou=people,") != std::string::npos) people_subtree.push_back(dn);
    const Case cases[] = {
        {kSuffix, LDAP_SCOPE_BASE, {"dc=example,dc=com"}},
        {kAlice, LDAP_SCOPE_BASE, {kAlice}},
        {kSuffix,
         LDAP_SCOPE_ONELEVEL,
         {"ou=Groups,dc=example,dc=com", "ou=People,dc=example,dc=com",
          "ou=Services,dc=example,dc=com"}},
        {"ou=Contractors,ou=People,dc=example,dc=com",
         LDAP_SCOPE_ONELEVEL,
         {"uid=mallory,ou=Contractors,ou=People,dc=example,dc=com",
          "uid=trent,ou=Contractors,ou=People,dc=example,dc=com"}},
        {kAlice, LDAP_SCOPE_ONELEVEL, {}},
        {kPeople, LDAP_SCOPE_SUBTREE, people_subtree},
        {kSuffix, LDAP_SCOPE_SUBTREE, tree},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " scope " + std::to_string(c.scope));
        Chain res;
        ASSERT_EQ(ldap_search_s(ld(), c.base, c.scope, nullptr, nullptr, 0, res.out()),
                  LDAP_SUCCESS);
        EXPECT_EQ(sorted(dns(ld(), res.get())), c.want);
        const int n = static_cast<int>(c.want.size());
        EXPECT_EQ(ldap_count_entries(ld(), res.get()), n);
        // The entries, then the one result that ends the chain.
        EXPECT_EQ(ldap_count_messages(ld(), res.get()), n + 1);
        LDAPMessage *last = res.get();
        while (ldap_next_message(ld(), last) != nullptr) last = ldap_next_message(ld(), last);
        EXPECT_EQ(ldap_msgtype(last), static_cast<int>(LDAP_RES_SEARCH_RESULT));
        EXPECT_EQ(ldap_count_references(ld(), res.get()), 0);
    }
    // The subtree of ou=People: itself, eight people, the nested unit and
    // its two people.
    EXPECT_EQ(people_subtree.size(), 12u);
}

TEST_F(Search, EveryFilterKindSelectsWhatTheServerMatches)
{
    struct Case {
        const char *filter;
        Strings want;  // RDNs, sorted
    };
    const Case cases[] = {
        {"(uid=alice)", {"uid=alice"}},
        {"(UID=ALICE)", {"uid=alice"}},
        {"uid=bob", {"uid=bob"}},
        {" (uid=bob)", {"uid=bob"}},
        {"(&(objectClass=inetOrgPerson)(sn=B*))", {"uid=bob"}},
        {"(|(uid=alice)(uid=bob)(uid=nobody))", {"uid=alice", "uid=bob"}},
        {"(&(objectClass=organizationalUnit)(!(ou=People)))",
         {"ou=Contractors", "ou=Groups", "ou=Services"}},
        {"(&(|(sn=A*)(sn=B*))(!(uid=bob)))", {"uid=alice"}},
        {"(& (uid=alice) (objectClass=person) )", {"uid=alice"}},
        {"(cn=Gr*)", {"uid=grace"}},
        {"(cn=*ll*)", {"uid=mallory"}},
        {"(sn=*er)", {"uid=alice", "uid=bob", "uid=carol", "uid=frank", "uid=trent"}},
        {"(cn=A*c*er)", {"uid=alice"}},
        {"(cn=e*i*ee*)", {"cn=engineering"}},
        {"(uid>=y)", {"uid=zoe"}},
        {"(uid<=bob)", {"uid=alice", "uid=bob"}},
        {"(&(uid>=c)(uid<=e))", {"uid=carol", "uid=dave"}},
        {"(jpegPhoto=*)", {"uid=carol"}},
        {"(title=*)", {"uid=alice"}},
        {"(description=*)", {"cn=Printer\\, 2nd Floor", "cn=engineering", "ou=People"}},
        {"(member=uid=alice,ou=People,dc=example,dc=com)", {"cn=admins", "cn=engineering"}},
        {"(mail=g.green@*)", {"uid=grace"}},
        // Escaped values: a comma, parentheses and asterisks that are data.
        {"(cn=Printer\\2c 2nd Floor)", {"cn=Printer\\, 2nd Floor"}},
        {"(cn=Printer\\, 2nd Floor)", {"cn=Printer\\, 2nd Floor"}},
        {"(description=Colour queue \\28A3\\29 \\2ashared\\2a)", {"cn=Printer\\, 2nd Floor"}},
        {"(description=*\\28A3\\29*)", {"cn=Printer\\, 2nd Floor"}},
        {"(description=*\\2Ashared\\2A)", {"cn=Printer\\, 2nd Floor"}},
        {"(description=Colour queue \\28A3\\29 \\2a)", {}},
        {"(description=\\2a)", {}},
        // UTF-8, as it is and escaped byte by byte.
        {"(sn=\xc3\x85ngstr\xc3\xb6m)", {"uid=zoe"}},
        {"(sn=\\c3\\85ngstr\\C3\\B6m)", {"uid=zoe"}},
        {"(cn=Zo\\c3\\ab*)", {"uid=zoe"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        Strings found;
        EXPECT_EQ(find(c.filter, &found), LDAP_SUCCESS);
        EXPECT_EQ(found, c.want);
    }
}

TEST_F(Search, ApproximateMatchIsAnsweredByTheServer)
{
    // What matches approximately is the server's own business; the
    // protocol only has it answer, and only with entries that hold the
    // attribute. A server without an approximate rule should use equality,
    // which this one does for cn and sn (not for uid).
    struct Case {
        const char *filter;
        const char *attr;
        const char *must_find;  // or null
    };
    const Case cases[] = {
        {"(cn~=Alice Archer)", "cn", "uid=alice"},
        {"(sn~=\\c3\\85ngstr\\c3\\b6m)", "sn", "uid=zoe"},
        {"(uid~=grace)", "uid", nullptr},
        {"(title~=engineers)", "title", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        const char *attrs[] = {c.attr, nullptr};
        Chain res;
        ASSERT_EQ(ldap_search_ext_s(ld(), kSuffix, LDAP_SCOPE_SUBTREE, c.filter, attr_list(attrs),
                                    0, nullptr, nullptr, nullptr, 0, res.out()),
                  LDAP_SUCCESS);
        for (LDAPMessage *e = ldap_first_entry(ld(), res.get()); e != nullptr;
             e = ldap_next_entry(ld(), e))
            EXPECT_FALSE(values(ld(), e, c.attr).empty()) << dn_of(ld(), e);
        if (c.must_find != nullptr) {
            const Strings found = rdns(ld(), res.get());
            EXPECT_NE(std::find(found.begin(), found.end(), c.must_find), found.end());
        }
    }
}

TEST_F(Search, ExtensibleMatchReachesTheServerAsWritten)
{
    // This server reads extensible filters but evaluates none of them: it
    // answers operationsError and shows the filter it decoded in its text
    // ("attr-dnAttributes-EXTENSIBLE-rule-value bytes"). That echo shows
    // each part of what we encoded; should a later server evaluate them,
    // the entries found are checked instead.
    struct Case {
        const char *filter;
        const char *echo;   // what the server shows of the decoded filter
        const char *value;  // the match value, shown as bytes
        Strings want;       // RDNs, when the server evaluates it
    };
    const Case cases[] = {
        {"(cn:2.5.13.5:=Alice Archer)", "cn-false-EXTENSIBLE-2.5.13.5-", "Alice Archer",
         {"uid=alice"}},
        {"(uid:dn:2.5.13.2:=ALICE)", "uid-true-EXTENSIBLE-2.5.13.2-", "ALICE", {"uid=alice"}},
        {"(ou:dn:=Contractors)", "ou-true-EXTENSIBLE-null-", "Contractors",
         {"ou=Contractors", "uid=mallory", "uid=trent"}},
        {"(sn:2.5.13.2:=\\c3\\85ngstr\\c3\\b6m)", "sn-false-EXTENSIBLE-2.5.13.2-",
         "\xc3\x85ngstr\xc3\xb6m", {"uid=zoe"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        Chain res;
        const int rc = ldap_search_ext_s(ld(), kSuffix, LDAP_SCOPE_SUBTREE, c.filter,
                                         attr_list(kNoAttributes), 0, nullptr, nullptr, nullptr,
                                         0, res.out());
        if (rc == LDAP_SUCCESS) {
            EXPECT_EQ(rdns(ld(), res.get()), c.want);
            continue;
        }
        ASSERT_EQ(rc, LDAP_OPERATIONS_ERROR);
        char *text = nullptr;
        ASSERT_EQ(ldap_parse_result(ld(), res.get(), nullptr, nullptr, &text, nullptr, nullptr, 0),
                  LDAP_SUCCESS);
        ASSERT_NE(text, nullptr);
        const std::string said(text);
        ldap_memfree(text);
        std::string bytes;
        for (const char *p = c.value; *p != '\0'; ++p) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%s0x%02X", bytes.empty() ? "" : " ",
                          static_cast<unsigned char>(*p));
            bytes += hex;
        }
        EXPECT_NE(said.find(std::string(c.echo) + bytes), std::string::npos) << said;
    }
    // The session is still good.
    Strings found;
    EXPECT_EQ(find("(uid=alice)", &found), LDAP_SUCCESS);
    EXPECT_EQ(found, Strings{"uid=alice"});
}

TEST_F(Search, EntriesReadBackAsTheTreeWasLoaded)
{
    struct Case {
        const char *dn;
        const char *attr;
    };
    // Text, several values, UTF-8, and binary values with zero bytes and
    // bytes above 0x7f.
    const Case cases[] = {
        {kAlice, "cn"},
        {kAlice, "objectClass"},
        {"uid=grace,ou=People,dc=example,dc=com", "mail"},
        {"uid=grace,ou=People,dc=example,dc=com", "telephoneNumber"},
        {"uid=zoe,ou=People,dc=example,dc=com", "cn"},
        {"uid=zoe,ou=People,dc=example,dc=com", "givenName"},
        {"uid=carol,ou=People,dc=example,dc=com", "jpegPhoto"},
        {"uid=dave,ou=People,dc=example,dc=com", "userCertificate;binary"},
        {"cn=Printer\\, 2nd Floor,ou=Services,dc=example,dc=com", "description"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dn) + " " + c.attr);
        const char *attrs[] = {c.attr, nullptr};
        Chain res;
        ASSERT_EQ(ldap_search_s(ld(), c.dn, LDAP_SCOPE_BASE, nullptr, attr_list(attrs), 0,
                                res.out()),
                  LDAP_SUCCESS);
        LDAPMessage *e = ldap_first_entry(ld(), res.get());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ldap_next_entry(ld(), e), nullptr);
        EXPECT_EQ(lower(dn_of(ld(), e)), lower(c.dn));
        const Strings want = ldif_values(c.dn, c.attr);
        ASSERT_FALSE(want.empty());
        // The server may name the attribute without its ;binary option.
        Strings got = values(ld(), e, c.attr);
        if (got.empty()) {
            const std::string base(c.attr, std::strcspn(c.attr, ";"));
            got = values(ld(), e, base.c_str());
        }
        EXPECT_EQ(sorted(got), sorted(want));
    }
    // The binary value really is binary: the check above compared bytes.
    const Strings photo = ldif_values("uid=carol,ou=People,dc=example,dc=com", "jpegPhoto");
    ASSERT_EQ(photo.size(), 1u);
    EXPECT_EQ(photo[0].size(), 657u);
    EXPECT_NE(photo[0].find('\0'), std::string::npos);
}

TEST_F(Search, TextValuesNamesAndLookupsOfOneEntry)
{
    Chain res;
    ASSERT_EQ(ldap_search_s(ld(), "uid=grace,ou=People,dc=example,dc=com", LDAP_SCOPE_BASE,
                            "(objectClass=*)", nullptr, 0, res.out()),
              LDAP_SUCCESS);
    LDAPMessage *e = ldap_first_entry(ld(), res.get());
    ASSERT_NE(e, nullptr);

    const Strings names = attribute_names(ld(), e);
    EXPECT_EQ(lower_sorted(names),
              (Strings{"cn", "givenname", "mail", "objectclass", "sn", "telephonenumber", "uid"}));
    // Every name the walk hands out finds its values, in walk order and
    // again out of order, whatever the case it is asked in.
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        char **vals = ldap_get_values(ld(), e, name.c_str());
        ASSERT_NE(vals, nullptr);
        EXPECT_GT(ldap_count_values(vals), 0);
        ldap_value_free(vals);
    }
    for (const char *name : {"MAIL", "Uid", "sn", "OBJECTCLASS"}) {
        SCOPED_TRACE(name);
        char **vals = ldap_get_values(ld(), e, name);
        ASSERT_NE(vals, nullptr);
        Strings got;
        for (int i = 0; vals[i] != nullptr; ++i) got.emplace_back(vals[i]);
        EXPECT_EQ(ldap_count_values(vals), static_cast<int>(got.size()));
        ldap_value_free(vals);
        EXPECT_EQ(sorted(got), sorted(ldif_values("uid=grace,ou=People,dc=example,dc=com", name)));
    }
    // An attribute the entry does not hold.
    EXPECT_EQ(ldap_get_values(ld(), e, "title"), nullptr);
    EXPECT_EQ(error_of(ld()), LDAP_DECODING_ERROR);
    EXPECT_EQ(ldap_get_values_len(ld(), e, "jpegPhoto"), nullptr);
    // The entry is still whole for the readers.
    EXPECT_EQ(values(ld(), e, "sn"), Strings{"Green"});
    EXPECT_EQ(dn_of(ld(), e), "uid=grace,ou=People,dc=example,dc=com");
}

TEST_F(Search, AttributeSelections)
{
    struct Case {
        const char *what;
        std::vector<const char *> attrs;  // without the terminating null
        int attrsonly;
        Strings must_have;  // names, lower case
        Strings must_not_have;
        bool exactly;  // must_have and nothing else
    };
    const Strings user = {"cn", "givenname", "mail", "objectclass", "sn", "telephonenumber",
                          "title", "uid", "userpassword"};
    const Case cases[] = {
        {"no list", {}, 0, user, {}, true},
        {"star", {"*"}, 0, user, {}, true},
        {"two names", {"cn", "MAIL"}, 0, {"cn", "mail"}, {}, true},
        {"operational", {"+"}, 0, {"entryuuid", "createtimestamp"}, {"cn", "uid"}, false},
        {"both", {"*", "+"}, 0, {"cn", "uid", "userpassword", "entryuuid"}, {}, false},
        {"types only", {"*"}, 1, user, {}, true},
        {"types only, two names", {"sn", "title"}, 1, {"sn", "title"}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<const char *> list = c.attrs;
        list.push_back(nullptr);
        Chain res;
        ASSERT_EQ(ldap_search_ext_s(ld(), kAlice, LDAP_SCOPE_BASE, nullptr,
                                    c.attrs.empty() ? nullptr : attr_list(list.data()), c.attrsonly,
                                    nullptr, nullptr, nullptr, 0, res.out()),
                  LDAP_SUCCESS);
        LDAPMessage *e = ldap_first_entry(ld(), res.get());
        ASSERT_NE(e, nullptr);
        const Strings names = attribute_names(ld(), e);
        const Strings low = lower_sorted(names);
        if (c.exactly) {
            EXPECT_EQ(low, c.must_have);
        }
        for (const std::string &n : c.must_have)
            EXPECT_TRUE(std::binary_search(low.begin(), low.end(), n)) << n;
        for (const std::string &n : c.must_not_have)
            EXPECT_FALSE(std::binary_search(low.begin(), low.end(), n)) << n;
        for (const std::string &n : names) {
            SCOPED_TRACE(n);
            berval **vals = ldap_get_values_len(ld(), e, n.c_str());
            if (c.attrsonly) {
                // Types only: the attribute is there with an empty value set.
                EXPECT_EQ(ldap_count_values_len(vals), 0);
            } else {
                EXPECT_GT(ldap_count_values_len(vals), 0);
            }
            ldap_value_free_len(vals);
        }
    }
}

TEST_F(Search, NoAttributesAtAll)
{
    Chain res;
    ASSERT_EQ(ldap_search_s(ld(), kPeople, LDAP_SCOPE_ONELEVEL, kPeopleFilter,
                            attr_list(kNoAttributes), 0, res.out()),
              LDAP_SUCCESS);
    ASSERT_EQ(ldap_count_entries(ld(), res.get()), 8);
    for (LDAPMessage *e = ldap_first_entry(ld(), res.get()); e != nullptr;
         e = ldap_next_entry(ld(), e)) {
        SCOPED_TRACE(dn_of(ld(), e));
        const int unset = -12345;
        ASSERT_EQ(ldap_set_option(ld(), LDAP_OPT_ERROR_NUMBER, &unset), 0);
        BerElement *ber = reinterpret_cast<BerElement *>(&res);
        EXPECT_EQ(ldap_first_attribute(ld(), e, &ber), nullptr);
        EXPECT_EQ(ber, nullptr);
        // An empty list is no error: the handle's code is left alone.
        EXPECT_EQ(error_of(ld()), unset);
        EXPECT_EQ(ldap_get_values(ld(), e, "uid"), nullptr);
        EXPECT_NE(dn_of(ld(), e), "<null>");
    }
}

TEST_F(Search, SizeLimitGivenPerSearch)
{
    struct Case {
        int sizelimit;
        int code;
        int entries;
    };
    // Ten people match.
    const Case cases[] = {
        {1, LDAP_SIZELIMIT_EXCEEDED, 1},
        {3, LDAP_SIZELIMIT_EXCEEDED, 3},
        {10, LDAP_SUCCESS, 10},
        {11, LDAP_SUCCESS, 10},
        {0, LDAP_SUCCESS, 10},  // no limit
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sizelimit);
        Chain res;
        EXPECT_EQ(ldap_search_ext_s(ld(), kSuffix, LDAP_SCOPE_SUBTREE, kPeopleFilter,
                                    attr_list(kUid), 0, nullptr, nullptr, nullptr,
                                    c.sizelimit, res.out()),
                  c.code);
        EXPECT_EQ(ldap_count_entries(ld(), res.get()), c.entries);
        EXPECT_EQ(error_of(ld()), c.code);
        int code = -1;
        EXPECT_EQ(ldap_parse_result(ld(), res.get(), &code, nullptr, nullptr, nullptr, nullptr, 0),
                  LDAP_SUCCESS);
        EXPECT_EQ(code, c.code);
    }
}

TEST_F(Search, SizeLimitOfTheHandle)
{
    int one = 1;
    ASSERT_EQ(ldap_set_option(ld(), LDAP_OPT_SIZELIMIT, &one), 0);
    struct timeval ten{10, 0};
    const auto by_search_s = [&](LDAPMessage **res) {
        return ldap_search_s(ld(), kSuffix, LDAP_SCOPE_SUBTREE, kPeopleFilter,
                             attr_list(kUid), 0, res);
    };
    const auto by_search_st = [&](LDAPMessage **res) {
        return ldap_search_st(ld(), kSuffix, LDAP_SCOPE_SUBTREE, kPeopleFilter,
                              attr_list(kUid), 0, &ten, res);
    };
    const auto by_search = [&](LDAPMessage **res) {
        const int msgid = ldap_search(ld(), kSuffix, LDAP_SCOPE_SUBTREE, kPeopleFilter,
                                      attr_list(kUid), 0);
        EXPECT_GT(msgid, 0);
        EXPECT_EQ(ldap_result(ld(), msgid, LDAP_MSG_ALL, nullptr, res),
                  static_cast<int>(LDAP_RES_SEARCH_RESULT));
        return ldap_result2error(ld(), *res, 0);
    };
    const auto by_ext_s_default = [&](LDAPMessage **res) {
        return ldap_search_ext_s(ld(), kSuffix, LDAP_SCOPE_SUBTREE, kPeopleFilter,
                                 attr_list(kUid), 0, nullptr, nullptr, nullptr, -1, res);
    };
    const auto by_url = [&](LDAPMessage **res) {
        const std::string url = server_url() + kSuffix + "?uid?sub?" + kPeopleFilter;
        return ldap_url_search_s(ld(), url.c_str(), 0, res);
    };
    struct Case {
        const char *what;
        std::function<int(LDAPMessage **)> run;
    };
    const Case cases[] = {{"ldap_search_s", by_search_s},
                          {"ldap_search_st", by_search_st},
                          {"ldap_search", by_search},
                          {"ldap_search_ext_s, limit -1", by_ext_s_default},
                          {"ldap_url_search_s", by_url}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Chain res;
        EXPECT_EQ(c.run(res.out()), LDAP_SIZELIMIT_EXCEEDED);
        EXPECT_EQ(ldap_count_entries(ld(), res.get()), 1);
    }
    // A limit given with the search wins over the handle's.
    Chain res;
    EXPECT_EQ(ldap_search_ext_s(ld(), kSuffix, LDAP_SCOPE_SUBTREE, kPeopleFilter,
                                attr_list(kUid), 0, nullptr, nullptr, nullptr, 0,
                                res.out()),
              LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld(), res.get()), 10);
}

TEST_F(Search, PollingWithAZeroTimeOutCollectsTheAnswer)
{
    // However fast the answer is, each poll either comes back empty at
    // once (0, "Timed out") or with the complete chain; never with a part
    // of it, never with an error.
    int msgid = -1;
    ASSERT_EQ(ldap_search_ext(ld(), kSuffix, LDAP_SCOPE_SUBTREE, kPeopleFilter, nullptr, 0,
                              nullptr, nullptr, nullptr, 0, &msgid),
              LDAP_SUCCESS);
    Chain res;
    int got = 0;
    int empty_polls = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
        struct timeval zero{0, 0};
        const auto t0 = std::chrono::steady_clock::now();
        got = ldap_result(ld(), msgid, LDAP_MSG_ALL, &zero, res.out());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        if (got != 0) break;
        ++empty_polls;
        EXPECT_EQ(res.get(), nullptr);
        EXPECT_EQ(error_of(ld()), LDAP_TIMEOUT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(got, static_cast<int>(LDAP_RES_SEARCH_RESULT)) << "after " << empty_polls << " polls";
    EXPECT_EQ(ldap_count_entries(ld(), res.get()), 10);
    EXPECT_EQ(ldap_result2error(ld(), res.get(), 0), LDAP_SUCCESS);
    // Nothing more is on its way: a poll finds nothing.
    struct timeval zero{0, 0};
    EXPECT_EQ(ldap_result(ld(), LDAP_RES_ANY, LDAP_MSG_ONE, &zero, res.out()), 0);
    EXPECT_EQ(error_of(ld()), LDAP_TIMEOUT);
}

TEST_F(Search, TimeOutsLongEnoughStillSucceed)
{
    struct Case {
        const char *what;
        struct timeval tv;
    };
    const Case cases[] = {
        {"ten seconds", {10, 0}},
        {"two and a half seconds", {2, 500000}},
        {"half a second", {0, 500000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct timeval tv = c.tv;
        Chain res;
        EXPECT_EQ(ldap_search_st(ld(), kSuffix, LDAP_SCOPE_SUBTREE, kPeopleFilter, nullptr, 0,
                                 &tv, res.out()),
                  LDAP_SUCCESS);
        EXPECT_EQ(ldap_count_entries(ld(), res.get()), 10);
        EXPECT_EQ(ldap_search_ext_s(ld(), kSuffix, LDAP_SCOPE_SUBTREE, kPeopleFilter, nullptr, 0,
                                    nullptr, nullptr, &tv, 0, res.out()),
                  LDAP_SUCCESS);
        EXPECT_EQ(ldap_count_entries(ld(), res.get()), 10);
        const std::string url = server_url() + kPeople + "??sub?" + kPeopleFilter;
        EXPECT_EQ(ldap_url_search_st(ld(), url.c_str(), 0, &tv, res.out()), LDAP_SUCCESS);
        EXPECT_EQ(ldap_count_entries(ld(), res.get()), 10);
        EXPECT_EQ(tv.tv_sec, c.tv.tv_sec) << "the caller's time value is not changed";
    }
}

TEST_F(Search, MissingBaseIsTheServersNoSuchObject)
{
    const char *const base = "ou=Nowhere,ou=People,dc=example,dc=com";
    Chain res;
    ASSERT_EQ(ldap_search_s(ld(), base, LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, res.out()),
              LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(ldap_count_entries(ld(), res.get()), 0);
    int code = -1;
    char *matched = nullptr;
    char *text = nullptr;
    char **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    ASSERT_EQ(ldap_parse_result(ld(), res.get(), &code, &matched, &text, &refs, &ctrls, 0),
              LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_NO_SUCH_OBJECT);
    ASSERT_NE(matched, nullptr);
    ASSERT_NE(text, nullptr);
    const std::string matched_dn(matched);
    const std::string said(text);
    ldap_memfree(matched);
    ldap_memfree(text);
    EXPECT_EQ(refs, nullptr);
    EXPECT_EQ(ctrls, nullptr);
    // The matched DN, when the server names one, is the part of the base
    // that exists (this server leaves it empty).
    if (!matched_dn.empty()) {
        EXPECT_NE(lower(base).find(lower(matched_dn)), std::string::npos) << matched_dn;
    }
    EXPECT_NE(said.find("NO_SUCH_OBJECT"), std::string::npos) << said;
    EXPECT_NE(said.find(base), std::string::npos) << said;

    ::testing::internal::CaptureStderr();
    ldap_perror(ld(), "search");
    const std::string out = ::testing::internal::GetCapturedStderr();
    std::string want = "search: No such object\n";
    if (!matched_dn.empty()) want += "\tmatched DN: \"" + matched_dn + "\"\n";
    want += "\tadditional info: " + said + "\n";
    EXPECT_EQ(out, want);

    // The same through the asynchronous form and ldap_result2error.
    int msgid = -1;
    ASSERT_EQ(ldap_search_ext(ld(), base, LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr, nullptr,
                              nullptr, 0, &msgid),
              LDAP_SUCCESS);
    ASSERT_EQ(ldap_result(ld(), msgid, LDAP_MSG_ALL, nullptr, res.out()),
              static_cast<int>(LDAP_RES_SEARCH_RESULT));
    EXPECT_EQ(ldap_msgid(res.get()), msgid);
    EXPECT_EQ(ldap_result2error(ld(), res.get(), 0), LDAP_NO_SUCH_OBJECT);
}

TEST_F(Search, BadFiltersFailBeforeAnythingIsSent)
{
    const char *const filters[] = {
        "(cn=a\\4)", "(cn=a\\)", "((cn=x)", "(cn=x))", "(cn:case_exact:=x)",
        "(cn:dnx:1.2:=x)", "(c n<=x)", "(cn)", "(&(cn=x)(sn=y)",
    };
    // A session that never connected stays so: the filter fails first.
    Session fresh;
    ASSERT_TRUE(fresh.open());
    for (const char *filter : filters) {
        SCOPED_TRACE(filter);
        int msgid = -1;
        Chain res;
        EXPECT_EQ(ldap_search_ext(fresh.get(), kSuffix, LDAP_SCOPE_SUBTREE, filter, nullptr, 0,
                                  nullptr, nullptr, nullptr, 0, &msgid),
                  LDAP_FILTER_ERROR);
        EXPECT_EQ(ldap_search(fresh.get(), kSuffix, LDAP_SCOPE_SUBTREE, filter, nullptr, 0), -1);
        EXPECT_EQ(error_of(fresh.get()), LDAP_FILTER_ERROR);
        EXPECT_EQ(ldap_search_s(fresh.get(), kSuffix, LDAP_SCOPE_SUBTREE, filter, nullptr, 0,
                                res.out()),
                  LDAP_FILTER_ERROR);
        EXPECT_EQ(res.get(), nullptr);
        EXPECT_EQ(ldap_search_ext_s(ld(), kSuffix, LDAP_SCOPE_SUBTREE, filter, nullptr, 0,
                                    nullptr, nullptr, nullptr, 0, res.out()),
                  LDAP_FILTER_ERROR);
        EXPECT_EQ(res.get(), nullptr);
        const std::string url = server_url() + kSuffix + "??sub?" + filter;
        LDAPURLDesc *lud = nullptr;
        if (ldap_url_parse(url.c_str(), &lud) == 0) {
            ldap_free_urldesc(lud);
            EXPECT_EQ(ldap_url_search_s(ld(), url.c_str(), 0, res.out()), LDAP_FILTER_ERROR);
        }
    }
    ber_socket_t fd = 0;
    ASSERT_EQ(ldap_get_option(fresh.get(), LDAP_OPT_DESC, &fd), 0);
    EXPECT_EQ(fd, -1) << "the fresh session connected";
    // The bound session, which was handed every bad filter too, is fine:
    // nothing half-written went to the server.
    Strings found;
    EXPECT_EQ(find("(uid=bob)", &found), LDAP_SUCCESS);
    EXPECT_EQ(found, Strings{"uid=bob"});
}

TEST_F(Search, LocalRefusals)
{
    int msgid = 12345;
    struct timeval zero{0, 0};
    EXPECT_EQ(ldap_search_ext(ld(), kSuffix, LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr,
                              nullptr, &zero, 0, &msgid),
              LDAP_PARAM_ERROR);
    // A URL with a critical extension this library does not know.
    const std::string crit = server_url() + kSuffix + "????" "!x-unknown=1";
    EXPECT_EQ(ldap_url_search(ld(), crit.c_str(), 0), -1);
    EXPECT_EQ(error_of(ld()), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ldap_url_search(ld(), "not a url", 0), -1);
    EXPECT_EQ(error_of(ld()), LDAP_PARAM_ERROR);
    // URL searches use the open default connection; a session that has
    // none cannot run them.
    Session fresh;
    ASSERT_TRUE(fresh.open());
    const std::string url = server_url() + kAlice + "?cn?base";
    EXPECT_EQ(ldap_url_search(fresh.get(), url.c_str(), 0), -1);
    EXPECT_EQ(error_of(fresh.get()), LDAP_SERVER_DOWN);
    // None of it disturbed the bound session.
    Chain res;
    EXPECT_EQ(ldap_url_search_s(ld(), url.c_str(), 0, res.out()), LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld(), res.get()), 1);
}

TEST_F(Search, UrlSearchesTakeBaseAttributesScopeAndFilterFromTheUrl)
{
    struct Case {
        std::string path;  // after "ldap://host:port/"
        Strings rdns;
        Strings names;     // attribute names of every entry, lower case, sorted
    };
    const Case cases[] = {
        {"uid=alice,ou=People,dc=example,dc=com?cn,mail", {"uid=alice"}, {"cn", "mail"}},
        {"ou=People,dc=example,dc=com?sn?one?(sn=B*)", {"uid=bob"}, {"sn"}},
        {"ou=People,dc=example,dc=com?uid?sub?(|(uid=mallory)(uid=alice))",
         {"uid=alice", "uid=mallory"},
         {"uid"}},
        {"ou=People,dc=example,dc=com?1.1?one?(objectClass=organizationalUnit)",
         {"ou=Contractors"},
         {}},
        // Escapes of the URL: a space, parentheses and a comma in the DN.
        {"cn=Printer%5C%2C%202nd%20Floor,ou=Services,dc=example,dc=com?l?base",
         {"cn=Printer\\, 2nd Floor"},
         {"l"}},
        {"dc=example,dc=com?uid?sub?%28cn=Zo%C3%AB*%29", {"uid=zoe"}, {"uid"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The host and port of the URL do not choose the server: the
        // search goes on the session's connection.
        for (const std::string &prefix :
             {server_url(), std::string("ldap://127.0.0.1:9/"), std::string("ldap:///")}) {
            const std::string url = prefix + c.path;
            Chain res;
            ASSERT_EQ(ldap_url_search_s(ld(), url.c_str(), 0, res.out()), LDAP_SUCCESS) << url;
            EXPECT_EQ(rdns(ld(), res.get()), c.rdns);
            for (LDAPMessage *e = ldap_first_entry(ld(), res.get()); e != nullptr;
                 e = ldap_next_entry(ld(), e)) {
                EXPECT_EQ(lower_sorted(attribute_names(ld(), e)), c.names);
            }
        }
    }
    // attrsonly and the asynchronous form.
    const std::string url = server_url() + "ou=People,dc=example,dc=com?sn?one?(sn=B*)";
    const int msgid = ldap_url_search(ld(), url.c_str(), 1);
    ASSERT_GT(msgid, 0);
    Chain res;
    ASSERT_EQ(ldap_result(ld(), msgid, LDAP_MSG_ALL, nullptr, res.out()),
              static_cast<int>(LDAP_RES_SEARCH_RESULT));
    LDAPMessage *e = ldap_first_entry(ld(), res.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(lower_sorted(attribute_names(ld(), e)), Strings{"sn"});
    berval **vals = ldap_get_values_len(ld(), e, "sn");
    EXPECT_EQ(ldap_count_values_len(vals), 0);
    ldap_value_free_len(vals);
    EXPECT_EQ(ldap_result2error(ld(), res.get(), 0), LDAP_SUCCESS);
}

TEST_F(Search, AsynchronousSearchReadOneMessageAtATime)
{
    int msgid = -1;
    ASSERT_EQ(ldap_search_ext(ld(), kSuffix, LDAP_SCOPE_SUBTREE, kPeopleFilter, nullptr, 0,
                              nullptr, nullptr, nullptr, 0, &msgid),
              LDAP_SUCCESS);
    ASSERT_GT(msgid, 0);
    Strings seen;
    for (;;) {
        Chain msg;
        const int type = ldap_result(ld(), msgid, LDAP_MSG_ONE, nullptr, msg.out());
        ASSERT_NE(msg.get(), nullptr);
        ASSERT_EQ(ldap_msgtype(msg.get()), type);
        EXPECT_EQ(ldap_msgid(msg.get()), msgid);
        // One message each time, not a chain.
        EXPECT_EQ(ldap_count_messages(ld(), msg.get()), 1);
        if (type == static_cast<int>(LDAP_RES_SEARCH_RESULT)) {
            EXPECT_EQ(ldap_result2error(ld(), msg.get(), 0), LDAP_SUCCESS);
            break;
        }
        ASSERT_EQ(type, static_cast<int>(LDAP_RES_SEARCH_ENTRY));
        LDAPMessage *e = ldap_first_entry(ld(), msg.get());
        ASSERT_EQ(e, msg.get());
        seen.push_back(rdn_of(dn_of(ld(), e)));
        EXPECT_EQ(values(ld(), e, "uid").size(), 1u);
    }
    EXPECT_EQ(sorted(seen), kAllPeople);
}

TEST_F(Search, TwoSearchesOutstandingAreCollectedByTheirIds)
{
    int people = -1;
    int groups = -1;
    ASSERT_EQ(ldap_search_ext(ld(), kSuffix, LDAP_SCOPE_SUBTREE, kPeopleFilter,
                              attr_list(kNoAttributes), 0, nullptr, nullptr, nullptr, 0, &people),
              LDAP_SUCCESS);
    groups = ldap_search(ld(), "ou=Groups,dc=example,dc=com", LDAP_SCOPE_ONELEVEL, nullptr,
                         attr_list(kNoAttributes), 0);
    ASSERT_GT(groups, people);
    // The later one first: the answers to the other wait in the queue.
    Chain res;
    ASSERT_EQ(ldap_result(ld(), groups, LDAP_MSG_ALL, nullptr, res.out()),
              static_cast<int>(LDAP_RES_SEARCH_RESULT));
    EXPECT_EQ(rdns(ld(), res.get()), (Strings{"cn=admins", "cn=engineering"}));
    for (LDAPMessage *m = res.get(); m != nullptr; m = ldap_next_message(ld(), m))
        EXPECT_EQ(ldap_msgid(m), groups);
    // A chain that was complete in the queue before the call comes back
    // with the type of its first message, one that this call completes
    // with the type of the result.
    const int got = ldap_result(ld(), people, LDAP_MSG_ALL, nullptr, res.out());
    ASSERT_NE(res.get(), nullptr);
    EXPECT_TRUE(got == static_cast<int>(LDAP_RES_SEARCH_RESULT) || got == ldap_msgtype(res.get()))
        << got;
    EXPECT_EQ(rdns(ld(), res.get()), kAllPeople);
    EXPECT_EQ(ldap_count_messages(ld(), res.get()), 11);
    for (LDAPMessage *m = res.get(); m != nullptr; m = ldap_next_message(ld(), m))
        EXPECT_EQ(ldap_msgid(m), people);
    EXPECT_EQ(ldap_result2error(ld(), res.get(), 0), LDAP_SUCCESS);
}

TEST_F(Search, AnonymousSessionSearchesToo)
{
    Session anon;
    ASSERT_TRUE(anon.bind(nullptr, nullptr));
    Chain res;
    ASSERT_EQ(ldap_search_s(anon.get(), kPeople, LDAP_SCOPE_ONELEVEL, "(uid=*)",
                            attr_list(kNoAttributes), 0, res.out()),
              LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(anon.get(), res.get()), 8);
}
