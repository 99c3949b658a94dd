// Time limits against servers that stall: half a message and then silence,
// a server that takes a request and never answers, and one that stops
// reading while a large request is being sent. Every wait must end near its
// limit (checked as a ratio of the limit, so a loaded machine does not make
// the test flaky), with what was received kept for the next call.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "exchange_util.h"

using namespace coretest;
using std::chrono::milliseconds;

namespace {

constexpr long kLimitMs = 400;

struct timeval limit_tv(long ms) { return {ms / 1000, (ms % 1000) * 1000}; }

// How long body took, as a multiple of kLimitMs.
double ratio_of_limit(const std::function<void()> &body)
{
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return ms / static_cast<double>(kLimitMs);
}

void expect_near_limit(double ratio)
{
    EXPECT_GE(ratio, 0.95);
    EXPECT_LE(ratio, 4.0);
}

void set_timeout(LDAP *ld, int option, long ms)
{
    const struct timeval tv = limit_tv(ms);
    ASSERT_EQ(ldap_set_option(ld, option, &tv), LDAP_OPT_SUCCESS);
}

}  // namespace

// One octet of the answer, or half a search entry, and then a long pause:
// the wait ends at its limit, and the bytes already read are not lost.
TEST(Deadline, HalfAMessageThenSilenceEndsTheWaitAtItsLimit)
{
    const Bytes answer = ber::cat({ber::entry(1, "cn=1,o=x"), ber::result(1, 0x65, 0, "", "done")});
    const std::size_t cuts[] = {1, ber::entry(1, "cn=1,o=x").size() / 2};
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        MockServer srv;
        srv.expect(search_request(1, "o=x"))
            .send(Bytes(answer.begin(), answer.begin() + static_cast<long>(cut)))
            .pause(milliseconds(kLimitMs * 5))
            .send(Bytes(answer.begin() + static_cast<long>(cut), answer.end()))
            .expect_unbind(2)
            .expect_close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        ASSERT_EQ(send_search(s.get(), "o=x"), 1);
        LDAPMessage *res = nullptr;
        struct timeval tv = limit_tv(kLimitMs);
        int rc = -2;
        expect_near_limit(ratio_of_limit([&] { rc = ldap_result(s.get(), 1, LDAP_MSG_ALL, &tv, &res); }));
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(s->ld_errno, LDAP_TIMEOUT);
        EXPECT_EQ(res, nullptr);
        // The rest arrives after the pause and completes what was kept.
        EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), 0x65);
        EXPECT_EQ(render_chain(res), "1:64 1:65");
        ldap_msgfree(res);
        ldap_unbind(s.take());
        EXPECT_EQ(srv.finish(), "");
    }
}

// With LDAP_OPT_TIMEOUT set, every synchronous call against a server that
// never answers returns LDAP_TIMEOUT near that limit, after abandoning its
// request (the server sees the request, the abandon, then the unbind).
TEST(Deadline, SynchronousCallsEndWithTheHandlesTimeoutAndAbandon)
{
    char cn[] = "cn";
    char value[] = "a";
    char *values[] = {value, nullptr};
    LDAPMod mod{LDAP_MOD_REPLACE, cn, {values}};
    LDAPMod *mods[] = {&mod, nullptr};
    struct Call {
        const char *what;
        std::function<int(LDAP *)> run;
    };
    const Call calls[] = {
        {"simple bind", [](LDAP *ld) { return ldap_simple_bind_s(ld, "cn=a", "secret"); }},
        {"add", [&](LDAP *ld) { return ldap_add_s(ld, "cn=a", mods); }},
        {"modify", [&](LDAP *ld) { return ldap_modify_s(ld, "cn=a", mods); }},
        {"delete", [](LDAP *ld) { return ldap_delete_s(ld, "cn=a"); }},
        {"rename", [](LDAP *ld) { return ldap_rename_s(ld, "cn=a", "cn=b", nullptr, 1, nullptr, nullptr); }},
        {"compare", [](LDAP *ld) { return ldap_compare_s(ld, "cn=a", "cn", "a"); }},
        {"extended",
         [](LDAP *ld) {
             char *oid = nullptr;
             struct berval *data = nullptr;
             const int rc = ldap_extended_operation_s(ld, "1.2.3.4", nullptr, nullptr, nullptr, &oid, &data);
             EXPECT_EQ(oid, nullptr);
             EXPECT_EQ(data, nullptr);
             return rc;
         }},
        {"search",
         [](LDAP *ld) {
             LDAPMessage *res = nullptr;
             const int rc = ldap_search_s(ld, "o=x", LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, &res);
             ldap_msgfree(res);
             return rc;
         }},
        {"search_ext without its own time-out",
         [](LDAP *ld) {
             LDAPMessage *res = nullptr;
             const int rc = ldap_search_ext_s(ld, "o=x", LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0,
                                              nullptr, nullptr, nullptr, 0, &res);
             ldap_msgfree(res);
             return rc;
         }},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.what);
        MockServer srv;
        srv.expect_any().expect(ber::abandon_request(2, 1)).expect_unbind(3).expect_close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        set_timeout(s.get(), LDAP_OPT_TIMEOUT, kLimitMs);
        int rc = -2;
        expect_near_limit(ratio_of_limit([&] { rc = c.run(s.get()); }));
        EXPECT_EQ(rc, LDAP_TIMEOUT);
        ldap_unbind(s.take());
        EXPECT_EQ(srv.finish(), "");
    }
}

