// Binds against the private ApacheDS instance (scripts/apacheds/README.md),
// through the shared library only: anonymous and authenticated simple binds,
// the server's errors for a wrong password, an unknown and a malformed DN,
// a version 2 bind, the asynchronous form with ldap_result and the parsers,
// a raw SASL step, the mechanism lookup, and that no debug output shows the
// password. The server speaks only version 3; every test waits for a bind's
// result before it sends anything else on the handle.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "lber.h"
#include "ldap.h"
#include "print_capture.h"

namespace {

const char *const kAlice = "uid=alice,ou=People,dc=example,dc=com";
const char *const kAlicePassword = "alice-secret-1";

std::string server_url()
{
    std::ifstream in(LDAP_TEST_ADS_DIR "/port");
    int port = 0;
    in >> port;
    EXPECT_GT(port, 0) << "no port in " LDAP_TEST_ADS_DIR "/port: is the server running?";
    return "ldap://127.0.0.1:" + std::to_string(port) + "/";
}

class Bind : public ::testing::Test {
protected:
    void SetUp() override { ld_ = open(LDAP_VERSION3); }
    void TearDown() override
    {
        if (ld_ != nullptr) {
            EXPECT_EQ(ldap_unbind(ld_), LDAP_SUCCESS);
        }
    }

    static LDAP *open(int version)
    {
        LDAP *ld = nullptr;
        EXPECT_EQ(ldap_initialize(&ld, server_url().c_str()), LDAP_SUCCESS);
        if (ld != nullptr) {
            EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), 0);
        }
        return ld;
    }

    static int error_of(LDAP *ld)
    {
        int err = -1;
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_ERROR_NUMBER, &err), 0);
        return err;
    }

    LDAP *ld_ = nullptr;
};

}  // namespace

TEST_F(Bind, AnonymousInEveryForm)
{
    ASSERT_NE(ld_, nullptr);
    EXPECT_EQ(ldap_simple_bind_s(ld_, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_bind_s(ld_, "", "", static_cast<int>(LDAP_AUTH_SIMPLE)), LDAP_SUCCESS);
    EXPECT_EQ(ldap_sasl_bind_s(ld_, nullptr, LDAP_SASL_SIMPLE, nullptr, nullptr, nullptr, nullptr),
              LDAP_SUCCESS);
    EXPECT_EQ(error_of(ld_), LDAP_SUCCESS);
}

TEST_F(Bind, AliceWithHerPassword)
{
    ASSERT_NE(ld_, nullptr);
    EXPECT_EQ(ldap_simple_bind_s(ld_, kAlice, kAlicePassword), LDAP_SUCCESS);
    // The same bind through the SASL entry point, asking for server
    // credentials: a simple bind gets none.
    berval pw{static_cast<ber_len_t>(std::string(kAlicePassword).size()),
              const_cast<char *>(kAlicePassword)};
    berval *servercred = reinterpret_cast<berval *>(1);
    EXPECT_EQ(ldap_sasl_bind_s(ld_, kAlice, LDAP_SASL_SIMPLE, &pw, nullptr, nullptr, &servercred),
              LDAP_SUCCESS);
    EXPECT_EQ(servercred, nullptr);
}

TEST_F(Bind, ServerRefusalsComeBackAsItsCodes)
{
    ASSERT_NE(ld_, nullptr);
    struct Case {
        const char *what;
        const char *dn;
        const char *password;
    };
    // ApacheDS answers a name it cannot parse with invalidCredentials too.
    const Case cases[] = {
        {"wrong password", kAlice, "not-her-password"},
        {"unknown DN", "uid=nobody,ou=People,dc=example,dc=com", "x"},
        {"malformed DN", "this is no DN", "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ldap_simple_bind_s(ld_, c.dn, c.password), LDAP_INVALID_CREDENTIALS);
        EXPECT_EQ(error_of(ld_), LDAP_INVALID_CREDENTIALS);
        char *text = nullptr;
        EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_ERROR_STRING, &text), 0);
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::string(text).find("INVALID_CREDENTIALS"), std::string::npos) << text;
        ber_memfree(text);
    }
    // The handle is still good for a bind that works.
    EXPECT_EQ(ldap_simple_bind_s(ld_, kAlice, kAlicePassword), LDAP_SUCCESS);
}

TEST_F(Bind, PerrorDescribesTheFailedBind)
{
    ASSERT_NE(ld_, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld_, kAlice, "wrong"), LDAP_INVALID_CREDENTIALS);
    ::testing::internal::CaptureStderr();
    ldap_perror(ld_, "bind");
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("bind: Invalid credentials\n\tadditional info: INVALID_CREDENTIALS", 0), 0u)
        << out;
    EXPECT_STREQ(ldap_err2string(LDAP_INVALID_CREDENTIALS), "Invalid credentials");
}

