// Requests and results over a real connection to the scripted server: the
// default connection and its references, message ids, ldap_result over
// chains, ids, time limits and buffered input, the errors of a broken
// connection, and the merged result of a request with children.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <chrono>

#include "exchange_util.h"

using namespace coretest;
using std::chrono::milliseconds;

namespace {

// Zero seconds and zero microseconds make ldap_result a poll: it takes what is already queued or
// readable and otherwise returns 0 at once. The tests keep the value in a local variable because
// ldap_result wants a pointer.
timeval poll_now() { return {0, 0}; }

}  // namespace

// Follows the reference count of the default connection through one request: no connection before
// the first send, 2 while the request is out, 1 once its answer has been handed over. The handle's
// own reference is what keeps the connection open between requests.
TEST(Exchange, FirstRequestOpensTheDefaultConnectionAndHoldsItUntilAnswered)
{
    MockServer srv;
    // The script fixes the message ids as well as the order. Two deletes use ids 1 and 2, and the
    // unbind draws the next number from the same counter, hence 3. An extra message sent by the
    // library would shift these ids and fail the script.
    srv.expect(ber::delete_request(1, "cn=a"))
        .send(ber::result(1, 0x6b, 0))
        .expect(ber::delete_request(2, "cn=b"))
        .send(ber::result(2, 0x6b, 0))
        .expect_unbind(3)
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(s->ld_defconn, nullptr);

    EXPECT_EQ(send_delete(s.get(), "cn=a"), 1);
    ASSERT_NE(s->ld_defconn, nullptr);
    // The default connection works on the handle's own socket buffer, not on a second one, so
    // s->ld_sb can be used to look at its input.
    EXPECT_EQ(s->ld_defconn->lconn_sb, s->ld_sb);
    EXPECT_EQ(s->ld_defconn->lconn_refcnt, 2) << "the handle's and the request's";
    EXPECT_EQ(count_requests(s.get()), 1);

    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), 0x6b);
    EXPECT_EQ(ldap_msgid(res), 1);
    EXPECT_EQ(ldap_msgtype(res), 0x6b);
    EXPECT_EQ(outcome_of(res).code, 0);
    ldap_msgfree(res);
    // Handing out the final result removed the request and dropped its reference, which leaves
    // only the handle's.
    EXPECT_EQ(s->ld_defconn->lconn_refcnt, 1);
    EXPECT_EQ(count_requests(s.get()), 0);

    // The connection stays and the next request gets the next id.
    const LDAPConn *first = s->ld_defconn;
    EXPECT_EQ(send_delete(s.get(), "cn=b"), 2);
    // Comparing the pointer with the one saved earlier shows that the connection was reused; the
    // count below shows that no other was opened beside it.
    EXPECT_EQ(s->ld_defconn, first);
    EXPECT_EQ(count_connections(s.get()), 1);
    EXPECT_EQ(ldap_result(s.get(), 2, LDAP_MSG_ALL, nullptr, &res), 0x6b);
    ldap_msgfree(res);

    // take() empties the Session, so its destructor does not unbind a second time. The unbind has
    // to come before finish(), because the script still expects the unbind message and the close
    // that follows it.
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

// When the last message of a chain is read inside the call, ldap_result returns the tag of that
// message, here 0x65. The next test covers the other case, where the same chain is already queued
// and 0x64 comes back.
TEST(Exchange, WholeSearchChainArrivingDuringTheCallCarriesTheResultTag)
{
    MockServer srv;
    // The three entries go out in pieces of 7 bytes, 1 ms apart, so messages are split across
    // reads and the chain has to be collected over many wake-ups of a single ldap_result call.
    srv.expect(search_request(1, "o=x"))
        .send(ber::cat({ber::entry(1, "cn=1,o=x"), ber::entry(1, "cn=2,o=x"),
                        ber::entry(1, "cn=3,o=x")}),
              {.chunk = 7, .gap = milliseconds(1)})
        .send(ber::result(1, 0x65, 0))
        .expect_unbind(2)
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);

    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), 0x65);
    EXPECT_EQ(render_chain(res), "1:64 1:64 1:64 1:65");
    EXPECT_EQ(render_queue(s.get()), "");
    // lm_next links the chains in the queue and lm_chain the messages within one chain. A chain
    // given to the caller must no longer point into the queue.
    EXPECT_EQ(res->lm_next, nullptr);
    // ldap_msgfree frees the whole chain and returns the type of the last message in it, so the
    // value is 0x65 although the chain starts with an entry.
    EXPECT_EQ(ldap_msgfree(res), 0x65);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

