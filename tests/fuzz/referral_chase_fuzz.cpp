// Property: whatever referral results, continuation references, version 2
// referral texts and other answers the servers send, a session chasing them
// neither crashes, reads out of bounds, loops nor leaks; every answer the
// caller gets is filed under the id it was given; the number of requests
// and connections stays bounded by what the servers sent and the hop limit;
// and unbinding releases everything.
//
// No sockets: connections to the servers "a", "b" and "c" (port 389, scheme
// "ldap") get an in-memory I/O layer each; every other server is
// unreachable. A new connection's bind is answered at once. The servers
// react to what they received: each answer names a request of its server by
// its position among the requests that server got, and the harness wraps it
// under that request's message id.
//
// Input layout:
//   byte 0      bit 0: chasing off; bit 1: protocol version 2; bits 2-3: the
//               caller's request (search one level, search subtree, delete,
//               modify); bit 4: a rebind callback that binds itself; bit 5:
//               binds on new connections fail (code 49); bit 6: answers are
//               asked for one at a time
//   then items  byte server (mod 3), byte request selector (mod the
//               requests the server got; 0xff: id 0), 2 bytes length (little
//               endian, at most 2048), then the operation bytes (the
//               protocol op with its tag, and controls if any)
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ldap-int.h"
#include "ldap_pvt.h"
#include "scripted_io.h"

using testsupport::ScriptedIO;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char *kHosts[] = {"a", "b", "c"};
constexpr int kServers = 3;
constexpr int kMaxRounds = 200;

