/*
 * Builds BER messages and runs a scripted LDAP server for tests of a client. The step methods
 * append to script_, and start() binds a loopback port and launches a thread whose run() accepts a
 * client and plays the steps in order until one fails. Requests and answers pass through io_recv()
 * and io_send(), which use TLS once handshake() has set ssl_. The script and the TLS contexts are
 * read without a lock, so they must be complete before start(). What the thread reports to the
 * test goes through mu_ or atomics, and finish() waits on cv_ for done_.
 */
#include "mock_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>

namespace testsupport {

namespace ber {

namespace {

// The tag is packed big-endian into the integer. Leading zero octets are skipped, but once one
// octet is written the rest follow, zeros included: 0x30 gives 30, and 0x7f21 gives 7f 21. The
// last octet is written even for tag 0.
void put_tag(Bytes &out, std::uint32_t tag)
{
    bool started = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = static_cast<std::uint8_t>(tag >> shift);
        if (b != 0 || started || shift == 0) {
            out.push_back(b);
            started = true;
        }
    }
}

// Lengths below 0x80 take one octet. Longer ones take a count octet with the high bit set, then
// the length in big-endian order: 300 is 0x012c and becomes 82 01 2c.
void put_len(Bytes &out, std::size_t len)
{
    if (len < 0x80) {
        out.push_back(static_cast<std::uint8_t>(len));
        return;
    }
    Bytes octets;
    for (std::size_t l = len; l != 0; l >>= 8) octets.insert(octets.begin(), static_cast<std::uint8_t>(l));
    out.push_back(static_cast<std::uint8_t>(0x80 | octets.size()));
    out.insert(out.end(), octets.begin(), octets.end());
}

}  // namespace

Bytes tlv(std::uint32_t tag, const Bytes &content)
{
    Bytes out;
    put_tag(out, tag);
    put_len(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes integer(std::int64_t v, std::uint32_t tag)
{
    // Two's complement, fewest octets (X.690 8.3.2).
    Bytes c;
    for (int i = 7; i >= 0; --i) c.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
    // A leading octet is dropped only while the next one carries the same sign bit, so the value
    // keeps its sign. 128 stays 00 80 because a lone 80 would read as -128, and -129 stays ff 7f.
    // The size check keeps one octet for 0 and -1.
    while (c.size() > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xff && (c[1] & 0x80) != 0)))
        c.erase(c.begin());
    return tlv(tag, c);
}

// Same content octets as an integer; only the tag differs.
Bytes enumerated(std::int64_t v) { return integer(v, 0x0a); }

Bytes octets(const std::string &s, std::uint32_t tag) { return tlv(tag, Bytes(s.begin(), s.end())); }

// Joins encoded elements without a tag or length of its own; seq() adds those around the result.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes seq(std::initializer_list<Bytes> parts, std::uint32_t tag) { return tlv(tag, cat(parts)); }

// Empty controls add no octets at all, so a message without controls has no controls field rather
// than an empty one.
Bytes message(int id, const Bytes &op, const Bytes &controls)
{
    return seq({integer(id), op, controls});
}

// The three leading fields are written even when empty; only the referral is left out. With the
// defaults, result(1, 0x6b, 0) gives 30 0c 02 01 01 6b 07 0a 01 00 04 00 04 00.
Bytes result(int id, std::uint32_t optag, int code, const std::string &matched,
             const std::string &text, const std::vector<std::string> &referrals)
{
    Bytes body = cat({enumerated(code), octets(matched), octets(text)});
    if (!referrals.empty()) {
        Bytes urls;
        for (const auto &u : referrals) {
            const Bytes o = octets(u);
            urls.insert(urls.end(), o.begin(), o.end());
        }
        // One context tag [3] wraps all the URLs, each of which is already an octet string.
        const Bytes ref = tlv(0xa3, urls);
        body.insert(body.end(), ref.begin(), ref.end());
    }
    return message(id, tlv(optag, body));
}

Bytes entry(int id, const std::string &dn, const std::string &cn)
{
    // From the inside out: the set of values (0x31), the attribute as type plus set, the list of
    // attributes, and the entry under its operation tag 0x64.
    return message(id, seq({octets(dn), seq({seq({octets("cn"), seq({octets(cn)}, 0x31)})})}, 0x64));
}

Bytes reference(int id, const std::vector<std::string> &urls)
{
    Bytes body;
    for (const auto &u : urls) {
        const Bytes o = octets(u);
        body.insert(body.end(), o.begin(), o.end());
    }
    return message(id, tlv(0x73, body));
}

// The operation has no content, so id 2 encodes as 30 05 02 01 02 42 00.
Bytes unbind_request(int id) { return message(id, tlv(0x42, {})); }

// The abandoned id is itself the content of the operation, with no integer element inside it.
Bytes abandon_request(int id, int abandoned) { return message(id, integer(abandoned, 0x50)); }

// The DN sits directly under the operation tag: id 1 and "cn=x" give 30 09 02 01 01 4a 04 63 6e 3d
// 78.
Bytes delete_request(int id, const std::string &dn) { return message(id, octets(dn, 0x4a)); }

Bytes simple_bind(int id, const std::string &dn, const std::string &password)
{
    // The password's context tag 0x80 is what selects simple authentication.
    return message(id, seq({integer(3), octets(dn), octets(password, 0x80)}, 0x60));
}

}  // namespace ber

