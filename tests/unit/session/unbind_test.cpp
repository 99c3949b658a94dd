// Unbind: one unbind request per connection, each with its own id; the
// client-control check that keeps the handle; connections already lost;
// everything the handle owns released.
#include <gtest/gtest.h>

#include "exchange_util.h"

using namespace coretest;

TEST(Unbind, SendsOneUnbindPerConnectionEachWithItsOwnId)
{
    MockServer first, second;
    // Newest connection first.
    first.expect(ber::delete_request(1, "cn=a")).expect_unbind(4).expect_close();
    second.expect(ber::delete_request(2, "cn=b")).expect_unbind(3).expect_close();
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    Session s(first.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    auto url = parse_url(second.url());
    ASSERT_EQ(send_child_delete(s.get(), ldap_find_request_by_msgid(s.get(), 1), url.get(), "cn=b"), 2);
    ASSERT_EQ(count_connections(s.get()), 2);
    // Outstanding requests and a queued answer go with the handle too.
    EXPECT_EQ(ldap_unbind(s.take()), 0);
    EXPECT_EQ(second.finish(), "");
    EXPECT_EQ(first.finish(), "");
}

TEST(Unbind, EveryVariantEndsTheSession)
{
    using Fn = int (*)(LDAP *);
    const Fn variants[] = {
        ldap_unbind,
        ldap_unbind_s,
        [](LDAP *ld) { return ldap_unbind_ext(ld, nullptr, nullptr); },
        [](LDAP *ld) { return ldap_unbind_ext_s(ld, nullptr, nullptr); },
    };
    for (const Fn unbind : variants) {
        MockServer srv;
        srv.expect(ber::delete_request(1, "cn=a")).send(ber::result(1, 0x6b, 0)).expect_unbind(2).expect_close();
        ASSERT_TRUE(srv.start());
        Session s(srv.url());
        ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
        LDAPMessage *res = nullptr;
        timeval tv{0, 300000};
        ldap_result(s.get(), 9, LDAP_MSG_ALL, &tv, &res);  // queues the answer
        ASSERT_EQ(render_queue(s.get()), "1:6b");
        EXPECT_EQ(unbind(s.take()), 0);
        EXPECT_EQ(srv.finish(), "");
    }
}

TEST(Unbind, RefusedClientControlKeepsTheHandleUsable)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a")).expect_unbind(2).expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    LDAPControl ctl{const_cast<char *>("1.2.3"), {0, nullptr}, 1};
    LDAPControl *ctrls[] = {&ctl, nullptr};
    EXPECT_EQ(ldap_unbind_ext(s.get(), nullptr, ctrls), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ldap_unbind_ext_s(s.get(), nullptr, ctrls), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(send_delete(s.get(), "cn=a"), 1);
    LDAPControl soft{const_cast<char *>("1.2.3"), {0, nullptr}, 0};
    LDAPControl *softs[] = {&soft, nullptr};
    EXPECT_EQ(ldap_unbind_ext(s.take(), nullptr, softs), 0);
    EXPECT_EQ(srv.finish(), "");
}

TEST(Unbind, HandleDefaultServerControlsTravelWithTheUnbind)
{
    const Bytes controls = ber::seq({ber::seq({ber::octets("1.2.3")})}, 0xa0);
    MockServer srv;
    srv.expect(ber::message(1, ber::octets("cn=a", 0x4a), controls))
        .expect(ber::message(2, ber::tlv(0x42, {}), controls))
        .expect_close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    LDAPControl ctl{const_cast<char *>("1.2.3"), {0, nullptr}, 0};
    LDAPControl *ctrls[] = {&ctl, nullptr};
    ASSERT_EQ(ldap_set_option(s.get(), LDAP_OPT_SERVER_CONTROLS, ctrls), 0);
    BerElement *ber = ldap_alloc_ber_with_options(s.get());
    const auto id = static_cast<ber_int_t>(++s->ld_msgid);
    ber_printf(ber, "{it", id, LDAP_REQ_DELETE);
    ber_printf(ber, "s", "cn=a");
    ASSERT_EQ(ldap_int_put_controls(s.get(), nullptr, ber), 0);
    ber_printf(ber, "N}");
    ASSERT_EQ(ldap_send_initial_request(s.get(), LDAP_REQ_DELETE, "cn=a", ber), 1);
    // Controls given to the unbind itself are not what goes out.
    LDAPControl other{const_cast<char *>("9.9"), {0, nullptr}, 0};
    LDAPControl *others[] = {&other, nullptr};
    EXPECT_EQ(ldap_unbind_ext(s.take(), others, nullptr), 0);
    EXPECT_EQ(srv.finish(), "");
}

TEST(Unbind, ConnectionAlreadyLostIsReleasedAllTheSame)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=a")).close();
    ASSERT_TRUE(srv.start());
    Session s(srv.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    EXPECT_EQ(srv.finish(), "");
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, nullptr, &res), -1);
    EXPECT_EQ(ldap_unbind(s.take()), 0);
}

TEST(Unbind, NullHandleIsAParameterError)
{
    EXPECT_EQ(ldap_unbind(nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_unbind_ext(nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_abandon_ext(nullptr, 1, nullptr, nullptr), LDAP_PARAM_ERROR);
}
