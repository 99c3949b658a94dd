// Test driver: installs the counting allocator before anything touches the
// library, and fails the process if a test leaves blocks allocated.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "alloc_hooks.h"
#include "ldap-int.h"

namespace {

class LeakCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override { start_ = testsupport::outstanding(); }
    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        // The library-wide option block, filled on first use, is state of
        // the process rather than of the test: release it, so that what
        // remains is what the test itself left behind, and the next test
        // in this process starts from an unread configuration.
        ldap_int_test_reset_globals();
        const long now = testsupport::outstanding();
        if (now != start_ && !info.result()->Skipped()) {
            std::fprintf(stderr, "LEAK: %s.%s left %ld block(s) allocated\n", info.test_suite_name(),
                         info.name(), now - start_);
            leaked = true;
        }
    }
    bool leaked = false;

private:
    long start_ = 0;
};

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Tests of installing memory functions need a library that has never run.
    const std::string filter = ::testing::GTEST_FLAG(filter);
    if (filter.rfind("MemoryInstall", 0) != 0) {
        if (!testsupport::install_allocator()) {
            std::fprintf(stderr, "could not install the counting allocator\n");
            return 2;
        }
    }
    // The developer's own ldaprc files and LDAP* variables must not change
    // what the tests see; tests of the configuration readers set up their
    // own environment (session_env.h) and lift this.
    setenv("LDAPNOINIT", "1", 1);
    auto *leaks = new LeakCheck;
    ::testing::UnitTest::GetInstance()->listeners().Append(leaks);
    const int rc = RUN_ALL_TESTS();
    return rc != 0 ? rc : (leaks->leaked ? 1 : 0);
}
