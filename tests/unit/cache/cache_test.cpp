// The client cache over a scripted server: what it answers without
// sending, what it stores, when answers expire or are evicted, and how
// they are taken out again. The server's script says exactly which
// requests must reach it; finish() fails a test where the cache answered
// something it should have sent, or sent something it should have answered.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "cache/cache-int.h"
#include "message_builder.h"
#include "mock_server.h"
#include "print_capture.h"
#include "request_exchange.h"
#include "session_env.h"

namespace {

namespace wire = testsupport::ber;
using testsupport::Bytes;
using testsupport::MockServer;

constexpr const char kBase[] = "ou=People,dc=example,dc=com";
constexpr const char kAnn[] = "cn=Ann,ou=People,dc=example,dc=com";
constexpr const char kBob[] = "cn=Bob,ou=People,dc=example,dc=com";

// A clock the tests turn by hand.
std::time_t g_now = 1000;
std::time_t test_clock() { return g_now; }

// One search as the tests send it: base, the filter (cn=*), the attribute
// list and the size limit; controls optional.
struct Search {
    std::string base = kBase;
    std::vector<std::string> attrs = {"cn"};
    int sizelimit = 0;
    Bytes controls;
};

Bytes search_request(int id, const Search &s)
{
    Bytes attrs;
    for (const auto &a : s.attrs) {
        const Bytes o = wire::octets(a);
        attrs.insert(attrs.end(), o.begin(), o.end());
    }
    return wire::message(id,
                         wire::seq({wire::octets(s.base), wire::enumerated(LDAP_SCOPE_SUBTREE),
                                    wire::enumerated(LDAP_DEREF_NEVER), wire::integer(s.sizelimit),
                                    wire::integer(0), wire::tlv(0x01, {0x00}),
                                    wire::octets("cn", 0x87), wire::tlv(0x30, attrs)},
                                   0x63),
                         s.controls);
}

// The answer the server gives to search id: Ann and Bob, then the code.
Bytes search_answer(int id, int code = LDAP_SUCCESS)
{
    return wire::cat({wire::entry(id, kAnn, "Ann"), wire::entry(id, kBob, "Bob"),
                      wire::result(id, 0x65, code)});
}

Bytes compare_request(int id, const std::string &dn = kAnn)
{
    return wire::message(id, wire::seq({wire::octets(dn), wire::seq({wire::octets("cn"),
                                                                     wire::octets("Ann")})},
                                       0x6e));
}

// What a message of a chain shows the caller: its type and its bytes from
// the read position on.
struct Shown {
    ber_tag_t type;
    int id;
    std::string bytes;
    bool operator==(const Shown &o) const
    {
        return type == o.type && bytes == o.bytes;
    }
};

std::vector<Shown> shown(LDAPMessage *chain)
{
    std::vector<Shown> out;
    for (LDAPMessage *m = chain; m != nullptr; m = m->lm_chain)
        out.push_back({m->lm_msgtype, m->lm_msgid,
                       std::string(m->lm_ber->ber_ptr, m->lm_ber->ber_end)});
    return out;
}

// A scripted server, a session to it with a cache, and the test clock.
class CacheRig {
public:
    CacheRig()
    {
        g_now = 1000;
        ldap_int_cache_clock = test_clock;
    }
    ~CacheRig()
    {
        if (ld_ != nullptr) ldap_unbind(ld_);
        ldap_int_cache_clock = [] { return std::time(nullptr); };
    }
    CacheRig(const CacheRig &) = delete;
    CacheRig &operator=(const CacheRig &) = delete;

    // Starts the server and a session with a cache (timeout, memory limit).
    void connect(long timeout = 60, long maxmem = 0)
    {
        ASSERT_TRUE(srv_.start());
        ld_ = testsupport::session_for(srv_.url());
        ASSERT_NE(ld_, nullptr);
        ASSERT_EQ(ldap_enable_cache(ld_, timeout, maxmem), 0);
    }

    // Unbinds and checks that the server saw exactly its script.
    void finish()
    {
        ldap_unbind(ld_);
        ld_ = nullptr;
        EXPECT_EQ(srv_.finish(), "");
    }

