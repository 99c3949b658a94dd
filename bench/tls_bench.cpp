// What TLS costs: a bulk search read over "ldaps" against the same search
// read in the clear, side by side in one run, and the price of a new
// connection against handshakes made with OpenSSL alone.
//
// The canned server runs in a child process forked at start-up; it listens
// twice, in the clear and with TLS (an ECDSA P-256 certificate for
// 127.0.0.1 made at start-up, which the clients trust as their CA file),
// and answers binds and one search whose answer (--entries=N people, 50,000
// by default, about 400 bytes each) is encoded before the clock runs.
//
// BulkSearch: one handle per kind, bound once; each iteration runs the
// search on both, reading it one message at a time (ldap_result, all 0)
// and walking the entries; counters are entries per second of each and
// their ratio (tls_over_plain; the goal is at least 0.5).
//
// NewConnection: per iteration, 200 new connections of each kind: the
// library in the clear (ldap_initialize, an anonymous bind, ldap_unbind),
// the library over "ldaps" with full verification (the same, plus TLS), and
// s_time-style handshakes with OpenSSL alone (connect, SSL_connect with the
// same verification through one shared context, SSL_shutdown, close).
// Counters: microseconds per connection of each, the library's TLS share
// (ldaps less ldap) and its ratio to the bare handshake (goal: at most 2).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "canned_server.h"
#include "ldap.h"

