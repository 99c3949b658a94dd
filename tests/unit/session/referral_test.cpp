// The hooks that the result reader hands referrals to, and the text in
// which referrals not followed are collected.
#include <gtest/gtest.h>

#include "alloc_hooks.h"
#include "exchange_util.h"

using namespace coretest;

TEST(Referral, UnfollowedTextStartsWithItsHeadAndGrowsByLines)
{
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    testsupport::sweep_allocations([&](long k) {
        char *text = nullptr;
        if (ldap_append_referral(ld, &text, "ldap://a/") != 0) {
            EXPECT_NE(k, 0);
            EXPECT_EQ(ld->ld_errno, LDAP_NO_MEMORY);
            EXPECT_EQ(text, nullptr);
            return;
        }
        EXPECT_STREQ(text, "Referral:\nldap://a/");
        if (ldap_append_referral(ld, &text, "ldap://b/o=x") != 0) {
            EXPECT_NE(k, 0);
            EXPECT_EQ(ld->ld_errno, LDAP_NO_MEMORY);
            EXPECT_STREQ(text, "Referral:\nldap://a/") << "the old text stays";
        } else {
            EXPECT_STREQ(text, "Referral:\nldap://a/\nldap://b/o=x");
        }
        ber_memfree(text);
    });
    ldap_ld_free(ld, 0, nullptr, nullptr);
}

// Until referrals are followed, nothing is: the list is released, the
// error text stays and the caller gets the message.
TEST(Referral, ChasersFollowNothingYet)
{
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    LDAPRequest lr{};
    char **refs = static_cast<char **>(ber_memcalloc(2, sizeof(char *)));
    refs[0] = ber_strdup("ldap://a/");
    char *text = ber_strdup("kept");
    int hadref = 7;
    EXPECT_EQ(ldap_chase_v3referrals(ld, &lr, refs, 0, &text, &hadref), 0);
    EXPECT_EQ(hadref, 0);
    EXPECT_STREQ(text, "kept");
    hadref = 7;
    EXPECT_EQ(ldap_chase_referrals(ld, &lr, &text, -1, &hadref), 0);
    EXPECT_EQ(hadref, 0);
    EXPECT_STREQ(text, "kept");
    ber_memfree(text);
    ldap_ld_free(ld, 0, nullptr, nullptr);
}
