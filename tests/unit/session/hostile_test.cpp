// A hostile or broken server: garbage, absurd lengths and tags, truncated
// encodings, and a connection closed at every byte offset of an answer.
// Each ends with its documented code; nothing crashes, hangs or leaks (the
// test driver checks the last).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "alloc_hooks.h"
#include "exchange_util.h"

using namespace coretest;

namespace {

// Sends one delete, lets the server answer with bytes, and returns what
// ldap_result made of it: its return value and ld_errno. After the bytes
// the server closes the connection, or waits for the client's unbind, or
// (when the client must give the connection up) for the client's close.
struct Seen {
    int rc;
    int err;
};

enum class After { ServerCloses, ClientUnbinds, ClientCloses };

Seen answer_with(const Bytes &bytes, After after, LDAPMessage **kept = nullptr)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a"));
    if (!bytes.empty()) srv.send(bytes);
    if (after == After::ServerCloses)
        srv.close();
    else if (after == After::ClientUnbinds)
        srv.expect_unbind(2).expect_close();
    else
        srv.expect_close();
    EXPECT_TRUE(srv.start());
    Session s(srv.url());
    EXPECT_EQ(send_delete(s.get(), "cn=a"), 1);
    LDAPMessage *res = nullptr;
    const Seen seen{ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), s->ld_errno};
    if (seen.rc <= 0) {
        EXPECT_EQ(res, nullptr);
    }
    if (kept != nullptr)
        *kept = res;
    else
        ldap_msgfree(res);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
    return seen;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(Hostile, BrokenFramingAndEncodingsEndWithTheirCodes)
{
    // A framing the reader refuses leaves nothing after it that could be
    // told apart from garbage: the client gives the connection up.
    struct Case {
        const char *what;
        Bytes bytes;
        After after;
        int code;
    };
    const Case cases[] = {
        {"an HTTP answer, then close", text("HTTP/1.0 400 Bad Request\r\n\r\n"), After::ServerCloses,
         LDAP_SERVER_DOWN},
        {"all ones", Bytes(16, 0xff), After::ClientCloses, LDAP_LOCAL_ERROR},
        {"zero bytes", Bytes(16, 0x00), After::ClientCloses, LDAP_LOCAL_ERROR},
        {"a tag of five octets", {0x7f, 0x81, 0x82, 0x83, 0x04, 0x01, 0x00}, After::ClientCloses,
         LDAP_LOCAL_ERROR},
        {"five length octets", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x05}, After::ClientCloses,
         LDAP_LOCAL_ERROR},
        {"the indefinite length", {0x30, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00}, After::ClientCloses,
         LDAP_LOCAL_ERROR},
        {"a complete element that is no message", {0x31, 0x03, 0x02, 0x01, 0x01},
         After::ClientUnbinds, LDAP_LOCAL_ERROR},
        // Beyond the default limit on incoming messages.
        {"a length of 4 GB and a few bytes, then close",
         {0x30, 0x84, 0xff, 0xff, 0xff, 0xf0, 0x02, 0x01, 0x01, 0x6b}, After::ServerCloses,
         LDAP_LOCAL_ERROR},
        {"a message id longer than the message", {0x30, 0x03, 0x02, 0x05, 0x01},
         After::ClientUnbinds, LDAP_DECODING_ERROR},
        {"an operation longer than the message",
         {0x30, 0x07, 0x02, 0x01, 0x01, 0x6b, 0x09, 0x0a, 0x01}, After::ClientUnbinds,
         LDAP_DECODING_ERROR},
        {"no operation", {0x30, 0x03, 0x02, 0x01, 0x01}, After::ClientUnbinds, LDAP_DECODING_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Seen seen = answer_with(c.bytes, c.after);
        EXPECT_EQ(seen.rc, -1);
        EXPECT_EQ(seen.err, c.code);
    }
}

// Framing and the id are all the reader looks at: a result whose fields
// are cut short reaches the caller, whose own decoding then fails.
TEST(Hostile, ResultWithTruncatedFieldsReachesTheCallerAsItIs)
{
    const Bytes cut = {0x30, 0x08, 0x02, 0x01, 0x01, 0x6b, 0x03, 0x0a, 0x05, 0x00};
    LDAPMessage *res = nullptr;
    const Seen seen = answer_with(cut, After::ClientUnbinds, &res);
    EXPECT_EQ(seen.rc, 0x6b);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(outcome_of(res).code, -1);
    ldap_msgfree(res);
}

