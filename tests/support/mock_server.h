// A scripted LDAP server in the test process, for exchanges with the
// library over a real TCP connection on 127.0.0.1.
//
// The server listens on an ephemeral port and serves one connection with a
// script the test writes before the client connects:
//
//   testsupport::MockServer srv;
//   srv.expect(ber::seq({ber::integer(1), ...}))      // the exact request
//      .send(ber::result(1, 0x6b, 0), {.chunk = 1})   // answer, byte by byte
//      .expect_unbind(2)
//      .expect_close();
//   ASSERT_TRUE(srv.start());
//   ... library calls against srv.url() ...
//   EXPECT_EQ(srv.finish(), "");                       // script ran, nothing unexpected
//
// A request is read as one whole BER element; expect() compares its bytes,
// message id included. Everything received is recorded. Steps run in
// order on the server's own thread; a step that fails ends the script (and
// shuts the connection down, so a waiting client is not left hanging) and
// is reported by finish(). The destructor stops the thread and closes every
// socket, whatever state the script is in. For several connections, use
// one server per connection.
//
// TLS: tls(ctx) makes the server an "ldaps" one (the handshake runs right
// after the accept, before the script); a start_tls(ctx) step runs the
// handshake at that point of the script, as after a StartTLS answer. Every
// byte read from the socket, below TLS, is kept (raw_received()).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// A small BER builder for requests and responses, independent of the
// library's encoder: definite, minimal lengths as RFC 2251 5.1 asks.
namespace ber {

Bytes tlv(std::uint32_t tag, const Bytes &content);
Bytes integer(std::int64_t v, std::uint32_t tag = 0x02);
Bytes enumerated(std::int64_t v);
Bytes octets(const std::string &s, std::uint32_t tag = 0x04);
Bytes seq(std::initializer_list<Bytes> parts, std::uint32_t tag = 0x30);
Bytes cat(std::initializer_list<Bytes> parts);
// LDAPMessage: SEQUENCE { id, op } (op already encoded with its tag).
Bytes message(int id, const Bytes &op, const Bytes &controls = {});
// An LDAPResult under the tag of its operation, with an optional referral.
Bytes result(int id, std::uint32_t optag, int code, const std::string &matched = "",
             const std::string &text = "", const std::vector<std::string> &referrals = {});
// SearchResultEntry with the DN and one attribute "cn" holding the value.
Bytes entry(int id, const std::string &dn, const std::string &cn = "x");
// SearchResultReference with the URLs.
Bytes reference(int id, const std::vector<std::string> &urls);
// UnbindRequest and AbandonRequest as the library must send them.
Bytes unbind_request(int id);
Bytes abandon_request(int id, int abandoned);
// DelRequest: the simplest complete request to send and expect.
Bytes delete_request(int id, const std::string &dn);
// A version 3 simple BindRequest.
Bytes simple_bind(int id, const std::string &dn, const std::string &password);

}  // namespace ber

// Space-separated hex, for failure messages.
std::string hex(const Bytes &b);

// How a send step writes its bytes.
struct SendOptions {
    std::size_t chunk = 0;             // bytes per write, 0: all at once
    std::chrono::milliseconds gap{0};  // pause between chunks
};

class MockServer {
public:
    using SendOptions = testsupport::SendOptions;

    MockServer();
    ~MockServer();
    MockServer(const MockServer &) = delete;
    MockServer &operator=(const MockServer &) = delete;

    // Script steps.
    MockServer &expect(const Bytes &request);
    MockServer &expect_any();  // one whole request, recorded, not compared
    MockServer &expect_unbind(int id) { return expect(ber::unbind_request(id)); }
    MockServer &send(const Bytes &bytes, SendOptions opt = {});
    MockServer &pause(std::chrono::milliseconds ms);
    MockServer &close();         // closes the connection
    MockServer &expect_close();  // waits until the client closes it
    // Closes the connection (if still open) and serves the next one the
    // client opens, within 10 seconds: one server that the client connects
    // to again and again. The next one starts in the clear.
    MockServer &accept_next();
    MockServer &start_tls(SSL_CTX *ctx);  // server handshake with ctx here
    MockServer &tls(SSL_CTX *ctx);        // handshake right after accept

    // Binds 127.0.0.1 on port 0 and starts serving; false if that failed.
    bool start();
    int port() const { return port_; }
    std::string url() const;  // "ldap://127.0.0.1:<port>/"
    std::string hostport() const;  // "127.0.0.1:<port>"

    // Waits (at most limit) for the script to end and then for the client
    // to send nothing more; "" when every step passed and nothing else came,
    // else what went wrong.
    std::string finish(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whole requests received so far, in order.
    std::vector<Bytes> received() const;
    // Whether the client has connected.
    bool connected() const { return accepted_.load(); }
    // Every byte read from the connection's socket, TLS records included.
    Bytes raw_received() const;
    // Whether a TLS handshake completed, and the common name of the
    // certificate the client presented ("" when none).
    bool tls_established() const { return tls_up_.load(); }
    std::string client_cn() const;

private:
    struct Step {
        enum class Kind { Expect, ExpectAny, Send, Pause, Close, ExpectClose, Accept, StartTls } kind;
        Bytes bytes;
        SendOptions opt;
        std::chrono::milliseconds ms{0};
        SSL_CTX *ctx = nullptr;
    };

    bool handshake(SSL_CTX *ctx, std::string *why);
    long io_recv(std::uint8_t *p, std::size_t n);
    long io_send(const std::uint8_t *p, std::size_t n);
    static long raw_cb(BIO *b, int oper, const char *argp, std::size_t len, int argi, long argl,
                       int ret, std::size_t *processed);

    void run();
    int accept_one(std::chrono::milliseconds limit);
    bool read_request(Bytes *out, std::string *why);
    bool read_exact(std::uint8_t *p, std::size_t n, std::string *why, bool eof_ok = false);
    void fail(const std::string &why);

    std::vector<Step> script_;
    int listener_ = -1;
    int conn_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> accepted_{false};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::string failure_;
    std::vector<Bytes> received_;
    Bytes leftover_;  // bytes read past a request
    SSL_CTX *ldaps_ctx_ = nullptr;
    std::vector<SSL_CTX *> ctxs_;  // references held for the steps
    SSL *ssl_ = nullptr;
    std::atomic<bool> tls_up_{false};
    Bytes raw_;
    std::string client_cn_;
};

}  // namespace testsupport