TEST(Exchange, ChainAlreadyQueuedIsHandedOutWithItsFirstTag)
{
    MockServer srv;
    // The server holds back everything until both requests are in, then puts the full answer to
    // the search ahead of the answer to the delete. Waiting for id 2 therefore has to read past
    // the four messages of id 1.
    srv.expect(search_request(1, "o=x"))
        .expect(ber::delete_request(2, "cn=d"))
        .send(ber::cat({ber::entry(1, "cn=1,o=x"), ber::entry(1, "cn=2,o=x"),
                        ber::entry(1, "cn=3,o=x"), ber::result(1, 0x65, 0),
                        ber::result(2, 0x6b, 0)}))
        .expect_unbind(3)
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);
    ASSERT_EQ(send_delete(s.get(), "cn=d"), 2);

    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(s.get(), 2, LDAP_MSG_ALL, nullptr, &res), 0x6b);
    ldap_msgfree(res);
    // Messages read while waiting for another id are not lost: they are gathered under their own
    // id as one chain, in arrival order.
    EXPECT_EQ(render_queue(s.get()), "1:64 1:64 1:64 1:65");

    timeval tv = poll_now();
    // The whole chain is in the queue, so a poll is enough to get it. The return value is the type
    // of its first message, 0x64; a caller that wants to know whether the result is included has
    // to walk the chain.
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, &tv, &res), 0x64);
    EXPECT_EQ(render_chain(res), "1:64 1:64 1:64 1:65");
    EXPECT_EQ(render_queue(s.get()), "");
    ldap_msgfree(res);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

// A queued chain that is taken from piece by piece while more of it
// arrives: the pieces still come in arrival order, and the whole chain is
// handed out only with its result, however it was taken apart before.
TEST(Exchange, QueuedChainTakenApartWhileMoreArrivesKeepsArrivalOrder)
{
    MockServer srv;
    // The ids run as follows: search 1, delete 2, the try of the unreachable referral server 3,
    // second delete 4, unbind 5. The second half of the search answer is sent only after delete 4
    // has arrived, so the test decides when the chain may grow.
    srv.expect(search_request(1, "o=x"))
        .expect(ber::delete_request(2, "cn=d"))
        .send(ber::cat({ber::entry(1, "cn=1,o=x"), ber::entry(1, "cn=2,o=x"),
                        ber::reference(1, {kNowhere + "o=y"}), ber::result(2, 0x6b, 0)}))
        .expect(ber::delete_request(4, "cn=e"))
        .send(ber::cat({ber::entry(1, "cn=3,o=x"), ber::result(1, 0x65, 0), ber::result(4, 0x6b, 0)}))
        .expect_unbind(5)
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);
    ASSERT_EQ(send_delete(s.get(), "cn=d"), 2);

    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(s.get(), 2, LDAP_MSG_ALL, nullptr, &res), 0x6b);
    ldap_msgfree(res);
    EXPECT_EQ(render_queue(s.get()), "1:64 1:64 1:73");

    // Without its result the chain is not to be had whole.
    timeval tv = poll_now();
    // The queue holds three messages of id 1 but no 0x65, so LDAP_MSG_ALL reports 0 and leaves
    // them where they are.
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, &tv, &res), 0);
    // LDAP_MSG_ONE does not need the result: it detaches the head of the queued chain, and the
    // next message becomes the new head.
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ONE, nullptr, &res), 0x64);
    EXPECT_EQ(render_chain(res), "1:64");
    ldap_msgfree(res);
    EXPECT_EQ(render_queue(s.get()), "1:64 1:73");
    tv = poll_now();
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, &tv, &res), 0);

    // The reference could not be followed (its try took id 3).
    ASSERT_EQ(send_delete(s.get(), "cn=e"), 4);
    // The two messages left from before, 1:64 and 1:73, are joined by the new 1:64 and 1:65. The
    // chain is completed by a message read during this call, so the tag is that of the result,
    // 0x65, and not that of the head.
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), 0x65);
    EXPECT_EQ(render_chain(res), "1:64 1:73 1:64 1:65");
    ldap_msgfree(res);
    EXPECT_EQ(ldap_result(s.get(), 4, LDAP_MSG_ALL, nullptr, &res), 0x6b);
    ldap_msgfree(res);
    EXPECT_EQ(render_queue(s.get()), "");
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

