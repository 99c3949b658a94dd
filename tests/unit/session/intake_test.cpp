// Messages that the read-ahead buffer holds whole are taken from it in one
// block with their record; the others (cut by the buffer's end, or larger
// than the buffer) are read by the codec. Either way a message reads the
// same and ldap_msgfree releases it (the leak check of every test).
#include <gtest/gtest.h>

#include <string>

#include "alloc_hooks.h"
#include "exchange_util.h"

using namespace coretest;

namespace {

std::string dn_of(LDAP *ld, LDAPMessage *e)
{
    char *dn = ldap_get_dn(ld, e);
    std::string out = dn != nullptr ? dn : "(null)";
    ldap_memfree(dn);
    return out;
}

}  // namespace

TEST(Intake, MessagesBufferedWholeAreOneBlockAndReadAsTheCodecReadsThem)
{
    // Entries sent in one piece, one too large for the read-ahead buffer,
    // more after it, then the result.
    const std::string big(40000, 'v');
    MockServer srv;
    srv.expect(search_request(1, "o=x"))
        .send(ber::cat({ber::entry(1, "cn=1,o=x"), ber::entry(1, "cn=2,o=x"), ber::entry(1, "cn=3,o=x")}))
        .send(ber::cat({ber::entry(1, "cn=big,o=x", big), ber::entry(1, "cn=4,o=x"), ber::result(1, 0x65, 0)}))
        .expect_unbind(2)
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);

    const char *const want[] = {"cn=1,o=x", "cn=2,o=x", "cn=3,o=x", "cn=big,o=x", "cn=4,o=x"};
    int whole = 0;
    for (const char *dn : want) {
        SCOPED_TRACE(dn);
        LDAPMessage *m = nullptr;
        const bool buffered = ber_sockbuf_ctrl(s->ld_defconn->lconn_sb, SBCTL_DATA_READY, nullptr) > 0;
        const long calls = testsupport::allocation_calls();
        ASSERT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ONE, nullptr, &m), LDAP_RES_SEARCH_ENTRY);
        if (buffered && std::string(dn) != "cn=big,o=x") {
            // Already there: the record, its element and contents are one block.
            EXPECT_EQ(m->lm_inline, 1);
            EXPECT_EQ(testsupport::allocation_calls() - calls, 1);
            ++whole;
        }
        if (std::string(dn) == "cn=big,o=x") {
            EXPECT_EQ(m->lm_inline, 0) << "larger than the buffer";
        }
        EXPECT_EQ(m->lm_ber->ber_tag, 0x30u);
        EXPECT_EQ(m->lm_ber->ber_rwptr, nullptr);
        EXPECT_EQ(dn_of(s.get(), m), dn);
        char **cn = ldap_get_values(s.get(), m, "cn");
        ASSERT_NE(cn, nullptr);
        EXPECT_EQ(std::string(cn[0]), std::string(dn) == "cn=big,o=x" ? big : "x");
        ldap_value_free(cn);
        EXPECT_EQ(ldap_msgfree(m), LDAP_RES_SEARCH_ENTRY);
    }
    EXPECT_GE(whole, 2) << "the entries after the first arrive in the buffer";
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ONE, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(outcome_of(res).code, 0);
    ldap_msgfree(res);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}

// A message taken whole and then dropped (its request is unknown) or queued
// and deleted is released with its block.
TEST(Intake, WholeMessagesDroppedOrQueuedAreReleased)
{
    MockServer srv;
    srv.expect(search_request(1, "o=x"))
        .send(ber::cat({ber::entry(1, "cn=1,o=x"), ber::result(9, 0x6b, 0), ber::entry(1, "cn=2,o=x"),
                        ber::result(1, 0x65, 0)}))
        .expect_unbind(2)
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);
    LDAPMessage *first = nullptr;
    ASSERT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ONE, nullptr, &first), LDAP_RES_SEARCH_ENTRY);
    ldap_msgfree(first);
    // The rest, answer to id 9 (no request) included, is read into the queue.
    // Each poll reads one message: the dropped answer, the entry, the result.
    for (int i = 0; i < 3; ++i) {
        timeval poll{0, 0};
        LDAPMessage *none = nullptr;
        EXPECT_EQ(ldap_result(s.get(), 5, LDAP_MSG_ONE, &poll, &none), 0);
    }
    EXPECT_EQ(render_queue(s.get()), "1:64 1:65");
    EXPECT_EQ(ldap_msgdelete(s.get(), 1), 0);
    ldap_unbind(s.take());
    EXPECT_EQ(srv.finish(), "");
}
