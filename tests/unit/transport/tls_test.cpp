// TLS against the scripted server on 127.0.0.1 with certificates made for
// the test run: "ldaps" with every kind of certificate under every
// verification level, host names and wildcards, a plaintext server and a
// silent one on an "ldaps" port, StartTLS accepted, refused and failing
// after acceptance, what is on the wire below TLS, client certificates and
// the debug output.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldap-int.h"
#include "mock_server.h"
#include "print_capture.h"
#include "sockif/sockif.h"
#include "tls/tls-int.h"
#include "tls_certs.h"

namespace {

using testsupport::Bytes;
using testsupport::MockServer;
using testsupport::TestCerts;
using Which = TestCerts::Which;
namespace ber = testsupport::ber;

constexpr const char *kDn = "cn=alice,dc=example";
constexpr const char *kPassword = "Tls-Pass-7781";

const TestCerts &certs()
{
    static TestCerts c;
    return c;
}

struct CtxRef {
    explicit CtxRef(SSL_CTX *c) : ctx(c) {}
    ~CtxRef() { SSL_CTX_free(ctx); }
    SSL_CTX *ctx;
};

bool contains(const Bytes &hay, const std::string &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

Bytes start_tls_request(int id)
{
    return ber::message(id, ber::seq({ber::octets(LDAP_EXOP_START_TLS, 0x80)}, 0x77));
}

// A version 3 handle for url that trusts the test CA, with a network
// time-out so that no failure can hang.
class Client {
public:
    explicit Client(const std::string &url, int verify = LDAP_OPT_X_TLS_VERIFY_FULL)
    {
        EXPECT_EQ(ldap_initialize(&ld, url.c_str()), LDAP_SUCCESS);
        const int v3 = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
        EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, certs().ca_file().c_str()), 0);
        EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_VERIFY, &verify), 0);
        const timeval tv{5, 0};
        ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    }
    ~Client()
    {
        if (ld != nullptr) ldap_unbind(ld);
    }
    std::string error() const
    {
        char *s = nullptr;
        ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &s);
        std::string r = s != nullptr ? s : "";
        ldap_memfree(s);
        return r;
    }
    int tls_active() const
    {
        int on = -1;
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_TLS_ACTIVE, &on), 0);
        return on;
    }
    LDAP *ld = nullptr;
};

std::string ldaps_url(const MockServer &srv, const char *host = "127.0.0.1")
{
    return "ldaps://" + std::string(host) + ":" + std::to_string(srv.port()) + "/";
}

// The script of a server that takes one bind and the unbind.
void serve_bind(MockServer &srv, int id = 1)
{
    srv.expect(ber::simple_bind(id, kDn, kPassword))
        .send(ber::result(id, 0x61, 0))
        .expect_unbind(id + 1)
        .expect_close();
}

class Tls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(certs().ok()); }
};

// ---- "ldaps": certificates and verification levels -------------------------