// Runs the same exchange twice, once reading from the connection as the caller asks and once with
// the chain queued beforehand. Both ways have to give the same sequence of single messages.
TEST(Exchange, OneAtATimeGivesTheMessagesInArrivalOrderQueuedOrNot)
{
    for (const bool queued_first : {false, true}) {
        SCOPED_TRACE(queued_first ? "chain queued first" : "read as asked");
        MockServer srv;
        srv.expect(search_request(1, "o=x"))
            .send(ber::cat({ber::entry(1, "cn=1,o=x"), ber::entry(1, "cn=2,o=x"),
                            ber::entry(1, "cn=3,o=x"), ber::result(1, 0x65, 0)}))
            .expect_unbind(2)
            .expect_close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        ASSERT_EQ(send_search(s.get(), "o=x"), 1);
        LDAPMessage *res = nullptr;
        if (queued_first) {
            // Asked for an id that never comes: everything gets queued.
            timeval tv{1, 0};
            // Only id 1 is in use, so this wait runs its full second. Meanwhile the four messages
            // of id 1 are read and queued, which sets up the second variant.
            EXPECT_EQ(ldap_result(s.get(), 5, LDAP_MSG_ALL, &tv, &res), 0);
            EXPECT_EQ(s->ld_errno, LDAP_TIMEOUT);
            EXPECT_EQ(render_queue(s.get()), "1:64 1:64 1:64 1:65");
        }
        std::string got;
        // Three entries and one result make four calls. The assertion on the tag stops the test on
        // a timeout (0) or an error (-1), before res is dereferenced.
        for (int i = 0; i < 4; ++i) {
            const int tag = ldap_result(s.get(), 1, LDAP_MSG_ONE, nullptr, &res);
            ASSERT_GT(tag, 0);
            // Each message has to come without the rest of its chain; otherwise the ldap_msgfree
            // below would free messages that are still to be delivered.
            EXPECT_EQ(res->lm_chain, nullptr);
            got += render_chain(res) + " ";
            EXPECT_EQ(ldap_msgfree(res), tag);
        }
        EXPECT_EQ(got, "1:64 1:64 1:64 1:65 ");
        EXPECT_EQ(render_queue(s.get()), "");
        ldap_unbind(s.take());
        EXPECT_EQ(srv.finish(), "");
    }
}

TEST(Exchange, AnyIdTakesTheFirstQueuedChainOrWaitsForTheNextMessage)
{
    MockServer srv;
    // The answers come out of order, 2 before 1, and the answer to 3 follows 100 ms later. This
    // gives one answer that gets queued and one that has to be waited for.
    srv.expect(ber::delete_request(1, "cn=a"))
        .expect(ber::delete_request(2, "cn=b"))
        .expect(ber::delete_request(3, "cn=c"))
        .send(ber::cat({ber::result(2, 0x6b, 0), ber::result(1, 0x6b, 0)}))
        .pause(milliseconds(100))
        .send(ber::result(3, 0x6b, 0))
        .expect_unbind(4)
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    for (const char *dn : {"cn=a", "cn=b", "cn=c"}) ASSERT_GT(send_delete(s.get(), dn), 0);

    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), 0x6b);
    EXPECT_EQ(ldap_msgid(res), 1);
    ldap_msgfree(res);
    EXPECT_EQ(render_queue(s.get()), "2:6b");
    // LDAP_RES_ANY looks at the queue first and finds the answer to id 2, left there by the wait
    // for id 1. The next call finds the queue empty and blocks until the answer to id 3 arrives.
    EXPECT_EQ(ldap_result(s.get(), LDAP_RES_ANY, LDAP_MSG_ONE, nullptr, &res), 0x6b);
    EXPECT_EQ(ldap_msgid(res), 2);
    ldap_msgfree(res);
    EXPECT_EQ(ldap_result(s.get(), LDAP_RES_ANY, LDAP_MSG_ONE, nullptr, &res), 0x6b);
    EXPECT_EQ(ldap_msgid(res), 3);
    ldap_msgfree(res);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