    // Sends s; its message id.
    int start(const Search &s)
    {
        std::vector<char *> attrs;
        for (const auto &a : s.attrs) attrs.push_back(const_cast<char *>(a.c_str()));
        attrs.push_back(nullptr);
        LDAPControl ctrl = testsupport::make_control("1.2.3.4", 0);
        LDAPControl *ctrls[] = {&ctrl, nullptr};
        int msgid = -1;
        EXPECT_EQ(ldap_search_ext(ld_, s.base.c_str(), LDAP_SCOPE_SUBTREE, "(cn=*)", attrs.data(),
                                  0, s.controls.empty() ? nullptr : ctrls, nullptr, nullptr,
                                  s.sizelimit, &msgid),
                  LDAP_SUCCESS);
        return msgid;
    }

    // Sends s and takes its whole answer: what the caller was shown.
    std::vector<Shown> run(const Search &s, int *msgid = nullptr, int *code = nullptr)
    {
        const int id = start(s);
        if (msgid != nullptr) *msgid = id;
        LDAPMessage *res = nullptr;
        timeval limit{5, 0};
        // The tag of the chain's first message: an entry for these answers
        // when they wait in the queue, the result when read off the wire.
        EXPECT_GT(ldap_result(ld_, id, LDAP_MSG_ALL, &limit, &res), 0);
        std::vector<Shown> out = shown(res);
        if (code != nullptr) *code = res != nullptr ? ldap_result2error(ld_, res, 0) : -1;
        ldap_msgfree(res);
        return out;
    }

    int compare()
    {
        berval v{3, const_cast<char *>("Ann")};
        return ldap_compare_ext_s(ld_, kAnn, "cn", &v, nullptr, nullptr);
    }

    std::set<int> stored_ids() const
    {
        std::set<int> ids;
        for (const LDAPMessage *b : ld_->ld_cache->lc_buckets)
            for (const LDAPMessage *r = b; r != nullptr; r = r->lm_next) ids.insert(r->lm_msgid);
        return ids;
    }

    MockServer srv_;
    LDAP *ld_ = nullptr;
};

class Cache : public ::testing::Test, public CacheRig {};

const Search kPlain{};

}  // namespace

TEST_F(Cache, IdenticalSearchIsAnsweredWithoutSendingUnderItsNewId)
{
    srv_.expect(search_request(1, kPlain)).send(search_answer(1)).expect_unbind(4).expect_close();
    connect();

    int id1 = 0, id2 = 0;
    const std::vector<Shown> first = run(kPlain, &id1);
    ASSERT_EQ(first.size(), 3u);
    int code = -1;
    const std::vector<Shown> second = run(kPlain, &id2, &code);
    EXPECT_EQ(id1, 1);
    EXPECT_EQ(id2, 2);
    EXPECT_EQ(second, first);
    for (const Shown &m : second) EXPECT_EQ(m.id, 2);
    EXPECT_EQ(code, LDAP_SUCCESS);

    // The same answer once more, one message per call.
    const int id3 = start(kPlain);
    EXPECT_EQ(id3, 3);
    std::vector<Shown> one_by_one;
    for (int i = 0; i < 3; ++i) {
        LDAPMessage *m = nullptr;
        timeval limit{5, 0};
        ASSERT_GT(ldap_result(ld_, id3, LDAP_MSG_ONE, &limit, &m), 0);
        ASSERT_EQ(m->lm_chain, nullptr);
        std::vector<Shown> s = shown(m);
        one_by_one.push_back(s.front());
        ldap_msgfree(m);
    }
    EXPECT_EQ(one_by_one, first);

    // The stored answer outlives the copies the caller freed.
    EXPECT_EQ(stored_ids(), std::set<int>{1});
    finish();
    EXPECT_EQ(srv_.received().size(), 2u) << "one search and the unbind";
}

TEST_F(Cache, SynchronousFormsAreAnsweredToo)
{
    srv_.expect(search_request(1, kPlain)).send(search_answer(1)).expect_unbind(3).expect_close();
    connect();
    char cn[] = "cn";
    char *attrs[] = {cn, nullptr};
    for (int i = 0; i < 2; ++i) {
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_search_s(ld_, kBase, LDAP_SCOPE_SUBTREE, "(cn=*)", attrs, 0, &res),
                  LDAP_SUCCESS);
        EXPECT_EQ(ldap_count_entries(ld_, res), 2);
        ldap_msgfree(res);
    }
    finish();
}

