// The client cache. A hit hands the caller a copy of every message of the
// stored answer; for an answer of 1,000 entries that is set against a
// memcpy of the same bytes in the same run (compare the bytes_per_second
// columns). A lookup walks the one bucket that the request's length picks;
// the Lookup benchmarks time a miss (the whole bucket walked) and a hit of
// the oldest stored answer among 10 and among 10,000 stored answers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cache/cache-int.h"

namespace {

// A session with an enabled cache, no connection.
LDAP *new_handle()
{
    setenv("LDAPNOINIT", "1", 1);
    LDAP *ld = nullptr;
    if (ldap_create(&ld) != 0 || ldap_enable_cache(ld, 1000000, 0) != 0) std::abort();
    return ld;
}

// A received message as the result reader files it: the element holds the
// message contents, positioned after the id.
LDAPMessage *received(ber_tag_t type, BerElement *out)
{
    berval *bv = nullptr;
    ber_flatten(out, &bv);
    ber_free(out, 1);
    BerElement *ber = ber_init(bv);
    ber_bvfree(bv);
    ber_len_t len;
    ber_int_t id;
    ber_skip_tag(ber, &len);
    ber_get_int(ber, &id);
    auto *lm = static_cast<LDAPMessage *>(ber_memcalloc(1, sizeof(LDAPMessage)));
    lm->lm_msgid = id;
    lm->lm_msgtype = type;
    lm->lm_ber = ber;
    return lm;
}

LDAPMessage *entry(int msgid, int i)
{
    BerElement *out = der_alloc();
    const std::string dn = "uid=user" + std::to_string(i) + ",ou=People,dc=example,dc=com";
    const std::string cn = "User Number " + std::to_string(i);
    const std::string mail = "user" + std::to_string(i) + "@example.com";
    ber_printf(out, "{it{s{{s[s]}{s[s]}{s[ss]}}}}", msgid, 0x64U, dn.c_str(), "cn", cn.c_str(),
               "mail", mail.c_str(), "objectClass", "top", "inetOrgPerson");
    return received(0x64, out);
}

LDAPMessage *done(int msgid)
{
    BerElement *out = der_alloc();
    ber_printf(out, "{it{ess}}", msgid, 0x65U, 0, "", "");
    return received(0x65, out);
}

BerElement *request(LDAP *ld, const std::string &base)
{
    char cn[] = "cn";
    char *attrs[] = {cn, nullptr};
    return ldap_build_search_req(ld, base.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", attrs,
                                 0, nullptr, nullptr, -1, -1);
}

// Sends (as far as the cache sees) a search of base and stores its answer
// of n entries.
void store(LDAP *ld, const std::string &base, int n)
{
    BerElement *ber = request(ld, base);
    ldap_add_request_to_cache(ld, LDAP_REQ_SEARCH, ber);
    ber_free(ber, 1);
    const auto id = static_cast<int>(ld->ld_msgid);
    for (int i = 0; i < n; ++i) {
        LDAPMessage *m = entry(id, i);
        ldap_add_result_to_cache(ld, m);
        ldap_msgfree(m);
    }
    LDAPMessage *m = done(id);
    ldap_add_result_to_cache(ld, m);
    ldap_msgfree(m);
}

// The bytes a hit copies: every buffer of the stored chain.
std::size_t stored_bytes(LDAP *ld)
{
    std::size_t n = 0;
    for (const LDAPMessage *b : ld->ld_cache->lc_buckets)
        for (const LDAPMessage *r = b; r != nullptr; r = r->lm_next)
            for (const LDAPMessage *m = r->lm_chain; m != nullptr; m = m->lm_chain)
                n += lber::ptr_diff(m->lm_ber->ber_end, m->lm_ber->ber_buf);
    return n;
}

void take_answer(LDAP *ld)
{
    ldap_msgfree(ld->ld_responses);
    ld->ld_responses = nullptr;
}

void HitOf1000Entries(benchmark::State &state)
{
    LDAP *ld = new_handle();
    store(ld, "ou=People,dc=example,dc=com", 1000);
    BerElement *again = request(ld, "ou=People,dc=example,dc=com");
    for (auto _ : state) {
        if (ldap_check_cache(ld, LDAP_REQ_SEARCH, again) != 0) state.SkipWithError("miss");
        benchmark::DoNotOptimize(ld->ld_responses);
        take_answer(ld);  // the caller's ldap_msgfree
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stored_bytes(ld)));
    state.counters["bytes"] = static_cast<double>(stored_bytes(ld));
    ber_free(again, 1);
    ldap_unbind(ld);
}
BENCHMARK(HitOf1000Entries)->Unit(benchmark::kMicrosecond);

void MemcpyOf1000Entries(benchmark::State &state)
{
    LDAP *ld = new_handle();
    store(ld, "ou=People,dc=example,dc=com", 1000);
    const std::size_t n = stored_bytes(ld);
    ldap_unbind(ld);
    std::vector<char> from(n, 'x'), to(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK(MemcpyOf1000Entries)->Unit(benchmark::kMicrosecond);

// n stored answers of one entry each, under bases of realistic DNs.
LDAP *filled(int n)
{
    LDAP *ld = new_handle();
    for (int i = 0; i < n; ++i)
        store(ld, "uid=user" + std::to_string(i) + ",ou=People,dc=example,dc=com", 1);
    return ld;
}

void LookupMiss(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    LDAP *ld = filled(n);
    // As long as the stored requests with the most digits, so it walks
    // their bucket to its end.
    BerElement *absent = request(ld, "uid=none" + std::string(std::to_string(n - 1).size(), '0') +
                                         ",ou=People,dc=example,dc=com");
    std::string_view key;
    ldap_int_cache_key_of_sent(absent, &key);
    const int bucket = ldap_int_cache_bucket(key.size());
    int in_bucket = 0;
    for (const LDAPMessage *r = ld->ld_cache->lc_buckets[bucket]; r != nullptr; r = r->lm_next)
        ++in_bucket;
    for (auto _ : state) benchmark::DoNotOptimize(ldap_check_cache(ld, LDAP_REQ_SEARCH, absent));
    state.counters["in_bucket"] = in_bucket;
    ber_free(absent, 1);
    ldap_unbind(ld);
}
BENCHMARK(LookupMiss)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

void LookupHitOfOldest(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    LDAP *ld = filled(n);
    // The first stored of the requests with the most digits: the last of
    // the longest bucket.
    const std::size_t digits = std::to_string(n - 1).size();
    int first = digits == 1 ? 0 : 1;
    for (std::size_t d = 1; d < digits; ++d) first *= 10;
    BerElement *oldest = request(ld, "uid=user" + std::to_string(first) + ",ou=People,dc=example,dc=com");
    for (auto _ : state) {
        if (ldap_check_cache(ld, LDAP_REQ_SEARCH, oldest) != 0) state.SkipWithError("miss");
        take_answer(ld);
    }
    ber_free(oldest, 1);
    ldap_unbind(ld);
}
BENCHMARK(LookupHitOfOldest)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
