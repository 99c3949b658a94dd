// Requests and connections: ldap_open, the default connection, message ids,
// unreachable servers, finding connections, releasing request trees, and
// the sending path when memory runs out.
#include <gtest/gtest.h>

#include "alloc_hooks.h"
#include "exchange_util.h"

using namespace coretest;

namespace {

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int closed_port()
{
    MockServer probe;
    EXPECT_TRUE(probe.start());
    // The number is read before probe goes out of scope, so the caller gets a port whose listener
    // is already gone.
    return probe.port();
}

}  // namespace

TEST(Request, OpenConnectsAtOnceAndSendsNothingUntilUnbound)
{
    MockServer srv;
    // The unbind carries id 1 because opening the connection uses up no message id; ld_msgid is
    // still 0 when ldap_unbind is called.
    srv.expect_unbind(1).expect_close();
    ASSERT_TRUE(srv.start());
    // The capture has to exist before ldap_open runs, or the success line would be missed.
    TraceCapture trace(LDAP_DEBUG_TRACE);
    LDAP *ld = ldap_open("127.0.0.1", srv.port());
    ASSERT_NE(ld, nullptr);
    EXPECT_TRUE(trace.saw("ldap_open: succeeded\n"));
    ASSERT_NE(ld->ld_defconn, nullptr);
    // With no request outstanding, the one reference is the handle's own hold on its default
    // connection.
    EXPECT_EQ(ld->ld_defconn->lconn_refcnt, 1);
    EXPECT_EQ(ld->ld_defconn->lconn_status, LDAP_CONNST_CONNECTED);
    EXPECT_STREQ(ld->ld_defconn->lconn_server->lud_host, "127.0.0.1");
    EXPECT_EQ(ld->ld_defconn->lconn_server->lud_port, srv.port());
    EXPECT_EQ(ld->ld_msgid, 0u);
    EXPECT_EQ(ldap_unbind(ld), 0);
    EXPECT_EQ(srv.finish(), "");
}

TEST(Request, OpenWhereNothingListensFails)
{
    const int port = closed_port();
    TraceCapture trace(LDAP_DEBUG_TRACE);
    EXPECT_EQ(ldap_open("127.0.0.1", port), nullptr);
    EXPECT_TRUE(trace.saw("ldap_open: failed\n"));
}

TEST(Request, UnreachableServersFailTheRequestButTheIdIsTaken)
{
    const std::string url = "ldap://127.0.0.1:" + std::to_string(closed_port()) + "/";
    // The same dead address is listed twice, so the send has a second server to try before it
    // gives up. The id is still taken once per request, not once per server.
    Session s(url + " " + url);
    EXPECT_EQ(send_delete(s.get(), "cn=a"), -1);
    EXPECT_EQ(s->ld_errno, LDAP_SERVER_DOWN);
    EXPECT_EQ(s->ld_msgid, 1u);
    EXPECT_EQ(s->ld_defconn, nullptr);
    EXPECT_EQ(count_requests(s.get()), 0);
    // A second failure moves ld_msgid from 1 to 2: the id of a request that never went out is not
    // given to the next one.
    EXPECT_EQ(send_delete(s.get(), "cn=b"), -1);
    EXPECT_EQ(s->ld_msgid, 2u);
}

TEST(Request, DefaultConnectionIsTheFirstServerThatAnswers)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a")).expect_unbind(2).expect_close();
    ASSERT_TRUE(srv.start());
    const std::string dead = "ldap://127.0.0.1:" + std::to_string(closed_port()) + "/";
    // The dead server has to come first in the list; otherwise the test would pass without any
    // fallback to the second entry.
    Session s(dead + " " + srv.url());
    EXPECT_EQ(send_delete(s.get(), "cn=a"), 1);
    ASSERT_NE(s->ld_defconn, nullptr);
    EXPECT_EQ(s->ld_defconn->lconn_server->lud_port, srv.port());
    // The handle is taken out of the Session and unbound here, before finish(), because the script
    // still waits for the unbind and the close.
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