TEST(CacheMiss, AnotherAttributeListSizeLimitOrControlGoesToTheServer)
{
    Search attrs = kPlain;
    attrs.attrs = {"cn", "mail"};
    Search size = kPlain;
    size.sizelimit = 5;
    Search ctrl = kPlain;
    ctrl.controls = wire::seq({wire::seq({wire::octets("1.2.3.4")})}, 0xa0);
    const struct {
        const char *what;
        Search second;
    } cases[] = {{"attribute list", attrs}, {"size limit", size}, {"control", ctrl}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        CacheRig t;
        t.srv_.expect(search_request(1, kPlain))
            .send(search_answer(1))
            .expect(search_request(2, k.second))
            .send(search_answer(2))
            .expect_unbind(3)
            .expect_close();
        t.connect();
        t.run(kPlain);
        EXPECT_EQ(t.run(k.second).size(), 3u);
        t.finish();
    }
}

TEST(CacheStoring, ByResultCodeAndOptions)
{
    const struct {
        const char *what;
        bool compare;
        int code;
        unsigned long options;
        bool stored;
    } cases[] = {
        {"compare true", true, LDAP_COMPARE_TRUE, 0, true},
        {"compare false", true, LDAP_COMPARE_FALSE, 0, true},
        {"compare, no such attribute", true, LDAP_NO_SUCH_ATTRIBUTE, 0, true},
        {"compare, no such object", true, LDAP_NO_SUCH_OBJECT, 0, false},
        {"search, success with options 1", false, LDAP_SUCCESS, 1, true},
        {"search, no such object", false, LDAP_NO_SUCH_OBJECT, 0, false},
        {"search, no such object, all errors", false, LDAP_NO_SUCH_OBJECT, LDAP_CACHE_ALL_ERRORS,
         true},
        {"search, size limit, options 0", false, LDAP_SIZELIMIT_EXCEEDED, 0, true},
        {"search, size limit, options 1", false, LDAP_SIZELIMIT_EXCEEDED, 1, false},
        {"search, no such attribute", false, LDAP_NO_SUCH_ATTRIBUTE, 0, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        CacheRig t;
        auto request = [&](int id) {
            return k.compare ? compare_request(id) : search_request(id, kPlain);
        };
        auto answer = [&](int id) {
            return k.compare ? wire::result(id, 0x6f, k.code) : search_answer(id, k.code);
        };
        t.srv_.expect(request(1)).send(answer(1));
        if (!k.stored) t.srv_.expect(request(2)).send(answer(2));
        t.srv_.expect_unbind(3).expect_close();
        t.connect();
        ldap_set_cache_options(t.ld_, k.options);
        for (int i = 0; i < 2; ++i) {
            if (k.compare) {
                EXPECT_EQ(t.compare(), k.code);
            } else {
                int code = -1;
                t.run(kPlain, nullptr, &code);
                EXPECT_EQ(code, k.code);
            }
        }
        EXPECT_EQ(t.stored_ids().size(), k.stored ? 1u : 0u);
        t.finish();
    }
}

TEST_F(Cache, AnswerIsServedAtItsTimeoutAndNotAfter)
{
    srv_.expect(search_request(1, kPlain))
        .send(search_answer(1))
        .expect(search_request(3, kPlain))
        .send(search_answer(3))
        .expect_unbind(4)
        .expect_close();
    connect(5);
    run(kPlain);  // stored at 1000
    g_now = 1005;
    EXPECT_EQ(run(kPlain).size(), 3u);  // age 5: from the cache
    g_now = 1006;
    EXPECT_EQ(run(kPlain).size(), 3u);  // age 6: expired, sent again
    EXPECT_EQ(stored_ids(), std::set<int>{3}) << "the expired answer went, the new one is kept";
    finish();
}

TEST(CacheUncache, ByEntryDnBaseDnInOtherCaseAndPendingId)
{
    std::string upper_base = kBase;
    for (char &c : upper_base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        const char *what;
        const char *dn;  // uncache this DN after storing; NULL: none
        bool pending;    // uncache the id while the search is still pending
        bool removed;
    } cases[] = {
        {"the DN of a returned entry", kBob, false, true},
        {"the base in capitals", upper_base.c_str(), false, true},
        {"a DN the answer does not mention", "cn=Eve,ou=People,dc=example,dc=com", false, false},
        {"the id of the pending search", nullptr, true, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        CacheRig t;
        t.srv_.expect(search_request(1, kPlain)).send(search_answer(1));
        if (k.removed) t.srv_.expect(search_request(2, kPlain)).send(search_answer(2));
        t.srv_.expect_unbind(3).expect_close();
        t.connect();
        std::string trace;
        if (k.pending) {
            const int id = t.start(kPlain);
            ldap_uncache_request(t.ld_, id);
            EXPECT_EQ(t.ld_->ld_cache->lc_requests, nullptr);
            int level = 1;
            ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level);
            testsupport::PrintCapture out;
            LDAPMessage *res = nullptr;
            timeval limit{5, 0};
            EXPECT_GT(ldap_result(t.ld_, id, LDAP_MSG_ALL, &limit, &res), 0);
            ldap_msgfree(res);
            trace = out.text();
            level = 0;
            ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level);
            EXPECT_NE(trace.find("artc: msgid not in request list\n"), std::string::npos);
        } else {
            t.run(kPlain);
            ldap_uncache_entry(t.ld_, k.dn);
        }
        EXPECT_EQ(t.stored_ids().empty(), k.removed);
        if (k.removed) {
            EXPECT_EQ(t.ld_->ld_cache->lc_memused, LDAP_INT_CACHE_BASE);
        }
        EXPECT_EQ(t.run(kPlain).size(), 3u);
        t.finish();
    }
}