TEST(Exchange, ZeroTimeValuePollsAndTimesOut)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a")).expect_unbind(2).expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    timeval tv = poll_now();
    // res starts as a non-null pointer that is no message, so the later check for null proves that
    // ldap_result clears it on a timeout. With a null start the check would prove nothing.
    LDAPMessage *res = reinterpret_cast<LDAPMessage *>(&tv);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, &tv, &res), 0);
    // The server does not answer at all, so a call that waited would not come back in time. The
    // 500 ms are slack for a busy machine, not an expected duration.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(500));
    EXPECT_EQ(s->ld_errno, LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(s->ld_defconn->lconn_refcnt, 2) << "the request still runs";
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

TEST(Exchange, TimeLimitRunsOutWhileAnswersForOthersKeepArriving)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a")).expect(search_request(2, "o=x"));
    // Ten entries at intervals of 250 ms keep the connection busy for about 2.5 s, longer than the
    // 2 s limit below. If each arrival started the limit afresh, the wait for id 1 would outlast
    // it.
    for (int i = 0; i < 10; ++i) srv.send(ber::entry(2, "cn=e,o=x")).pause(milliseconds(250));
    srv.send(ber::result(2, 0x65, 0)).expect_unbind(3).expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    ASSERT_EQ(send_search(s.get(), "o=x"), 2);

    timeval tv{2, 0};
    LDAPMessage *res = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    // Id 1 gets no answer in this script. The call wakes up for each entry of id 2, queues it and
    // has to go on with the time that is left.
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, &tv, &res), 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(s->ld_errno, LDAP_TIMEOUT);
    // Whole seconds of the clock: two of its ticks, which is more than one
    // second and less than three.
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, milliseconds(2900));
    EXPECT_EQ(tv.tv_sec, 2) << "the caller's time value is not changed";
    // Some entries of id 2 must have been queued by now. Their number depends on timing, so only
    // the presence of the chain is checked.
    EXPECT_NE(render_queue(s.get()), "");
    // What arrived meanwhile was kept for its own request.
    ASSERT_EQ(ldap_result(s.get(), 2, LDAP_MSG_ALL, nullptr, &res), 0x65);
    EXPECT_EQ(render_chain(res), "2:64 2:64 2:64 2:64 2:64 2:64 2:64 2:64 2:64 2:64 2:65");
    ldap_msgfree(res);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

TEST(Exchange, TimeLimitBelowOneSecondLastsThroughTheEntries)
{
    // Entries that come in well within the limit do not end the wait, nor
    // does the wall clock's second turning over meanwhile; a limit that is
    // overrun ends after its fraction of a second, not later.
    struct Case {
        timeval tv;
        int gap_ms;  // between the entries
        int entries;
        bool completes;
    };
    // The pauses add up to 5 x 40 = 200 ms against 600 ms, 5 x 150 = 750 ms against 1 s, and 4 x
    // 200 = 800 ms against 300 ms. Only the last case runs over its limit.
    const Case cases[] = {
        {{0, 600000}, 40, 5, true},
        {{1, 0}, 150, 5, true},
        {{0, 300000}, 200, 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.tv.tv_sec) + "." + std::to_string(c.tv.tv_usec) + " s");
        MockServer srv;
        srv.expect(search_request(1, "o=x"));
        std::string want;
        // Each entry sent adds one "1:64 " to the expected chain, so the trailing blank is already
        // there when "1:65" is appended.
        for (int i = 0; i < c.entries; ++i) {
            srv.send(ber::entry(1, "cn=e,o=x")).pause(milliseconds(c.gap_ms));
            want += "1:64 ";
        }
        srv.send(ber::result(1, 0x65, 0)).expect_unbind(2).expect_close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        ASSERT_EQ(send_search(s.get(), "o=x"), 1);

        // The call works on a copy, so that the checks at the end of the loop can compare it with
        // the untouched limit of the case.
        timeval tv = c.tv;
        LDAPMessage *res = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        const int got = ldap_result(s.get(), 1, LDAP_MSG_ALL, &tv, &res);
        const auto took = std::chrono::steady_clock::now() - t0;
        const auto limit =
            std::chrono::seconds(c.tv.tv_sec) + std::chrono::microseconds(c.tv.tv_usec);
        if (c.completes) {
            EXPECT_EQ(got, 0x65);
            EXPECT_EQ(render_chain(res), want + "1:65");
            ldap_msgfree(res);
        } else {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(s->ld_errno, LDAP_TIMEOUT);
            EXPECT_EQ(res, nullptr);
            // For the 300 ms case the call has to return after at least 300 ms and before 450 ms.
            // Rounding the limit down to 0 s would miss the lower bound, rounding it up to 1 s the
            // upper one.
            EXPECT_GE(took, limit);
            EXPECT_LT(took, limit + milliseconds(150));
            // The rest is still collected under its id.
            ASSERT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), 0x65);
            EXPECT_EQ(render_chain(res), want + "1:65");
            ldap_msgfree(res);
        }
        EXPECT_EQ(tv.tv_sec, c.tv.tv_sec);
        EXPECT_EQ(tv.tv_usec, c.tv.tv_usec);
        ldap_unbind(s.take());
        EXPECT_EQ(srv.finish(), "");
    }
}

