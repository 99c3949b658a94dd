// Host lookups of the transport: which texts are taken for addresses, and
// the host entry handed out by the deliverable's resolver (answered by the
// test seam's resolver, so no name leaves the machine).
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ldap-int.h"
#include "sockif/sockif.h"

namespace {

// Gives the address in network byte order, as inet_pton stores it, so results compare directly
// with resolver output without swapping. It takes only the full four-part form, so the short forms
// in the test table need their expected address written out.
std::uint32_t ip(const char *dotted)
{
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Test resolver that returns the number of addresses written. It knows one name and answers with
// the higher address first, so a lookup that sorted its results would fail the order checks.
int two_addresses(const char *name, std::uint32_t *addrs, int max)
{
    if (std::strcmp(name, "pair.test") != 0 || max < 2) return 0;
    addrs[0] = ip("127.0.0.9");
    addrs[1] = ip("127.0.0.1");
    return 2;
}

std::uint32_t entry_address(const sockif::HostEntry *he, int i)
{
    // The list holds plain byte pointers, so the four bytes are copied out rather than read
    // through a cast that might be misaligned.
    std::uint32_t a;
    std::memcpy(&a, he->h_addr_list[i], sizeof a);
    return a;
}

}  // namespace

TEST(HostLookup, DottedTextIsWhatInetAddrTakes)
{
    struct Case {
        const char *text;
        int taken;
        const char *address;
    };
    const Case cases[] = {
        {"127.0.0.1", 1, "127.0.0.1"},
        {"10.1.2.3", 1, "10.1.2.3"},
        {"127.1", 1, "127.0.0.1"},          // the short BSD forms
        {"0x7f.0.0.1", 1, "127.0.0.1"},
        {"255.255.255.254", 1, "255.255.255.254"},
        {"255.255.255.255", 0, nullptr},   // all ones is inet_addr's failure value
        {"1.2.3.256", 0, nullptr},
        {"server.example", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::uint32_t in = 0xDEADBEEF;
        EXPECT_EQ(ldap_pvt_inet_aton(c.text, &in), c.taken);
        EXPECT_EQ(in, c.taken != 0 ? ip(c.address) : 0xDEADBEEF);
    }
}

TEST(HostLookup, EntryListsTheAddressesInOrder)
{
    sockif::set_test_resolver(two_addresses);
    sockif::HostEntry *he = nullptr;
    char dummy = 0;
    // Starts non-null so that the null check after the call proves the lookup cleared it.
    char *buf = &dummy;
    int herr = -1;
    ASSERT_EQ(ldap_pvt_gethostbyname_a("pair.test", nullptr, &buf, &he, &herr), 0);
    EXPECT_EQ(buf, nullptr) << "nothing for the caller to release";
    ASSERT_NE(he, nullptr);
    EXPECT_STREQ(he->h_name, "pair.test");
    EXPECT_EQ(he->h_addrtype, 2);
    EXPECT_EQ(he->h_length, 4);
    ASSERT_NE(he->h_addr_list[0], nullptr);
    ASSERT_NE(he->h_addr_list[1], nullptr);
    EXPECT_EQ(he->h_addr_list[2], nullptr);
    EXPECT_EQ(entry_address(he, 0), ip("127.0.0.9"));
    EXPECT_EQ(entry_address(he, 1), ip("127.0.0.1"));

    // Here he still points at the entry from the first lookup, so the null check below shows that
    // a failed lookup resets it.
    buf = &dummy;
    EXPECT_EQ(ldap_pvt_gethostbyname_a("other.test", nullptr, &buf, &he, &herr), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(he, nullptr);
    EXPECT_EQ(herr, 1) << "host not found";
    // The resolver setting outlives this test; clearing it lets the next one reach the system
    // resolver.
    sockif::set_test_resolver(nullptr);
}

// The system resolver behind the interface, for a name the hosts file
// answers (nothing is asked of a name server).
TEST(HostLookup, SystemResolverAnswersLocalhost)
{
    // If the file cannot be opened, the loop never runs and the test is skipped.
    std::ifstream hosts("/etc/hosts");
    std::string line;
    bool listed = false;
    while (std::getline(hosts, line)) {
        std::istringstream words(line);
        std::string addr, name;
        words >> addr;
        while (words >> name)
            if (addr == "127.0.0.1" && name == "localhost") listed = true;
    }
    if (!listed) GTEST_SKIP() << "/etc/hosts does not map localhost to 127.0.0.1";
    sockif::HostEntry *he = nullptr;
    char *buf = nullptr;
    int herr = 0;
    ASSERT_EQ(ldap_pvt_gethostbyname_a("localhost", nullptr, &buf, &he, &herr), 0);
    bool found = false;
    // Any position will do, since the system may list several addresses for the name.
    for (int i = 0; he->h_addr_list[i] != nullptr; ++i) found = found || entry_address(he, i) == ip("127.0.0.1");
    EXPECT_TRUE(found);
}