namespace {

using canned::Bytes;
using canned::str;
using canned::tlv;

// Everything below is filled in before the fork or from the child's report, so both processes
// agree on it: the child encodes g_entries people, and BulkSearch counts the answer against the
// same number.
int g_entries = 50000;
std::string g_dir;
std::string g_cert;
std::string g_key;
int g_plain_port = 0;
int g_tls_port = 0;
pid_t g_pid = -1;

// ---- Material made at start-up ---------------------------------------------

bool make_certificate()
{
    char tmpl[] = "/tmp/tls-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    // mkdtemp has replaced the X's in tmpl with the name it made, so the paths can only be built
    // after it succeeds.
    g_dir = tmpl;
    g_cert = g_dir + "/cert.pem";
    g_key = g_dir + "/key.pem";
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which the subjectAltName extension
    // below requires.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until a day from now, so small clock differences do not reject it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject and the key signs its own certificate, which is why the same PEM file
    // can serve as the clients' CA file.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // The signature covers every field set above, so any further change to the certificate must
    // come before this call.
    X509_sign(cert, key, EVP_sha256());
    FILE *c = std::fopen(g_cert.c_str(), "w");
    FILE *k = std::fopen(g_key.c_str(), "w");
    const bool ok = c != nullptr && k != nullptr && PEM_write_X509(c, cert) == 1 &&
                    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c != nullptr) std::fclose(c);
    if (k != nullptr) std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// Encodes one SearchResultEntry (tag 0x64): the DN, then a sequence of attributes, each a type
// followed by a set holding one value. The message envelope is added later by run_server.
Bytes person(int n)
{
    auto attribute = [](const std::string &type, const std::string &v) {
        return tlv(0x30, canned::cat({str(0x04, type), tlv(0x31, str(0x04, v))}));
    };
    const std::string uid = "user" + std::to_string(n);
    Bytes attrs;
    canned::append(attrs, attribute("objectClass", "inetOrgPerson"));
    canned::append(attrs, attribute("cn", "Person Number " + std::to_string(n)));
    canned::append(attrs, attribute("sn", "Number"));
    canned::append(attrs, attribute("uid", uid));
    canned::append(attrs, attribute("mail", uid + "@example.com"));
    // The modulo keeps the last group at four digits: n = 8999 gives 9999 and n = 9000 starts
    // again at 1000.
    canned::append(attrs, attribute("telephoneNumber", "+1 408 555 " + std::to_string(1000 + n % 9000)));
    canned::append(attrs, attribute("title", "Engineer"));
    canned::append(attrs, attribute("ou", "Development"));
    canned::append(attrs, attribute("description", "Employee " + std::to_string(n) +
                                                       " of the development department, reachable by mail"));
    return tlv(0x64, canned::cat({str(0x04, "uid=" + uid + ",ou=People,dc=example,dc=com"), tlv(0x30, attrs)}));
}

// ---- The server process ------------------------------------------------------

struct Conn {
    int fd;
    SSL *ssl;
    // Fills all n bytes, however the stream splits them; false means end of stream or an error,
    // possibly after part of the buffer was written. Asking for zero bytes succeeds at once.
    bool read(std::uint8_t *p, std::size_t n)
    {
        while (n > 0) {
            const long r = ssl != nullptr ? SSL_read(ssl, p, static_cast<int>(n)) : ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    bool write(const std::uint8_t *p, std::size_t n)
    {
        while (n > 0) {
            // SSL_write takes an int length, so a large answer goes out in pieces of at most 1
            // MiB; the loop advances by what was really written.
            const long w = ssl != nullptr ? SSL_write(ssl, p, static_cast<int>(n > (1 << 20) ? (1 << 20) : n))
                                          : ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
};

// The whole search answer, encoded once and shared by all connection threads. id_at holds the
// offset of each message's ID byte, the only bytes that change between searches.
struct Answer {
    Bytes bytes;
    std::vector<std::size_t> id_at;
    std::mutex lock;
};

// Runs one connection on its own thread and owns fd, closing it on each way out. A null ctx means
// clear text. Requests are handled strictly one after another until the peer leaves or sends
// something unexpected.
void serve(int fd, SSL_CTX *ctx, Answer *answer)
{
    Conn c{fd, nullptr};
    if (ctx != nullptr) {
        c.ssl = SSL_new(ctx);
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) != 1) {
            SSL_free(c.ssl);
            ::close(fd);
            return;
        }
    }
    std::uint8_t head[2];
    Bytes body;
    while (c.read(head, 2)) {
        std::size_t len = head[1];
        // With the top bit set, the low seven bits say how many length bytes follow. For 82 01 2c,
        // n is 2 and the loop gives 1, then 1 * 256 + 44 = 300.
        if (head[1] & 0x80) {
            std::uint8_t l[4];
            const int n = head[1] & 0x7f;
            if (n > 4 || !c.read(l, static_cast<std::size_t>(n))) break;
            len = 0;
            for (int i = 0; i < n; ++i) len = len << 8 | l[i];
        }
        body.resize(len);
        // The body must open with an INTEGER of one byte, the message ID. A positive ID above 127
        // needs two bytes and ends the connection, so a handle can only carry a limited number of
        // operations.
        if (!c.read(body.data(), len) || body.size() < 3 || body[0] != 0x02 || body[1] != 1) break;
        const int id = body[2];
        const std::uint8_t optag = body[3];
        // 0x60 is a bind request, answered with a bind response (0x61) whatever the credentials.
        if (optag == 0x60) {
            const Bytes r = canned::result(id, 0x61);
            if (!c.write(r.data(), r.size())) break;
        } else if (optag == 0x63) {
            // The lock is held through the write as well as the patching: another search would
            // otherwise put its own ID into bytes still being sent. Searches on different
            // connections therefore run one at a time.
            const std::lock_guard<std::mutex> hold(answer->lock);
            // One byte replaces one byte, so no length in the encoded messages has to change.
            for (const std::size_t at : answer->id_at) answer->bytes[at] = static_cast<std::uint8_t>(id);
            if (!c.write(answer->bytes.data(), answer->bytes.size())) break;
        } else {
            // Any other operation, an unbind included, ends the connection.
            break;
        }
    }
    if (c.ssl != nullptr) {
        // Sends the close notification while the socket is still open; SSL_free does not close a
        // descriptor given through SSL_set_fd, so that is done separately.
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
    }
    ::close(fd);
}

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname.
// Returns the listening socket, or -1.
int listen_loopback(int *port)
{
    const int lst = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (lst < 0 || ::bind(lst, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(lst, 256) != 0 ||
        ::getsockname(lst, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return -1;
    *port = ntohs(sa.sin_port);
    return lst;
}

// Body of the child process: encodes the answer, opens both listeners, writes their ports to the
// report pipe, then accepts for good. It leaves through _exit, which skips exit handlers and stdio
// buffers inherited from the parent.
[[noreturn]] void run_server(int report)
{
    // Never freed, because detached threads may use it for as long as the process lives.
    auto *answer = new Answer;
    auto add = [answer](const Bytes &op) {
        const Bytes m = canned::message(1, op);
        // The ID byte sits directly before the operation. If a 9-byte operation gets the header 30
        // 0c 02 01 01, the message has 14 bytes and the ID is at 14 - 9 - 1 = 4, counted from
        // where this message starts in the buffer.
        answer->id_at.push_back(answer->bytes.size() + (m.size() - op.size()) - 1);
        canned::append(answer->bytes, m);
    };
    for (int n = 0; n < g_entries; ++n) add(person(n));
    // The closing SearchResultDone (0x65): result code 0, empty matched DN and empty message. It
    // has to be added last, since search_once stops reading at it.
    add(tlv(0x65, canned::cat({tlv(0x0a, {0x00}), str(0x04, ""), str(0x04, "")})));

    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx, g_cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, g_key.c_str(), SSL_FILETYPE_PEM) != 1)
        ::_exit(1);
    // No sessions are cached and no TLS 1.3 tickets are sent, which keeps resumption work out of
    // the connection timings.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    int ports[2] = {0, 0};
    const int plain = listen_loopback(&ports[0]);
    const int tls = listen_loopback(&ports[1]);
    // Reported only once both sockets listen, so the parent can connect as soon as it has read the
    // ports.
    if (plain < 0 || tls < 0 || ::write(report, ports, sizeof ports) != static_cast<ssize_t>(sizeof ports))
        ::_exit(1);
    for (;;) {
        pollfd pfd[2] = {{plain, POLLIN, 0}, {tls, POLLIN, 0}};
        if (::poll(pfd, 2, 1000) <= 0) {
            // After an idle second, a parent process ID of 1 shows that the benchmark has died and
            // the child was adopted by init, so it does not linger.
            if (::getppid() == 1) ::_exit(0);
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if ((pfd[i].revents & POLLIN) == 0) continue;
            const int fd = ::accept(pfd[i].fd, nullptr, nullptr);
            if (fd < 0) continue;
            // Turns off Nagle's algorithm, so short replies are not held back waiting for
            // acknowledgements.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // The thread takes over fd; index 1 is the TLS listener, so only its connections get
            // the context.
            std::thread(serve, fd, i == 1 ? ctx : nullptr, answer).detach();
        }
    }
}

bool start_server()
{
    int pipefd[2];
    if (::pipe(pipefd) != 0) return false;
    g_pid = ::fork();
    if (g_pid == 0) {
        ::close(pipefd[0]);
        run_server(pipefd[1]);
    }
    ::close(pipefd[1]);
    int ports[2];
    // Blocks until the child has encoded its answer and is listening. The parent's copy of the
    // write end is closed by now, so a child that exits early yields end of file here and not an
    // endless wait.
    const bool ok = ::read(pipefd[0], ports, sizeof ports) == static_cast<ssize_t>(sizeof ports);
    ::close(pipefd[0]);
    g_plain_port = ports[0];
    g_tls_port = ports[1];
    return ok;
}

// ---- Clients -------------------------------------------------------------------

std::string url(bool tls)
{
    return std::string(tls ? "ldaps" : "ldap") + "://127.0.0.1:" +
           std::to_string(tls ? g_tls_port : g_plain_port) + "/";
}

// Returns a bound handle that the caller must release with ldap_unbind, or null. Both kinds make
// the same calls, so their time difference comes from the transport.
LDAP *connect_library(bool tls)
{
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url(tls).c_str()) != LDAP_SUCCESS) return nullptr;
    const int v3 = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    // Set before the bind, so that the CA file is in place when the server's certificate is
    // checked.
    ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, g_cert.c_str());
    if (ldap_simple_bind_s(ld, "", "") != LDAP_SUCCESS) {
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}

// Reads one whole search answer: the entries seen, or -1.
long search_once(LDAP *ld)
{
    int msgid = -1;
    if (ldap_search_ext(ld, "ou=People,dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                        nullptr, nullptr, nullptr, 0, &msgid) != LDAP_SUCCESS)
        return -1;
    long entries = 0;
    for (;;) {
        LDAPMessage *res = nullptr;
        // The null timeout waits without limit; the type is kept in a local because it is still
        // needed after the message is freed.
        const int type = ldap_result(ld, msgid, 0, nullptr, &res);
        if (type <= 0) return -1;
        if (type == LDAP_RES_SEARCH_ENTRY) {
            for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) ++entries;
        }
        ldap_msgfree(res);
        if (type == LDAP_RES_SEARCH_RESULT) return entries;
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BulkSearch(benchmark::State &state)
{
    LDAP *plain = connect_library(false);
    LDAP *tls = connect_library(true);
    if (plain == nullptr || tls == nullptr) {
        state.SkipWithError("could not connect");
        if (plain != nullptr) ldap_unbind(plain);
        if (tls != nullptr) ldap_unbind(tls);
        return;
    }
    std::vector<double> plain_rate, tls_rate;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const long a = search_once(plain);
        const double ta = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        const long b = search_once(tls);
        const double tb = seconds_since(t0);
        // Checked after both clocks have stopped; a short answer would otherwise look like a fast
        // one.
        if (a != g_entries || b != g_entries) {
            state.SkipWithError("a search did not see every entry");
            break;
        }
        plain_rate.push_back(static_cast<double>(a) / ta);
        tls_rate.push_back(static_cast<double>(b) / tb);
    }
    ldap_unbind(plain);
    ldap_unbind(tls);
    // Empty when the first iteration already failed, and then there is no median to take.
    if (plain_rate.empty()) return;
    std::sort(plain_rate.begin(), plain_rate.end());
    std::sort(tls_rate.begin(), tls_rate.end());
    // The middle of the sorted rates, index 2 for five iterations, so one disturbed run does not
    // shift the figure as it would a mean.
    const double p = plain_rate[plain_rate.size() / 2];
    const double t = tls_rate[tls_rate.size() / 2];
    state.counters["plain_entries_per_s"] = p;
    state.counters["tls_entries_per_s"] = t;
    state.counters["tls_over_plain"] = t / p;
}

constexpr int kConnections = 200;

bool raw_handshake(SSL_CTX *ctx)
{
    const int fd = canned::connect_loopback(g_tls_port);
    if (fd < 0) return false;
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Makes OpenSSL match the certificate against the address as well as checking the chain, as a
    // full verification does.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    const bool ok = SSL_connect(ssl) == 1;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    // Errors queue up per thread; clearing them keeps a leftover from confusing the next TLS call
    // on this thread.
    ERR_clear_error();
    return ok;
}

void NewConnection(benchmark::State &state)
{
    // Built before the clock starts, so the bare handshakes do not pay for creating a context or
    // parsing the CA file.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(ctx, g_cert.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    std::vector<double> lib_plain, lib_tls, raw;
    for (auto _ : state) {
        // Kind 0 is the library in the clear, 1 the library over TLS, 2 OpenSSL alone. Taking all
        // three in each iteration spreads slow changes in machine load over them.
        for (int kind = 0; kind < 3; ++kind) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kConnections; ++i) {
                bool ok;
                if (kind == 2) {
                    ok = raw_handshake(ctx);
                } else {
                    LDAP *ld = connect_library(kind == 1);
                    ok = ld != nullptr;
                    if (ld != nullptr) ldap_unbind(ld);
                }
                if (!ok) {
                    state.SkipWithError("a connection failed");
                    SSL_CTX_free(ctx);
                    return;
                }
            }
            // A mean over the batch: 0.05 s for 200 connections is 250 microseconds each.
            const double us = seconds_since(t0) * 1e6 / kConnections;
            (kind == 0 ? lib_plain : kind == 1 ? lib_tls : raw).push_back(us);
        }
    }
    SSL_CTX_free(ctx);
    // Takes its vector by value, so sorting leaves the caller's order alone; the vector must not
    // be empty.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double p = median(lib_plain), t = median(lib_tls), r = median(raw);
    state.counters["ldap_us"] = p;
    state.counters["ldaps_us"] = t;
    state.counters["openssl_handshake_us"] = r;
    // With p = 50, t = 350 and r = 200 the share is 300, which is 1.5 handshakes, while the whole
    // ldaps connection is 1.75. Subtracting p removes the TCP connect and the bind, whereas r
    // still includes its own TCP connect.
    state.counters["tls_share_us"] = t - p;
    state.counters["tls_share_over_handshake"] = (t - p) / r;
    state.counters["ldaps_over_handshake"] = t / r;
}

}  // namespace

// The fixed count sets how many samples the medians see, and keeps the message IDs on each handle
// small enough for the server's one-byte limit.
BENCHMARK(BulkSearch)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(NewConnection)->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Compacts argv in place, keeping the program name and dropping --entries=, so the benchmark
    // library sees only the other arguments. Text that is not a number parses as 0 and is raised
    // to 1.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--entries=", 10) == 0)
            g_entries = std::max(1, std::atoi(argv[i] + 10));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    // With OpenLDAP this variable disables configuration files and environment defaults, so it is
    // set before any library call.
    setenv("LDAPNOINIT", "1", 1);
    // The certificate comes first because the forked child loads it from the paths it inherits.
    if (!make_certificate() || !start_server()) {
        std::fprintf(stderr, "tls_bench: the canned server did not start\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::kill(g_pid, SIGTERM);
    ::waitpid(g_pid, nullptr, 0);
    // The files go first, since rmdir removes only an empty directory. By now the child has been
    // stopped and reaped.
    std::remove(g_cert.c_str());
    std::remove(g_key.c_str());
    ::rmdir(g_dir.c_str());
    return 0;
}