Bytes tlv(std::uint8_t tag, const Bytes &content)
{
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes integer(std::int64_t v)
{
    Bytes b;
    bool more = true;
    while (more) {
        b.insert(b.begin(), static_cast<std::uint8_t>(v & 0xff));
        const std::int64_t rest = v >> 8;
        more = !((rest == 0 && (b.front() & 0x80) == 0) || (rest == -1 && (b.front() & 0x80) != 0));
        v = rest;
    }
    return tlv(0x02, b);
}

Bytes message(std::int64_t id, const std::uint8_t *op, std::size_t n)
{
    Bytes content = integer(id);
    content.insert(content.end(), op, op + n);
    return tlv(0x30, content);
}

// One server: the layers of its connections (each connection a fresh one,
// kept until the run ends since a socket buffer may still refer to it) and
// the ids of the requests it received, in order.
struct Server {
    std::vector<std::unique_ptr<ScriptedIO>> ios;
    std::vector<int> fds;
    std::vector<std::int64_t> requests;
    std::size_t parsed = 0;  // bytes of the current layer's writes looked at
    ScriptedIO *live = nullptr;
};

struct World {
    Server servers[kServers];
    int bind_code = 0;
    int connections = 0;
};

World *world = nullptr;

// Reads the requests the live connection of s wrote since the last look.
void collect_requests(Server &s)
{
    if (s.live == nullptr) return;
    const std::vector<std::uint8_t> &w = s.live->written();
    while (s.parsed + 2 <= w.size()) {
        std::size_t p = s.parsed;
        if (w[p] != 0x30) break;
        std::size_t len = w[p + 1];
        p += 2;
        if (len & 0x80) {
            const std::size_t k = len & 0x7f;
            if (k == 0 || k > 4 || p + k > w.size()) break;
            len = 0;
            for (std::size_t i = 0; i < k; ++i) len = (len << 8) | w[p + i];
            p += k;
        }
        if (p + len > w.size()) break;
        // The message id is the first element.
        if (len >= 3 && w[p] == 0x02 && w[p + 1] >= 1 && w[p + 1] <= 4 && std::size_t{2} + w[p + 1] < len) {
            std::int64_t id = 0;
            for (std::size_t i = 0; i < w[p + 1]; ++i) id = (id << 8) | w[p + 2 + i];
            const std::uint8_t op = w[p + 2 + w[p + 1]];
            // Unbind and abandon expect no answer.
            if (op != 0x42 && op != 0x50) s.requests.push_back(id);
        }
        s.parsed = p + len;
    }
}

int server_of(const LDAPURLDesc *srv)
{
    if (srv->lud_scheme == nullptr || std::strcmp(srv->lud_scheme, "ldap") != 0) return -1;
    if (srv->lud_host == nullptr || srv->lud_port != 389) return -1;
    for (int i = 0; i < kServers; ++i)
        if (strcasecmp(srv->lud_host, kHosts[i]) == 0) return i;
    return -1;
}

int open_scripted(LDAP *ld, LDAPConn *conn, LDAPURLDesc *srv, int)
{
    const int k = server_of(srv);
    if (k < 0) return -1;
    Server &s = world->servers[k];
    collect_requests(s);
    auto io = std::make_unique<ScriptedIO>();
    io->report_data_ready(true);
    const int fd = io->install_as_connection(conn->lconn_sb);
    if (fd < 0) return -1;
    // A connection opened for a referral binds first, under the next id.
    const std::uint8_t bind_result[] = {0x61, 0x07, 0x0a, 0x01, static_cast<std::uint8_t>(world->bind_code),
                                        0x04, 0x00, 0x04, 0x00};
    if (conn->lconn_sb != ld->ld_sb) io->feed(message(ld->ld_msgid + 1, bind_result, sizeof bind_result));
    s.live = io.get();
    s.parsed = 0;
    s.fds.push_back(fd);
    s.ios.push_back(std::move(io));
    ++world->connections;
    return 0;
}

int rebind_itself(LDAP *ld, const char *url, int, ber_int_t)
{
    CHECK(url != nullptr && *url != '\0', "rebind without a URL");
    return ldap_simple_bind_s(ld, "cn=referral", "secret");
}

struct Item {
    int server;
    int selector;
    const std::uint8_t *op;
    std::size_t len;
};

int send_request(LDAP *ld, int kind)
{
    BerElement *ber = ldap_alloc_ber_with_options(ld);
    if (ber == nullptr) return -1;
    const auto id = static_cast<ber_int_t>(++ld->ld_msgid);
    int rc;
    switch (kind) {
    case 0:
    case 1:
        rc = ber_printf(ber, "{it{seeiib{ss}{s}}", id, LDAP_REQ_SEARCH, "o=x", kind == 0 ? 1 : 2, 0,
                        0, 0, 0, "cn", "a", "cn");
        if (rc != -1) rc = ber_printf(ber, "{{sbs}}}", "1.2.3", 1, "v");
        break;
    case 2:
        rc = ber_printf(ber, "{its}", id, LDAP_REQ_DELETE, "cn=a,o=x");
        break;
    default:
        rc = ber_printf(ber, "{it{s{{e{s{s}}}}}}", id, LDAP_REQ_MODIFY, "cn=a,o=x", 0, "cn", "b");
        break;
    }
    if (rc == -1) {
        ber_free(ber, 1);
        return -1;
    }
    return ldap_send_initial_request(ld, LDAP_REQ_SEARCH, nullptr, ber);
}

void look_at(LDAP *ld, LDAPMessage *res)
{
    for (LDAPMessage *m = res; m != nullptr; m = m->lm_chain) {
        CHECK(m->lm_msgid == 1, "an answer filed under another id than the caller's");
        if (m->lm_msgtype == LDAP_RES_SEARCH_REFERENCE) {
            char **refs = nullptr;
            if (ldap_parse_reference(ld, m, &refs, nullptr, 0) == LDAP_SUCCESS) ldap_value_free(refs);
        }
    }
    int code = 0;
    char *matched = nullptr;
    char *text = nullptr;
    char **refs = nullptr;
    ldap_parse_result(ld, res, &code, &matched, &text, &refs, nullptr, 0);
    if (std::getenv("REFERRAL_FUZZ_SHOW") != nullptr) {
        for (LDAPMessage *m = res; m != nullptr; m = m->lm_chain) std::fprintf(stderr, "%d:%x ", m->lm_msgid, static_cast<unsigned>(m->lm_msgtype));
        std::fprintf(stderr, "-> code %d text <%s>\n", code, text != nullptr ? text : "");
    }
    ber_memfree(matched);
    ber_memfree(text);
    ldap_value_free(refs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) return 0;
    setenv("LDAPNOINIT", "1", 1);
    const std::uint8_t mode = data[0];
    std::vector<Item> items;
    for (std::size_t p = 1; p + 4 <= size;) {
        Item it{data[p] % kServers, data[p + 1], nullptr, 0};
        std::size_t len = data[p + 2] | (static_cast<std::size_t>(data[p + 3]) << 8);
        p += 4;
        if (len > 2048) len = 2048;
        if (len > size - p) len = size - p;
        it.op = data + p;
        it.len = len;
        p += len;
        items.push_back(it);
    }

    World w;
    w.bind_code = (mode & 32) != 0 ? LDAP_INVALID_CREDENTIALS : 0;
    world = &w;
    ldap_int_test_open_connection = open_scripted;

    if (const char *level = std::getenv("REFERRAL_FUZZ_DEBUG")) {
        const int l = std::atoi(level);
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &l);
    }
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, "ldap://a/") != LDAP_SUCCESS) {
        ldap_int_test_open_connection = nullptr;
        return 0;
    }
    const int version = (mode & 2) != 0 ? LDAP_VERSION2 : LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, (mode & 1) != 0 ? LDAP_OPT_OFF : LDAP_OPT_ON);
    if ((mode & 16) != 0) ldap_set_rebind_proc(ld, rebind_itself);
    const int all = (mode & 64) != 0 ? LDAP_MSG_ONE : LDAP_MSG_ALL;

    if (send_request(ld, (mode >> 2) & 3) == 1) {
        std::size_t next = 0;
        for (int round = 0; round < kMaxRounds; ++round) {
            // Every server answers with its next item once the request it
            // names has reached it.
            bool fed = false;
            while (next < items.size()) {
                const Item &it = items[next];
                Server &s = w.servers[it.server];
                collect_requests(s);
                if (s.live == nullptr || (it.selector != 0xff && s.requests.empty())) break;
                const std::int64_t id =
                    it.selector == 0xff ? 0 : s.requests[static_cast<std::size_t>(it.selector) % s.requests.size()];
                s.live->feed(message(id, it.op, it.len));
                fed = true;
                ++next;
            }
            timeval poll{0, 0};
            LDAPMessage *res = nullptr;
            const int rc = ldap_result(ld, LDAP_RES_ANY, all, &poll, &res);
            if (rc > 0) {
                CHECK(res != nullptr, "a tag without a message");
                look_at(ld, res);
                ldap_msgfree(res);
            } else {
                CHECK(res == nullptr, "a message with a failure");
            }
            int requests = 0;
            for (const LDAPRequest *lr = ld->ld_requests; lr != nullptr; lr = lr->lr_next) {
                CHECK(lr->lr_parentcnt <= ld->ld_options.ldo_refhoplimit, "deeper than the hop limit");
                ++requests;
            }
            CHECK(static_cast<std::size_t>(requests) <= items.size() + 1, "more requests than answers");
            CHECK(static_cast<std::size_t>(w.connections) <= 2 * items.size() + 1,
                  "more connections than answers");
            bool pending = false;
            for (const Server &s : w.servers)
                for (const auto &io : s.ios) pending = pending || io->pending() > 0;
            if (!fed && !pending && rc <= 0) break;
        }
    }
    ldap_unbind(ld);
    ldap_int_test_open_connection = nullptr;
    for (Server &s : w.servers)
        for (int fd : s.fds) close(fd);
    world = nullptr;
    return 0;
}
