// Referrals from the private ApacheDS instance, through the shared library
// only. The fixture puts a referral entry (object class "referral", a "ref"
// value) under ou=People that points to ou=Groups of the same server, by its
// real address and port, and removes it afterwards; both are done with the
// ManageDsaIT control, which makes the server treat the entry as an entry.
// The reference names the server as "localhost" (the sessions use
// 127.0.0.1), so that following it opens and binds a connection of its own.
// A subtree search of ou=People then meets a continuation reference, and a
// base search of the referral entry gets a referral result: with chasing on
// the caller sees the entries of both places in one chain, with it off the
// reference and the referral as the server sent them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory.h"
#include "lber.h"
#include "ldap.h"

using namespace directory;

namespace {

using Strings = std::vector<std::string>;

const char *const kReferralEntry = "ou=Elsewhere,ou=People,dc=example,dc=com";
const char *const kGroups = "ou=Groups,dc=example,dc=com";
const char *const kManageDsaIt = "2.16.840.1.113730.3.4.2";

std::string groups_url()
{
    return "ldap://localhost:" + std::to_string(server_port()) + "/" + kGroups;
}

// The DNs the LDIF has under base (base itself included).
Strings ldif_subtree(const std::string &base)
{
    Strings out;
    for (const std::string &dn : ldif_dns()) {
        const std::string d = lower(dn), b = lower(base);
        if (d == b || (d.size() > b.size() && d.compare(d.size() - b.size() - 1, std::string::npos,
                                                       "," + b) == 0))
            out.push_back(dn);
    }
    return out;
}

Strings referrals_of(LDAP *ld, LDAPMessage *chain)
{
    Strings out;
    for (LDAPMessage *r = ldap_first_reference(ld, chain); r != nullptr;
         r = ldap_next_reference(ld, r)) {
        char **refs = nullptr;
        EXPECT_EQ(ldap_parse_reference(ld, r, &refs, nullptr, 0), LDAP_SUCCESS);
        for (char **p = refs; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
        ldap_value_free(refs);
    }
    return out;
}

int rebind_calls = 0;
std::string rebind_url;

int bind_as_alice(LDAP *ld, const char *url, int, ber_int_t)
{
    ++rebind_calls;
    rebind_url = url;
    return ldap_simple_bind_s(ld, kAlice, kAlicePassword);
}

class Referral : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(admin_.bind(kAdmin, kAdminPassword));
        const std::string ref = groups_url();
        char oc1[] = "referral", oc2[] = "extensibleObject", ou[] = "Elsewhere";
        char *ocs[] = {oc1, oc2, nullptr};
        char *ous[] = {ou, nullptr};
        char *refs[] = {const_cast<char *>(ref.c_str()), nullptr};
        LDAPMod m_oc{LDAP_MOD_ADD, const_cast<char *>("objectClass"), {ocs}};
        LDAPMod m_ou{LDAP_MOD_ADD, const_cast<char *>("ou"), {ous}};
        LDAPMod m_ref{LDAP_MOD_ADD, const_cast<char *>("ref"), {refs}};
        // Left over from an earlier run that did not get to clean up.
        LDAPControl manage0{const_cast<char *>(kManageDsaIt), {0, nullptr}, 0};
        LDAPControl *ctrls0[] = {&manage0, nullptr};
        ldap_delete_ext_s(admin_.get(), kReferralEntry, ctrls0, nullptr);
        LDAPMod *mods[] = {&m_oc, &m_ou, &m_ref, nullptr};
        LDAPControl manage{const_cast<char *>(kManageDsaIt), {0, nullptr}, 0};
        LDAPControl *ctrls[] = {&manage, nullptr};
        ASSERT_EQ(ldap_add_ext_s(admin_.get(), kReferralEntry, mods, ctrls, nullptr), LDAP_SUCCESS);
        added_ = true;
        ASSERT_TRUE(session_.bind());
    }

    void TearDown() override
    {
        if (!added_) return;
        LDAPControl manage{const_cast<char *>(kManageDsaIt), {0, nullptr}, 0};
        LDAPControl *ctrls[] = {&manage, nullptr};
        EXPECT_EQ(ldap_delete_ext_s(admin_.get(), kReferralEntry, ctrls, nullptr), LDAP_SUCCESS);
    }

    LDAP *ld() const { return session_.get(); }