TEST_F(Cache, UncacheEntryWithNoOrAnOverlongDnIsHarmless)
{
    srv_.expect(search_request(1, kPlain)).send(search_answer(1)).expect_unbind(2).expect_close();
    connect();
    run(kPlain);
    const ber_len_t used = ld_->ld_cache->lc_memused;
    ldap_uncache_entry(ld_, nullptr);
    const std::string huge(200000, 'x');
    ldap_uncache_entry(ld_, huge.c_str());
    ldap_uncache_entry(nullptr, kAnn);
    ldap_uncache_request(ld_, 12345);
    EXPECT_EQ(stored_ids(), std::set<int>{1});
    EXPECT_EQ(ld_->ld_cache->lc_memused, used);
    finish();
}

// Three searches that differ only in one letter of the base, so their
// stored answers count for the same number of bytes.
namespace {

Search base_of(char c)
{
    Search s = kPlain;
    s.base = std::string("ou=") + c + ",dc=example,dc=com";
    return s;
}

}  // namespace

TEST(CacheMemory, LimitZeroKeepsEverythingASmallLimitEvictsByAge)
{
    // First the size of one stored answer, with no limit.
    ber_len_t one = 0;
    {
        CacheRig t;
        t.srv_.expect(search_request(1, base_of('a')))
            .send(search_answer(1))
            .expect(search_request(2, base_of('b')))
            .send(search_answer(2))
            .expect(search_request(3, base_of('c')))
            .send(search_answer(3))
            .expect_unbind(4)
            .expect_close();
        t.connect(1);
        for (char c : {'a', 'b', 'c'}) t.run(base_of(c));
        g_now += 3600;  // far past the timeout: memory alone never evicts here
        EXPECT_EQ(t.stored_ids(), (std::set<int>{1, 2, 3}));
        one = (t.ld_->ld_cache->lc_memused - LDAP_INT_CACHE_BASE) / 3;
        EXPECT_EQ(t.ld_->ld_cache->lc_memused, LDAP_INT_CACHE_BASE + 3 * one);
        t.finish();
    }
    ASSERT_GT(one, 0u);

    const struct {
        const char *what;
        double threshold_in_answers;  // two thirds of the limit, above the base
        std::time_t b_at;             // a is stored at 1000, c at 1015; timeout 10
        std::set<int> after_b;
        std::set<int> left;
    } cases[] = {
        {"only the answer past its timeout goes", 2.5, 1005, {1, 2}, {2, 3}},
        {"then those of earlier seconds", 1.5, 1010, {2}, {3}},
        {"and at last all, even the answer just stored", 0.5, 1010, {}, {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        CacheRig t;
        t.srv_.expect(search_request(1, base_of('a')))
            .send(search_answer(1))
            .expect(search_request(2, base_of('b')))
            .send(search_answer(2))
            .expect(search_request(3, base_of('c')))
            .send(search_answer(3))
            .expect_unbind(4)
            .expect_close();
        const auto threshold =
            static_cast<long>(LDAP_INT_CACHE_BASE + static_cast<ber_len_t>(k.threshold_in_answers * one));
        t.connect(10, threshold * 3 / 2 + 1);
        t.run(base_of('a'));
        g_now = k.b_at;
        t.run(base_of('b'));
        EXPECT_EQ(t.stored_ids(), k.after_b);
        g_now = 1015;
        t.run(base_of('c'));
        EXPECT_EQ(t.stored_ids(), k.left);
        EXPECT_EQ(t.ld_->ld_cache->lc_memused, LDAP_INT_CACHE_BASE + k.left.size() * one);
        t.finish();
    }
}

TEST_F(Cache, DisabledCacheSendsAndRecordsNothingButKeepsItsContents)
{
    srv_.expect(search_request(1, kPlain))
        .send(search_answer(1))
        .expect(search_request(2, kPlain))
        .send(search_answer(2))
        .expect_unbind(4)
        .expect_close();
    connect();
    run(kPlain);
    ldap_disable_cache(ld_);
    const int id = start(kPlain);
    EXPECT_EQ(ld_->ld_cache->lc_requests, nullptr) << "a disabled cache records no request";
    LDAPMessage *res = nullptr;
    timeval limit{5, 0};
    EXPECT_GT(ldap_result(ld_, id, LDAP_MSG_ALL, &limit, &res), 0);
    ldap_msgfree(res);
    EXPECT_EQ(stored_ids(), std::set<int>{1});
    // Enabled again, the old contents answer.
    ASSERT_EQ(ldap_enable_cache(ld_, 60, 0), 0);
    EXPECT_EQ(run(kPlain).size(), 3u);
    finish();
}

TEST_F(Cache, BindFlushesEverything)
{
    srv_.expect(search_request(1, kPlain))
        .send(search_answer(1))
        .expect(wire::simple_bind(2, "cn=admin", "secret"))
        .send(wire::result(2, 0x61, 0))
        .expect(search_request(3, kPlain))
        .send(search_answer(3))
        .expect_unbind(4)
        .expect_close();
    connect();
    run(kPlain);
    ASSERT_EQ(stored_ids().size(), 1u);
    EXPECT_EQ(ldap_simple_bind_s(ld_, "cn=admin", "secret"), LDAP_SUCCESS);
    EXPECT_TRUE(stored_ids().empty());
    EXPECT_EQ(ld_->ld_cache->lc_memused, LDAP_INT_CACHE_BASE);
    EXPECT_EQ(run(kPlain).size(), 3u);
    finish();
}

TEST(CacheLifecycle, EnableTwiceKeepsContentsDestroyLeavesNone)
{
    testsupport::Handle ld([] {
        LDAP *raw = nullptr;
        EXPECT_EQ(ldap_create(&raw), LDAP_SUCCESS);
        return raw;
    }());
    ASSERT_TRUE(ld);
    // Without a cache the functions do nothing.
    ldap_disable_cache(ld.get());
    ldap_set_cache_options(ld.get(), LDAP_CACHE_ALL_ERRORS);
    ldap_flush_cache(ld.get());
    ldap_destroy_cache(ld.get());
    EXPECT_EQ(ld->ld_cache, nullptr);

    ASSERT_EQ(ldap_enable_cache(ld.get(), 30, 0), 0);
    LDAPCache *lc = ld->ld_cache;
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(lc->lc_enabled, 1);
    EXPECT_EQ(lc->lc_options, 0u);
    EXPECT_EQ(lc->lc_memused, LDAP_INT_CACHE_BASE);
    ldap_set_cache_options(ld.get(), LDAP_CACHE_ALL_ERRORS);
    ldap_disable_cache(ld.get());
    EXPECT_EQ(lc->lc_enabled, 0);
    ASSERT_EQ(ldap_enable_cache(ld.get(), 7, 100000), 0);
    EXPECT_EQ(ld->ld_cache, lc);
    EXPECT_EQ(lc->lc_enabled, 1);
    EXPECT_EQ(lc->lc_timeout, 7);
    EXPECT_EQ(lc->lc_maxmem, 100000u);
    EXPECT_EQ(lc->lc_options, static_cast<ber_uint_t>(LDAP_CACHE_ALL_ERRORS));
    ldap_destroy_cache(ld.get());
    EXPECT_EQ(ld->ld_cache, nullptr);
    // A cache left to the session goes with it (the leak check sees it).
    ASSERT_EQ(ldap_enable_cache(ld.get(), 30, 0), 0);
}

// ---- The hooks on their own, for the allocation sweeps and bad input ----

namespace {

// A session with an enabled cache and no connection; a search request
// encoded as the search functions do and its answer as the result reader
// files it, all made before any allocation is made to fail.
struct HookWorld {
    HookWorld()
    {
        EXPECT_EQ(ldap_create(&ld), LDAP_SUCCESS);
        EXPECT_EQ(ldap_enable_cache(ld, 60, 0), 0);
        req = request();
        const auto id = static_cast<ber_int_t>(ld->ld_msgid);
        answer = {testsupport::entry(id, kAnn, {{"cn", {"Ann"}}}),
                  testsupport::entry(id, kBob, {{"cn", {"Bob"}}}),
                  testsupport::result(id, LDAP_RES_SEARCH_RESULT, 0)};
    }
    ~HookWorld()
    {
        ber_free(req, 1);
        for (LDAPMessage *m : answer) ldap_msgfree(m);
        ldap_msgfree(ld->ld_responses);
        ld->ld_responses = nullptr;
        ldap_int_destroy_handle(ld);
    }
    BerElement *request() const
    {
        char cn[] = "cn";
        char *attrs[] = {cn, nullptr};
        return ldap_build_search_req(ld, kBase, LDAP_SCOPE_SUBTREE, "(cn=*)", attrs, 0, nullptr,
                                     nullptr, -1, -1);
    }
    // The request sent and its answer received, as search and ldap_result
    // offer them.
    void exchange() const
    {
        ldap_add_request_to_cache(ld, LDAP_REQ_SEARCH, req);
        for (LDAPMessage *m : answer) ldap_add_result_to_cache(ld, m);
    }
    // The stored records, each with the length of its chain.
    std::vector<int> stored() const
    {
        std::vector<int> out;
        for (const LDAPMessage *b : ld->ld_cache->lc_buckets)
            for (const LDAPMessage *r = b; r != nullptr; r = r->lm_next) {
                int n = 0;
                for (const LDAPMessage *m = r->lm_chain; m != nullptr; m = m->lm_chain) ++n;
                out.push_back(n);
            }
        return out;
    }
    LDAP *ld = nullptr;
    BerElement *req = nullptr;
    std::vector<LDAPMessage *> answer;
};

// Runs body on a fresh world once per allocation that it makes, with that
// allocation failing; prepare runs first, unarmed. The number of
// allocations body made in its clean run.
template <typename Prepare, typename Body>
long sweep_hook(Prepare &&prepare, Body &&body)
{
    // The library-wide defaults are filled once, outside the sweep.
    int version = 0;
    EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version), 0);
    const long base = testsupport::outstanding();
    long k = 1;
    for (;; ++k) {
        bool delivered = false;
        {
            HookWorld w;
            prepare(w);
            testsupport::fail_nth_allocation(k);
            body(w, k);
            delivered = testsupport::failure_delivered();
            testsupport::fail_nth_allocation(0);
        }
        EXPECT_EQ(testsupport::outstanding(), base) << "leak when allocation " << k << " failed";
        if (!delivered) break;
    }
    return k - 1;
}

}  // namespace

