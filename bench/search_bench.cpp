// Bulk search throughput: one search answered by a whole people directory
// (200,000 entries of ten attributes by default, --entries=N to change it;
// --pad=N makes each entry about N octets longer, in its description),
// read the way a bulk client reads it, against a plain client that reads
// the same bytes from its own socket and walks their BER framing by hand.
//
// The library client takes the answer one message at a time (ldap_result
// with all 0), walks every attribute name with ldap_first_attribute and
// ldap_next_attribute, reads every value with ldap_get_values_len and
// releases each piece as soon as it is done with it. The plain client
// reads into one fixed buffer and steps through the tag and length of
// each message, its entry, the attributes and the values, counting them.
// Both add up the values and their bytes, so a run in which they did not
// see the same data is reported as an error.
//
// The canned server runs in a child process forked at start-up, before
// anything else runs: the 80 MB of encoded answer it keeps ready (message
// ids patched in per request, written with as few sends as the socket
// allows) never count in this process's memory, and it never competes
// with the clients for a thread of this process.
//
// Memory is measured by the counting allocator that main installs through
// the BER memory functions before any other library call: live bytes of
// the library and their high-water mark. The streaming benchmark runs
// first and reports the process's peak resident set (VmHWM) as well, reset
// before its run where the kernel allows that. --no-counting leaves the
// runtime's allocator in place, to show what the counting costs; the
// figures of the counting allocator are then missing.
//
// Counters: entries per second of both clients (medians of the runs) and
// their ratio (also of the fastest runs, min_ratio), in the streaming read
// the time of the plain client that hands out what the interface does
// against the plain walk (floor_over_plain) and the library's against it
// (lib_over_floor), allocations per entry,
// the highest live bytes of the library during the search (peak_live_MiB,
// the session's own blocks included), and for the whole chain at once
// (all = 1) what the search added to the live bytes at its highest against
// the bytes the answer took on the wire (peak_over_received).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "canned_server.h"
#include "ldap.h"

