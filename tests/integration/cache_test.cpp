// The client cache against the private ApacheDS instance: once a search
// has been answered, the identical search is answered while the server is
// stopped (its process suspended, so a request sent to it would get no
// answer), and a search the cache does not hold shows that the server
// really is not answering.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <vector>

#include "directory.h"
#include "lber.h"
#include "ldap.h"

using namespace directory;

namespace {

const char *kCn[] = {"cn", "mail", nullptr};
const char *const kFilter = "(objectClass=inetOrgPerson)";

// The server's process (started by the test fixture), suspended for the
// lifetime of the object and resumed however the test ends.
class Suspended {
public:
    Suspended()
    {
        std::ifstream in(LDAP_TEST_ADS_DIR "/server.pid");
        in >> pid_;
        if (pid_ > 0 && kill(pid_, SIGSTOP) != 0) pid_ = 0;
    }
    ~Suspended()
    {
        if (pid_ > 0) kill(pid_, SIGCONT);
    }
    Suspended(const Suspended &) = delete;
    Suspended &operator=(const Suspended &) = delete;
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

struct Answer {
    int code = -1;
    std::vector<std::string> dns;
    std::vector<std::vector<std::string>> mail;
};

Answer search(LDAP *ld, int seconds)
{
    Chain res;
    timeval limit{seconds, 0};
    Answer a;
    a.code = ldap_search_ext_s(ld, kPeople, LDAP_SCOPE_ONELEVEL, kFilter,
                               const_cast<char **>(kCn), 0, nullptr, nullptr, &limit, 0,
                               res.out());
    a.dns = dns(ld, res.get());
    for (LDAPMessage *e = ldap_first_entry(ld, res.get()); e != nullptr; e = ldap_next_entry(ld, e))
        a.mail.push_back(values(ld, e, "mail"));
    return a;
}

}  // namespace

TEST(Cache, SecondIdenticalSearchIsAnsweredWhileTheServerIsStopped)
{
    Session s;
    ASSERT_TRUE(s.bind());
    ASSERT_EQ(ldap_enable_cache(s.get(), 300, 0), 0);

    // The time limit goes into the request: both searches must ask the same.
    const Answer first = search(s.get(), 10);
    ASSERT_EQ(first.code, LDAP_SUCCESS);
    ASSERT_GE(first.dns.size(), 2u);

    Suspended server;
    ASSERT_TRUE(server.ok());
    const Answer second = search(s.get(), 10);
    EXPECT_EQ(second.code, LDAP_SUCCESS);
    EXPECT_EQ(second.dns, first.dns);
    EXPECT_EQ(second.mail, first.mail);

    // Not held by the cache: sent, and not answered while stopped.
    Chain res;
    timeval limit{1, 0};
    EXPECT_EQ(ldap_search_ext_s(s.get(), kSuffix, LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr,
                                nullptr, &limit, 0, res.out()),
              LDAP_TIMEOUT);
}
