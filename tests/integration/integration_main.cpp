// Driver of the integration programs: like the unit tests' driver it installs
// the counting allocator before anything touches the library and fails the
// process when a test leaves blocks allocated, but it uses the exported
// interface only, since these programs link the shared deliverables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "alloc_hooks.h"
#include "ldap.h"

namespace {

class LeakCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override { start_ = testsupport::outstanding(); }
    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        const long now = testsupport::outstanding();
        if (now != start_) {
            std::fprintf(stderr, "LEAK: %s.%s left %ld block(s) allocated\n",
                         info.test_suite_name(), info.name(), now - start_);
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
    if (!testsupport::install_allocator()) {
        std::fprintf(stderr, "could not install the counting allocator\n");
        return 2;
    }
    // Only what the tests set counts, not the developer's ldaprc or LDAP*
    // variables.
    setenv("LDAPNOINIT", "1", 1);
    // The library-wide defaults are set up (and allocated, for good) on
    // first use; that happens here, not inside the first test.
    int version = 0;
    ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
    auto *leaks = new LeakCheck;
    ::testing::UnitTest::GetInstance()->listeners().Append(leaks);
    const int rc = RUN_ALL_TESTS();
    return rc != 0 ? rc : (leaks->leaked ? 1 : 0);
}