TEST(Request, FindConnectionComparesHostsIgnoringCaseAndPortsExactly)
{
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    // Two connection records with servers but no sockets.
    auto make = [&](const char *url) {
        auto *lc = lber::alloc_array<LDAPConn>(1);
        lc->lconn_sb = ber_sockbuf_alloc();
        lc->lconn_status = LDAP_CONNST_CONNECTED;
        ldap_url_parse(url, &lc->lconn_server);
        // Records are pushed at the head of ld_conns, the list that the lookup is tested against.
        // The test keeps no ownership: they go with the handle at the end.
        lc->lconn_next = ld->ld_conns;
        ld->ld_conns = lc;
        return lc;
    };
    LDAPConn *one = make("ldap://serverone:389/");
    make("ldap:///");  // the loopback default: matches nothing
    struct Case {
        const char *url;
        // With 0 just the first URL of the list is compared; with 1 the later ones count too. The
        // servertwo/ServerOne list therefore finds the record with 1 and nothing with 0.
        int any;
        LDAPConn *want;
    } cases[] = {
        {"ldap://SERVERONE:389/", 0, one},
        {"ldap://serverone/", 0, one},
        {"ldap://serverone:1389/", 0, nullptr},
        {"ldap://servertwo/ ldap://ServerOne/", 1, one},
        {"ldap://servertwo/ ldap://ServerOne/", 0, nullptr},
        {"ldap:///", 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        LDAPURLDesc *list = nullptr;
        ASSERT_EQ(ldap_url_parselist(&list, c.url), LDAP_SUCCESS);
        EXPECT_EQ(ldap_int_find_connection(ld, list, c.any), c.want);
        ldap_free_urllist(list);
    }
    EXPECT_EQ(ldap_ld_free(ld, 0, nullptr, nullptr), 0);
}

TEST(Request, RootGoesWithItsChildrenAChildAloneLeavesTheOthers)
{
    MockServer srv;
    // Five requests are sent, the root and four children with ids 1 to 5, so the unbind is number
    // 6.
    srv.expect_any().expect_any().expect_any().expect_any().expect_any().expect_unbind(6).expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_delete(s.get(), "cn=root"), 1);
    LDAPRequest *root = ldap_find_request_by_msgid(s.get(), 1);
    // Sends a delete as a child of the given request. Passing ld_defconn and no server list keeps
    // it on the connection already open, and the null last argument means there is no referral to
    // bind for.
    auto child = [&](LDAPRequest *parent) {
        BerElement *ber = ldap_alloc_ber_with_options(s.get());
        const auto id = static_cast<ber_int_t>(++s->ld_msgid);
        // The format writes a sequence holding the id and then the DN as a string under the delete
        // tag, which is the whole of a delete request.
        ber_printf(ber, "{its}", id, LDAP_REQ_DELETE, "cn=child");
        EXPECT_EQ(ldap_send_server_request(s.get(), ber, id, parent, nullptr, s->ld_defconn, nullptr), id);
        return ldap_find_request_by_msgid(s.get(), id);
    };
    LDAPRequest *c2 = child(root);
    LDAPRequest *c3 = child(root);
    LDAPRequest *c4 = child(c2);  // a grandchild, behind its parent
    child(root);
    // Only direct children are counted: 2, 3 and 5 for the root, while 4 counts towards its parent
    // c2.
    EXPECT_EQ(root->lr_outrefcnt, 3);
    EXPECT_EQ(c2->lr_outrefcnt, 1);
    // lr_parentcnt is the depth below the root, here two steps (4 to 2 to 1), whereas lr_origid
    // names the root itself and not the direct parent.
    EXPECT_EQ(c4->lr_parentcnt, 2);
    EXPECT_EQ(c4->lr_origid, 1);
    // Chain: root, then each new request right behind its parent.
    std::vector<int> chain;
    for (LDAPRequest *r = root->lr_refnext; r != nullptr; r = r->lr_refnext) chain.push_back(r->lr_msgid);
    // Traced by insertion: 2, then 3 2, then 3 2 4 because 4 goes behind 2, then 5 3 2 4.
    EXPECT_EQ(chain, (std::vector<int>{5, 3, 2, 4}));
    // One reference for being the default connection plus one for each of the five requests.
    EXPECT_EQ(s->ld_defconn->lconn_refcnt, 6);

    // c3 must not be used after this. Its release unlinks it from the chain and lowers the root's
    // count from 3 to 2.
    ldap_free_request(s.get(), c3);
    EXPECT_EQ(root->lr_outrefcnt, 2);
    chain.clear();
    for (LDAPRequest *r = root->lr_refnext; r != nullptr; r = r->lr_refnext) chain.push_back(r->lr_msgid);
    EXPECT_EQ(chain, (std::vector<int>{5, 2, 4}));
    EXPECT_EQ(count_requests(s.get()), 4);

    // The remaining children 5, 2 and 4 go with the root, so c2 and c4 dangle from here on as
    // well.
    ldap_free_request(s.get(), root);
    EXPECT_EQ(count_requests(s.get()), 0);
    EXPECT_EQ(s->ld_requests, nullptr);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

TEST(Request, SendingRequestRecordIsTheRootsElementRewound)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a")).expect_unbind(2).expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    const LDAPRequest *lr = s->ld_requests;
    ASSERT_NE(lr, nullptr);
    EXPECT_EQ(lr->lr_status, LDAP_REQST_INPROGRESS);
    EXPECT_EQ(lr->lr_origid, 1);
    EXPECT_EQ(lr->lr_conn, s->ld_defconn);
    const Bytes want = ber::delete_request(1, "cn=a");
    // The span from ber_ptr to ber_end must cover the whole message. Had sending left ber_ptr at
    // the end, the length would be 0 and there would be nothing to re-encode for a referral. The
    // length is asserted before the bytes are compared.
    ASSERT_EQ(static_cast<std::size_t>(lr->lr_ber->ber_end - lr->lr_ber->ber_ptr), want.size());
    EXPECT_EQ(Bytes(lr->lr_ber->ber_ptr, lr->lr_ber->ber_end), want);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

// Every allocation on the way from the first request to its answer may
// fail: the request then fails with a code and nothing leaks.
TEST(Request, OutOfMemoryAnywhereOnTheRoundTripLeaksNothing)
{
    // The library-wide defaults are filled once, outside the sweep.
    int version = 0;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version), 0);
    long failed_runs = 0;
    // Run 0 is the one in which no allocation fails, so it must succeed; in the others k names the
    // allocation that does.
    const long total = testsupport::sweep_allocations([&](long k) {
        MockServer srv;
        // The script has no unbind step and finish() is not called, since a failing run may stop
        // at any point of the exchange.
        srv.expect(ber::delete_request(1, "cn=a")).send(ber::result(1, 0x6b, 0));
        ASSERT_TRUE(srv.start());
        LDAP *ld = nullptr;
        if (ldap_initialize(&ld, srv.url().c_str()) != LDAP_SUCCESS) {
            ++failed_runs;
            return;
        }
        const int id = send_delete(ld, "cn=a");
        LDAPMessage *res = nullptr;
        // The answer is awaited only if the delete went out with id 1. A failed send becomes -1,
        // so both kinds of failure reach the same checks below.
        const int tag = id == 1 ? ldap_result(ld, 1, LDAP_MSG_ALL, nullptr, &res) : -1;
        if (k == 0) {
            EXPECT_EQ(tag, 0x6b);
        } else if (tag != 0x6b) {
            ++failed_runs;
            // 83 when the test's own encoding ran out.
            EXPECT_TRUE(ld->ld_errno == LDAP_NO_MEMORY || ld->ld_errno == LDAP_SERVER_DOWN ||
                        ld->ld_errno == LDAP_ENCODING_ERROR)
                << "allocation " << k << ": " << ld->ld_errno;
        }
        ldap_msgfree(res);
        ldap_unbind(ld);
    });
    // Guards against an empty sweep: without enough allocations and at least one failed run, the
    // checks above would have proved nothing.
    EXPECT_GT(total, 5);
    EXPECT_GT(failed_runs, 0);
}

