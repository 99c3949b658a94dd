// A hostile or broken server: garbage, absurd lengths and tags, truncated
// encodings, and a connection closed at every byte offset of an answer.
// Each ends with its documented code; nothing crashes, hangs or leaks (the
// test driver checks the last).
#include <gtest/gtest.h>

#include <string>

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
