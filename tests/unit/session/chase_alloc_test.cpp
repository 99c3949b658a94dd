// Referral chases with every allocation failing in turn: each failure ends
// in a defined code (or an answer that says less), and nothing leaks.
//
// The servers are in memory: the connections to "a" and "b" get scripted
// I/O layers. "a" answers the caller's request at once; a connection to "b"
// answers its bind and the request that follows it, whatever their ids.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "scripted_io.h"  // before the names the session helpers bring in
#include "alloc_hooks.h"
#include "exchange_util.h"

using namespace coretest;
using testsupport::ScriptedIO;

namespace {

struct Memory {
    Bytes a_answer;       // what "a" sends for the caller's request (id 1)
    bool b_entry = true;  // "b" sends an entry before its result
    ber_tag_t b_result = 0x65;
    std::vector<std::unique_ptr<ScriptedIO>> ios;
    std::vector<int> fds;
    int b_connections = 0;
};
Memory *memory = nullptr;

int open_in_memory(LDAP *ld, LDAPConn *conn, LDAPURLDesc *srv, int)
{
    if (srv->lud_host == nullptr || std::strcmp(srv->lud_scheme, "ldap") != 0) return -1;
    const std::string host = srv->lud_host;
    if (host != "a" && host != "b") return -1;
    auto io = std::make_unique<ScriptedIO>();
    io->report_data_ready(true);
    const int fd = io->install_as_connection(conn->lconn_sb);
    if (fd < 0) return -1;
    Bytes feed;
    if (host == "a") {
        feed = memory->a_answer;
    } else {
        // The request to follow took the last id; its bind takes the next.
        const int child = ld->ld_msgid;
        const int bind = child + 1;
        feed = ber::result(bind, 0x61, 0);
        if (memory->b_entry) {
            const Bytes e = ber::entry(child, "cn=b");
            feed.insert(feed.end(), e.begin(), e.end());
        }
        const Bytes r = ber::result(child, memory->b_result, 0);
        feed.insert(feed.end(), r.begin(), r.end());
        ++memory->b_connections;
    }
    io->feed(feed);
    memory->fds.push_back(fd);
    memory->ios.push_back(std::move(io));
    return 0;
}

int rebind_with_password(LDAP *ld, const char *, int, ber_int_t)
{
    return ldap_simple_bind_s(ld, "cn=ref", "pw");
}

struct Kind {
    const char *what;
    int version;
    bool search;
    Bytes a_answer;
    ber_tag_t b_result;
    bool callback;
};

bool defined_failure(int code)
{
    switch (code) {
    case LDAP_NO_MEMORY:
    case LDAP_SERVER_DOWN:
    case LDAP_LOCAL_ERROR:
    case LDAP_ENCODING_ERROR:
    case LDAP_DECODING_ERROR:
    case LDAP_REFERRAL:
    case LDAP_TIMEOUT:
        return true;
    default:
        return false;
    }
}

// One chase: the caller's request, then answers until the whole one is in.
// Returns the merged chain rendered (with the final code), or what ended it.
std::string chase_once(const Kind &k)
{
    Memory m;
    m.a_answer = k.a_answer;
    m.b_result = k.b_result;
    m.b_entry = k.search;
    memory = &m;
    ldap_int_test_open_connection = open_in_memory;
    std::string outcome;
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, "ldap://a/") != LDAP_SUCCESS) {
        outcome = "no handle";
    } else {
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &k.version);
        if (k.callback) ldap_set_rebind_proc(ld, rebind_with_password);
        const int id = k.search ? send_search(ld, "o=x") : send_delete(ld, "cn=a");
        if (id != 1) {
            outcome = "not sent";
            EXPECT_TRUE(defined_failure(ld->ld_errno)) << ld->ld_errno;
        }
        for (int i = 0; outcome.empty() && i < 20; ++i) {
            LDAPMessage *res = nullptr;
            timeval poll{0, 0};
            const int rc = ldap_result(ld, 1, LDAP_MSG_ALL, &poll, &res);
            if (rc > 0) {
                const LDAPMessage *last = res;
                while (last->lm_chain != nullptr) last = last->lm_chain;
                outcome = render_chain(res) + " code " + std::to_string(outcome_of(last).code);
                ldap_msgfree(res);
            } else if (rc < 0) {
                EXPECT_TRUE(defined_failure(ld->ld_errno)) << ld->ld_errno;
                outcome = "failed " + std::to_string(ld->ld_errno);
            }
        }
        ldap_unbind(ld);
    }
    ldap_int_test_open_connection = nullptr;
    for (int fd : m.fds) close(fd);
    memory = nullptr;
    return outcome;
}

}  // namespace

TEST(ChaseAllocation, EveryFailureEndsDefinedAndLeaksNothing)
{
    const std::vector<Kind> kinds = {
        {"version 3 references", 3, true,
         ber::cat({ber::entry(1, "cn=a"), ber::reference(1, {"ldap://b/o=y", "ldap://b/o=z"}),
                   ber::result(1, 0x65, 0)}),
         0x65, false},
        {"version 3 referral", 3, false,
         ber::result(1, 0x6b, LDAP_REFERRAL, "", "", {"ldap://nowhere/", "ldap://b/cn=b"}), 0x6b,
         false},
        {"version 3 referral, rebind callback", 3, false,
         ber::result(1, 0x6b, LDAP_REFERRAL, "", "", {"ldap://b/cn=b"}), 0x6b, true},
        {"version 2 referral text", 2, true,
         ber::result(1, 0x65, LDAP_PARTIAL_RESULTS, "", "some\nReferral:\nldap://zz/\nldap://b/o=y"),
         0x65, false},
    };
    const std::vector<std::string> whole = {"1:64 1:64 1:65 code 0", "1:6b code 0", "1:6b code 0",
                                            "1:64 1:65 code 0"};
    // The library-wide block is set up once, by the first handle.
    LDAP *warm = nullptr;
    ASSERT_EQ(ldap_create(&warm), LDAP_SUCCESS);
    ldap_ld_free(warm, 0, nullptr, nullptr);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const Kind &k = kinds[i];
        SCOPED_TRACE(k.what);
        const long total = testsupport::sweep_allocations([&](long fail) {
            const std::string got = chase_once(k);
            if (fail == 0) {
                EXPECT_EQ(got, whole[i]) << "the clean run follows everything";
            }
        });
        EXPECT_GT(total, 20);
    }
}