namespace {

// Carries data both ways between a test case and record_rebind, whose signature has no room for a
// context pointer. The case sets answer and leave_errno beforehand; the callback fills in the
// rest.
struct RebindSeen {
    int calls = 0;
    std::string url;
    int request = 0;
    ber_int_t msgid = 0;
    bool on_new_default = false;
    int answer = 0;
    int leave_errno = 0;
};
RebindSeen rebind_seen;

int record_rebind(LDAP *ld, const char *url, int request, ber_int_t msgid)
{
    ++rebind_seen.calls;
    rebind_seen.url = url;
    rebind_seen.request = request;
    rebind_seen.msgid = msgid;
    // While it runs, the new connection stands in for the default one.
    rebind_seen.on_new_default = ld->ld_defconn != nullptr && ld->ld_defconn->lconn_rebind_inprogress == 1;
    // Zero leaves ld_errno alone, which is how a case shows a callback that refuses without giving
    // a code.
    if (rebind_seen.leave_errno != 0) ld->ld_errno = rebind_seen.leave_errno;
    return rebind_seen.answer;
}

}  // namespace

// A connection opened to follow a referral is bound before it is used:
// through the application's callback, or anonymously. A failed bind closes
// it without an unbind, and the child request fails with the bind's code
// (81 when it left none), the parent's count of children unchanged.
TEST(Request, ReferralConnectionIsBoundFirstAndDroppedWhenTheBindFails)
{
    struct Case {
        const char *what;
        bool callback;
        int answer;  // the callback's return, or the server's answer to the anonymous bind
        int leave_errno;
        int want_errno;
    } cases[] = {
        {"callback binds", true, 0, 0, LDAP_SUCCESS},
        {"callback refuses", true, LDAP_INVALID_CREDENTIALS, 0, LDAP_SERVER_DOWN},
        {"callback refuses with a code", true, LDAP_INVALID_CREDENTIALS, LDAP_INVALID_CREDENTIALS,
         LDAP_INVALID_CREDENTIALS},
        {"no callback: anonymous bind", false, 0, 0, LDAP_SUCCESS},
        {"no callback: anonymous bind refused", false, LDAP_UNWILLING_TO_PERFORM, 0,
         LDAP_UNWILLING_TO_PERFORM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The record is shared by all cases, so it is reset first; otherwise calls would add up
        // from one case to the next.
        rebind_seen = RebindSeen{};
        rebind_seen.answer = c.answer;
        rebind_seen.leave_errno = c.leave_errno;
        // Ids: the delete 1, the referred delete 2, an anonymous bind 3;
        // the unbinds follow, newest connection first.
        const int bind_ids = c.callback ? 0 : 1;
        MockServer first, second;
        // With a callback the second connection's unbind is 3 and this one's 4; an anonymous bind
        // shifts them to 4 and 5. After a failed bind the second connection sends no unbind, so
        // this one gets 3 or 4.
        first.expect(ber::delete_request(1, "cn=a"))
            .expect_unbind(c.want_errno == 0 ? 4 + bind_ids : 3 + bind_ids)
            .expect_close();
        if (!c.callback)
            second.expect(ber::simple_bind(3, "", ""))
                .send(ber::result(3, 0x61, c.answer));
        if (c.want_errno == LDAP_SUCCESS)
            second.expect(ber::delete_request(2, "cn=a,o=b"))
                .expect_unbind(3 + bind_ids)
                .expect_close();
        else
            second.expect_close();  // no unbind on a connection that was never bound
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(second.start());
        Session s(first.url());
        if (c.callback) {
            ASSERT_EQ(ldap_set_rebind_proc(s.get(), record_rebind), 0);
        }
        ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
        LDAPRequest *root = ldap_find_request_by_msgid(s.get(), 1);
        const LDAPConn *defconn = s->ld_defconn;

        auto url = parse_url(second.url());
        std::string ref = second.url() + "cn=a,o=b";
        // The id is the root's 1, not the child's 2, and it is what the callback receives as
        // msgid. The URL points into ref, which must therefore outlive the send.
        LDAPreqinfo info{1, static_cast<int>(LDAP_REQ_DELETE), ref.data()};
        BerElement *ber = ldap_alloc_ber_with_options(s.get());
        const auto id = static_cast<ber_int_t>(++s->ld_msgid);
        ber_printf(ber, "{its}", id, LDAP_REQ_DELETE, "cn=a,o=b");
        // Plays the part of following a referral: a server list with no connection makes the call
        // open a new one, and info makes it bind there before the child is sent.
        const int rc = ldap_send_server_request(s.get(), ber, id, root, url.get(), nullptr, &info);
        EXPECT_EQ(s->ld_defconn, defconn) << "the default connection is back";
        if (c.callback) {
            EXPECT_EQ(rebind_seen.calls, 1);
            EXPECT_EQ(rebind_seen.url, ref);
            EXPECT_EQ(rebind_seen.request, static_cast<int>(LDAP_REQ_DELETE));
            EXPECT_EQ(rebind_seen.msgid, 1);
            EXPECT_TRUE(rebind_seen.on_new_default);
        }
        if (c.want_errno == LDAP_SUCCESS) {
            EXPECT_EQ(rc, 2);
            EXPECT_EQ(root->lr_outrefcnt, 1);
            EXPECT_EQ(count_connections(s.get()), 2);
            EXPECT_EQ(s->ld_conns->lconn_rebind_inprogress, 0);
            // Unlike the default connection, this one has no extra reference from the handle.
            EXPECT_EQ(s->ld_conns->lconn_refcnt, 1) << "the child's reference only";
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(s->ld_errno, c.want_errno);
            EXPECT_EQ(root->lr_outrefcnt, 0);
            EXPECT_EQ(count_connections(s.get()), 1);
            // Checked before the session is unbound, so the close must have come from the failed
            // bind and not from the cleanup below.
            EXPECT_EQ(second.finish(), "");
        }
        ldap_unbind(s.take());
        EXPECT_EQ(first.finish(), "");
        EXPECT_EQ(second.finish(), "");
    }
}
