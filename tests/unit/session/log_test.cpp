// The debug log: which level governs, what reaches the print function, and
// how a long message is cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap_log.h"
#include "ldap_pvt.h"
#include "session_env.h"

namespace {

// Swaps the library's log print function for one that appends each message to a shared vector,
// then compares the vector with the messages expected. The vector is file-wide because the
// callback is a plain function that receives text and no context. SetUp empties it and installs
// the callback; TearDown puts ber_error_print back, since the setting would outlive the test.
std::vector<std::string> printed;

void capture(const char *text) { printed.emplace_back(text); }

class SessionLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        world_.set("LDAPNOINIT", "1");
        printed.clear();
        ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<void *>(capture)), 0);
    }
    void TearDown() override
    {
        ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<void *>(ber_error_print));
    }
    testsupport::SessionEnv world_;
};

}  // namespace

TEST_F(SessionLog, LevelsShareABitOrNothingIsWritten)
{
    // No level is set yet, so even a message for LDAP_DEBUG_ANY shares no bit and is dropped.
    EXPECT_EQ(ldap_log_printf(nullptr, LDAP_DEBUG_ANY, "off %d\n", 1), 0);
    const int trace = LDAP_DEBUG_TRACE;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &trace), 0);
    EXPECT_EQ(ldap_log_check(nullptr, 2), 0);
    EXPECT_EQ(ldap_log_printf(nullptr, 2, "packets\n"), 0);
    EXPECT_EQ(ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "entry %s %d\n", "x", 5), 1);
    EXPECT_EQ(ldap_log_printf(nullptr, LDAP_DEBUG_ANY, "any\n"), 1);
    LDAP *ld = nullptr;
    // Creation logs its own name at trace level, which gives the third expected message.
    ASSERT_EQ(ldap_create(&ld), 0);
    ldap_int_destroy_handle(ld);
    EXPECT_EQ(printed, (std::vector<std::string>{"entry x 5\n", "any\n", "ldap_create\n"}));
}

TEST_F(SessionLog, AHandleIsJudgedByItsOwnLevel)
{
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_create(&ld), 0);
    const int level = 4;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_DEBUG_LEVEL, &level), 0);
    EXPECT_EQ(ldap_log_check(ld, 4), 1);
    EXPECT_EQ(ldap_log_check(nullptr, 4), 0);
    // 6 is 4 plus 2, and sharing the bit 4 with the handle's level is enough.
    EXPECT_EQ(ldap_log_printf(ld, 6, "mine\n"), 1);
    EXPECT_EQ(printed, std::vector<std::string>{"mine\n"});
    ldap_int_destroy_handle(ld);
}

TEST_F(SessionLog, LongMessagesAreCutAtTheBuffer)
{
    const int any = -1;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &any), 0);
    const std::string big(3000, 'm');
    // The full text is 3000 + 1 + 4 + 1 = 3006 characters; 1023 are kept, so the tail and the
    // newline go too, and the call still returns 1.
    EXPECT_EQ(ldap_log_printf(nullptr, 1, "%s|%s\n", big.c_str(), "tail"), 1);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], std::string(1023, 'm'));
}

TEST_F(SessionLog, ConfigurationReadersTraceWhatTheyTry)
{
    const int trace = LDAP_DEBUG_TRACE;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &trace), 0);
    world_.write(world_.sysconf(), "BASE o=x\n");
    ldap_int_init_w_sysconf(world_.sysconf().c_str());
    ldap_int_init_w_userconf("ldaprc");
    const std::string home = world_.home();
    // The file this test wrote is the one that earns a "using" line; the user's files are tried in
    // order and passed over.
    EXPECT_EQ(printed, (std::vector<std::string>{
                           "ldap_init: trying " + world_.sysconf() + "\n",
                           "ldap_init: using " + world_.sysconf() + "\n",
                           "ldap_init: HOME env is " + home + "\n",
                           "ldap_init: trying " + home + "/ldaprc\n",
                           "ldap_init: trying " + home + "/.ldaprc\n",
                           "ldap_init: trying ldaprc\n",
                       }));
    EXPECT_STREQ(ldap_int_global_options.ldo_defbase, "o=x");
}
