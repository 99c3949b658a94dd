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