TEST(Exchange, BufferedInputIsReadBeforeWaitingOneMessagePerWakeUp)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a"))
        .expect(ber::delete_request(2, "cn=b"))
        .send(ber::cat({ber::result(1, 0x6b, 0), ber::result(2, 0x6b, 0)}))
        .expect_unbind(3)
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    ASSERT_EQ(send_delete(s.get(), "cn=b"), 2);

    LDAPMessage *res = nullptr;
    // With LDAP_RES_ANY the call returns as soon as one request is complete, although the bytes of
    // the second answer may already have been read from the socket.
    EXPECT_EQ(ldap_result(s.get(), LDAP_RES_ANY, LDAP_MSG_ALL, nullptr, &res), 0x6b);
    EXPECT_EQ(ldap_msgid(res), 1);
    ldap_msgfree(res);
    // The second answer came in the same segment: it waits in the
    // read-ahead layer, not in the queue, and no wait is needed for it.
    EXPECT_EQ(render_queue(s.get()), "");
    EXPECT_EQ(ber_sockbuf_ctrl(s->ld_sb, SBCTL_DATA_READY, nullptr), 1);
    timeval tv = poll_now();
    // The bytes have left the socket, so select would not report it readable. The poll succeeds
    // only if ldap_result asks the buffer for pending data before it waits.
    EXPECT_EQ(ldap_result(s.get(), 2, LDAP_MSG_ALL, &tv, &res), 0x6b);
    EXPECT_EQ(ldap_msgid(res), 2);
    ldap_msgfree(res);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

TEST(Exchange, AnswersInSmallPiecesAreAssembled)
{
    // The text of 300 characters makes the lengths around it need more than one byte. Pieces of 1
    // or 2 bytes therefore end inside a tag or length, while pieces of 150 bytes split the
    // contents.
    const Bytes answer = ber::result(1, 0x6b, 32, "o=x", std::string(300, 'e'));
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{150}}) {
        SCOPED_TRACE(chunk);
        MockServer srv;
        // Only the 150-byte pieces are spaced out, by 50 ms. The message is longer than 300 bytes,
        // so it takes at least three of them, and the reader has to keep its partial message from
        // one wake-up to the next.
        srv.expect(ber::delete_request(1, "cn=a"))
            .send(answer, {.chunk = chunk, .gap = milliseconds(chunk == 150 ? 50 : 0)})
            .expect_unbind(2)
            .expect_close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
        LDAPMessage *res = nullptr;
        ASSERT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), 0x6b);
        const Outcome o = outcome_of(res);
        // Code 32 is the server's outcome and not a failure of the call: ldap_result still returns
        // the tag, and the code is found only by decoding the message.
        EXPECT_EQ(o.code, 32);
        EXPECT_EQ(o.matched, "o=x");
        EXPECT_EQ(o.text, std::string(300, 'e'));
        ldap_msgfree(res);
        ldap_unbind(s.take());
        EXPECT_EQ(srv.finish(), "");
    }
}

