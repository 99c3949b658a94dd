// The application's handles on the client cache of a session: turning it
// on and off, its options, flushing and destroying it.
#include <cstdint>

#include "cache/cache-int.h"
#include "ldap_log.h"

namespace {

long long clamp(long v, long long lo, long long hi)
{
    const auto x = static_cast<long long>(v);
    return x < lo ? lo : (x > hi ? hi : x);
}

void free_list(LDAPMessage *m)
{
    while (m != nullptr) {
        // The successor is read first because ldap_int_cache_free_record clears lm_next and
        // releases the record.
        LDAPMessage *next = m->lm_next;
        ldap_int_cache_free_record(m);
        m = next;
    }
}

}  // namespace

// Calling this again keeps the stored and pending records and changes only the limits and the
// enabled flag.
int ldap_enable_cache(LDAP *ld, long timeout, long maxmem)
{
    if (ld == nullptr) return -1;
    if (ld->ld_cache == nullptr) {
        LDAPCache *lc = lber::alloc_array<LDAPCache>(1);
        if (lc == nullptr) {
            ld->ld_errno = LDAP_NO_MEMORY;
            return -1;
        }
        lc->lc_memused = LDAP_INT_CACHE_BASE;
        ld->ld_cache = lc;
    }
    LDAPCache *lc = ld->ld_cache;
    // With a negative timeout such as -1, even an answer of age 0 counts as expired at the next
    // lookup.
    lc->lc_timeout = static_cast<ber_int_t>(clamp(timeout, INT32_MIN, INT32_MAX));
    // A negative limit is no limit, as 0 is.
    lc->lc_maxmem = static_cast<ber_len_t>(clamp(maxmem, 0, UINT32_MAX));
    // A lowered limit takes effect at once: with maxmem 3000000, answers are evicted while more
    // than 2000000 bytes are counted.
    ldap_int_cache_check_memused(lc);
    lc->lc_enabled = 1;
    return 0;
}

// Stored answers stay in memory and can be found again after ldap_enable_cache, if still within
// the timeout.
void ldap_disable_cache(LDAP *ld)
{
    if (ld != nullptr && ld->ld_cache != nullptr) ld->ld_cache->lc_enabled = 0;
}

void ldap_set_cache_options(LDAP *ld, unsigned long opts)
{
    if (ld != nullptr && ld->ld_cache != nullptr)
        ld->ld_cache->lc_options = static_cast<ber_uint_t>(opts);
}

void ldap_flush_cache(LDAP *ld)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_flush_cache\n");
    if (ld == nullptr || ld->ld_cache == nullptr) return;
    LDAPCache *lc = ld->ld_cache;
    // Answers still to come for these requests will find no pending record and so are not stored.
    free_list(lc->lc_requests);
    lc->lc_requests = nullptr;
    for (LDAPMessage *&b : lc->lc_buckets) {
        free_list(b);
        b = nullptr;
    }
    lc->lc_memused = LDAP_INT_CACHE_BASE;
}

void ldap_destroy_cache(LDAP *ld)
{
    if (ld == nullptr || ld->ld_cache == nullptr) return;
    // The flush must come first, since the lists are reachable only through the record freed next.
    ldap_flush_cache(ld);
    ber_memfree(ld->ld_cache);
    ld->ld_cache = nullptr;
}
