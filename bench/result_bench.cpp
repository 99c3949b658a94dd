// The cost of the session core on a round trip: request out through
// ldap_send_initial_request, answer in through ldap_result, against a plain
// socket client that writes the same request bytes and reads the same
// answer bytes on its own connection to the same server in the same run.
//
// The server is canned: it frames each request, and writes the answer for
// its id (built before the run, only the ids patched in) in one large
// write. Two shapes of answer: a single delete result, and a search with
// ten entries and its result, taken as one chain (all = 1).
//
// Each benchmark alternates batches of library and plain round trips and
// reports the medians per round trip, lib_over_plain (their ratio) and
// min_ratio (the ratio of the fastest batches).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ldap-int.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Encoding of canned messages ----------------------------------------

void put_len(Bytes &out, std::size_t len)
{
    if (len < 0x80) {
        out.push_back(static_cast<std::uint8_t>(len));
    } else if (len < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
    }
}

Bytes tlv(std::uint8_t tag, const Bytes &content)
{
    Bytes out{tag};
    put_len(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes str(std::uint8_t tag, const std::string &s) { return tlv(tag, Bytes(s.begin(), s.end())); }

Bytes msgid(int id)
{
    Bytes c;
    if (id >= 0x800000) c.push_back(static_cast<std::uint8_t>(id >> 24));
    if (id >= 0x8000) c.push_back(static_cast<std::uint8_t>(id >> 16));
    if (id >= 0x80) c.push_back(static_cast<std::uint8_t>(id >> 8));
    c.push_back(static_cast<std::uint8_t>(id));
    return tlv(0x02, c);
}

Bytes message(int id, const Bytes &op) { return tlv(0x30, cat({msgid(id), op})); }

Bytes delete_request(int id) { return message(id, str(0x4a, "cn=someone,ou=People,dc=example,dc=com")); }

Bytes result(int id, std::uint8_t optag)
{
    return message(id, tlv(optag, cat({tlv(0x0a, {0x00}), str(0x04, ""), str(0x04, "")})));
}

Bytes entry(int id, int n)
{
    const std::string dn = "uid=user" + std::to_string(n) + ",ou=People,dc=example,dc=com";
    Bytes attrs;
    for (const char *type : {"cn", "mail", "telephoneNumber"}) {
        const Bytes a = tlv(0x30, cat({str(0x04, type), tlv(0x31, str(0x04, std::string(type) + " of user"))}));
        attrs.insert(attrs.end(), a.begin(), a.end());
    }
    return message(id, tlv(0x64, cat({str(0x04, dn), tlv(0x30, attrs)})));
}

enum class Shape { Delete, Search10 };

Bytes answer(Shape shape, int id)
{
    if (shape == Shape::Delete) return result(id, 0x6b);
    Bytes out;
    for (int i = 0; i < 10; ++i) {
        const Bytes e = entry(id, i);
        out.insert(out.end(), e.begin(), e.end());
    }
    const Bytes r = result(id, 0x65);
    out.insert(out.end(), r.begin(), r.end());
    return out;
}

// ---- The canned server --------------------------------------------------

bool read_all(int fd, std::uint8_t *p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t *p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Serves every connection on its own thread until the client closes it.
class CannedServer {
public:
    explicit CannedServer(Shape shape) : shape_(shape)
    {
        lst_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ::bind(lst_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        ::listen(lst_, 8);
        ::getsockname(lst_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        // Answers for the ids the clients will use, built beforehand.
        for (int id = 0; id < kIds; ++id) answers_.push_back(answer(shape_, id));
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~CannedServer()
    {
        stop_ = true;
        acceptor_.join();
        for (auto &t : workers_) t.join();
        ::close(lst_);
    }
    int port() const { return port_; }
    static constexpr int kIds = 1 << 14;

private:
    void accept_loop()
    {
        while (!stop_) {
            pollfd pfd{lst_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            const int fd = ::accept(lst_, nullptr, nullptr);
            if (fd < 0) continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd)
    {
        std::uint8_t head[2];
        std::vector<std::uint8_t> body;
        while (read_all(fd, head, 2)) {
            std::size_t len = head[1];
            if (head[1] & 0x80) {
                std::uint8_t l[4];
                const int n = head[1] & 0x7f;
                if (n > 4 || !read_all(fd, l, static_cast<std::size_t>(n))) break;
                len = 0;
                for (int i = 0; i < n; ++i) len = len << 8 | l[i];
            }
            body.resize(len);
            if (!read_all(fd, body.data(), len)) break;
            if (body.size() < 3 || body[0] != 0x02) break;
            int id = 0;
            for (std::size_t i = 0; i < body[1]; ++i) id = id << 8 | body[2 + i];
            if (head[0] == 0x30 && body.size() > 2u + body[1] && body[2 + body[1]] == 0x42) break;
            const Bytes &a = answers_[static_cast<std::size_t>(id % kIds)];
            if (!write_all(fd, a.data(), a.size())) break;
        }
        ::close(fd);
    }

    Shape shape_;
    int lst_ = -1;
    int port_ = 0;
    std::vector<Bytes> answers_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// ---- The two clients ----------------------------------------------------

// A client that knows how long the answer is and does nothing with it.
class PlainClient {
public:
    PlainClient(int port, Shape shape)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        in_.resize(1 << 16);
        // Everything it sends and expects is ready before the clock runs.
        for (int id = 0; id < CannedServer::kIds; ++id) {
            requests_.push_back(delete_request(id));
            sizes_.push_back(answer(shape, id).size());
        }
    }
    ~PlainClient() { ::close(fd_); }
    bool ok() const { return ok_; }
    // Nanoseconds per round trip over the next rounds ids.
    double run(int rounds)
    {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            const auto id = static_cast<std::size_t>(++next_id_ % CannedServer::kIds);
            write_all(fd_, requests_[id].data(), requests_[id].size());
            read_all(fd_, in_.data(), sizes_[id]);
            benchmark::DoNotOptimize(in_.data());
        }
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
               rounds;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    int next_id_ = 0;
    std::vector<std::uint8_t> in_;
    std::vector<Bytes> requests_;
    std::vector<std::size_t> sizes_;
};

int send_delete(LDAP *ld)
{
    BerElement *ber = ldap_alloc_ber_with_options(ld);
    const auto id = static_cast<ber_int_t>(++ld->ld_msgid);
    ber_printf(ber, "{its}", id, LDAP_REQ_DELETE, "cn=someone,ou=People,dc=example,dc=com");
    return ldap_send_initial_request(ld, LDAP_REQ_DELETE, nullptr, ber);
}

// Nanoseconds per library round trip, or 0 when an answer was wrong.
double library_run(LDAP *ld, Shape shape, int rounds)
{
    const auto expected = static_cast<int>(shape == Shape::Delete ? LDAP_RES_DELETE : LDAP_RES_SEARCH_RESULT);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        const int id = send_delete(ld);
        LDAPMessage *res = nullptr;
        if (ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &res) != expected) return 0;
        ldap_msgfree(res);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           rounds;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Alternates batches of the two clients, so that both see the same load of
// the machine, and compares the medians of the batches.
void RoundTrip(benchmark::State &state, Shape shape)
{
    CannedServer server(shape);
    PlainClient plain(server.port(), shape);
    LDAP *ld = nullptr;
    const std::string url = "ldap://127.0.0.1:" + std::to_string(server.port()) + "/";
    if (!plain.ok() || ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) {
        state.SkipWithError("no connection");
        return;
    }
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    constexpr int kBatch = 300;
    std::vector<double> lib_ns, plain_ns;
    for (auto _ : state) {
        if (ld->ld_msgid + kBatch >= static_cast<ber_uint_t>(CannedServer::kIds)) {
            state.SkipWithError("ran out of canned ids");
            break;
        }
        plain_ns.push_back(plain.run(kBatch));
        const double lib = library_run(ld, shape, kBatch);
        if (lib == 0) {
            state.SkipWithError("unexpected answer");
            break;
        }
        lib_ns.push_back(lib);
    }
    ldap_unbind(ld);
    if (!lib_ns.empty()) {
        state.counters["plain_ns"] = median(plain_ns);
        state.counters["lib_ns"] = median(lib_ns);
        state.counters["lib_over_plain"] = median(lib_ns) / median(plain_ns);
        // The fastest batches are the least disturbed by the rest of the
        // machine: their ratio is the steadier figure on a busy host.
        state.counters["min_ratio"] = *std::min_element(lib_ns.begin(), lib_ns.end()) /
                                      *std::min_element(plain_ns.begin(), plain_ns.end());
    }
}

}  // namespace

BENCHMARK_CAPTURE(RoundTrip, delete_result, Shape::Delete)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, search_10_entries, Shape::Search10)->Iterations(50)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