TEST(Exchange, AnswerToAnIdNeverSentIsTossed)
{
    MockServer srv;
    // Two answers without a matching request come before the real one: id 7, which was not sent,
    // and id 0, which the protocol reserves for notices the server sends unasked.
    srv.expect(ber::delete_request(1, "cn=a"))
        .send(ber::cat({ber::result(7, 0x6b, 0), ber::result(0, 0x78, 52), ber::result(1, 0x6b, 0)}))
        .expect_unbind(2)
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    // Captures the library's trace output from here until the end of the scope. The lines are
    // compared whole, including the newline at the end.
    TraceCapture trace;
    LDAPMessage *res = nullptr;
    // Even a wait for any id must not hand out the two stray messages, so the first one the caller
    // sees is id 1.
    EXPECT_EQ(ldap_result(s.get(), LDAP_RES_ANY, LDAP_MSG_ALL, nullptr, &res), 0x6b);
    EXPECT_EQ(ldap_msgid(res), 1);
    ldap_msgfree(res);
    EXPECT_EQ(render_queue(s.get()), "");
    EXPECT_TRUE(trace.saw("no request for response with msgid 7 (tossing)\n"));
    EXPECT_TRUE(trace.saw("no request for response with msgid 0 (tossing)\n"));
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

// How a broken exchange ends ldap_result.
TEST(Exchange, BrokenExchangesEndWithTheirCodes)
{
    // bytes is what the server sends in place of a proper answer and may be empty; close tells
    // whether it then drops the connection; code is the ld_errno expected after ldap_result has
    // returned -1.
    struct Case {
        const char *what;
        Bytes bytes;
        bool close;
        int code;
    };
    // The second case announces 12 bytes (0x0c) and delivers two before the close. The third
    // starts with 0x04, an octet string, where a message needs a sequence, 0x30. In the fourth the
    // id claims 4 bytes inside a sequence that has one left. The fifth holds a complete id 1 and
    // no operation after it.
    const Case cases[] = {
        {"closed before any answer", {}, true, LDAP_SERVER_DOWN},
        {"closed inside the answer", {0x30, 0x0c, 0x02, 0x01}, true, LDAP_SERVER_DOWN},
        {"an element that is no message", {0x04, 0x02, 'h', 'i'}, false, LDAP_LOCAL_ERROR},
        {"a message id cut short", {0x30, 0x03, 0x02, 0x04, 0x01}, false, LDAP_DECODING_ERROR},
        {"nothing after the id", {0x30, 0x03, 0x02, 0x01, 0x01}, false, LDAP_DECODING_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MockServer srv;
        srv.expect(ber::delete_request(1, "cn=a"));
        if (!c.bytes.empty()) srv.send(c.bytes);
        // After bytes that cannot be decoded the connection itself is still up, so the handle has
        // to say goodbye with an unbind under id 2. Where the server has closed, the script ends
        // with the close.
        if (c.close)
            srv.close();
        else
            srv.expect_unbind(2).expect_close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), -1);
        EXPECT_EQ(s->ld_errno, c.code);
        EXPECT_EQ(res, nullptr);
        ldap_unbind(s.take());
        EXPECT_EQ(srv.finish(), "");
    }
}

TEST(Exchange, ConnectionLostStaysLostAndNewRequestsFail)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a")).close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), -1);
    EXPECT_EQ(s->ld_errno, LDAP_SERVER_DOWN);
    EXPECT_EQ(srv.finish(), "");
    // No hang on the next call either: the closed socket reads as closed.
    timeval tv{5, 0};
    // The result has to be -1 and not 0: a call that missed the closed socket would sit out the 5
    // s and report a timeout instead.
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, &tv, &res), -1);
    EXPECT_EQ(s->ld_errno, LDAP_SERVER_DOWN);
}

TEST(Exchange, VersionThreeReferralNotFollowedReachesTheCallerAndEndsTheRequest)
{
    for (const bool chase : {true, false}) {
        SCOPED_TRACE(chase ? "referrals on" : "referrals off");
        // With chasing on, the try for the unreachable server takes id 2.
        const int next = chase ? 3 : 2;
        MockServer srv;
        // The result carries code 10, a referral, with the text "elsewhere" and one URL on a port
        // where nobody listens. Followed or not, the caller has to end up with this same message.
        srv.expect(ber::delete_request(1, "cn=a"))
            .send(ber::result(1, 0x6b, 10, "", "elsewhere", {kNowhere + "cn=a"}))
            .expect(ber::delete_request(next, "cn=b"))
            .expect_unbind(next + 1)
            .expect_close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        ldap_set_option(s.get(), LDAP_OPT_REFERRALS, chase ? LDAP_OPT_ON : LDAP_OPT_OFF);
        ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
        LDAPMessage *res = nullptr;
        ASSERT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), 0x6b);
        const Outcome o = outcome_of(res);
        EXPECT_EQ(o.code, LDAP_REFERRAL);
        EXPECT_EQ(o.text, "elsewhere");
        // The referral itself is still in the message.
        BerElement tmp = *res->lm_ber;
        char **refs = nullptr;
        ber_int_t code;
        // Reads from a copy of the BerElement, so the position kept in the message does not move.
        // The first format takes the code and skips the matched DN and the text; the second goes
        // on from there and reads the list of URLs, which the caller has to free.
        ASSERT_NE(ber_scanf(&tmp, "{exx", &code), BER_NOTAG);
        ASSERT_NE(ber_scanf(&tmp, "{v}", &refs), BER_NOTAG);
        ASSERT_NE(refs, nullptr);
        EXPECT_EQ(refs[0], kNowhere + "cn=a");
        ber_memvfree(reinterpret_cast<void **>(refs));
        ldap_msgfree(res);
        // The request is gone as soon as its referral result has been delivered, and its reference
        // to the connection with it.
        EXPECT_EQ(count_requests(s.get()), 0);
        EXPECT_EQ(s->ld_defconn->lconn_refcnt, 1);
        // Abandoning the finished request would be pointless; a later
        // request finds none of it.
        EXPECT_EQ(send_delete(s.get(), "cn=b"), next);
        ldap_unbind(s.take());
        EXPECT_EQ(srv.finish(), "");
    }
}

