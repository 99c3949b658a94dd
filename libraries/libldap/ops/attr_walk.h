/* The value lookup of the usual attribute walk, inline: ldap_get_values and
 * ldap_get_values_len of the name ldap_next_attribute just handed out find
 * its value set from the handle's record of the walk (ld_walk) without a
 * call. The record, the Bloom filter of the names before the walk's
 * position and the lookup without a walk to go by are explained in
 * entry.cpp, which keeps everything that is not on this path. */
#ifndef LDAP_OPS_ATTR_WALK_H
#define LDAP_OPS_ATTR_WALK_H

#include <cstring>

#include "ldap-int.h"

namespace ldapint::walk {

constexpr unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

/* As a text a name ends at its first zero byte, if it holds one. target
 * (target_len is std::strlen(target)) holds none, so the name is equal when
 * its first target_len bytes are and nothing but a zero byte follows them. */
inline bool same_name(const char *name, ber_len_t name_len, const char *target, std::size_t target_len)
{
    if (name_len < target_len) return false;
    if (name_len > target_len && name[target_len] != '\0') return false;
    // Usually the target is the very name the walk handed out.
    if (std::memcmp(name, target, target_len) == 0) return true;
    for (std::size_t i = 0; i < target_len; ++i) {
        if (lower(static_cast<unsigned char>(name[i])) != lower(static_cast<unsigned char>(target[i])))
            return false;
    }
    return true;
}

/* The signature of a name of text_len bytes as a text: its length and its
 * first and last letters without regard to case, so that names that
 * compare equal have the same one. */
inline std::uint32_t signature(std::size_t text_len, const char *text)
{
    std::uint32_t h = static_cast<std::uint32_t>(text_len);
    if (text_len != 0) {
        h = h * 31u + lower(static_cast<unsigned char>(text[0]));
        h = h * 31u + lower(static_cast<unsigned char>(text[text_len - 1]));
    }
    return h * 0x9e3779b1u;
}

/* The two bits of a signature in the set aw_before. */
inline void set_add(ldap_int_attr_walk &w, std::uint32_t sig)
{
    for (const unsigned bit : {sig >> 25, (sig >> 18) & 127u})
        w.aw_before[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

inline bool set_holds(const ldap_int_attr_walk &w, std::uint32_t sig)
{
    for (const unsigned bit : {sig >> 25, (sig >> 18) & 127u}) {
        if ((w.aw_before[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) return false;
    }
    return true;
}

constexpr ber_len_t kNoPending = ~ber_len_t{0};

inline ber_len_t offset(const BerElement *ber, const char *p)
{
    return static_cast<ber_len_t>(lber::ptr_diff(p, ber->ber_buf));
}
inline char *at(const ldap_int_attr_walk &w, ber_len_t off) { return const_cast<char *>(w.aw_buf) + off; }

/* Whether the walk recorded in the handle belongs to entry's element as it
 * is now. */
inline bool walk_valid(const LDAP *ld, const LDAPMessage *entry)
{
    const ldap_int_attr_walk &w = ld->ld_walk;
    const BerElement *ber = entry->lm_ber;
    return w.aw_serial != 0 && w.aw_serial == entry->lm_serial && ber != nullptr && w.aw_buf == ber->ber_buf &&
           w.aw_origin == offset(ber, ber->ber_ptr) && w.aw_limit == offset(ber, ber->ber_end);
}

/* Brings the set of earlier names up to the attribute at offset upto, which
 * the walk has reached (entry.cpp); false when the record is not to be
 * trusted. */
bool cover_passed_names(ldap_int_attr_walk &w, ber_len_t upto);

/* The same, with the usual walk (each name looked up before the next step)
 * taken inline: only the name looked up last is still to go in. */
inline bool cover_names_before(ldap_int_attr_walk &w, ber_len_t upto)
{
    if (w.aw_covered != upto && w.aw_pending == w.aw_covered && w.aw_pending_end == upto) {
        set_add(w, w.aw_pending_sig);
        w.aw_covered = upto;
        w.aw_pending = kNoPending;
    }
    return w.aw_covered == upto || cover_passed_names(w, upto);
}

/* The lookup that searches the attribute list from its start (entry.cpp). */
int find_from_start(const BerElement *ber, const char *target, std::size_t target_len, const char **set,
                    const char **end);

}  // namespace ldapint::walk

/* Finds the value set of the first attribute of the entry whose name equals
 * target without regard to ASCII case: *set is its first octet (its tag)
 * and *end the end of the attribute, both inside entry's buffer. 0, or
 * LDAP_DECODING_ERROR for a broken entry and for an attribute it does not
 * hold. Reads nothing outside the message and allocates nothing.
 * The attribute the walk handed out last is the one asked for when its
 * name is target and no earlier attribute can have the same name; it was
 * read when the walk reached it, and the buffer has not changed since
 * (walk_valid). */
inline int ldap_int_find_values(LDAP *ld, LDAPMessage *entry, const char *target, const char **set,
                                const char **end)
{
    using namespace ldapint::walk;
    if (entry == nullptr || entry->lm_ber == nullptr || target == nullptr) return LDAP_DECODING_ERROR;
    const std::size_t target_len = std::strlen(target);
    if (walk_valid(ld, entry)) {
        ldap_int_attr_walk &w = ld->ld_walk;
        if (same_name(at(w, w.aw_name), w.aw_name_len, target, target_len) && cover_names_before(w, w.aw_attr)) {
            const std::uint32_t sig = signature(target_len, target);
            if (!set_holds(w, sig)) {
                w.aw_pending = w.aw_attr;
                w.aw_pending_end = w.aw_next;
                w.aw_pending_sig = sig;
                *set = at(w, w.aw_values);
                *end = at(w, w.aw_values_end);
                return LDAP_SUCCESS;
            }
        }
    }
    return find_from_start(entry->lm_ber, target, target_len, set, end);
}

#endif /* LDAP_OPS_ATTR_WALK_H */
