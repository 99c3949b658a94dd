// The cost of the session core on a round trip: request out through
// ldap_send_initial_request, answer in through ldap_result, against a plain
// socket client that writes the same request bytes and reads the same
// answer bytes on its own connection to the same server in the same run.
//
// The server is canned: it frames each request, and writes the answer for
// its id (built before the run, only the ids patched in) in one large
// write. The shapes of exchange: a delete and its result; a delete
// answered by a search's ten entries and result, taken as one chain
// (all = 1); and the synchronous calls: simple binds (ldap_simple_bind_s,
// which also parses the bind response), compares (ldap_compare_ext_s,
// answered compareTrue) and searches answered by one entry
// (ldap_search_ext_s), the plain client sending the same request bytes.
//
// Each benchmark alternates batches of library and plain round trips and
// reports the medians per round trip, lib_over_plain (their ratio) and
// min_ratio (the ratio of the fastest batches).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "canned_server.h"
#include "ldap-int.h"

namespace {

using canned::Bytes;
using canned::cat;
using canned::message;
using canned::str;
using canned::tlv;

// ---- Canned messages ----------------------------------------------------

constexpr const char kBindDn[] = "uid=user1,ou=People,dc=example,dc=com";
constexpr const char kBindPassword[] = "a-password-of-the-user";

Bytes delete_request(int id) { return message(id, str(0x4a, "cn=someone,ou=People,dc=example,dc=com")); }

Bytes bind_request(int id)
{
    return message(id, tlv(0x60, cat({tlv(0x02, canned::int_octets(3)), str(0x04, kBindDn),
                                       str(0x80, kBindPassword)})));
}

Bytes entry(int id, int n)
{
    const std::string dn = "uid=user" + std::to_string(n) + ",ou=People,dc=example,dc=com";
    Bytes attrs;
    for (const char *type : {"cn", "mail", "telephoneNumber"})
        canned::append(attrs, tlv(0x30, cat({str(0x04, type), tlv(0x31, str(0x04, std::string(type) + " of user"))})));
    return message(id, tlv(0x64, cat({str(0x04, dn), tlv(0x30, attrs)})));
}

constexpr const char kCompareDn[] = "uid=user1,ou=People,dc=example,dc=com";
constexpr const char kCompareValue[] = "user1";
constexpr const char kSearchBase[] = "ou=People,dc=example,dc=com";

Bytes compare_request(int id)
{
    return message(id, tlv(0x6e, cat({str(0x04, kCompareDn), tlv(0x30, cat({str(0x04, "uid"), str(0x04, kCompareValue)}))})));
}

// What the library sends for ldap_search_ext_s(base, subtree, "(uid=user1)").
Bytes search_request(int id)
{
    return message(id, tlv(0x63, cat({str(0x04, kSearchBase), tlv(0x0a, {0x02}), tlv(0x0a, {0x00}),
                                      tlv(0x02, {0x00}), tlv(0x02, {0x00}), tlv(0x01, {0x00}),
                                      tlv(0xa3, cat({str(0x04, "uid"), str(0x04, "user1")})), tlv(0x30, {})})));
}

enum class Shape { Delete, Search10, Bind, Compare, Search1 };

Bytes request(Shape shape, int id)
{
    switch (shape) {
    case Shape::Bind:
        return bind_request(id);
    case Shape::Compare:
        return compare_request(id);
    case Shape::Search1:
        return search_request(id);
    default:
        return delete_request(id);
    }
}

Bytes answer(Shape shape, int id)
{
    if (shape == Shape::Delete) return canned::result(id, 0x6b);
    if (shape == Shape::Bind) return canned::result(id, 0x61);
    if (shape == Shape::Compare)
        return message(id, tlv(0x6f, cat({tlv(0x0a, {0x06}), str(0x04, ""), str(0x04, "")})));
    if (shape == Shape::Search1) return cat({entry(id, 1), canned::result(id, 0x65)});
    Bytes out;
    for (int i = 0; i < 10; ++i) canned::append(out, entry(id, i));
    canned::append(out, canned::result(id, 0x65));
    return out;
}

// Answers for the ids the clients will use, built beforehand; each request
// gets the answer for its id in one write.
class CannedServer {
public:
    explicit CannedServer(Shape shape)
        : answers_(build(shape)),
          server_([this](int fd, int id, std::uint8_t) {
              const Bytes &a = answers_[static_cast<std::size_t>(id % kIds)];
              return canned::write_all(fd, a.data(), a.size());
          })
    {
    }
    int port() const { return server_.port(); }
    static constexpr int kIds = 1 << 14;

private:
    static std::vector<Bytes> build(Shape shape)
    {
        std::vector<Bytes> out;
        for (int id = 0; id < kIds; ++id) out.push_back(answer(shape, id));
        return out;
    }
    std::vector<Bytes> answers_;
    canned::Server server_;
};

// ---- The two clients ----------------------------------------------------

// A client that knows how long the answer is and does nothing with it.
class PlainClient {
public:
    PlainClient(int port, Shape shape)
    {
        fd_ = canned::connect_loopback(port);
        ok_ = fd_ >= 0;
        in_.resize(1 << 16);
        // Everything it sends and expects is ready before the clock runs.
        for (int id = 0; id < CannedServer::kIds; ++id) {
            requests_.push_back(request(shape, id));
            sizes_.push_back(answer(shape, id).size());
        }
    }
    ~PlainClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    // Nanoseconds per round trip over the next rounds ids.
    double run(int rounds)
    {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            const auto id = static_cast<std::size_t>(++next_id_ % CannedServer::kIds);
            canned::write_all(fd_, requests_[id].data(), requests_[id].size());
            canned::read_all(fd_, in_.data(), sizes_[id]);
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
        if (shape == Shape::Bind) {
            if (ldap_simple_bind_s(ld, kBindDn, kBindPassword) != LDAP_SUCCESS) return 0;
            continue;
        }
        if (shape == Shape::Compare) {
            berval value{static_cast<ber_len_t>(sizeof kCompareValue - 1), const_cast<char *>(kCompareValue)};
            if (ldap_compare_ext_s(ld, kCompareDn, "uid", &value, nullptr, nullptr) != LDAP_COMPARE_TRUE)
                return 0;
            continue;
        }
        if (shape == Shape::Search1) {
            LDAPMessage *res = nullptr;
            char filter[] = "(uid=user1)";
            const int rc = ldap_search_ext_s(ld, kSearchBase, LDAP_SCOPE_SUBTREE, filter, nullptr, 0, nullptr,
                                             nullptr, nullptr, 0, &res);
            const bool one = rc == LDAP_SUCCESS && ldap_count_entries(ld, res) == 1;
            ldap_msgfree(res);
            if (!one) return 0;
            continue;
        }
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
BENCHMARK_CAPTURE(RoundTrip, simple_bind_s, Shape::Bind)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, compare_s, Shape::Compare)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, search_s_1_entry, Shape::Search1)->Iterations(50)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
