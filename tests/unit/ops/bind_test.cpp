// The older bind calls against a scripted server: what goes on the wire for
// a password given as text (or none), and what comes back to the caller.
#include <gtest/gtest.h>

#include <string>

#include "ldap-int.h"
#include "mock_server.h"

namespace {

namespace wire = testsupport::ber;
using testsupport::MockServer;

using wire::simple_bind;

// A version 3 handle for the server's URL.
LDAP *connect_to(const MockServer &srv)
{
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_initialize(&ld, srv.url().c_str()), LDAP_SUCCESS);
    int version = LDAP_VERSION3;
    if (ld != nullptr) {
        EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), 0);
    }
    return ld;
}

}  // namespace

TEST(SimpleBind, SendsThePasswordAndReturnsTheServersCode)
{
    MockServer srv;
    srv.expect(simple_bind(1, "cn=a", "pw"))
        .send(wire::result(1, 0x61, LDAP_INVALID_CREDENTIALS, "", "wrong password"))
        .expect(simple_bind(2, "cn=a", "right"))
        .send(wire::result(2, 0x61, LDAP_SUCCESS))
        .expect_unbind(3)
        .expect_close();
    ASSERT_TRUE(srv.start());
    LDAP *ld = connect_to(srv);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_simple_bind_s(ld, "cn=a", "pw"), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(ld->ld_errno, LDAP_INVALID_CREDENTIALS);
    EXPECT_STREQ(ld->ld_error, "wrong password");
    EXPECT_EQ(ldap_bind_s(ld, "cn=a", "right", static_cast<int>(LDAP_AUTH_SIMPLE)), LDAP_SUCCESS);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    EXPECT_EQ(srv.finish(), "");
}

TEST(SimpleBind, AsynchronousFormsReturnTheMessageId)
{
    char defdn[] = "cn=default";
    MockServer srv;
    // No DN takes the default bind DN; no password is an empty one.
    srv.expect(simple_bind(1, "cn=default", ""))
        .send(wire::result(1, 0x61, LDAP_SUCCESS))
        .expect(simple_bind(2, "cn=b", "pw"))
        .send(wire::result(2, 0x61, LDAP_SUCCESS))
        .expect_unbind(3)
        .expect_close();
    ASSERT_TRUE(srv.start());
    LDAP *ld = connect_to(srv);
    ASSERT_NE(ld, nullptr);
    ld->ld_options.ldo_defbinddn = defdn;
    const int first = ldap_simple_bind(ld, nullptr, nullptr);
    ld->ld_options.ldo_defbinddn = nullptr;
    EXPECT_EQ(first, 1);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(ld, first, LDAP_MSG_ALL, nullptr, &res), static_cast<int>(LDAP_RES_BIND));
    EXPECT_EQ(ldap_result2error(ld, res, 1), LDAP_SUCCESS);
    const int second = ldap_bind(ld, "cn=b", "pw", static_cast<int>(LDAP_AUTH_SIMPLE));
    EXPECT_EQ(second, 2);
    EXPECT_EQ(ldap_result(ld, second, LDAP_MSG_ALL, nullptr, &res), static_cast<int>(LDAP_RES_BIND));
    EXPECT_EQ(ldap_result2error(ld, res, 1), LDAP_SUCCESS);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    EXPECT_EQ(srv.finish(), "");
}

TEST(SimpleBind, NoServerGivesMinusOneAndTheCode)
{
    // Nothing listens on the port of a server that was never started.
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:1/"), LDAP_SUCCESS);
    EXPECT_EQ(ldap_simple_bind(ld, "cn=a", "pw"), -1);
    EXPECT_EQ(ld->ld_errno, LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_simple_bind_s(ld, "cn=a", "pw"), LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}
