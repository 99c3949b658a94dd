// Abandon in each situation: a complete answer already queued, a request in
// progress, an id never used, a child, a request with children on other
// connections, a handle that never connected, and a refused client control.
#include <gtest/gtest.h>

#include <chrono>

#include "exchange_util.h"

using namespace coretest;
using std::chrono::milliseconds;

// The answers to both requests come in one batch, with the delete's last. Waiting for id 2
// therefore takes in the whole answer to id 1 first and leaves it queued, which is the state the
// abandon has to meet.
TEST(Abandon, CompleteAnswerAlreadyQueuedIsReleasedAndNothingIsSent)
{
    MockServer srv;
    srv.expect(search_request(1, "o=x"))
        .expect(ber::delete_request(2, "cn=d"))
        .send(ber::cat({ber::entry(1, "cn=1,o=x"), ber::result(1, 0x65, 0), ber::result(2, 0x6b, 0)}))
        .expect_unbind(3)  // id 3: no abandon request took it
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);
    ASSERT_EQ(send_delete(s.get(), "cn=d"), 2);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(s.get(), 2, LDAP_MSG_ALL, nullptr, &res), 0x6b);
    ldap_msgfree(res);
    ASSERT_EQ(render_queue(s.get()), "1:64 1:65");

    // An error is planted so that the success checked below must have been stored by the abandon
    // itself.
    s->ld_errno = LDAP_OTHER;
    EXPECT_EQ(ldap_abandon_ext(s.get(), 1, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(s->ld_errno, LDAP_SUCCESS);
    EXPECT_EQ(render_queue(s.get()), "");
    // The final result of id 1 had already arrived, so no later message needs to be recognised and
    // dropped, and the id is not listed.
    EXPECT_EQ(abandoned_ids(s.get()), std::vector<int>{});
    // The server's script ends with the unbind and the close, so the handle has to be unbound
    // before finish() can report a completed exchange.
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

TEST(Abandon, RequestInProgressIsAbandonedOnItsConnectionAndLateAnswersAreDropped)
{
    MockServer srv;
    srv.expect(search_request(1, "o=x"))
        .send(ber::entry(1, "cn=early,o=x"))
        .expect(ber::abandon_request(2, 1))
        .expect(ber::delete_request(3, "cn=d"))
        .send(ber::cat({ber::entry(1, "cn=late,o=x"), ber::result(1, 0x65, 0), ber::result(3, 0x6b, 0)}))
        .expect_unbind(4)
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);
    // Wait until the first entry is queued.
    LDAPMessage *res = nullptr;
    timeval tv{0, 300000};
    // LDAP_MSG_ALL waits for the final result, which the server does not send yet. The call gives
    // up after 0.3 seconds with 0, and the entry it read meanwhile stays queued.
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, &tv, &res), 0);
    ASSERT_EQ(render_queue(s.get()), "1:64");
    // The running search accounts for one of the two references. The count must drop to 1 once the
    // abandon removes the request, and the connection must stay open for the delete that follows.
    ASSERT_EQ(s->ld_defconn->lconn_refcnt, 2);

    TraceCapture trace;
    EXPECT_EQ(ldap_abandon(s.get(), 1), 0);
    EXPECT_EQ(render_queue(s.get()), "") << "what was queued for it goes too";
    EXPECT_EQ(count_requests(s.get()), 0);
    EXPECT_EQ(s->ld_defconn->lconn_refcnt, 1);
    // The server may have answered before it saw the abandon, so the id is kept to recognise what
    // still comes in for it.
    EXPECT_EQ(abandoned_ids(s.get()), std::vector<int>{1});

    ASSERT_EQ(send_delete(s.get(), "cn=d"), 3);
    // Any id is accepted here on purpose: if the late answer to id 1 were let through, its result
    // would come back in place of the delete's, which is 3 because the abandon took id 2.
    EXPECT_EQ(ldap_result(s.get(), LDAP_RES_ANY, LDAP_MSG_ALL, nullptr, &res), 0x6b);
    EXPECT_EQ(ldap_msgid(res), 3);
    ldap_msgfree(res);
    EXPECT_EQ(render_queue(s.get()), "");
    // Two messages arrive late for id 1, an entry and a result, and each must leave its own trace
    // line.
    EXPECT_EQ(trace.count("abandoned\n"), 2);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