TEST_F(Tls, LdapsCertificateByVerificationLevel)
{
    struct Case {
        Which cert;
        int verify;
        const char *error;  // nullptr: the bind goes through
    };
    constexpr int full = LDAP_OPT_X_TLS_VERIFY_FULL;
    constexpr int chain = LDAP_OPT_X_TLS_VERIFY_CHAIN_ONLY;
    constexpr int none = LDAP_OPT_X_TLS_VERIFY_NONE_INSECURE;
    const Case cases[] = {
        {Which::good, full, nullptr},
        {Which::good, chain, nullptr},
        {Which::good, none, nullptr},
        {Which::expired, full, "certificate has expired"},
        {Which::expired, chain, "certificate has expired"},
        {Which::expired, none, nullptr},
        {Which::other_host, full,
         "host name mismatch: asked for 127.0.0.1, certificate names other.example"},
        {Which::other_host, chain, nullptr},
        {Which::other_host, none, nullptr},
        {Which::self_signed, full, "self-signed certificate"},
        {Which::self_signed, chain, "self-signed certificate"},
        {Which::self_signed, none, nullptr},
        {Which::unknown_ca, full, "unable to get local issuer certificate"},
        {Which::unknown_ca, chain, "unable to get local issuer certificate"},
        {Which::unknown_ca, none, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(certs().cert_file(c.cert) + " verify " + std::to_string(c.verify));
        CtxRef ctx(certs().server_ctx(c.cert));
        ASSERT_NE(ctx.ctx, nullptr);
        MockServer srv;
        srv.tls(ctx.ctx);
        if (c.error == nullptr) serve_bind(srv);
        ASSERT_TRUE(srv.start());
        {
            Client cl(ldaps_url(srv), c.verify);
            const int rc = ldap_simple_bind_s(cl.ld, kDn, kPassword);
            if (c.error == nullptr) {
                EXPECT_EQ(rc, LDAP_SUCCESS) << cl.error();
                EXPECT_EQ(cl.tls_active(), 1);
            } else {
                EXPECT_EQ(rc, LDAP_CONNECT_ERROR);
                EXPECT_EQ(cl.error(), c.error);
                EXPECT_EQ(cl.ld->ld_defconn, nullptr) << "the connection was closed";
            }
        }
        const std::string outcome = srv.finish();
        if (c.error == nullptr) {
            EXPECT_EQ(outcome, "");
            EXPECT_TRUE(srv.tls_established());
        } else {
            EXPECT_TRUE(srv.received().empty()) << "an LDAP request reached the server";
            EXPECT_FALSE(contains(srv.raw_received(), kDn));
        }
    }
}

// Host names of the URL against DNS names: "*" stands for exactly one
// whole leftmost label; an IP literal is matched against IP addresses only.
int resolve_test_names(const char *name, std::uint32_t *addrs, int max)
{
    if (max < 1 || std::strstr(name, "example.test") == nullptr) return -1;
    addrs[0] = htonl(INADDR_LOOPBACK);
    return 1;
}

TEST_F(Tls, HostNamesAgainstSubjectAlternativeNames)
{
    struct Case {
        Which cert;
        const char *host;
        const char *error;
    };
    const Case cases[] = {
        {Which::good, "localhost", nullptr},
        {Which::good, "127.0.0.1", nullptr},
        {Which::wildcard, "a.example.test", nullptr},
        {Which::wildcard, "a.b.example.test",
         "host name mismatch: asked for a.b.example.test, certificate names *.example.test"},
        {Which::wildcard, "example.test",
         "host name mismatch: asked for example.test, certificate names *.example.test"},
        // The certificate's DNS names do not vouch for its address.
        {Which::wildcard, "127.0.0.1",
         "host name mismatch: asked for 127.0.0.1, certificate names *.example.test"},
        {Which::other_host, "localhost",
         "host name mismatch: asked for localhost, certificate names other.example"},
    };
    sockif::set_test_resolver(resolve_test_names);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        CtxRef ctx(certs().server_ctx(c.cert));
        MockServer srv;
        srv.tls(ctx.ctx);
        if (c.error == nullptr) serve_bind(srv);
        ASSERT_TRUE(srv.start());
        {
            Client cl(ldaps_url(srv, c.host));
            const int rc = ldap_simple_bind_s(cl.ld, kDn, kPassword);
            if (c.error == nullptr) {
                EXPECT_EQ(rc, LDAP_SUCCESS) << cl.error();
            } else {
                EXPECT_EQ(rc, LDAP_CONNECT_ERROR);
                EXPECT_EQ(cl.error(), c.error);
            }
        }
        if (c.error == nullptr) {
            EXPECT_EQ(srv.finish(), "");
        } else {
            EXPECT_TRUE(srv.received().empty());
        }
    }
    sockif::set_test_resolver(nullptr);
}

// The trusted certificates: a CA directory instead of the file, and
// OpenSSL's default paths, which SSL_CERT_FILE redirects.
TEST_F(Tls, TrustFromCaDirectoryAndDefaultPaths)
{
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        CtxRef ctx(certs().server_ctx(Which::good));
        MockServer srv;
        srv.tls(ctx.ctx);
        if (variant != 2) serve_bind(srv);
        ASSERT_TRUE(srv.start());
        Client cl(ldaps_url(srv));
        ldap_set_option(cl.ld, LDAP_OPT_X_TLS_CACERTFILE, nullptr);
        if (variant == 0) ldap_set_option(cl.ld, LDAP_OPT_X_TLS_CACERTDIR, certs().ca_dir().c_str());
        if (variant == 1) setenv("SSL_CERT_FILE", certs().ca_file().c_str(), 1);
        // variant 2: the default paths, which know nothing of the test CA.
        if (variant == 2) setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
        setenv("SSL_CERT_DIR", "/nonexistent", 1);
        const int rc = ldap_simple_bind_s(cl.ld, kDn, kPassword);
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        if (variant != 2) {
            EXPECT_EQ(rc, LDAP_SUCCESS) << cl.error();
        } else {
            EXPECT_EQ(rc, LDAP_CONNECT_ERROR);
            EXPECT_EQ(cl.error(), "unable to get local issuer certificate");
        }
    }
}