TEST(CacheHooks, EveryFailureWhileStoringMeansNotStoredAndLeaksNothing)
{
    long whole = 0;
    const long n = sweep_hook([](HookWorld &) {},
                              [&](HookWorld &w, long k) {
                                  w.exchange();
                                  const std::vector<int> s = w.stored();
                                  ASSERT_LE(s.size(), 1u) << "allocation " << k;
                                  // Stored means stored whole.
                                  if (!s.empty()) {
                                      EXPECT_EQ(s.front(), 3) << "allocation " << k;
                                      ++whole;
                                  }
                                  EXPECT_EQ(w.ld->ld_cache->lc_requests, nullptr);
                              });
    EXPECT_GE(n, 6) << "a record, and a buffer per copy at least";
    EXPECT_GE(whole, 1);
}

TEST(CacheHooks, EveryFailureOnAHitMeansNoAnswerAndLeaksNothing)
{
    long hits = 0;
    const long n = sweep_hook(
        [](HookWorld &w) {
            w.exchange();
            ASSERT_EQ(w.stored(), std::vector<int>{3});
            ber_free(w.req, 1);
            w.req = w.request();  // the identical search once more
        },
        [&](HookWorld &w, long k) {
            const int rc = ldap_check_cache(w.ld, LDAP_REQ_SEARCH, w.req);
            if (rc == 0) {
                ++hits;
                int len = 0;
                for (LDAPMessage *m = w.ld->ld_responses; m != nullptr; m = m->lm_chain) ++len;
                EXPECT_EQ(len, 3);
            } else {
                EXPECT_EQ(w.ld->ld_responses, nullptr) << "allocation " << k;
            }
            EXPECT_EQ(w.stored(), std::vector<int>{3}) << "a failed hit keeps the stored answer";
        });
    EXPECT_EQ(hits, 1) << "only the run where no allocation failed hits";
    EXPECT_GE(n, 3);
}