namespace {

using canned::Bytes;
using canned::str;
using canned::tlv;

int g_entries = 200000;
std::size_t g_pad = 0;
bool g_counting = true;

// ---- Counting allocator ---------------------------------------------------

// Each block carries its size in front of it, so that a free knows how many
// bytes go; the header keeps the block's alignment.
constexpr std::size_t kHeader = 16;

struct Usage {
    std::size_t live = 0;
    std::size_t peak = 0;
    std::size_t blocks = 0;
    std::size_t calls = 0;  // allocations and reallocations made
} g_usage;

void note_alloc(std::size_t n)
{
    g_usage.live += n;
    ++g_usage.blocks;
    ++g_usage.calls;
    if (g_usage.live > g_usage.peak) g_usage.peak = g_usage.live;
}

void *count_malloc(ber_len_t size)
{
    auto *p = static_cast<unsigned char *>(std::malloc(kHeader + size));
    if (p == nullptr) return nullptr;
    std::memcpy(p, &size, sizeof size);
    note_alloc(size);
    return p + kHeader;
}

void *count_calloc(ber_len_t n, ber_len_t size)
{
    if (size != 0 && n > (SIZE_MAX - kHeader) / size) return nullptr;
    const auto bytes = static_cast<ber_len_t>(n * size);
    void *p = count_malloc(bytes);
    if (p != nullptr) std::memset(p, 0, bytes);
    return p;
}

void count_free(void *p)
{
    if (p == nullptr) return;
    auto *base = static_cast<unsigned char *>(p) - kHeader;
    ber_len_t size;
    std::memcpy(&size, base, sizeof size);
    g_usage.live -= size;
    --g_usage.blocks;
    std::free(base);
}

void *count_realloc(void *p, ber_len_t size)
{
    if (p == nullptr) return count_malloc(size);
    auto *base = static_cast<unsigned char *>(p) - kHeader;
    ber_len_t old;
    std::memcpy(&old, base, sizeof old);
    auto *q = static_cast<unsigned char *>(std::realloc(base, kHeader + size));
    if (q == nullptr) return nullptr;
    std::memcpy(q, &size, sizeof size);
    g_usage.live -= old;
    g_usage.live += size;
    ++g_usage.calls;
    if (g_usage.live > g_usage.peak) g_usage.peak = g_usage.live;
    return q + kHeader;
}

// Starts a new high-water mark at what is live now; returns that baseline.
std::size_t restart_peak()
{
    g_usage.peak = g_usage.live;
    return g_usage.live;
}

// ---- Resident set ---------------------------------------------------------

// VmHWM of this process in KiB, or -1.
long rss_hwm_kib()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// Lets VmHWM start again from the current resident set (Linux 4.0 and
// later); false where that is not allowed.
bool reset_rss_hwm()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

// ---- The canned directory -------------------------------------------------

constexpr const char *kGiven[] = {"Ada",   "Bruno", "Chiara", "Dmitri", "Elena", "Farid", "Greta",
                                  "Hiro",  "Ines",  "Jonas",  "Karin",  "Lars",  "Mona",  "Nils",
                                  "Olga",  "Pavel", "Quinn",  "Rosa",   "Sven",  "Tomas"};
constexpr const char *kSurname[] = {"Andersson", "Bianchi", "Castillo", "Dubois",  "Eriksen",
                                    "Fischer",   "Garcia",  "Hansen",   "Ivanova", "Jensen",
                                    "Kowalski",  "Lindqvist", "Moreau", "Nakamura", "Olsen",
                                    "Petrov",    "Quist",   "Rossi",    "Schmidt", "Tanaka"};
constexpr const char *kTitle[] = {"Software Engineer", "Senior Accountant", "Sales Representative",
                                  "Product Manager",   "Systems Administrator", "Technical Writer",
                                  "Support Specialist", "Research Scientist"};
constexpr const char *kOu[] = {"Engineering", "Finance", "Sales", "Product Management",
                               "Operations",  "Documentation", "Support", "Research"};

template <typename T, std::size_t N>
constexpr std::size_t count_of(T (&)[N])
{
    return N;
}

Bytes attribute(const std::string &type, std::initializer_list<std::string> values)
{
    Bytes set;
    for (const std::string &v : values) canned::append(set, str(0x04, v));
    return tlv(0x30, canned::cat({str(0x04, type), tlv(0x31, set)}));
}

// The SearchResultEntry of person n: the shape of an ordinary people
// directory, about 400 bytes on the wire.
Bytes person(int n)
{
    const std::string given = kGiven[static_cast<std::size_t>(n) % count_of(kGiven)];
    const std::string surname = kSurname[static_cast<std::size_t>(n / 20) % count_of(kSurname)];
    const std::size_t job = static_cast<std::size_t>(n / 7) % count_of(kTitle);
    const std::string uid = "user" + std::to_string(n);
    char phone[32];
    std::snprintf(phone, sizeof phone, "+1 408 555 %04d", n % 10000);
    Bytes attrs;
    canned::append(attrs, attribute("objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}));
    canned::append(attrs, attribute("cn", {given + " " + surname}));
    canned::append(attrs, attribute("sn", {surname}));
    canned::append(attrs, attribute("givenName", {given}));
    canned::append(attrs, attribute("uid", {uid}));
    canned::append(attrs, attribute("mail", {given + "." + surname + "." + std::to_string(n) + "@example.com"}));
    canned::append(attrs, attribute("telephoneNumber", {phone}));
    canned::append(attrs, attribute("title", {kTitle[job]}));
    canned::append(attrs, attribute("ou", {kOu[job]}));
    std::string about = "Employee " + std::to_string(n) + " of the " + kOu[job] +
                        " department, reachable by mail and phone";
    for (std::size_t i = 0; i < g_pad; ++i) about += " and by post"[i % 12];
    canned::append(attrs, attribute("description", {about}));
    return tlv(0x64, canned::cat({str(0x04, "uid=" + uid + ",ou=People,dc=example,dc=com"), tlv(0x30, attrs)}));
}

// The whole answer of the search, encoded once for message ids of one octet;
// ids are patched in per request at the offsets noted.
struct Answer {
    Bytes bytes;
    std::vector<std::size_t> id_at;
};

Answer build_answer(int entries)
{
    Answer a;
    auto add = [&a](const Bytes &op) {
        const Bytes m = canned::message(1, op);
        // 30 <length> 02 01 <id>: the id is the octet before the operation.
        a.id_at.push_back(a.bytes.size() + (m.size() - op.size()) - 1);
        canned::append(a.bytes, m);
    };
    for (int n = 0; n < entries; ++n) add(person(n));
    add(tlv(0x65, canned::cat({tlv(0x0a, {0x00}), str(0x04, ""), str(0x04, "")})));
    return a;
}

// ---- The server process ---------------------------------------------------

struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    std::size_t answer_bytes = 0;
    int control = -1;  // closing it tells the server to go
} g_server;

// In the child: builds the answer, serves searches until the parent closes
// the control pipe or stops the process.
[[noreturn]] void run_server(int report, int control)
{
    Answer answer = build_answer(g_entries);
    std::mutex lock;
    canned::Server server([&](int fd, int id, std::uint8_t optag) {
        // Only searches, and only ids that fit the octet the answer has room for.
        if (optag != 0x63 || id < 1 || id > 0x7f) return false;
        const std::lock_guard<std::mutex> hold(lock);
        for (const std::size_t at : answer.id_at) answer.bytes[at] = static_cast<std::uint8_t>(id);
        return canned::write_all(fd, answer.bytes.data(), answer.bytes.size());
    });
    const std::uint64_t facts[2] = {static_cast<std::uint64_t>(server.port()), answer.bytes.size()};
    if (::write(report, facts, sizeof facts) != static_cast<ssize_t>(sizeof facts)) ::_exit(1);
    ::close(report);
    char c;
    while (::read(control, &c, 1) > 0) {
    }
    ::_exit(0);
}

bool read_exact(int fd, void *buf, std::size_t n)
{
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool start_server()
{
    int report[2], control[2];
    if (::pipe(report) != 0 || ::pipe(control) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::close(report[0]);
        ::close(control[1]);
        run_server(report[1], control[0]);
    }
    ::close(report[1]);
    ::close(control[0]);
    g_server.pid = pid;
    g_server.control = control[1];
    std::uint64_t facts[2] = {0, 0};
    const bool ok = read_exact(report[0], facts, sizeof facts);
    ::close(report[0]);
    g_server.port = static_cast<int>(facts[0]);
    g_server.answer_bytes = static_cast<std::size_t>(facts[1]);
    return ok && g_server.port != 0;
}

void stop_server()
{
    if (g_server.pid <= 0) return;
    ::close(g_server.control);
    ::kill(g_server.pid, SIGTERM);
    int status;
    ::waitpid(g_server.pid, &status, 0);
    g_server.pid = -1;
}

// ---- What both clients count ----------------------------------------------

struct Tally {
    long entries = 0;
    long values = 0;
    std::size_t value_bytes = 0;
    bool operator==(const Tally &o) const
    {
        return entries == o.entries && values == o.values && value_bytes == o.value_bytes;
    }
};

// ---- The plain client -----------------------------------------------------

// Reads the search answer into a fixed buffer and walks its framing with no
// library: a cursor over the bytes and one function for a tag and a length.
//
// With hand_out set it also does what the library's interface obliges any
// implementation of it to do besides the walk, and nothing else: for each
// message one block for the message (a record and an element of 64 bytes
// each before a copy of it), for each entry an attribute cursor, and for
// each attribute a copy of its name and a value array with a counted copy
// of each value, every one a block of its own made with ber_memalloc and
// released as a caller releases them (ldap_memfree, ber_bvecfree; the
// cursor's and the message's blocks with ber_memfree). That is the floor
// below which no reading of this interface over the library's memory
// functions can go.
class PlainClient {
public:
    explicit PlainClient(bool hand_out = false)
        : fd_(canned::connect_loopback(g_server.port)), in_(1 << 16), hand_out_(hand_out)
    {
    }
    ~PlainClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // One search; false when the answer did not walk as expected.
    bool search(int id, Tally *t, std::size_t *received)
    {
        const Bytes req = canned::message(
            id, tlv(0x63, canned::cat({str(0x04, "ou=People,dc=example,dc=com"), tlv(0x0a, {0x02}),
                                       tlv(0x0a, {0x00}), tlv(0x02, {0x00}), tlv(0x02, {0x00}),
                                       tlv(0x01, {0x00}), str(0x87, "objectClass"), tlv(0x30, {})})));
        if (!canned::write_all(fd_, req.data(), req.size())) return false;
        *t = Tally{};
        *received = 0;
        std::size_t have = 0;
        for (;;) {
            const ssize_t n = ::recv(fd_, in_.data() + have, in_.size() - have, 0);
            if (n <= 0) return false;
            *received += static_cast<std::size_t>(n);
            have += static_cast<std::size_t>(n);
            const std::uint8_t *p = in_.data();
            const std::uint8_t *const end = p + have;
            for (;;) {
                const std::uint8_t *msg = p;
                std::uint8_t tag;
                std::size_t len;
                if (!header(&p, end, &tag, &len)) {
                    p = msg;
                    break;
                }
                if (static_cast<std::size_t>(end - p) < len) {
                    p = msg;
                    break;
                }
                const int done = walk_message(p, p + len, t);
                if (done < 0) return false;
                if (done == 1) return p + len == end;
                p += len;
            }
            have = static_cast<std::size_t>(end - p);
            std::memmove(in_.data(), p, have);
            if (have == in_.size()) in_.resize(2 * in_.size());
        }
    }

private:
    // The identifier and length octets at *p (one-octet tags, definite
    // lengths); false when they are not all there.
    static bool header(const std::uint8_t **p, const std::uint8_t *end, std::uint8_t *tag, std::size_t *len)
    {
        const std::uint8_t *q = *p;
        if (end - q < 2) return false;
        *tag = *q++;
        std::size_t l = *q++;
        if (l & 0x80) {
            const int n = static_cast<int>(l & 0x7f);
            if (n == 0 || n > 4 || end - q < n) return false;
            l = 0;
            for (int i = 0; i < n; ++i) l = l << 8 | *q++;
        }
        *p = q;
        *len = l;
        return true;
    }

    // What the library hands out for one attribute, made and released.
    static bool hand_out_attribute(const std::uint8_t *name, std::size_t name_len, const std::uint8_t *set,
                                   const std::uint8_t *set_end)
    {
        auto *copy = static_cast<char *>(ber_memalloc(name_len + 1));
        if (copy == nullptr) return false;
        std::memcpy(copy, name, name_len);
        copy[name_len] = '\0';
        std::size_t n = 0;
        for (const std::uint8_t *p = set; p < set_end; ++n) {
            std::uint8_t tag;
            std::size_t len;
            if (!header(&p, set_end, &tag, &len)) return false;
            p += len;
        }
        auto **vals = static_cast<berval **>(ber_memalloc((n + 1) * sizeof(berval *)));
        if (vals == nullptr) return false;
        std::size_t i = 0;
        for (const std::uint8_t *p = set; p < set_end; ++i) {
            std::uint8_t tag;
            std::size_t len;
            if (!header(&p, set_end, &tag, &len)) return false;
            auto *bv = static_cast<berval *>(ber_memalloc(sizeof(berval)));
            auto *val = static_cast<char *>(ber_memalloc(len + 1));
            if (bv == nullptr || val == nullptr) return false;
            std::memcpy(val, p, len);
            val[len] = '\0';
            bv->bv_len = len;
            bv->bv_val = val;
            vals[i] = bv;
            p += len;
        }
        vals[n] = nullptr;
        ber_bvecfree(vals);
        ldap_memfree(copy);
        return true;
    }

    // 1 at the search result, 0 after an entry, -1 for anything else.
    int walk_message(const std::uint8_t *p, const std::uint8_t *end, Tally *t) const
    {
        if (!hand_out_) return walk(p, end, t);
        // The message's own block, and the entry's cursor.
        const auto len = static_cast<std::size_t>(end - p);
        auto *block = static_cast<std::uint8_t *>(ber_memalloc(128 + len));
        void *cursor = ber_memalloc(64);
        if (block == nullptr || cursor == nullptr) return -1;
        std::memcpy(block + 128, p, len);
        const int done = walk(block + 128, block + 128 + len, t, true);
        ber_memfree(cursor);
        ber_memfree(block);
        return done;
    }

    static int walk(const std::uint8_t *p, const std::uint8_t *end, Tally *t, bool hand_out = false)
    {
        std::uint8_t tag;
        std::size_t len;
        if (!header(&p, end, &tag, &len) || tag != 0x02) return -1;
        p += len;
        if (!header(&p, end, &tag, &len)) return -1;
        if (tag == 0x65) return 1;
        if (tag != 0x64) return -1;
        if (!header(&p, end, &tag, &len)) return -1;  // objectName
        p += len;
        if (!header(&p, end, &tag, &len) || tag != 0x30) return -1;
        const std::uint8_t *const attrs_end = p + len;
        while (p < attrs_end) {
            if (!header(&p, attrs_end, &tag, &len) || tag != 0x30) return -1;
            const std::uint8_t *const attr_end = p + len;
            if (!header(&p, attr_end, &tag, &len)) return -1;  // type
            const std::uint8_t *const name = p;
            const std::size_t name_len = len;
            p += len;
            if (!header(&p, attr_end, &tag, &len) || tag != 0x31) return -1;
            const std::uint8_t *const set_end = p + len;
            if (hand_out && !hand_out_attribute(name, name_len, p, set_end)) return -1;
            while (p < set_end) {
                if (!header(&p, set_end, &tag, &len)) return -1;
                ++t->values;
                t->value_bytes += len;
                p += len;
            }
            p = attr_end;
        }
        ++t->entries;
        return 0;
    }

    int fd_;
    std::vector<std::uint8_t> in_;
    bool hand_out_;
};

// ---- The library client ---------------------------------------------------

LDAP *open_session()
{
    LDAP *ld = nullptr;
    const std::string url = "ldap://127.0.0.1:" + std::to_string(g_server.port) + "/";
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) return nullptr;
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    return ld;
}

int start_search(LDAP *ld)
{
    int id = -1;
    char filter[] = "(objectClass=*)";
    if (ldap_search_ext(ld, "ou=People,dc=example,dc=com", LDAP_SCOPE_SUBTREE, filter, nullptr, 0,
                        nullptr, nullptr, nullptr, 0, &id) != LDAP_SUCCESS)
        return -1;
    return id;
}

// Every attribute name and every value of one entry, each released when done.
void walk_entry(LDAP *ld, LDAPMessage *e, Tally *t)
{
    BerElement *cursor = nullptr;
    for (char *a = ldap_first_attribute(ld, e, &cursor); a != nullptr; a = ldap_next_attribute(ld, e, cursor)) {
        berval **vals = ldap_get_values_len(ld, e, a);
        for (berval **v = vals; v != nullptr && *v != nullptr; ++v) {
            ++t->values;
            t->value_bytes += (*v)->bv_len;
        }
        ldap_value_free_len(vals);
        ldap_memfree(a);
    }
    ber_free(cursor, 0);
    ++t->entries;
}

// One search read message by message; false on anything unexpected.
bool stream_search(LDAP *ld, Tally *t)
{
    const int id = start_search(ld);
    if (id < 0) return false;
    *t = Tally{};
    for (;;) {
        LDAPMessage *m = nullptr;
        const int rc = ldap_result(ld, id, LDAP_MSG_ONE, nullptr, &m);
        if (rc == LDAP_RES_SEARCH_ENTRY) {
            walk_entry(ld, m, t);
            ldap_msgfree(m);
        } else if (rc == LDAP_RES_SEARCH_RESULT) {
            return ldap_result2error(ld, m, 1) == LDAP_SUCCESS;
        } else {
            ldap_msgfree(m);
            return false;
        }
    }
}

// One search taken as a whole chain, then walked.
bool chain_search(LDAP *ld, Tally *t)
{
    const int id = start_search(ld);
    if (id < 0) return false;
    LDAPMessage *chain = nullptr;
    if (ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &chain) != LDAP_RES_SEARCH_RESULT) {
        ldap_msgfree(chain);
        return false;
    }
    *t = Tally{};
    for (LDAPMessage *e = ldap_first_entry(ld, chain); e != nullptr; e = ldap_next_entry(ld, e))
        walk_entry(ld, e, t);
    ldap_msgfree(chain);
    return true;
}

// ---- Benchmarks -----------------------------------------------------------

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

constexpr double kMiB = 1024.0 * 1024.0;

// Alternates plain and library runs, so that both see the same load of the
// machine, and compares their medians.
void run(benchmark::State &state, bool whole_chain)
{
    PlainClient plain;
    LDAP *ld = open_session();
    if (!plain.ok() || ld == nullptr) {
        state.SkipWithError("no connection");
        if (ld != nullptr) ldap_unbind_ext(ld, nullptr, nullptr);
        return;
    }
    // The streaming read also runs the plain client that hands out what the
    // interface does (PlainClient), to show how much of the library's time
    // the interface itself takes.
    PlainClient floor(true);
    if (!whole_chain && !floor.ok()) {
        state.SkipWithError("no connection");
        ldap_unbind_ext(ld, nullptr, nullptr);
        return;
    }
    const bool rss_reset = !whole_chain && reset_rss_hwm();
    std::vector<double> lib_s, plain_s, floor_s;
    std::size_t peak = 0;    // live library bytes at their highest
    std::size_t growth = 0;  // the same over what was live before the search
    std::size_t allocs = 0;
    int plain_id = 0;
    for (auto _ : state) {
        Tally want, got;
        std::size_t received = 0;
        auto t0 = std::chrono::steady_clock::now();
        if (!plain.search(++plain_id, &want, &received) || received != g_server.answer_bytes ||
            want.entries != g_entries) {
            state.SkipWithError("the plain client did not read the answer");
            break;
        }
        plain_s.push_back(seconds_since(t0));

        if (!whole_chain) {
            Tally handed;
            t0 = std::chrono::steady_clock::now();
            if (!floor.search(++plain_id, &handed, &received) || !(handed == want)) {
                state.SkipWithError("the handing-out plain client did not read the answer");
                break;
            }
            floor_s.push_back(seconds_since(t0));
        }

        const std::size_t calls_before = g_usage.calls;
        const std::size_t base = restart_peak();
        t0 = std::chrono::steady_clock::now();
        const bool ok = whole_chain ? chain_search(ld, &got) : stream_search(ld, &got);
        lib_s.push_back(seconds_since(t0));
        peak = std::max(peak, g_usage.peak);
        growth = std::max(growth, g_usage.peak - base);
        allocs = g_usage.calls - calls_before;
        if (!ok || !(got == want)) {
            state.SkipWithError("the library did not read the answer as the plain client did");
            break;
        }
    }
    ldap_unbind_ext(ld, nullptr, nullptr);
    if (lib_s.empty()) return;

    const double lib = median(lib_s), pl = median(plain_s);
    state.counters["lib_entries_per_s"] = g_entries / lib;
    state.counters["plain_entries_per_s"] = g_entries / pl;
    state.counters["lib_over_plain"] = lib / pl;
    state.counters["min_ratio"] = *std::min_element(lib_s.begin(), lib_s.end()) /
                                  *std::min_element(plain_s.begin(), plain_s.end());
    state.counters["received_MiB"] = static_cast<double>(g_server.answer_bytes) / kMiB;
    if (!floor_s.empty()) {
        state.counters["floor_over_plain"] = median(floor_s) / pl;
        state.counters["lib_over_floor"] = lib / median(floor_s);
    }
    if (g_counting) {
        state.counters["allocs_per_entry"] = static_cast<double>(allocs) / g_entries;
        state.counters["peak_live_MiB"] = static_cast<double>(peak) / kMiB;
        if (whole_chain)
            state.counters["peak_over_received"] =
                static_cast<double>(growth) / static_cast<double>(g_server.answer_bytes);
    }
    if (!whole_chain) {
        state.counters["rss_hwm_MiB"] = static_cast<double>(rss_hwm_kib()) / 1024.0;
        state.counters["rss_hwm_was_reset"] = rss_reset ? 1 : 0;
    }
}

void StreamingRead(benchmark::State &state) { run(state, false); }
void WholeChain(benchmark::State &state) { run(state, true); }

}  // namespace

// The streaming read first: its resident-set figure is then the peak of a
// process that has held nothing larger.
BENCHMARK(StreamingRead)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(WholeChain)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--entries=", 10) == 0)
            g_entries = std::max(1, std::atoi(argv[i] + 10));
        else if (std::strncmp(argv[i], "--pad=", 6) == 0)
            g_pad = static_cast<std::size_t>(std::max(0, std::atoi(argv[i] + 6)));
        else if (std::strcmp(argv[i], "--no-counting") == 0)
            g_counting = false;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    // Before any other library call: the allocator sees every block.
    static BerMemoryFunctions fns = {count_malloc, count_calloc, count_realloc, count_free};
    if (g_counting && ber_set_option(nullptr, BER_OPTION_MEMORY_FNS, &fns) != 0) {
        std::fprintf(stderr, "search_bench: could not install the counting allocator\n");
        return 2;
    }
    setenv("LDAPNOINIT", "1", 1);
    if (!start_server()) {
        std::fprintf(stderr, "search_bench: the canned server did not start\n");
        stop_server();
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_server();
    return 0;
}
