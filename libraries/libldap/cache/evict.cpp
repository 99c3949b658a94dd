// The cache's memory limit. Storing an answer may push the bytes in use
// above two thirds of the limit; answers are then evicted in passes, first
// those past their time to live, then those stored before the current
// second, and finally all, until the count is below the threshold or no
// stored answer is left.
//
// Waiting for the clock to turn so that the answers of the current second
// become old enough would stall the session for up to a second (and for
// ever under a clock that stands still); evicting them at once ends in the
// same state without the wait.
#include "cache/cache-int.h"
#include "session/trace.h"

namespace {

bool has_stored(const LDAPCache *lc)
{
    for (const LDAPMessage *b : lc->lc_buckets)
        if (b != nullptr) return true;
    return false;
}

// Removes every stored answer older than limit seconds (every one for a
// negative limit); the number removed.
int evict_older_than(LDAPCache *lc, long long limit)
{
    const std::time_t now = ldap_int_cache_now();
    int removed = 0;
    for (LDAPMessage *&head : lc->lc_buckets) {
        LDAPMessage **link = &head;
        while (*link != nullptr) {
            const long long age = static_cast<long long>(now) - static_cast<long long>((*link)->lm_time);
            if (limit < 0 || age > limit) {
                LDAP_INT_TRACE("ccm: removed %d\n", (*link)->lm_msgid);
                ldap_int_cache_drop_stored(lc, link);
                ++removed;
            } else {
                link = &(*link)->lm_next;
            }
        }
    }
    return removed;
}

}  // namespace

void ldap_int_cache_drop_stored(LDAPCache *lc, LDAPMessage **link)
{
    LDAPMessage *record = *link;
    *link = record->lm_next;
    const ber_len_t size = ldap_int_cache_record_size(record);
    lc->lc_memused = lc->lc_memused > size ? lc->lc_memused - size : 0;
    ldap_int_cache_free_record(record);
}

void ldap_int_cache_check_memused(LDAPCache *lc)
{
    LDAP_INT_TRACE("check_cache_memused: %ld bytes in use (%ld max)\n",
                   static_cast<long>(lc->lc_memused), static_cast<long>(lc->lc_maxmem));
    if (lc->lc_maxmem <= LDAP_INT_CACHE_BASE) return;
    // Two thirds, without the product overflowing for limits above 2 GiB.
    const auto threshold = static_cast<ber_len_t>(static_cast<std::uint64_t>(lc->lc_maxmem) * 2U / 3U);
    if (lc->lc_memused <= threshold) return;

    long long limit = lc->lc_timeout;
    while (lc->lc_memused > threshold && has_stored(lc)) {
        const int removed = evict_older_than(lc, limit);
        if (limit > 0)
            limit = 0;
        else if (limit == 0 && removed == 0)
            limit = -1;  // only answers of this second are left
    }
    LDAP_INT_TRACE("ccm: reduced usage to %ld bytes\n", static_cast<long>(lc->lc_memused));
}