TEST_F(Bind, VersionTwoIsAProtocolErrorHere)
{
    LDAP *v2 = open(LDAP_VERSION2);
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(ldap_simple_bind_s(v2, kAlice, kAlicePassword), LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(ldap_unbind(v2), LDAP_SUCCESS);
}

TEST_F(Bind, AsynchronousBindAndItsResult)
{
    ASSERT_NE(ld_, nullptr);
    for (const char *password : {kAlicePassword, "wrong"}) {
        SCOPED_TRACE(password);
        const int msgid = ldap_simple_bind(ld_, kAlice, password);
        ASSERT_GT(msgid, 0);
        LDAPMessage *res = nullptr;
        ASSERT_EQ(ldap_result(ld_, msgid, LDAP_MSG_ALL, nullptr, &res),
                  static_cast<int>(LDAP_RES_BIND));
        ASSERT_NE(res, nullptr);
        int code = -1;
        char *matched = nullptr;
        char *text = nullptr;
        char **refs = nullptr;
        LDAPControl **ctrls = nullptr;
        EXPECT_EQ(ldap_parse_result(ld_, res, &code, &matched, &text, &refs, &ctrls, 0),
                  LDAP_SUCCESS);
        const bool good = password == kAlicePassword;
        EXPECT_EQ(code, good ? LDAP_SUCCESS : LDAP_INVALID_CREDENTIALS);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text).empty(), good) << text;
        EXPECT_EQ(refs, nullptr);
        EXPECT_EQ(ctrls, nullptr);
        ber_memfree(matched);
        ber_memfree(text);
        // The message is still whole for the second parser.
        berval *servercred = nullptr;
        EXPECT_EQ(ldap_parse_sasl_bind_result(ld_, res, &servercred, 0), code);
        EXPECT_EQ(servercred, nullptr);
        EXPECT_EQ(ldap_result2error(ld_, res, 1), code);
    }
    EXPECT_EQ(ldap_bind(ld_, kAlice, kAlicePassword, static_cast<int>(LDAP_AUTH_SASL)), -1);
    EXPECT_EQ(error_of(ld_), LDAP_AUTH_UNKNOWN);
}

TEST_F(Bind, RawSaslStepGetsTheServersChallenge)
{
    ASSERT_NE(ld_, nullptr);
    // CRAM-MD5 (RFC 2195) begins with the server's challenge: result 14 and
    // serverSaslCreds, handed out for the caller's next step.
    berval *challenge = nullptr;
    EXPECT_EQ(ldap_sasl_bind_s(ld_, nullptr, "CRAM-MD5", nullptr, nullptr, nullptr, &challenge),
              LDAP_SASL_BIND_IN_PROGRESS);
    ASSERT_NE(challenge, nullptr);
    const std::string text(challenge->bv_val, challenge->bv_len);
    EXPECT_EQ(text.front(), '<') << text;
    EXPECT_EQ(text.back(), '>') << text;
    ber_bvfree(challenge);
}

TEST_F(Bind, InteractiveBindLooksUpTheMechanismsThenRefuses)
{
    ASSERT_NE(ld_, nullptr);
    int trace = 1;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &trace), 0);
    testsupport::PrintCapture out;
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld_, nullptr, nullptr, nullptr, nullptr,
                                           LDAP_SASL_QUIET, nullptr, nullptr),
              LDAP_NOT_SUPPORTED);
    trace = 0;
    ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &trace);
    const std::string log = out.text();
    const std::size_t at = log.find("ldap_interactive_sasl_bind_s: server supports: ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string mechs = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(mechs.find("DIGEST-MD5"), std::string::npos) << mechs;
    EXPECT_NE(mechs.find("CRAM-MD5"), std::string::npos) << mechs;
    // StartTLS on the same connection, verified against the instance's CA.
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, LDAP_TEST_ADS_DIR "/tls/ca.pem"), 0);
    EXPECT_EQ(ldap_start_tls_s(ld_, nullptr, nullptr), LDAP_SUCCESS);
    // Neither left the connection unusable.
    EXPECT_EQ(ldap_simple_bind_s(ld_, kAlice, kAlicePassword), LDAP_SUCCESS);
}

TEST_F(Bind, NoDebugOutputShowsThePassword)
{
    ASSERT_NE(ld_, nullptr);
    int all = -1;
    ASSERT_EQ(ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &all), 0);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &all), 0);
    {
        testsupport::PrintCapture out;
        // A handle made now: its connection takes the debug level in force.
        LDAP *ld = open(LDAP_VERSION3);
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(ldap_simple_bind_s(ld, kAlice, kAlicePassword), LDAP_SUCCESS);
        EXPECT_EQ(ldap_simple_bind_s(ld, kAlice, "another-secret-word"), LDAP_INVALID_CREDENTIALS);
        all = 0;
        ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &all);
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &all);
        EXPECT_TRUE(out.shows("uid=alice")) << "the requests were dumped";
        EXPECT_TRUE(out.shows("ber_flush")) << out.text();
        EXPECT_FALSE(out.shows(kAlicePassword));
        EXPECT_FALSE(out.shows("another-secret-word"));
        // The connection keeps the level it was opened with.
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    }
}