    void chase(bool on)
    {
        ASSERT_EQ(ldap_set_option(ld(), LDAP_OPT_REFERRALS, on ? LDAP_OPT_ON : LDAP_OPT_OFF), 0);
    }

    Session admin_;
    Session session_;
    bool added_ = false;
};

}  // namespace

TEST_F(Referral, SubtreeSearchFollowsTheReferenceIntoOneChain)
{
    chase(true);
    Chain res;
    ASSERT_EQ(ldap_search_ext_s(ld(), kPeople, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                                nullptr, nullptr, nullptr, 0, res.out()),
              LDAP_SUCCESS);
    Strings want = ldif_subtree(kPeople);
    const Strings groups = ldif_subtree(kGroups);
    ASSERT_EQ(want.size(), 12u);
    ASSERT_EQ(groups.size(), 3u);
    want.insert(want.end(), groups.begin(), groups.end());
    EXPECT_EQ(sorted(dns(ld(), res.get())), sorted(want));
    EXPECT_EQ(ldap_count_references(ld(), res.get()), 0) << "the reference was followed";
    // Every message is filed under the id of the caller's search.
    for (LDAPMessage *m = res.get(); m != nullptr; m = ldap_next_message(ld(), m))
        EXPECT_EQ(ldap_msgid(m), ldap_msgid(res.get()));
    int code = -1;
    char *text = nullptr;
    ASSERT_EQ(ldap_parse_result(ld(), res.get(), &code, nullptr, &text, nullptr, nullptr, 0),
              LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_SUCCESS);
    EXPECT_STREQ(text != nullptr ? text : "", "");
    ldap_memfree(text);
}

TEST_F(Referral, SubtreeSearchWithoutChasingHandsTheReferenceOver)
{
    chase(false);
    Chain res;
    ASSERT_EQ(ldap_search_ext_s(ld(), kPeople, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                                nullptr, nullptr, nullptr, 0, res.out()),
              LDAP_SUCCESS);
    EXPECT_EQ(sorted(dns(ld(), res.get())), sorted(ldif_subtree(kPeople)));
    EXPECT_EQ(ldap_count_references(ld(), res.get()), 1);
    const Strings refs = referrals_of(ld(), res.get());
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(lower(refs[0]).rfind(lower(groups_url()), 0), 0u) << refs[0];
}

TEST_F(Referral, BaseSearchOfTheReferralEntryIsFollowed)
{
    chase(true);
    rebind_calls = 0;
    for (const bool callback : {false, true}) {
        SCOPED_TRACE(callback ? "rebind callback" : "anonymous rebind");
        ASSERT_EQ(ldap_set_rebind_proc(ld(), callback ? bind_as_alice : nullptr), 0);
        Chain res;
        ASSERT_EQ(ldap_search_ext_s(ld(), kReferralEntry, LDAP_SCOPE_BASE, "(objectClass=*)",
                                    nullptr, 0, nullptr, nullptr, nullptr, 0, res.out()),
                  LDAP_SUCCESS);
        EXPECT_EQ(dns(ld(), res.get()), Strings{kGroups}) << "the base object the referral names";
    }
    EXPECT_EQ(rebind_calls, 1);
    EXPECT_EQ(lower(rebind_url).rfind(lower(groups_url()), 0), 0u) << rebind_url;
}

TEST_F(Referral, BaseSearchWithoutChasingGetsTheReferralResult)
{
    chase(false);
    Chain res;
    EXPECT_EQ(ldap_search_ext_s(ld(), kReferralEntry, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr,
                                0, nullptr, nullptr, nullptr, 0, res.out()),
              LDAP_REFERRAL);
    ASSERT_NE(res.get(), nullptr);
    EXPECT_EQ(ldap_count_entries(ld(), res.get()), 0);
    int code = -1;
    char **refs = nullptr;
    ASSERT_EQ(ldap_parse_result(ld(), res.get(), &code, nullptr, nullptr, &refs, nullptr, 0),
              LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_REFERRAL);
    ASSERT_NE(refs, nullptr);
    ASSERT_NE(refs[0], nullptr);
    EXPECT_EQ(lower(refs[0]).rfind(lower(groups_url()), 0), 0u) << refs[0];
    EXPECT_EQ(refs[1], nullptr);
    ldap_value_free(refs);
}