// Entries and a reference queued: the search still runs on its server,
// whatever the last queued message happens to be.
TEST(Abandon, PartialChainIsReleasedAndTheAbandonStillSent)
{
    // Both orders are run because a check that looked only at the end of the queued chain could
    // take one of them for a complete answer.
    for (const bool reference_last : {false, true}) {
        SCOPED_TRACE(reference_last ? "reference last" : "entry last");
        MockServer srv;
        srv.expect(search_request(1, "o=x"));
        if (reference_last)
            srv.send(ber::cat({ber::entry(1, "cn=1,o=x"), ber::reference(1, {kNowhere + "o=y"})}));
        else
            srv.send(ber::cat({ber::reference(1, {kNowhere + "o=y"}), ber::entry(1, "cn=1,o=x")}));
        // The reference goes to a server that cannot be reached: the try
        // takes id 2, and the reference reaches the caller as it came.
        srv.expect(ber::abandon_request(3, 1)).expect_unbind(4).expect_close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        ASSERT_EQ(send_search(s.get(), "o=x"), 1);
        LDAPMessage *res = nullptr;
        timeval tv{0, 300000};
        // Id 9 is never used, so these calls only read and queue what arrives. The text wanted,
        // such as "1:64 1:73", is 9 characters long, and at 0.3 seconds a try the loop gives up
        // after about 6 seconds.
        for (int i = 0; i < 20 && render_queue(s.get()).size() < 9; ++i)
            ldap_result(s.get(), 9, LDAP_MSG_ALL, &tv, &res);
        ASSERT_EQ(render_queue(s.get()), reference_last ? "1:64 1:73" : "1:73 1:64");
        EXPECT_EQ(ldap_abandon_ext(s.get(), 1, nullptr, nullptr), LDAP_SUCCESS);
        EXPECT_EQ(render_queue(s.get()), "");
        EXPECT_EQ(count_requests(s.get()), 0);
        EXPECT_EQ(abandoned_ids(s.get()), std::vector<int>{1});
        ldap_unbind(s.take());
        EXPECT_EQ(srv.finish(), "");
    }
}

