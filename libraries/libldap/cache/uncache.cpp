// Taking answers out of the cache: by the message id of their request, or
// by a DN that the request names or that an entry of the answer carries.
// An application that changes an entry uses the latter so that no stored
// answer shows it as it was.
#include <cstring>

#include "cache/cache-int.h"
#include "ldap_log.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The octet string that opens the operation at [p, end) when the operation
// carries the tag op: the base of a search, the entry of a compare, the
// name of a search entry.
bool leading_name(const char *p, const char *end, ber_tag_t op, std::string_view *name)
{
    ber_tag_t tag;
    ber_len_t len;
    if (!lber::read_header(p, end, &tag, &len) || tag != op) return false;
    const char *op_end = p + len;
    if (!lber::read_header(p, op_end, &tag, &len) || tag != LBER_OCTETSTRING) return false;
    *name = std::string_view(p, len);
    return true;
}

bool request_names(const LDAPMessage *record, std::string_view dn)
{
    std::string_view key;
    std::string_view name;
    return ldap_int_cache_key_of_stored(record, &key) &&
           leading_name(key.data(), key.data() + key.size(), record->lm_msgtype, &name) &&
           equal_ignoring_case(name, dn);
}

bool chain_contains_dn(const LDAPMessage *record, std::string_view dn)
{
    if (request_names(record, dn)) return true;
    if (record->lm_msgtype != LDAP_REQ_SEARCH) return false;
    for (const LDAPMessage *m = record->lm_chain; m != nullptr; m = m->lm_chain) {
        if (m->lm_msgtype != LDAP_RES_SEARCH_ENTRY || m->lm_ber == nullptr) continue;
        std::string_view name;
        if (leading_name(m->lm_ber->ber_ptr, m->lm_ber->ber_end, LDAP_RES_SEARCH_ENTRY, &name) &&
            equal_ignoring_case(name, dn))
            return true;
    }
    return false;
}

// Removes from the list at head every record that matches; stored ones
// are taken off the count.
template <typename Match>
void remove_from(LDAPCache *lc, LDAPMessage **head, bool stored, Match &&match)
{
    LDAPMessage **link = head;
    while (*link != nullptr) {
        if (!match(*link)) {
            link = &(*link)->lm_next;
        } else if (stored) {
            ldap_int_cache_drop_stored(lc, link);
        } else {
            LDAPMessage *record = *link;
            *link = record->lm_next;
            ldap_int_cache_free_record(record);
        }
    }
}

// With a DN, every record that mentions it goes; without, every record of
// the message id.
void uncache_entry_or_req(LDAP *ld, const char *dn, ber_int_t msgid)
{
    LDAPCache *lc = ld->ld_cache;
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE,
                    "ldap_uncache_entry_or_req  dn %s  msgid %ld  ld_cache %lx\n",
                    dn != nullptr ? dn : "(null)", static_cast<long>(msgid),
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(lc)));
    if (lc == nullptr) return;
    const std::string_view wanted = dn != nullptr ? std::string_view(dn) : std::string_view();
    auto match = [&](const LDAPMessage *record) {
        return dn != nullptr ? chain_contains_dn(record, wanted) : record->lm_msgid == msgid;
    };
    remove_from(lc, &lc->lc_requests, false, match);
    for (LDAPMessage *&head : lc->lc_buckets) remove_from(lc, &head, true, match);
}

}  // namespace

void ldap_uncache_request(LDAP *ld, int msgid)
{
    if (ld == nullptr) return;
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_uncache_request %d ld_cache %lx\n", msgid,
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(ld->ld_cache)));
    uncache_entry_or_req(ld, nullptr, msgid);
}

void ldap_uncache_entry(LDAP *ld, const char *dn)
{
    // Without a DN nothing can be named, and a search for "everything with
    // no DN" would match nothing anyway.
    if (ld == nullptr || dn == nullptr) return;
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_uncache_entry %s ld_cache %lx\n", dn,
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(ld->ld_cache)));
    uncache_entry_or_req(ld, dn, -1);
}