std::string hex(const Bytes &b)
{
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", b[i]);
        if (i != 0) s += ' ';
        s += buf;
    }
    return s;
}

MockServer::MockServer() = default;

MockServer::~MockServer()
{
    // The thread must be joined before anything is freed, since it uses ssl_, the contexts and
    // both sockets. It looks at stop_ only while accepting or reading, about every 50 ms; a pause
    // or a send gap sleeps to its end first.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    SSL_free(ssl_);
    for (SSL_CTX *c : ctxs_) SSL_CTX_free(c);
    if (conn_ >= 0) ::close(conn_);
    if (listener_ >= 0) ::close(listener_);
}

MockServer &MockServer::expect(const Bytes &request)
{
    script_.push_back({Step::Kind::Expect, request, {}, {}});
    return *this;
}

MockServer &MockServer::expect_any()
{
    script_.push_back({Step::Kind::ExpectAny, {}, {}, {}});
    return *this;
}

MockServer &MockServer::send(const Bytes &bytes, SendOptions opt)
{
    script_.push_back({Step::Kind::Send, bytes, opt, {}});
    return *this;
}

MockServer &MockServer::pause(std::chrono::milliseconds ms)
{
    script_.push_back({Step::Kind::Pause, {}, {}, ms});
    return *this;
}

MockServer &MockServer::close()
{
    script_.push_back({Step::Kind::Close, {}, {}, {}});
    return *this;
}

MockServer &MockServer::expect_close()
{
    script_.push_back({Step::Kind::ExpectClose, {}, {}, {}});
    return *this;
}

MockServer &MockServer::accept_next()
{
    script_.push_back({Step::Kind::Accept, {}, {}, {}});
    return *this;
}

// A connection accepted within limit (none: until stopped), or -1.
int MockServer::accept_one(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stop_) {
        if (limit.count() > 0 && std::chrono::steady_clock::now() > deadline) break;
        pollfd pfd{listener_, POLLIN, 0};
        // The short poll lets the loop look at stop_ and the deadline again; a blocking accept
        // would keep the destructor waiting.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c >= 0) {
            // TCP_NODELAY keeps Nagle's algorithm from holding back and merging the small writes
            // of a chunked send.
            const int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // No handshake may hang the test.
            const timeval tmo{10, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tmo, sizeof tmo);
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tmo, sizeof tmo);
            return c;
        }
    }
    return -1;
}

MockServer &MockServer::start_tls(SSL_CTX *ctx)
{
    // Each call takes its own reference, which the destructor releases, so the caller may free its
    // context at once and may pass the same one to several steps.
    SSL_CTX_up_ref(ctx);
    ctxs_.push_back(ctx);
    Step st{Step::Kind::StartTls, {}, {}, {}};
    st.ctx = ctx;
    script_.push_back(st);
    return *this;
}

MockServer &MockServer::tls(SSL_CTX *ctx)
{
    SSL_CTX_up_ref(ctx);
    ctxs_.push_back(ctx);
    // Applies to the first connection only, and the last call wins; connections taken by
    // accept_next() start without TLS.
    ldaps_ctx_ = ctx;
    return *this;
}

