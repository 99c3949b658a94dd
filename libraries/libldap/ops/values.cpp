// The values of one attribute of a search entry, as texts or as counted
// octet strings, and the value arrays' counting and release. The attribute
// is found by ldap_int_find_values (ops/attr_walk.h), which reads only the
// headers of the attributes it passes; the values themselves are copied
// once, straight into the new array.
#include "ldap-int.h"
#include "ldap_log.h"
#include "ops/attr_walk.h"
#include "session/trace.h"

namespace {

// One value as the codec's string readers make it: a counted value (with
// no buffer when it is empty) or a text; NULL when out of memory.
bool make_value(const lber::Burst &burst, const char *p, ber_len_t len, berval **out)
{
    auto *bv = static_cast<berval *>(burst.alloc(sizeof(berval)));
    *out = bv;
    if (bv == nullptr) return false;
    bv->bv_len = 0;
    bv->bv_val = nullptr;
    if (len != 0) {
        bv->bv_val = lber::dup_bytes(burst, p, len);
        if (bv->bv_val == nullptr) return false;
        bv->bv_len = len;
    }
    return true;
}

bool make_value(const lber::Burst &burst, const char *p, ber_len_t len, char **out)
{
    *out = lber::dup_bytes(burst, p, len);
    return *out != nullptr;
}

void free_values(berval **vals) { ber_bvecfree(vals); }
void free_values(char **vals) { ber_memvfree(reinterpret_cast<void **>(vals)); }

// A new NULL-terminated array of members values, the first known of them
// at at/lens (already read, in order) and any further ones read from rest
// up to end; readable is false when the members could not all be read.
// Values are made in order and a failure releases everything made.
template <typename T>
[[gnu::always_inline]] inline ber_tag_t make_value_set(const char *const *at, const ber_len_t *lens,
                                                       ber_len_t known, ber_len_t members, const char *rest,
                                                       const char *end, ber_tag_t tag, bool readable, T ***out)
{
    ber_len_t bytes;
    if (!lber::mul_len(members + 1, sizeof(T *), &bytes)) return BER_NOTAG;
    const lber::Burst burst;
    auto **vals = static_cast<T **>(burst.alloc(bytes));
    if (vals == nullptr) return BER_NOTAG;
    for (ber_len_t i = 0; i < members; ++i) {
        const char *p;
        ber_len_t len;
        bool read = true;
        if (i < known) {
            p = at[i];
            len = lens[i];
        } else {
            // Read once already, when they were counted.
            ber_tag_t t;
            read = lber::read_header(rest, end, &t, &len);
            p = rest;
            rest += read ? len : 0;
        }
        if (!read) vals[i] = nullptr;
        if (!read || !make_value(burst, p, len, &vals[i])) {
            // What was made ends at the slot that failed, or just after it
            // when the slot holds a value that is only partly made.
            vals[i + 1] = nullptr;
            free_values(vals);
            return BER_NOTAG;
        }
    }
    vals[members] = nullptr;
    // A member that could not be read: the set is truncated or corrupt.
    if (!readable) {
        free_values(vals);
        return BER_NOTAG;
    }
    *out = vals;
    return tag;
}

constexpr ber_len_t kFew = 8;

// A set of more than kFew members, the first kFew of them at at/lens and
// the others from rest, which are counted first.
template <typename T>
[[gnu::noinline]] ber_tag_t make_large_value_set(const char *const *at, const ber_len_t *lens, const char *rest,
                                                 std::uintptr_t last, const char *end, T ***out)
{
    ber_len_t members = kFew;
    ber_tag_t tag = 0;
    const char *q = rest;
    while (reinterpret_cast<std::uintptr_t>(q) < last) {
        const char *r = q;
        ber_len_t len;
        if (!lber::read_header(r, end, &tag, &len)) break;
        q = r + len;
        ++members;
    }
    return make_value_set(at, lens, kFew, members, rest, end, tag, reinterpret_cast<std::uintptr_t>(q) >= last,
                          out);
}

// The value set at p, which ends before end, as a new NULL-terminated array, read as
// ber_scanf's vector letters read it ('V' for bervals, 'v' for texts), and
// with the same outcome for every input: an empty set gives a NULL array
// and is no failure; a set whose members cannot all be read fails after
// the readable ones were taken, and a failure releases everything taken.
// The usual few members are read in one pass and remembered, so that the
// array is allocated once at its size; a larger set is counted first.
// BER_NOTAG on failure (the codec's error number says when memory ran out).
template <typename T>
ber_tag_t read_value_set(const char *p, const char *const end, T ***out)
{
    *out = nullptr;
    ber_tag_t tag;
    ber_len_t len;
    const bool data_left = lber::octets_left(p, end) != 0;
    if (!lber::read_header(p, end, &tag, &len)) return data_left ? BER_NOTAG : 0;
    const auto last = reinterpret_cast<std::uintptr_t>(p) + len;
    const auto before_last = [last](const char *q) { return reinterpret_cast<std::uintptr_t>(q) < last; };
    if (len == 0) return 0;

    const char *at[kFew];
    ber_len_t lens[kFew];
    ber_len_t members = 0;
    const char *q = p;
    bool readable = true;
    while (before_last(q) && members < kFew) {
        if (!lber::read_header(q, end, &tag, &len)) {
            readable = false;
            break;
        }
        at[members] = q;
        lens[members] = len;
        ++members;
        q += len;
    }
    if (readable && before_last(q)) return make_large_value_set(at, lens, q, last, end, out);
    // No member at all: the set's length holds nothing readable.
    if (members == 0) return BER_NOTAG;
    return make_value_set(at, lens, members, members, q, end, tag, readable, out);
}

// The values of target in entry, decoded with the vector letter of
// ber_scanf ('v' texts, 'V' counted values). An attribute with an empty
// value set gives NULL with ld_errno unchanged.
template <typename T>
T **get_values(LDAP *ld, LDAPMessage *entry, const char *target, const char *format)
{
    if (ld == nullptr) return nullptr;
    if (entry == nullptr || target == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return nullptr;
    }
    const char *p;
    const char *end;
    const int found = ldap_int_find_values(ld, entry, target, &p, &end);
    if (found != LDAP_SUCCESS) {
        ld->ld_errno = found;
        return nullptr;
    }
    T **vals = nullptr;
    ber_int_errno = 0;
    ber_tag_t rc;
    if (entry->lm_ber->ber_opts.lbo_debug != 0) {
        // ber_scanf, since the element is to trace what it decodes.
        BerElement set = *entry->lm_ber;
        set.ber_ptr = const_cast<char *>(p);
        set.ber_end = const_cast<char *>(end);
        rc = ber_scanf(&set, format, &vals);
    } else {
        rc = read_value_set(p, end, &vals);
    }
    if (rc == BER_NOTAG) {
        ld->ld_errno = ber_int_errno == BER_ERR_NO_MEMORY ? LDAP_NO_MEMORY : LDAP_DECODING_ERROR;
        return nullptr;
    }
    return vals;
}

template <typename T>
int count(T **vals)
{
    if (vals == nullptr) return 0;
    int n = 0;
    while (vals[n] != nullptr) ++n;
    return n;
}

}  // namespace

char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *target)
{
    LDAP_INT_TRACE("ldap_get_values\n");
    return get_values<char>(ld, entry, target, "v");
}

struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *target)
{
    LDAP_INT_TRACE("ldap_get_values_len\n");
    return get_values<berval>(ld, entry, target, "V");
}

int ldap_count_values(char **vals) { return count(vals); }

int ldap_count_values_len(struct berval **vals) { return count(vals); }

void ldap_value_free(char **vals) { ber_memvfree(reinterpret_cast<void **>(vals)); }

void ldap_value_free_len(struct berval **vals) { ber_bvecfree(vals); }