// The TLS layer sits beneath the read-ahead layer, above the stream layer.
TEST_F(Tls, LayerSitsBeneathReadAhead)
{
    CtxRef ctx(certs().server_ctx(Which::good));
    MockServer srv;
    srv.tls(ctx.ctx);
    serve_bind(srv);
    ASSERT_TRUE(srv.start());
    Client cl(ldaps_url(srv));
    ASSERT_EQ(ldap_simple_bind_s(cl.ld, kDn, kPassword), LDAP_SUCCESS);
    std::vector<Sockbuf_IO *> stack;
    for (Sockbuf_IO_Desc *d = cl.ld->ld_sb->sb_iod; d != nullptr; d = d->sbiod_next)
        stack.push_back(d->sbiod_io);
    const std::vector<Sockbuf_IO *> want = {&ber_sockbuf_io_readahead, &ldap_int_sockbuf_io_tls,
                                            &ber_sockbuf_io_tcp};
    EXPECT_EQ(stack, want);
}

// A connection opened for a referral to an "ldaps" server (not on the
// handle's own socket buffer) gets the same TLS and the same checks.
TEST_F(Tls, ReferralConnectionsToLdapsRunTls)
{
    for (Which cert : {Which::good, Which::other_host}) {
        SCOPED_TRACE(certs().cert_file(cert));
        CtxRef ctx(certs().server_ctx(cert));
        MockServer srv;
        srv.tls(ctx.ctx);
        if (cert == Which::good) srv.expect_unbind(1).expect_close();
        ASSERT_TRUE(srv.start());
        Client cl("ldap://127.0.0.1:1/");
        LDAPURLDesc *ref = nullptr;
        ASSERT_EQ(ldap_url_parse(ldaps_url(srv).c_str(), &ref), 0);
        LDAPConn *lc = ldap_new_connection(cl.ld, ref, 0, 1, nullptr);
        if (cert == Which::good) {
            ASSERT_NE(lc, nullptr) << cl.error();
            EXPECT_NE(lc->lconn_sb, cl.ld->ld_sb);
            EXPECT_EQ(ldap_int_tls_active(lc->lconn_sb), 1);
            cl.ld->ld_msgid = 0;
            ldap_free_connection(cl.ld, lc, 1, 1);
            EXPECT_EQ(srv.finish(), "");
        } else {
            EXPECT_EQ(lc, nullptr);
            EXPECT_EQ(cl.ld->ld_errno, LDAP_CONNECT_ERROR);
            EXPECT_EQ(cl.error(), "host name mismatch: asked for 127.0.0.1, certificate names other.example");
        }
        ldap_free_urldesc(ref);
    }
}

// ---- Servers that do not speak TLS -----------------------------------------

// A plaintext LDAP server on the "ldaps" port answers the client hello with
// an LDAP message: the connection fails and nothing of LDAP was sent.
TEST_F(Tls, PlaintextServerOnLdapsPortGetsNoLdapByte)
{
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answers in LDAP" : "closes");
        MockServer srv;
        srv.expect_any();
        if (answers) srv.send(ber::result(0, 0x78, 2, "", "not TLS"));
        srv.close();
        ASSERT_TRUE(srv.start());
        {
            Client cl(ldaps_url(srv));
            EXPECT_EQ(ldap_simple_bind_s(cl.ld, kDn, kPassword), LDAP_CONNECT_ERROR);
            EXPECT_EQ(cl.error(), "peer did not answer TLS");
        }
        srv.finish();
        const Bytes raw = srv.raw_received();
        ASSERT_FALSE(raw.empty());
        EXPECT_EQ(raw[0], 0x16) << "the first byte is a TLS handshake record";
        EXPECT_FALSE(contains(raw, kDn));
        EXPECT_FALSE(contains(raw, kPassword));
    }
}