Bytes MockServer::raw_received() const
{
    // The server thread may be appending at this moment, so the caller gets a copy made under the
    // lock.
    std::lock_guard<std::mutex> lock(mu_);
    return raw_;
}

std::string MockServer::client_cn() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return client_cn_;
}

// OpenSSL calls this around each operation on the socket BIO. Only completed reads are kept, which
// gives the bytes as they came off the wire, before decryption. Returning ret unchanged leaves the
// outcome of the read alone.
long MockServer::raw_cb(BIO *b, int oper, const char *argp, std::size_t, int, long, int ret,
                        std::size_t *processed)
{
    if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed != nullptr) {
        auto *self = reinterpret_cast<MockServer *>(BIO_get_callback_arg(b));
        std::lock_guard<std::mutex> lock(self->mu_);
        self->raw_.insert(self->raw_.end(), argp, argp + *processed);
    }
    return ret;
}

// The server's side of a handshake on the connection, blocking (bounded by
// the socket's time-outs).
bool MockServer::handshake(SSL_CTX *ctx, std::string *why)
{
    // Stored in the member before the handshake, so a failed one is still freed by the destructor
    // or the next Accept step.
    ssl_ = SSL_new(ctx);
    // BIO_NOCLOSE leaves conn_ to the server, which closes it itself; freeing the SSL must not
    // close it a second time. SSL_set_bio() then takes over the BIO.
    BIO *bio = BIO_new_socket(conn_, BIO_NOCLOSE);
    BIO_set_callback_ex(bio, raw_cb);
    BIO_set_callback_arg(bio, reinterpret_cast<char *>(this));
    SSL_set_bio(ssl_, bio, bio);
    const int rc = SSL_accept(ssl_);
    if (rc != 1) {
        const unsigned long e = ERR_get_error();
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        *why = std::string("TLS handshake failed: ") + buf;
        ERR_clear_error();
        return false;
    }
    // The "get1" call returns a reference of its own, hence the X509_free(). Without a client
    // certificate client_cn_ keeps its earlier value.
    if (X509 *peer = SSL_get1_peer_certificate(ssl_)) {
        char cn[128] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        X509_free(peer);
        std::lock_guard<std::mutex> lock(mu_);
        client_cn_ = cn;
    }
    // Set after client_cn_, so a test that sees tls_established() return true can already read the
    // name.
    tls_up_ = true;
    return true;
}

// Returns the byte count, 0 for an end of the connection, or -1 with errno set, the same for clear
// and TLS connections. Clear bytes are recorded here; under TLS raw_cb() has already recorded the
// encrypted ones.
long MockServer::io_recv(std::uint8_t *p, std::size_t n)
{
    if (ssl_ == nullptr) {
        const ssize_t r = ::recv(conn_, p, n, 0);
        if (r > 0) {
            std::lock_guard<std::mutex> lock(mu_);
            raw_.insert(raw_.end(), p, p + r);
        }
        return r;
    }
    const int r = SSL_read(ssl_, p, static_cast<int>(n));
    if (r > 0) return r;
    // SSL_get_error() also looks at the thread's error queue, so the queue may be cleared only
    // after it.
    const int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;
    if (e == SSL_ERROR_SSL) return 0;  // a client that went away mid-record
    if (errno == 0) errno = ECONNRESET;
    return -1;
}

long MockServer::io_send(const std::uint8_t *p, std::size_t n)
{
    // MSG_NOSIGNAL turns a write to a connection the client has closed into an error instead of a
    // SIGPIPE.
    if (ssl_ == nullptr) return ::send(conn_, p, n, MSG_NOSIGNAL);
    const int w = SSL_write(ssl_, p, static_cast<int>(n));
    ERR_clear_error();
    return w > 0 ? w : -1;
}

// Port 0 lets the kernel pick a free port, which getsockname() then reads back. The thread starts
// last, when port_ is set and the socket listens, so a client may connect as soon as this returns
// true. On failure the destructor closes the socket.
bool MockServer::start()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t salen = sizeof sa;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &salen) != 0)
        return false;
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

