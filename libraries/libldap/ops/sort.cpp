// Client-side ordering: entries of a search result by an attribute's values
// or by their DNs, and value arrays. Both lean on the runtime's qsort with
// the caller's comparison callback.
#include <strings.h>

#include <cstdlib>

#include "ldap-int.h"
#include "ldap_log.h"
#include "ldap_pvt.h"

int ldap_sort_values(LDAP * /*ld*/, char **vals, LDAP_SORT_AV_CMP_PROC *cmp)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_sort_values\n");
    if (vals == nullptr || cmp == nullptr) return 0;
    std::size_t n = 0;
    while (vals[n] != nullptr) ++n;
    if (n > 1) std::qsort(vals, n, sizeof *vals, cmp);
    return 0;
}

int ldap_sort_strcasecmp(const void *a, const void *b)
{
    return strcasecmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

namespace {

constexpr ber_tag_t kSearchEntry = 0x64;  // SearchResultEntry, [APPLICATION 4]

using OwnedValues = lber::Holder<char *, ldap_value_free>;

// One entry while the chain is taken apart: its sort values (NULL when it
// has none) and the comparator they are compared with.
struct entry_thing {
    char **et_vals;
    LDAPMessage *et_msg;
    LDAP_SORT_VALUE_CMP_PROC *et_cmp_fn;
};

// Entries without values come first; otherwise the values decide one by
// one, and a list that is a prefix of the other comes first.
int et_cmp(const void *aa, const void *bb)
{
    const auto *a = static_cast<const entry_thing *>(aa);
    const auto *b = static_cast<const entry_thing *>(bb);
    if (a->et_vals == nullptr) return b->et_vals == nullptr ? 0 : -1;
    if (b->et_vals == nullptr) return 1;
    std::size_t i = 0;
    for (; a->et_vals[i] != nullptr && b->et_vals[i] != nullptr; ++i) {
        const int r = a->et_cmp_fn(a->et_vals[i], b->et_vals[i]);
        if (r != 0) return r;
    }
    if (a->et_vals[i] == nullptr) return b->et_vals[i] == nullptr ? 0 : -1;
    return 1;
}

// The values entry is sorted by into *vals (NULL for none): those of attr,
// or the RDN values of the DN, leftmost first. An entry that lacks the
// attribute or whose DN does not read has none; only running out of memory
// fails, with ld_errno LDAP_NO_MEMORY.
bool sort_values_of(LDAP *ld, LDAPMessage *entry, const char *attr, char ***vals)
{
    ld->ld_errno = LDAP_SUCCESS;
    if (attr != nullptr) {
        *vals = ldap_get_values(ld, entry, attr);
        return *vals != nullptr || ld->ld_errno != LDAP_NO_MEMORY;
    }
    char *dn = ldap_get_dn(ld, entry);
    if (dn == nullptr) {
        *vals = nullptr;
        return ld->ld_errno != LDAP_NO_MEMORY;
    }
    // A DN that does not split (an unclosed quotation mark) has no values;
    // the allocator's failure is told apart by the codec's error number.
    ber_int_errno = 0;
    *vals = ldap_explode_dn(dn, 1);
    ldap_memfree(dn);
    if (*vals == nullptr && ber_int_errno == BER_ERR_NO_MEMORY) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return false;
    }
    return true;
}

}  // namespace

int ldap_sort_entries(LDAP *ld, LDAPMessage **chain, const char *attr,
                      LDAP_SORT_VALUE_CMP_PROC *cmp)
{
    ldap_log_printf(ld, LDAP_DEBUG_TRACE, "ldap_sort_entries\n");
    if (ld == nullptr) return -1;
    if (chain == nullptr || cmp == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return -1;
    }
    const int count = ldap_count_entries(ld, *chain);
    if (count < 0) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return -1;
    }
    if (count < 2) return 0;
    const auto n = static_cast<std::size_t>(count);

    lber::Owned<entry_thing> et(lber::alloc_array<entry_thing>(n));
    if (!et) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
    // The walk and the readers leave their codes in ld_errno; a sort that
    // succeeds hands back the one the caller had.
    const int saved_errno = ld->ld_errno;
    entry_thing *const rec = et.get();
    std::size_t i = 0;
    bool ok = true;
    for (LDAPMessage *e = ldap_first_entry(ld, *chain); e != nullptr && i < n;
         e = ldap_next_entry(ld, e), ++i) {
        rec[i].et_msg = e;
        rec[i].et_cmp_fn = cmp;
        if (!sort_values_of(ld, e, attr, &rec[i].et_vals)) {
            ok = false;
            break;
        }
    }
    if (ok) {
        std::qsort(rec, n, sizeof *rec, et_cmp);
        // The sorted entries first; the messages that are not entries (the
        // result, references among the entries) follow in their old order.
        LDAPMessage *rest = nullptr;
        LDAPMessage **rest_tail = &rest;
        for (LDAPMessage *m = *chain; m != nullptr; m = m->lm_chain) {
            if (m->lm_msgtype != kSearchEntry) {
                *rest_tail = m;
                rest_tail = &m->lm_chain;
            }
        }
        *rest_tail = nullptr;
        for (std::size_t k = 0; k + 1 < n; ++k) rec[k].et_msg->lm_chain = rec[k + 1].et_msg;
        rec[n - 1].et_msg->lm_chain = rest;
        *chain = rec[0].et_msg;
        ld->ld_errno = saved_errno;
    }
    for (std::size_t k = 0; k < n; ++k) ldap_value_free(rec[k].et_vals);
    return ok ? 0 : -1;
}