TEST(Hostile, LimitOnIncomingMessagesRefusesLongerOnes)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a"))
        .send(ber::result(1, 0x6b, 0, "", std::string(200, 'x')))
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    ber_len_t limit = 100;
    ASSERT_EQ(ber_sockbuf_ctrl(s->ld_sb, SBCTL_SET_MAX_INCOMING, &limit), 1);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), -1);
    EXPECT_EQ(s->ld_errno, LDAP_LOCAL_ERROR);
    // The connection is given up: nothing more is sent on it.
    EXPECT_EQ(send_delete(s.get(), "cn=b"), -1);
    EXPECT_EQ(s->ld_errno, LDAP_SERVER_DOWN);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

TEST(Hostile, ConnectionClosedAtEveryOffsetOfAnAnswer)
{
    const Bytes answer = ber::cat({ber::entry(1, "cn=1,o=x"), ber::result(1, 0x65, 0, "", "done")});
    for (std::size_t k = 0; k <= answer.size(); ++k) {
        SCOPED_TRACE(k);
        MockServer srv;
        srv.expect(search_request(1, "o=x"));
        if (k > 0) srv.send(Bytes(answer.begin(), answer.begin() + static_cast<long>(k)));
        if (k < answer.size())
            srv.close();
        else
            srv.expect_unbind(2).expect_close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        ASSERT_EQ(send_search(s.get(), "o=x"), 1);
        LDAPMessage *res = nullptr;
        const int rc = ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res);
        if (k < answer.size()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(s->ld_errno, LDAP_SERVER_DOWN);
            EXPECT_EQ(res, nullptr);
        } else {
            EXPECT_EQ(rc, 0x65);
            EXPECT_EQ(render_chain(res), "1:64 1:65");
        }
        ldap_msgfree(res);
        ldap_unbind(s.take());
        EXPECT_EQ(srv.finish(), "");
    }
}

// After the server closed the connection, nothing is written to it again:
// the pending request and every later one fail at once.
TEST(Hostile, NothingIsWrittenAfterThePeersClose)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a")).close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), -1);
    EXPECT_EQ(s->ld_errno, LDAP_SERVER_DOWN);
    // Asked again, the lost answer is reported lost, not waited for, and
    // what an earlier answer said is not left standing beside it.
    ASSERT_EQ(ldap_set_option(s.get(), LDAP_OPT_MATCHED_DN, "o=earlier"), LDAP_OPT_SUCCESS);
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), -1);
    EXPECT_EQ(s->ld_errno, LDAP_SERVER_DOWN);
    char *matched = nullptr;
    EXPECT_EQ(ldap_get_option(s.get(), LDAP_OPT_MATCHED_DN, &matched), LDAP_OPT_SUCCESS);
    EXPECT_EQ(matched, nullptr);
    ldap_memfree(matched);
    EXPECT_EQ(send_delete(s.get(), "cn=b"), -1);
    EXPECT_EQ(s->ld_errno, LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_delete_s(s.get(), "cn=c"), LDAP_SERVER_DOWN);
    int fd = 0;
    EXPECT_EQ(ldap_get_option(s.get(), LDAP_OPT_DESC, &fd), LDAP_OPT_SUCCESS);
    EXPECT_EQ(fd, -1) << "the socket is closed";
    // Nor is the lost connection found for a referral to its server.
    ASSERT_NE(s->ld_defconn, nullptr);
    ASSERT_NE(s->ld_defconn->lconn_server, nullptr);
    EXPECT_EQ(ldap_int_find_connection(s.get(), s->ld_defconn->lconn_server, 0), nullptr);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
    EXPECT_EQ(srv.received().size(), 1u);
}

// A message announced as 4 GiB and streamed: with no limit on incoming
// messages, memory grows with what has arrived, not with what was
// announced; with a limit, the announcement alone is refused.
TEST(Hostile, AnnouncedLengthCostsMemoryOnlyAsItArrives)
{
    const Bytes head = {0x30, 0x84, 0xff, 0xff, 0xff, 0xf0, 0x02, 0x01, 0x01, 0x64, 0x84, 0xff, 0xff, 0xff, 0xe0};
    const std::size_t streamed = 4u << 20;
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a"))
        .send(head)
        .send(Bytes(streamed, 0x04), {.chunk = 64 * 1024})
        .pause(std::chrono::milliseconds(3000))
        .close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ber_len_t unlimited = 0;
    ASSERT_EQ(ldap_set_option(s.get(), LDAP_OPT_X_MAX_INCOMING, &unlimited), LDAP_OPT_SUCCESS);
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    testsupport::reset_largest_block();
    LDAPMessage *res = nullptr;
    struct timeval tv {1, 500000};
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, &tv, &res), 0);
    EXPECT_EQ(s->ld_errno, LDAP_TIMEOUT);
    const std::size_t largest = testsupport::largest_block();
    EXPECT_GE(largest, streamed) << "the buffer grew with the data";
    EXPECT_LE(largest, 2 * (streamed + head.size()) + 64 * 1024);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

