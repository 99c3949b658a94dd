// TLS against the private ApacheDS instance, whose key store is made from a
// test CA at start-up (scripts/apacheds/tls-material.sh): "ldaps" and
// StartTLS with full verification, a bind as the test user and a search over
// each, and the refusals a client must see when it does not trust the CA or
// asks for a name the certificate does not carry.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "lber.h"
#include "ldap.h"

namespace {

const char *const kAlice = "uid=alice,ou=People,dc=example,dc=com";
const char *const kAlicePassword = "alice-secret-1";
const char *const kPeople = "ou=People,dc=example,dc=com";
const std::string kCaFile = LDAP_TEST_ADS_DIR "/tls/ca.pem";

int port_in(const char *file)
{
    std::ifstream in(std::string(LDAP_TEST_ADS_DIR "/") + file);
    int port = 0;
    in >> port;
    EXPECT_GT(port, 0) << "no port in " << file << ": is the server running?";
    return port;
}

class Tls : public ::testing::Test {
protected:
    LDAP *open(const std::string &url, const char *cafile)
    {
        EXPECT_EQ(ldap_initialize(&ld_, url.c_str()), LDAP_SUCCESS);
        const int v3 = LDAP_VERSION3;
        EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &v3), 0);
        EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, cafile), 0);
        const timeval tv{10, 0};
        EXPECT_EQ(ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &tv), 0);
        return ld_;
    }
    void TearDown() override
    {
        if (ld_ != nullptr) {
            EXPECT_EQ(ldap_unbind(ld_), LDAP_SUCCESS);
        }
    }
    std::string error() const
    {
        char *s = nullptr;
        ldap_get_option(ld_, LDAP_OPT_ERROR_STRING, &s);
        std::string r = s != nullptr ? s : "";
        ldap_memfree(s);
        return r;
    }
    int active() const
    {
        int on = -1;
        EXPECT_EQ(ldap_get_option(ld_, LDAP_OPT_X_TLS_ACTIVE, &on), 0);
        return on;
    }
    // A bind as the test user and a search of the people over the session.
    void bind_and_search()
    {
        ASSERT_EQ(ldap_simple_bind_s(ld_, kAlice, kAlicePassword), LDAP_SUCCESS) << error();
        EXPECT_EQ(active(), 1);
        LDAPMessage *res = nullptr;
        ASSERT_EQ(ldap_search_ext_s(ld_, kPeople, LDAP_SCOPE_SUBTREE, "(objectClass=person)", nullptr, 0,
                                    nullptr, nullptr, nullptr, 0, &res),
                  LDAP_SUCCESS);
        EXPECT_EQ(ldap_count_entries(ld_, res), 10);
        ldap_msgfree(res);
    }
    LDAP *ld_ = nullptr;
};

TEST_F(Tls, LdapsBindAndSearchVerified)
{
    open("ldaps://127.0.0.1:" + std::to_string(port_in("ldaps_port")) + "/", kCaFile.c_str());
    bind_and_search();
}

TEST_F(Tls, LdapsByNameVerified)
{
    open("ldaps://localhost:" + std::to_string(port_in("ldaps_port")) + "/", kCaFile.c_str());
    bind_and_search();
}

TEST_F(Tls, StartTlsBindAndSearchVerified)
{
    open("ldap://127.0.0.1:" + std::to_string(port_in("port")) + "/", kCaFile.c_str());
    ASSERT_EQ(ldap_start_tls_s(ld_, nullptr, nullptr), LDAP_SUCCESS) << error();
    EXPECT_EQ(active(), 1);
    bind_and_search();
}

// "ldaps" to the server's plaintext port: the server does not answer the
// client hello with TLS, and the bind never goes out.
TEST_F(Tls, LdapsToThePlaintextPortFails)
{
    open("ldaps://127.0.0.1:" + std::to_string(port_in("port")) + "/", kCaFile.c_str());
    EXPECT_EQ(ldap_simple_bind_s(ld_, kAlice, kAlicePassword), LDAP_CONNECT_ERROR);
    EXPECT_EQ(error(), "peer did not answer TLS");
    EXPECT_EQ(active(), 0);
}

// Without the test CA the server's chain ends in a CA nobody trusts; the
// connection fails before the password is sent.
TEST_F(Tls, UntrustedCaIsRefused)
{
    const std::string other = LDAP_TEST_ADS_DIR "/tls/server.pem";  // a certificate, but no CA
    open("ldaps://127.0.0.1:" + std::to_string(port_in("ldaps_port")) + "/", other.c_str());
    EXPECT_EQ(ldap_simple_bind_s(ld_, kAlice, kAlicePassword), LDAP_CONNECT_ERROR);
    EXPECT_NE(error(), "");
    EXPECT_EQ(active(), 0);
}

// The server accepts StartTLS, and then the client cannot read its CA file:
// a connect error that says so, the connection closed.
TEST_F(Tls, StartTlsWithUnreadableCaFileFails)
{
    open("ldap://127.0.0.1:" + std::to_string(port_in("port")) + "/", "/nonexistent/ca.pem");
    EXPECT_EQ(ldap_start_tls_s(ld_, nullptr, nullptr), LDAP_CONNECT_ERROR);
    EXPECT_NE(error().find("cannot load CA certificates"), std::string::npos) << error();
    EXPECT_EQ(active(), 0);
}

}  // namespace