TEST(Abandon, IdNeverUsedGoesOutOnTheDefaultConnectionAndIsListed)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a"))
        .expect(ber::abandon_request(2, 42))
        .expect(ber::abandon_request(3, 43))
        .expect_unbind(4)
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    EXPECT_EQ(ldap_abandon_ext(s.get(), 42, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_abandon(s.get(), 43), 0);
    // Ids are listed in the order of the calls, even though no request of this handle ever had
    // them.
    EXPECT_EQ(abandoned_ids(s.get()), (std::vector<int>{42, 43}));
    EXPECT_EQ(count_requests(s.get()), 1) << "request 1 is not touched";
    // Request 1 still holds its reference, and the two abandon requests have added none, as
    // nothing waits for an answer to them.
    EXPECT_EQ(s->ld_defconn->lconn_refcnt, 2);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

TEST(Abandon, NeverConnectedHandleHasNothingToSendOnButListsTheId)
{
    LDAP *ld = nullptr;
    // Initialising only stores the address and opens no connection, so the handle has no default
    // connection when the abandon is tried.
    ASSERT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:1/"), LDAP_SUCCESS);
    EXPECT_EQ(ldap_abandon_ext(ld, 5, nullptr, nullptr), LDAP_SERVER_DOWN);
    EXPECT_EQ(ld->ld_errno, LDAP_SERVER_DOWN);
    // The older call reports failure as a plain -1, where ldap_abandon_ext returns the code
    // itself.
    EXPECT_EQ(ldap_abandon(ld, 6), -1);
    // The ids are listed although sending failed both times.
    EXPECT_EQ(abandoned_ids(ld), (std::vector<int>{5, 6}));
    EXPECT_EQ(ld->ld_msgid, 0u) << "no request was encoded";
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST(Abandon, CriticalClientControlIsRefusedBeforeAnythingHappens)
{
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:1/"), LDAP_SUCCESS);
    // The last member marks the control critical, which is what forces a refusal: a client control
    // that is not understood may be ignored only if it is not critical.
    LDAPControl ctl{const_cast<char *>("1.2.3"), {0, nullptr}, 1};
    LDAPControl *ctrls[] = {&ctl, nullptr};
    EXPECT_EQ(ldap_abandon_ext(ld, 5, nullptr, ctrls), LDAP_NOT_SUPPORTED);
    // Compare the handle above, which also could not send but did list its id: the controls must
    // be checked before the list is touched.
    EXPECT_EQ(abandoned_ids(ld), std::vector<int>{});
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST(Abandon, ServerControlsTravelWithTheAbandonRequest)
{
    // The expected bytes are the OID and a true criticality inside the list tagged 0xa0. The
    // control given below has a null value, so no value element may appear.
    const Bytes controls = ber::seq({ber::seq({ber::octets("1.2.3"), ber::tlv(0x01, {0xff})})}, 0xa0);
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a"))
        .expect(ber::message(2, ber::integer(1, 0x50), controls))
        .expect_unbind(3)
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    LDAPControl ctl{const_cast<char *>("1.2.3"), {0, nullptr}, 1};
    LDAPControl *ctrls[] = {&ctl, nullptr};
    EXPECT_EQ(ldap_abandon_ext(s.get(), 1, ctrls, nullptr), LDAP_SUCCESS);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

TEST(Abandon, ChildCannotBeAbandonedDirectly)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a"))
        .expect(ber::delete_request(2, "cn=child"))
        .expect_unbind(3)
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    // The child is made by hand: it takes the next message id, 2, names the first request as its
    // parent and goes out on the default connection, so one server sees both.
    LDAPRequest *root = ldap_find_request_by_msgid(s.get(), 1);
    BerElement *ber = ldap_alloc_ber_with_options(s.get());
    const auto id = static_cast<ber_int_t>(++s->ld_msgid);
    ber_printf(ber, "{its}", id, LDAP_REQ_DELETE, "cn=child");
    ASSERT_EQ(ldap_send_server_request(s.get(), ber, id, root, nullptr, s->ld_defconn, nullptr), 2);

    EXPECT_EQ(ldap_abandon_ext(s.get(), 2, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(s->ld_errno, LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_abandon(s.get(), 2), -1);
    // The refusal must leave parent and child both in place. The server's script agrees: the
    // unbind has id 3, so no abandon request was encoded.
    EXPECT_EQ(count_requests(s.get()), 2);
    EXPECT_EQ(abandoned_ids(s.get()), std::vector<int>{});
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

// A search that followed two continuation references: the children get an
// abandon request each on their own connections, the search itself none
// (it only waits for them), all three records go and all three ids are
// listed; the referral connections, left without requests, are unbound.
TEST(Abandon, SearchChasingReferencesAbandonsEachChildOnItsConnection)
{
    // The newest child is abandoned first, each abandon and each unbind
    // taking the next id.
    MockServer third;
    third.expect(search_request(3, "o=three"))
        .expect(ber::abandon_request(4, 3))
        .expect_unbind(5)
        .expect_close();
    MockServer second;
    second.expect(search_request(2, "o=two"))
        .expect(ber::abandon_request(6, 2))
        .expect_unbind(7)
        .expect_close();
    MockServer first;
    // The ids add up to 8: three searches take 1 to 3, the abandon and unbind for the third server
    // 4 and 5, those for the second 6 and 7, and the handle's own unbind comes last.
    first.expect(search_request(1, "o=x")).expect_unbind(8).expect_close();
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(third.start());

    Session s(first.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);
    LDAPRequest *root = ldap_find_request_by_msgid(s.get(), 1);
    ASSERT_NE(root, nullptr);
    // The servers send no references in this test, so the state that following one would leave is
    // set by hand.
    root->lr_status = LDAP_REQST_CHASINGREFS;
    // The order matters: the second server's child gets id 2 and the third's id 3, as their
    // scripts expect.
    for (const auto &[srv, base] : {std::pair{&second, "o=two"}, std::pair{&third, "o=three"}}) {
        auto url = parse_url(srv->url());
        BerElement *ber = ldap_alloc_ber_with_options(s.get());
        const auto id = static_cast<ber_int_t>(++s->ld_msgid);
        // After the base come scope 2 (the whole subtree), then zeros for alias handling, both
        // limits and the types-only flag. Tag 0x87 turns the string after it into a presence
        // filter on objectClass, and the empty braces ask for no particular attributes.
        ber_printf(ber, "{it{seeiibts{}}}", id, LDAP_REQ_SEARCH, base, 2, 0, 0, 0, 0,
                   static_cast<ber_tag_t>(0x87), "objectClass");
        // No connection is passed, only the URL, so each child gets a connection of its own. The
        // count of 3 below confirms it.
        ASSERT_EQ(ldap_send_server_request(s.get(), ber, id, root, url.get(), nullptr, nullptr), id);
    }
    ASSERT_EQ(count_connections(s.get()), 3);

    EXPECT_EQ(ldap_abandon_ext(s.get(), 1, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(count_requests(s.get()), 0);
    EXPECT_EQ(count_connections(s.get()), 1);
    EXPECT_EQ(s->ld_defconn->lconn_refcnt, 1);
    // The children are listed before the search they belong to, newest first, matching the order
    // in which their servers are told.
    EXPECT_EQ(abandoned_ids(s.get()), (std::vector<int>{3, 2, 1}));
    // These two scripts can finish before the handle is unbound, because the abandon has already
    // closed their connections. The first server still waits for the unbind below.
    EXPECT_EQ(second.finish(), "");
    EXPECT_EQ(third.finish(), "");
    ldap_unbind(s.take());
    EXPECT_EQ(first.finish(), "");
}