// A server that accepts the connection and never answers the handshake:
// the handle's network time-out, or its call time-out when that is the
// earlier, ends the wait.
TEST_F(Tls, StalledHandshakeEndsWithTheTimeOut)
{
    struct Case {
        const char *what;
        timeval net;
        timeval api;
    };
    const Case cases[] = {
        {"network time-out", {0, 300000}, {0, 0}},
        {"call time-out earlier", {30, 0}, {0, 300000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MockServer srv;
        srv.pause(std::chrono::milliseconds(2500));
        ASSERT_TRUE(srv.start());
        Client cl(ldaps_url(srv));
        ldap_set_option(cl.ld, LDAP_OPT_NETWORK_TIMEOUT, &c.net);
        if (c.api.tv_sec != 0 || c.api.tv_usec != 0) ldap_set_option(cl.ld, LDAP_OPT_TIMEOUT, &c.api);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ldap_simple_bind_s(cl.ld, kDn, kPassword), LDAP_CONNECT_ERROR);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(cl.error(), "TLS handshake timed out");
        EXPECT_GE(ms, 250);
        EXPECT_LT(ms, 2000);
    }
}

// ---- StartTLS -------------------------------------------------------------

// Accepted: the handshake runs on the same connection, and the password of
// the bind that follows never shows on the socket.
TEST_F(Tls, StartTlsAcceptedKeepsThePasswordOffTheWire)
{
    CtxRef ctx(certs().server_ctx(Which::good));
    MockServer srv;
    srv.expect(start_tls_request(1))
        .send(ber::result(1, 0x78, 0))
        .start_tls(ctx.ctx);
    serve_bind(srv, 2);
    ASSERT_TRUE(srv.start());
    {
        Client cl("ldap://127.0.0.1:" + std::to_string(srv.port()) + "/");
        ASSERT_EQ(ldap_start_tls_s(cl.ld, nullptr, nullptr), LDAP_SUCCESS) << cl.error();
        EXPECT_EQ(cl.tls_active(), 1);
        EXPECT_EQ(ldap_start_tls_s(cl.ld, nullptr, nullptr), LDAP_LOCAL_ERROR);
        EXPECT_EQ(cl.error(), "TLS is already active on the connection");
        EXPECT_EQ(ldap_simple_bind_s(cl.ld, kDn, kPassword), LDAP_SUCCESS);
    }
    EXPECT_EQ(srv.finish(), "");
    const Bytes raw = srv.raw_received();
    EXPECT_TRUE(contains(raw, LDAP_EXOP_START_TLS)) << "the request itself is in the clear";
    EXPECT_FALSE(contains(raw, kPassword));
    EXPECT_FALSE(contains(raw, kDn));
}

// Refused by the server: its code comes back and the plaintext connection
// goes on as it was.
TEST_F(Tls, StartTlsRefusedKeepsThePlainConnection)
{
    MockServer srv;
    srv.expect(start_tls_request(1)).send(ber::result(1, 0x78, 52, "", "unavailable"));
    serve_bind(srv, 2);
    ASSERT_TRUE(srv.start());
    {
        Client cl("ldap://127.0.0.1:" + std::to_string(srv.port()) + "/");
        EXPECT_EQ(ldap_start_tls_s(cl.ld, nullptr, nullptr), LDAP_UNAVAILABLE);
        EXPECT_EQ(cl.tls_active(), 0);
        EXPECT_EQ(ldap_simple_bind_s(cl.ld, kDn, kPassword), LDAP_SUCCESS);
    }
    EXPECT_EQ(srv.finish(), "");
    EXPECT_FALSE(srv.tls_established());
}

// Accepted, but the server's certificate fails: a connect error with the
// reason, and the connection, now useless, is closed and stays closed: a
// later bind does not go out in the clear on a new one.
TEST_F(Tls, StartTlsHandshakeFailureClosesTheConnection)
{
    CtxRef ctx(certs().server_ctx(Which::expired));
    MockServer srv;
    srv.expect(start_tls_request(1)).send(ber::result(1, 0x78, 0)).start_tls(ctx.ctx);
    ASSERT_TRUE(srv.start());
    Client cl("ldap://127.0.0.1:" + std::to_string(srv.port()) + "/");
    EXPECT_EQ(ldap_start_tls_s(cl.ld, nullptr, nullptr), LDAP_CONNECT_ERROR);
    EXPECT_EQ(cl.error(), "certificate has expired");
    ASSERT_NE(cl.ld->ld_defconn, nullptr);
    EXPECT_EQ(cl.ld->ld_defconn->lconn_status, LDAP_CONNST_CLOSED);
    EXPECT_EQ(cl.ld->ld_sb->sb_fd, -1);
    EXPECT_EQ(cl.ld->ld_sb->sb_iod, nullptr);
    EXPECT_EQ(cl.tls_active(), 0);
    EXPECT_NE(srv.finish(), "") << "the server's handshake failed too";
    EXPECT_EQ(ldap_simple_bind_s(cl.ld, kDn, kPassword), LDAP_SERVER_DOWN);
    EXPECT_FALSE(contains(srv.raw_received(), kPassword));
}

// Requests outstanding on the connection: refused before anything is sent.
TEST_F(Tls, StartTlsRefusedWhileRequestsAreOutstanding)
{
    MockServer srv;
    srv.expect(ber::delete_request(1, "cn=x")).send(ber::result(1, 0x6b, 0)).expect_unbind(2).expect_close();
    ASSERT_TRUE(srv.start());
    {
        Client cl("ldap://127.0.0.1:" + std::to_string(srv.port()) + "/");
        int msgid = -1;
        ASSERT_EQ(ldap_delete_ext(cl.ld, "cn=x", nullptr, nullptr, &msgid), LDAP_SUCCESS);
        EXPECT_EQ(ldap_start_tls_s(cl.ld, nullptr, nullptr), LDAP_LOCAL_ERROR);
        EXPECT_EQ(cl.error(), "other requests are outstanding on the connection");
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_result(cl.ld, msgid, 1, nullptr, &res), LDAP_RES_DELETE);
        ldap_msgfree(res);
    }
    EXPECT_EQ(srv.finish(), "");
}