TEST(Exchange, SearchReferenceNotFollowedReachesTheCallerAndTheSearchGoesOn)
{
    MockServer srv;
    srv.expect(search_request(1, "o=x"))
        .send(ber::cat({ber::entry(1, "cn=1,o=x"), ber::reference(1, {kNowhere + "o=y"}),
                        ber::result(1, 0x65, 0)}))
        .expect_unbind(3)  // 2 went to the try of the unreachable server
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), 0x65);
    // The reference, 0x73, keeps its place between the entry and the result. It does not end the
    // search, so the chain is complete only with 0x65.
    EXPECT_EQ(render_chain(res), "1:64 1:73 1:65");
    ldap_msgfree(res);
    EXPECT_EQ(count_requests(s.get()), 0);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

// A root request with two children on another server: the caller gets one
// result for the root's id, built from the merged outcome, once the root
// and both children have their answers, whichever comes last; the referral
// connection is closed with an unbind when its last request is done.
TEST(Exchange, RootWithChildrenGetsOneMergedResultWhenAllAreDone)
{
    for (const bool root_last : {false, true}) {
        SCOPED_TRACE(root_last ? "root answers last" : "root answers first");
        MockServer first, second;
        // Ids 2 and 3 belong to the children. The referral connection closes first and its unbind
        // takes 4; the unbind of the handle follows with 5.
        first.expect(ber::delete_request(1, "cn=a"));
        // The pauses decide who finishes last. Here the root's answer is delayed by 300 ms, while
        // the children's answers leave at once and 50 ms later; in the other round the second
        // server is the one that waits.
        if (root_last) first.pause(milliseconds(300));
        first.send(ber::result(1, 0x6b, 0)).expect_unbind(5).expect_close();
        second.expect(ber::delete_request(2, "cn=a,o=two"))
            .expect(ber::delete_request(3, "cn=a,o=three"));
        if (!root_last) second.pause(milliseconds(300));
        second.send(ber::result(2, 0x6b, 0))
            .pause(milliseconds(50))
            .send(ber::result(3, 0x6b, LDAP_NO_SUCH_OBJECT, "o=three", "no such entry"))
            .expect_unbind(4)
            .expect_close();
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(second.start());
        Session s(first.url());
        ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
        // This pointer belongs to the handle and is good only while the request is listed. It is
        // not used after ldap_result, which removes the request.
        LDAPRequest *root = ldap_find_request_by_msgid(s.get(), 1);
        ASSERT_NE(root, nullptr);
        auto srv2 = parse_url(second.url());
        ASSERT_EQ(send_child_delete(s.get(), root, srv2.get(), "cn=a,o=two"), 2);
        ASSERT_EQ(send_child_delete(s.get(), root, srv2.get(), "cn=a,o=three"), 3);
        EXPECT_EQ(count_connections(s.get()), 2) << "the second child found the first one's";
        // Counts the children still without an answer. The root cannot be completed before it has
        // dropped to zero, even if its own answer is there.
        EXPECT_EQ(root->lr_outrefcnt, 2);
        ASSERT_NE(root->lr_refnext, nullptr);
        EXPECT_EQ(root->lr_refnext->lr_msgid, 3) << "newest right behind its parent";
        // lr_origid leads back to the root, whose id is the one the caller waits for, and
        // lr_parentcnt is the depth below it, 1 for a direct child.
        EXPECT_EQ(root->lr_refnext->lr_origid, 1);
        EXPECT_EQ(root->lr_refnext->lr_parentcnt, 1);

        LDAPMessage *res = nullptr;
        ASSERT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), 0x6b);
        EXPECT_EQ(ldap_msgid(res), 1);
        const Outcome o = outcome_of(res);
        // The root and the first child succeeded and the second child failed. The merged result
        // takes code, matched DN and text from the failure, but goes out under the root's id 1.
        EXPECT_EQ(o.code, LDAP_NO_SUCH_OBJECT);
        EXPECT_EQ(o.matched, "o=three");
        EXPECT_EQ(o.text, "no such entry");
        EXPECT_EQ(res->lm_chain, nullptr);
        ldap_msgfree(res);
        // The children's own answers must not show up as separate messages, since the caller does
        // not know their ids.
        EXPECT_EQ(render_queue(s.get()), "");
        EXPECT_EQ(count_requests(s.get()), 0);
        EXPECT_EQ(count_connections(s.get()), 1) << "the referral connection served its last request";
        EXPECT_EQ(s->ld_defconn->lconn_refcnt, 1);
        // Finishing the second server before the handle is unbound shows that the referral
        // connection was closed when its last request ended, not by the final ldap_unbind.
        EXPECT_EQ(second.finish(), "");
        ldap_unbind(s.take());
        EXPECT_EQ(first.finish(), "");
    }
}