TEST(Hostile, MaximumIncomingSizeIsAnOptionOfHandleAndLibrary)
{
    ber_len_t got = 1;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_MAX_INCOMING, &got), LDAP_OPT_SUCCESS);
    EXPECT_EQ(got, 256u << 20);
    ber_len_t small = 1000;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_MAX_INCOMING, &small), LDAP_OPT_SUCCESS);

    // A new handle takes the library-wide value; the reader refuses a
    // longer message with LDAP_LOCAL_ERROR and gives the connection up.
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a"))
        .send(ber::result(1, 0x6b, 0, "", std::string(2000, 'x')))
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(ldap_get_option(s.get(), LDAP_OPT_X_MAX_INCOMING, &got), LDAP_OPT_SUCCESS);
    EXPECT_EQ(got, small);
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), -1);
    EXPECT_EQ(s->ld_errno, LDAP_LOCAL_ERROR);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");

    // Raised on the handle, the same answer is read.
    MockServer again;
    again.expect(ber::delete_request(1, "cn=a"))
        .send(ber::result(1, 0x6b, 0, "", std::string(2000, 'x')))
        .expect_unbind(2)
        .expect_close();
    ASSERT_TRUE(again.start());
    Session s2(again.url());
    ber_len_t big = 4000;
    ASSERT_EQ(ldap_set_option(s2.get(), LDAP_OPT_X_MAX_INCOMING, &big), LDAP_OPT_SUCCESS);
    ASSERT_EQ(send_delete(s2.get(), "cn=a"), 1);
    EXPECT_EQ(ldap_result(s2.get(), 1, LDAP_MSG_ALL, nullptr, &res), 0x6b);
    ldap_msgfree(res);
    ldap_unbind(s2.take());
    EXPECT_EQ(again.finish(), "");
}

// The server's Notice of Disconnection, after which it leaves the socket
// open: the pending request fails with LDAP_SERVER_DOWN and the server's
// code and text in the error string; the notice itself is delivered to a
// caller asking for unsolicited messages (or any message); the connection
// is closed and nothing more is sent on it.
TEST(Hostile, NoticeOfDisconnectionClosesTheConnection)
{
    const Bytes notice = ber::message(
        0, ber::seq({ber::enumerated(52), ber::octets(""), ber::octets("going down"),
                     ber::octets("1.3.6.1.4.1.1466.20036", 0x8a)},
                    0x78));
    for (const int first_asked : {1, LDAP_RES_UNSOLICITED, LDAP_RES_ANY}) {
        SCOPED_TRACE(first_asked);
        MockServer srv;
        srv.expect(ber::delete_request(1, "cn=a")).send(notice).expect_close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
        LDAPMessage *res = nullptr;
        struct timeval tv {5, 0};
        if (first_asked == 1) {
            EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, &tv, &res), -1);
            EXPECT_EQ(s->ld_errno, LDAP_SERVER_DOWN);
            char *text = nullptr;
            ASSERT_EQ(ldap_get_option(s.get(), LDAP_OPT_ERROR_STRING, &text), LDAP_OPT_SUCCESS);
            ASSERT_NE(text, nullptr);
            EXPECT_NE(std::string(text).find("52"), std::string::npos) << text;
            EXPECT_NE(std::string(text).find("going down"), std::string::npos) << text;
            ldap_memfree(text);
        }
        const int asked = first_asked == 1 ? LDAP_RES_UNSOLICITED : first_asked;
        ASSERT_EQ(ldap_result(s.get(), asked, LDAP_MSG_ALL, &tv, &res), 0x78);
        EXPECT_EQ(ldap_msgid(res), 0);
        char *oid = nullptr;
        struct berval *data = nullptr;
        EXPECT_EQ(ldap_parse_extended_result(s.get(), res, &oid, &data, 0), LDAP_SUCCESS);
        ASSERT_NE(oid, nullptr);
        EXPECT_STREQ(oid, "1.3.6.1.4.1.1466.20036");
        EXPECT_EQ(data, nullptr);
        ldap_memfree(oid);
        int code = -1;
        char *text = nullptr;
        EXPECT_EQ(ldap_parse_result(s.get(), res, &code, nullptr, &text, nullptr, nullptr, 1),
                  LDAP_SUCCESS);
        EXPECT_EQ(code, 52);
        EXPECT_STREQ(text, "going down");
        ldap_memfree(text);
        // The request still pending learns it is lost, and nothing goes out.
        EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, &tv, &res), -1);
        EXPECT_EQ(s->ld_errno, LDAP_SERVER_DOWN);
        EXPECT_EQ(send_delete(s.get(), "cn=b"), -1);
        EXPECT_EQ(s->ld_errno, LDAP_SERVER_DOWN);
        ldap_unbind(s.take());
        EXPECT_EQ(srv.finish(), "");
        EXPECT_EQ(srv.received().size(), 1u);
    }
}