// ---- Client certificates and what the traces show --------------------------

TEST_F(Tls, ClientCertificatePresentedWhenConfigured)
{
    for (bool configured : {true, false}) {
        SCOPED_TRACE(configured);
        CtxRef ctx(certs().server_ctx(Which::good, true));
        MockServer srv;
        srv.tls(ctx.ctx);
        if (configured) serve_bind(srv);
        ASSERT_TRUE(srv.start());
        {
            Client cl(ldaps_url(srv));
            if (configured) {
                ldap_set_option(cl.ld, LDAP_OPT_X_TLS_CERTFILE, certs().cert_file(Which::client).c_str());
                ldap_set_option(cl.ld, LDAP_OPT_X_TLS_KEYFILE, certs().key_file(Which::client).c_str());
            }
            const int rc = ldap_simple_bind_s(cl.ld, kDn, kPassword);
            if (configured) {
                EXPECT_EQ(rc, LDAP_SUCCESS) << cl.error();
            } else {
                EXPECT_NE(rc, LDAP_SUCCESS);
            }
        }
        if (configured) {
            EXPECT_EQ(srv.finish(), "");
            EXPECT_EQ(srv.client_cn(), "ldap client");
        } else {
            srv.finish();
            EXPECT_TRUE(srv.received().empty());
        }
    }
}

TEST_F(Tls, NoSecretInAnyTrace)
{
    testsupport::PrintCapture capture;
    const int all = -1;
    ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &all);
    ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &all);
    CtxRef ctx(certs().server_ctx(Which::good, true));
    MockServer srv;
    srv.tls(ctx.ctx);
    serve_bind(srv);
    ASSERT_TRUE(srv.start());
    {
        Client cl(ldaps_url(srv));
        ldap_set_option(cl.ld, LDAP_OPT_DEBUG_LEVEL, &all);
        ldap_set_option(cl.ld, LDAP_OPT_X_TLS_CERTFILE, certs().cert_file(Which::client).c_str());
        ldap_set_option(cl.ld, LDAP_OPT_X_TLS_KEYFILE, certs().key_file(Which::client).c_str());
        ASSERT_EQ(ldap_simple_bind_s(cl.ld, kDn, kPassword), LDAP_SUCCESS) << cl.error();
    }
    EXPECT_EQ(srv.finish(), "");
    const int off = 0;
    ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &off);
    ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &off);
    EXPECT_FALSE(capture.lines.empty()) << "the traces were on";
    EXPECT_FALSE(capture.shows(kPassword));
    // Any line of the key's base64 body would do; take one from the middle.
    const std::string pem = certs().key_pem(Which::client);
    const std::size_t nl = pem.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string body_line = pem.substr(nl + 1, 40);
    EXPECT_FALSE(capture.shows(body_line));
    EXPECT_TRUE(capture.text().find("ldap_int_tls_start") != std::string::npos);
}

}  // namespace