TEST(Exchange, ResultWaitWithoutAnyConnectionFailsInsteadOfHanging)
{
    LDAP *ld = nullptr;
    // ldap_initialize only stores the URL and does not connect, so the handle has no connection at
    // all when ldap_result is called.
    ASSERT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:1/"), LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ALL, nullptr, &res), -1);
    EXPECT_EQ(ld->ld_errno, LDAP_SERVER_DOWN);
    // A poll cannot hang, so the same situation gives an ordinary timeout, 0, instead of the
    // error.
    timeval tv = poll_now();
    EXPECT_EQ(ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ALL, &tv, &res), 0);
    EXPECT_EQ(ld->ld_errno, LDAP_TIMEOUT);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

namespace {

// The handler does nothing, but it has to exist: the default action of SIGALRM would end the test
// process.
void on_alarm(int) {}

// Delivers SIGALRM once after ms, to a handler installed without
// SA_RESTART, so that a waiting select fails with EINTR.
class AlarmOnce {
public:
    explicit AlarmOnce(int ms)
    {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        // Keeps the previous action in old_ for the destructor. The handler is installed before
        // the timer starts, so the signal cannot arrive while the default action is still in
        // force.
        sigaction(SIGALRM, &sa, &old_);
        itimerval it{};
        // ms has to lie between 1 and 999: tv_usec must stay below one million, and a value of 0
        // would leave the timer off. The interval stays zero, so the timer fires once.
        it.it_value.tv_usec = ms * 1000;
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~AlarmOnce()
    {
        itimerval off{};
        // The timer is stopped before the old action comes back. In the reverse order a late alarm
        // could meet the default action and end the process.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_ {};
};

}  // namespace

TEST(Exchange, InterruptedWaitFailsUnlessRestartIsOn)
{
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restart on" : "restart off");
        MockServer srv;
        // The answer is held back for 400 ms and the alarm comes after 100 ms, so the signal finds
        // ldap_result in its wait.
        srv.expect(ber::delete_request(1, "cn=a"))
            .pause(milliseconds(400))
            .send(ber::result(1, 0x6b, 0))
            .expect_unbind(2)
            .expect_close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        ldap_set_option(s.get(), LDAP_OPT_RESTART, restart ? LDAP_OPT_ON : LDAP_OPT_OFF);
        ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
        LDAPMessage *res = nullptr;
        {
            // The inner block ends the alarm's life before the second ldap_result below, which
            // then waits without being disturbed.
            AlarmOnce alarm(100);
            const int rc = ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res);
            if (restart) {
                EXPECT_EQ(rc, 0x6b);
            } else {
                EXPECT_EQ(rc, -1);
                // The interrupted wait is reported with the same code as a lost connection,
                // although the connection is intact, as the next call shows.
                EXPECT_EQ(s->ld_errno, LDAP_SERVER_DOWN);
            }
        }
        if (!restart) {
            // The request is still there and its answer still comes.
            EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), 0x6b);
        }
        ldap_msgfree(res);
        ldap_unbind(s.take());
        EXPECT_EQ(srv.finish(), "");
    }
}