// The scheme is ldap even after tls(); an ldaps URL has to be built from hostport(). The port is 0
// until start() has succeeded.
std::string MockServer::url() const { return "ldap://" + hostport() + "/"; }

std::string MockServer::hostport() const { return "127.0.0.1:" + std::to_string(port_); }

// The wait releases mu_, so the server thread can go on recording. A failure already noted takes
// precedence over the time-out message, and a time-out does not stop the script.
std::string MockServer::finish(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return done_; }))
        return failure_.empty() ? "script did not finish in time" : failure_;
    return failure_;
}

std::vector<Bytes> MockServer::received() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

void MockServer::fail(const std::string &why)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The first failure is kept, as later ones may only follow from it.
    if (failure_.empty()) failure_ = why;
}

// Reads n bytes within 10 seconds, giving up when the server stops.
bool MockServer::read_exact(std::uint8_t *p, std::size_t n, std::string *why, bool eof_ok)
{
    // One deadline covers all n bytes, so a client trickling single bytes cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t got = 0;
    while (got < n && !leftover_.empty()) {
        p[got++] = leftover_.front();
        leftover_.erase(leftover_.begin());
    }
    while (got < n) {
        if (stop_) {
            *why = "server stopped";
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            *why = "timed out waiting for the client";
            return false;
        }
        pollfd pfd{conn_, POLLIN, 0};
        // Bytes that OpenSSL has already decrypted no longer make the socket readable. Polling
        // while some are pending could wait until the deadline for data that is already here.
        if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && ::poll(&pfd, 1, 50) <= 0) continue;
        const long r = io_recv(p + got, n - got);
        if (r == 0) {
            *why = eof_ok && got == 0 ? "eof" : "client closed the connection";
            return false;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            // A client that closes while an answer it never read sits in its
            // socket resets the connection instead of ending it: still a
            // close where one is expected.
            if (errno == ECONNRESET && eof_ok && got == 0) {
                *why = "eof";
                return false;
            }
            *why = std::string("recv failed: ") + std::to_string(errno);
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Reads exactly one BER element with a one-octet tag and keeps its header in out, so comparisons
// and hex dumps cover every octet. Nothing beyond the element is requested from the connection.
bool MockServer::read_request(Bytes *out, std::string *why)
{
    out->clear();
    std::uint8_t b;
    // Only the first octet may meet an end of the connection and report "eof", which ExpectClose
    // relies on. An end later on means a request cut short.
    if (!read_exact(&b, 1, why, true)) return false;
    out->push_back(b);
    if (!read_exact(&b, 1, why)) return false;
    out->push_back(b);
    std::size_t len = b;
    // The low seven bits count the length octets that follow: after 82 01 2c, len is 0x01 << 8 |
    // 0x2c = 300. A count of 0 is the indefinite form, which has no length to read by.
    if (b & 0x80) {
        const int n = b & 0x7f;
        if (n == 0 || n > 4) {
            *why = "request with a length the server cannot frame: " + hex(*out);
            return false;
        }
        len = 0;
        for (int i = 0; i < n; ++i) {
            if (!read_exact(&b, 1, why)) return false;
            out->push_back(b);
            len = len << 8 | b;
        }
    }
    const std::size_t head = out->size();
    out->resize(head + len);
    return len == 0 || read_exact(out->data() + head, len, why);
}

void MockServer::run()
{
    // Signals are for the client under test (a test may interrupt its wait).
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    // Accept the first connection (or give up when stopped).
    conn_ = accept_one(std::chrono::milliseconds(0));
    if (conn_ < 0) {
        std::lock_guard<std::mutex> lock(mu_);
        if (failure_.empty()) failure_ = "no client connected";
        done_ = true;
        cv_.notify_all();
        return;
    }
    // Set before any handshake, so connected() tells of the TCP connection alone.
    accepted_ = true;

    bool ok = true;
    if (ldaps_ctx_ != nullptr) {
        std::string why;
        if (!handshake(ldaps_ctx_, &why)) {
            fail(why);
            ok = false;
        }
    }
    for (std::size_t i = 0; ok && i < script_.size(); ++i) {
        const Step &st = script_[i];
        std::string why;
        const std::string where = "step " + std::to_string(i + 1) + ": ";
        switch (st.kind) {
        case Step::Kind::Expect:
        case Step::Kind::ExpectAny: {
            Bytes req;
            if (!read_request(&req, &why)) {
                fail(where + "expected a request, " + why);
                ok = false;
                break;
            }
            {
                // Recorded before the comparison, so received() also holds a request that did not
                // match.
                std::lock_guard<std::mutex> lock(mu_);
                received_.push_back(req);
            }
            if (st.kind == Step::Kind::Expect && req != st.bytes) {
                fail(where + "request differs:\n  got      " + hex(req) + "\n  expected " + hex(st.bytes));
                ok = false;
            }
            break;
        }
        case Step::Kind::Send: {
            // With 14 bytes and chunk 5 the writes are 5, 5 and 4 bytes, with the gap before the
            // second and third. Empty bytes give a chunk of 0, but the loop body is then never
            // entered.
            const std::size_t chunk = st.opt.chunk == 0 ? st.bytes.size() : st.opt.chunk;
            for (std::size_t off = 0; ok && off < st.bytes.size(); off += chunk) {
                if (off != 0 && st.opt.gap.count() > 0) std::this_thread::sleep_for(st.opt.gap);
                const std::size_t n = std::min(chunk, st.bytes.size() - off);
                std::size_t sent = 0;
                // A write may take only part of the chunk, so the rest is offered again. The break
                // on failure leaves just this loop; ok ends the outer loop and the script.
                while (sent < n) {
                    const long w = io_send(st.bytes.data() + off + sent, n - sent);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        fail(where + "send failed");
                        ok = false;
                        break;
                    }
                    sent += static_cast<std::size_t>(w);
                }
            }
            break;
        }
        case Step::Kind::Pause:
            std::this_thread::sleep_for(st.ms);
            break;
        case Step::Kind::StartTls:
            if (!handshake(st.ctx, &why)) {
                fail(where + why);
                ok = false;
            }
            break;
        case Step::Kind::Close:
            if (ssl_ != nullptr) {
                // Sends the TLS close_notify before the socket closes. Its outcome does not matter
                // here, so its errors are dropped from the queue.
                SSL_shutdown(ssl_);
                ERR_clear_error();
            }
            ::close(conn_);
            // Marks the connection as gone, so that it is not closed twice and the check after the
            // switch can see it.
            conn_ = -1;
            break;
        case Step::Kind::Accept:
            // With ssl_ back at null, io_recv() and io_send() use the new connection in the clear
            // until another StartTls step.
            SSL_free(ssl_);
            ssl_ = nullptr;
            tls_up_ = false;
            if (conn_ >= 0) ::close(conn_);
            leftover_.clear();
            conn_ = accept_one(std::chrono::seconds(10));
            if (conn_ < 0) {
                fail(where + "no further connection");
                ok = false;
            }
            break;
        case Step::Kind::ExpectClose: {
            Bytes extra;
            // The step passes only when reading fails with "eof". A whole request, part of one or
            // a time-out fails the script. The server's own socket stays open until an Accept step
            // or the destructor.
            if (read_request(&extra, &why)) {
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    received_.push_back(extra);
                }
                fail(where + "expected the client to close, got " + hex(extra));
                ok = false;
            } else if (why != "eof") {
                fail(where + "expected the client to close: " + why);
                ok = false;
            }
            break;
        }
        }
        // Looks one step ahead: with no connection, only a Pause or an Accept may follow. The
        // check runs again after the Pause, so Close, Pause, Send fails too. The step number
        // reported is that of the step just run, before the one refused.
        if (conn_ < 0 && ok && i + 1 < script_.size() && script_[i + 1].kind != Step::Kind::Pause &&
            script_[i + 1].kind != Step::Kind::Accept) {
            fail(where + "steps after close");
            ok = false;
        }
    }
    // A client still waiting for an answer that will not come sees the
    // connection end instead of hanging the test.
    if (!ok && conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    {
        // Changing done_ under the mutex keeps finish() from missing the wake-up between testing
        // done_ and going to sleep. After a script that passed, a connection not closed by a step
        // stays open until the destructor.
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
    }
    cv_.notify_all();
}

}  // namespace testsupport