// The asynchronous form: ldap_result's own limit ends the wait and the
// request stays outstanding (no abandon is sent for it).
TEST(Deadline, AsynchronousWaitOnASilentServerEndsAtItsLimit)
{
    MockServer srv;
    srv.expect(ber::simple_bind(1, "cn=a", "secret")).expect_unbind(2).expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    const int id = ldap_simple_bind(s.get(), "cn=a", "secret");
    ASSERT_EQ(id, 1);
    LDAPMessage *res = nullptr;
    struct timeval tv = limit_tv(kLimitMs);
    int rc = -2;
    expect_near_limit(ratio_of_limit([&] { rc = ldap_result(s.get(), id, LDAP_MSG_ALL, &tv, &res); }));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(s->ld_errno, LDAP_TIMEOUT);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

// A search's own time-out wins over the handle's, both when it is shorter
// and when it is longer.
TEST(Deadline, SearchOwnTimeoutWinsOverTheHandles)
{
    struct Case {
        long own_ms;
        long handle_ms;
    };
    for (const Case c : {Case{kLimitMs, kLimitMs * 10}, Case{kLimitMs, kLimitMs / 4}}) {
        SCOPED_TRACE(c.handle_ms);
        MockServer srv;
        srv.expect_any().expect(ber::abandon_request(2, 1)).expect_unbind(3).expect_close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        set_timeout(s.get(), LDAP_OPT_TIMEOUT, c.handle_ms);
        struct timeval own = limit_tv(c.own_ms);
        LDAPMessage *res = nullptr;
        int rc = -2;
        expect_near_limit(ratio_of_limit([&] {
            rc = ldap_search_st(s.get(), "o=x", LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, &own, &res);
        }));
        EXPECT_EQ(rc, LDAP_TIMEOUT);
        ldap_msgfree(res);
        ldap_unbind(s.take());
        EXPECT_EQ(srv.finish(), "");
    }
}

// A server that stops reading while a 16 MiB request is sent: the write
// gives up at the handle's limit (LDAP_OPT_TIMEOUT, else the network
// time-out) with LDAP_TIMEOUT, the half-written connection is closed, and
// later requests fail at once with LDAP_SERVER_DOWN.
TEST(Deadline, WriteToAServerThatStopsReadingEndsAtTheLimit)
{
    const std::string big(16u << 20, 'v');
    for (const int option : {LDAP_OPT_TIMEOUT, LDAP_OPT_NETWORK_TIMEOUT}) {
        SCOPED_TRACE(option);
        MockServer srv;
        srv.pause(milliseconds(kLimitMs * 6)).close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        set_timeout(s.get(), option, kLimitMs);
        char cn[] = "description";
        struct berval value {static_cast<ber_len_t>(big.size()), const_cast<char *>(big.data())};
        struct berval *values[] = {&value, nullptr};
        LDAPMod mod{LDAP_MOD_ADD | LDAP_MOD_BVALUES, cn, {nullptr}};
        mod.mod_bvalues = values;
        LDAPMod *mods[] = {&mod, nullptr};
        int msgid = -1;
        int rc = -2;
        expect_near_limit(ratio_of_limit([&] {
            rc = ldap_add_ext(s.get(), "cn=big", mods, nullptr, nullptr, &msgid);
        }));
        EXPECT_EQ(rc, LDAP_TIMEOUT);
        EXPECT_EQ(msgid, -1);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ldap_delete_s(s.get(), "cn=a"), LDAP_SERVER_DOWN);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(kLimitMs / 2));
        ldap_unbind(s.take());
        EXPECT_EQ(srv.finish(), "");
    }
}