TEST(CacheHooks, AnAnswerThatCannotBeReadIsNotStored)
{
    const struct {
        const char *what;
        testsupport::Octets op;
    } cases[] = {
        {"code not an enumeration", {0x65, 0x07, 0x04, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00}},
        {"cut short", {0x65, 0x07, 0x0a, 0x01}},
        {"empty", {0x65, 0x00}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        HookWorld w;
        ldap_set_cache_options(w.ld, LDAP_CACHE_ALL_ERRORS);
        ldap_add_request_to_cache(w.ld, LDAP_REQ_SEARCH, w.req);
        const auto id = static_cast<ber_int_t>(w.ld->ld_msgid);
        LDAPMessage *m = testsupport::raw_message(id, LDAP_RES_SEARCH_RESULT, k.op);
        ASSERT_NE(m, nullptr);
        ldap_add_result_to_cache(w.ld, w.answer[0]);
        ldap_add_result_to_cache(w.ld, m);
        ldap_msgfree(m);
        EXPECT_TRUE(w.stored().empty());
        EXPECT_EQ(w.ld->ld_cache->lc_requests, nullptr);
        EXPECT_EQ(w.ld->ld_cache->lc_memused, LDAP_INT_CACHE_BASE);
    }
}

TEST(CacheHooks, RequestsThatCannotBeReadNeverMatch)
{
    HookWorld w;
    ldap_set_cache_options(w.ld, LDAP_CACHE_ALL_ERRORS);
    // Stored under a readable request...
    w.exchange();
    ASSERT_EQ(w.stored(), std::vector<int>{3});
    // ...a request cut inside its message id finds nothing, and so does
    // the right request under the wrong type.
    BerElement *cut = ber_alloc_t(0);
    ASSERT_NE(cut, nullptr);
    ASSERT_EQ(ber_write(cut, "\x30\x05\x02\x04\x00", 5, 0), 5);
    EXPECT_EQ(ldap_check_cache(w.ld, LDAP_REQ_SEARCH, cut), -1);
    ber_free(cut, 1);
    BerElement *right = w.request();
    EXPECT_EQ(ldap_check_cache(w.ld, LDAP_REQ_COMPARE, right), -1);
    EXPECT_EQ(ldap_check_cache(w.ld, LDAP_REQ_SEARCH, right), 0);
    ber_free(right, 1);
}
