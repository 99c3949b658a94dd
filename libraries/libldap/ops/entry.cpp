// Reading search entries and search references (RFC 4511 4.5.2, 4.5.3)
// without moving the message's own element: every reader works on a copy
// of the element's record, which shares the message's buffer, so any
// reader may be called again on the same message.
//
//   SearchResultEntry ::= [APPLICATION 4] SEQUENCE {
//        objectName      LDAPDN,
//        attributes      PartialAttributeList }   -- SEQUENCE OF
//   PartialAttribute ::= SEQUENCE { type AttributeDescription,
//                                   vals SET OF AttributeValue }
//   SearchResultReference ::= [APPLICATION 19] SEQUENCE OF LDAPURL
//
// The message's element stands at the protocol operation; the message's
// controls ([0]) may follow it. Each construct is read within its own
// length: the record copy's ber_end is pulled in to the end of the
// construct being read, so a length that claims more than its container
// holds is a decoding error, and nothing inside an entry (its controls
// included) is ever taken for something else.
//
// The attribute cursor handed out by ldap_first_attribute is such a copy,
// allocated, standing at the next attribute with its end at the end of the
// attribute list. Each step records in the handle how far the walk has come
// (struct ldap_int_attr_walk, for the message it names by its serial
// number): where the attribute just handed out lies, with its name and its
// value set. Looking up the values of that attribute (the usual walk: next
// name, its values) then takes them from there instead of searching the
// list from its start. The lookup must still find the *first* attribute of
// that name, so the shortcut is taken only when a small Bloom filter of
// signatures (length, first and last letter) of the names before it shows
// that no earlier attribute can have the same name; otherwise the list is
// searched from its start as usual. The set is kept up by the lookups
// themselves, so a step of the walk records positions only. With the few
// dozen attributes of ordinary entries a name therefore costs the same
// whatever its place in the entry; entries of hundreds of attributes fill
// the set and fall back to the search more and more often. Recording the
// walk writes to the handle, as failures do; a message itself is only read,
// apart from the serial number it gets when a walk first starts on it.
#include <atomic>
#include <cstring>

#include "ldap-int.h"
#include "ldap_log.h"
#include "ops/attr_walk.h"
#include "session/trace.h"

namespace {

using namespace ldapint::walk;

constexpr ber_tag_t kSearchEntry = 0x64;      // [APPLICATION 4]
constexpr ber_tag_t kSearchReference = 0x73;  // [APPLICATION 19]

// The cursor shares the entry's buffer: only the record is its own.
void free_cursor(BerElement *ber) { ber_free(ber, 0); }
using OwnedCursor = lber::Holder<BerElement, free_cursor>;

bool at_end(const BerElement *ber)
{
    return ber->ber_ptr == nullptr ||
           reinterpret_cast<std::uintptr_t>(ber->ber_ptr) >=
               reinterpret_cast<std::uintptr_t>(ber->ber_end);
}

// The header of the element at the cursor, which moves to its contents.
// Only definite lengths: the codec would read the indefinite form as an
// empty element, and an entry's attribute list so written as none.
bool skip_header(BerElement *cur, ber_len_t *len)
{
    const char *p = cur->ber_ptr;
    ber_tag_t tag;
    const bool ok = lber::read_definite_header(p, cur->ber_end, &tag, len);
    cur->ber_ptr = const_cast<char *>(p);
    return ok;
}

// Steps into the element at the cursor and pulls ber_end in to its end.
bool enter(BerElement *cur)
{
    ber_len_t len;
    if (!skip_header(cur, &len)) return false;
    // The header reader checked len against what is left.
    cur->ber_end = cur->ber_ptr + len;
    return true;
}

// The end of the element at the cursor, which stays where it is.
bool end_of(const BerElement *cur, char **end)
{
    BerElement probe = *cur;
    if (!enter(&probe)) return false;
    *end = probe.ber_end;
    return true;
}

bool skip(BerElement *cur)
{
    ber_len_t len;
    if (!skip_header(cur, &len)) return false;
    cur->ber_ptr += len;
    return true;
}

// cur, a copy of an entry's record, is left at the first attribute with
// ber_end at the end of the attribute list.
bool open_attributes(BerElement *cur) { return enter(cur) && skip(cur) && enter(cur); }

struct Attribute {
    char *start;    // its SEQUENCE tag
    char *name;     // the bytes of its type
    ber_len_t name_len;
    char *values;   // the tag of its value set
    char *values_end;
    char *end;      // just past the attribute
};

// Reads the attribute at p, which must end before end: type, then the value
// set, both inside the attribute. Anything after the value set is passed
// over. The walk over a whole entry reads many small headers, so they are
// read straight from the buffer rather than through the element.
// The header at q when it takes two octets (a low tag number and a length
// below 128) and its contents fit in room octets from q; the readers of
// lber_pvt.h read exactly the same from such a header.
bool short_header(const unsigned char *q, std::size_t room, std::size_t *len)
{
    if (room < 2 || (q[0] & LBER_BIG_TAG_MASK) == LBER_BIG_TAG_MASK || (q[1] & 0x80U) != 0) return false;
    *len = q[1];
    return *len <= room - 2;
}

bool read_attribute_at(char *p, const char *end, Attribute *a)
{
    // Most attributes of an entry are short: three two-octet headers.
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    std::size_t attr_len, name_len, set_len;
    if (short_header(u, lber::octets_left(p, end), &attr_len) && short_header(u + 2, attr_len, &name_len) &&
        short_header(u + 4 + name_len, attr_len - 2 - name_len, &set_len)) {
        a->start = p;
        a->name = p + 4;
        a->name_len = static_cast<ber_len_t>(name_len);
        a->values = p + 4 + name_len;
        a->values_end = a->values + 2 + set_len;
        a->end = p + 2 + attr_len;
        return true;
    }
    const char *q = p;
    ber_tag_t tag;
    ber_len_t len;
    a->start = p;
    if (!lber::read_definite_header(q, end, &tag, &len)) return false;
    const char *const attr_end = q + len;
    if (!lber::read_definite_header(q, attr_end, &tag, &len)) return false;
    a->name = const_cast<char *>(q);
    a->name_len = len;
    q += len;
    a->values = const_cast<char *>(q);
    if (!lber::read_definite_header(q, attr_end, &tag, &len)) return false;
    a->values_end = const_cast<char *>(q + len);
    a->end = const_cast<char *>(attr_end);
    return true;
}

// The attribute at cur's position; on success the cursor stands after it.
bool read_attribute(BerElement *cur, Attribute *a)
{
    if (!read_attribute_at(cur->ber_ptr, cur->ber_end, a)) return false;
    cur->ber_ptr = a->end;
    return true;
}

// The walk's set of the names before its position (aw_before) is a Bloom
// filter of 128 bits with two bits per name, chosen by the signature of the
// name (ops/attr_walk.h), so that names that compare equal set the same
// bits. If either bit of a name is clear, no earlier attribute has that
// name. The signature is taken from the looked-up name itself, and only
// when a lookup comes: stepping to the next name costs nothing here.

// The signature of the attribute a, whose name may hold a zero byte.
std::uint32_t signature_of(const Attribute &a)
{
    const void *nul = a.name_len != 0 ? std::memchr(a.name, 0, a.name_len) : nullptr;
    const std::size_t n = nul != nullptr ? lber::ptr_diff(static_cast<const char *>(nul), a.name) : a.name_len;
    return signature(n, a.name);
}

// The attribute handed out last, as it was read when the walk reached it.
void note_attribute(ldap_int_attr_walk &w, const BerElement *ber, const Attribute &a)
{
    w.aw_attr = offset(ber, a.start);
    w.aw_name = offset(ber, a.name);
    w.aw_name_len = a.name_len;
    w.aw_values = offset(ber, a.values);
    w.aw_values_end = offset(ber, a.values_end);
    w.aw_next = offset(ber, a.end);
}

// Numbers for the messages that walks start on, unique while the process
// runs, so that the handle's record never passes for a walk over a message
// that took the place of one freed.
std::atomic<std::uint64_t> g_serials{0};

void record_first(LDAP *ld, LDAPMessage *entry, const BerElement *cursor, const Attribute &a)
{
    if (entry->lm_serial == 0) entry->lm_serial = g_serials.fetch_add(1, std::memory_order_relaxed) + 1;
    const BerElement *ber = entry->lm_ber;
    ldap_int_attr_walk &w = ld->ld_walk;
    w.aw_serial = entry->lm_serial;
    w.aw_buf = ber->ber_buf;
    w.aw_origin = offset(ber, ber->ber_ptr);
    w.aw_limit = offset(ber, ber->ber_end);
    w.aw_list_end = offset(ber, cursor->ber_end);
    note_attribute(w, ber, a);
    w.aw_covered = w.aw_attr;
    w.aw_pending = kNoPending;
    w.aw_pending_end = 0;
    w.aw_pending_sig = 0;
    w.aw_before[0] = w.aw_before[1] = 0;
}

// Whether cursor stands where the walk recorded in entry goes on.
bool continues_walk(const LDAP *ld, const LDAPMessage *entry, const BerElement *cursor)
{
    if (entry == nullptr || !walk_valid(ld, entry) || cursor->ber_buf != entry->lm_ber->ber_buf) return false;
    const ldap_int_attr_walk &w = ld->ld_walk;
    return offset(cursor, cursor->ber_ptr) == w.aw_next && offset(cursor, cursor->ber_end) == w.aw_list_end;
}

void record_next(LDAP *ld, const LDAPMessage *entry, const Attribute &a)
{
    note_attribute(ld->ld_walk, entry->lm_ber, a);
}

}  // namespace

// Brings the set of earlier names up to the attribute at offset upto, which
// the walk has reached: the name looked up last goes in with the signature
// it was looked up with; names that were passed without a lookup are read
// from the buffer (they were read once already, when the walk passed).
bool ldapint::walk::cover_passed_names(ldap_int_attr_walk &w, ber_len_t upto)
{
    while (w.aw_covered != upto) {
        if (w.aw_pending == w.aw_covered) {
            set_add(w, w.aw_pending_sig);
            w.aw_covered = w.aw_pending_end;
            w.aw_pending = kNoPending;
            continue;
        }
        Attribute passed;
        if (!read_attribute_at(at(w, w.aw_covered), at(w, w.aw_list_end), &passed)) return false;
        set_add(w, signature_of(passed));
        w.aw_covered = static_cast<ber_len_t>(lber::ptr_diff(passed.end, w.aw_buf));
        // The walk stepped from attribute to attribute, so this meets upto;
        // anything else means the record is not to be trusted.
        if (w.aw_covered > upto) return false;
    }
    return true;
}

namespace {

// The failure code of a read that failed: the data, or memory.
int read_failure() { return ber_int_errno == BER_ERR_NO_MEMORY ? LDAP_NO_MEMORY : LDAP_DECODING_ERROR; }

char *fail(LDAP *ld, int rc)
{
    ld->ld_errno = rc;
    return nullptr;
}

// A code other than 0 from the entry-control and reference readers goes to
// ld_errno, and the matched DN and error text of an earlier result go.
int set_outcome(LDAP *ld, int rc)
{
    if (rc != LDAP_SUCCESS) {
        ld->ld_errno = rc;
        ber_memfree(ld->ld_matched);
        ld->ld_matched = nullptr;
        ber_memfree(ld->ld_error);
        ld->ld_error = nullptr;
    }
    return rc;
}

// The name of the attribute at the cursor as a new text; the cursor moves
// past the attribute. NULL with ld_errno set on failure.
char *take_name(LDAP *ld, BerElement *cursor, Attribute *a)
{
    if (!read_attribute(cursor, a)) return fail(ld, LDAP_DECODING_ERROR);
    char *name = lber::dup_bytes(a->name, a->name_len);
    if (name == nullptr) return fail(ld, LDAP_NO_MEMORY);
    return name;
}

}  // namespace

// The lookup without a walk to go by: the attribute list searched from its
// start.
int ldapint::walk::find_from_start(const BerElement *ber, const char *target, std::size_t target_len,
                                   const char **set, const char **end)
{
    BerElement cur = *ber;
    if (!open_attributes(&cur)) return LDAP_DECODING_ERROR;
    while (!at_end(&cur)) {
        Attribute a;
        if (!read_attribute(&cur, &a)) return LDAP_DECODING_ERROR;
        if (same_name(a.name, a.name_len, target, target_len)) {
            *set = a.values;
            *end = a.values_end;
            return LDAP_SUCCESS;
        }
    }
    // Not in the list: told apart from a broken entry by nothing.
    return LDAP_DECODING_ERROR;
}


char *ldap_get_dn(LDAP *ld, LDAPMessage *entry)
{
    LDAP_INT_TRACE("ldap_get_dn\n");
    if (ld == nullptr) return nullptr;
    if (entry == nullptr) return fail(ld, LDAP_PARAM_ERROR);
    if (entry->lm_ber == nullptr) return fail(ld, LDAP_DECODING_ERROR);
    BerElement cur = *entry->lm_ber;
    if (!enter(&cur)) return fail(ld, LDAP_DECODING_ERROR);
    // The codec reads the name; its length form is checked here first.
    BerElement name = cur;
    ber_len_t len;
    if (!skip_header(&name, &len)) return fail(ld, LDAP_DECODING_ERROR);
    char *dn = nullptr;
    ber_int_errno = 0;
    if (ber_get_stringa(&cur, &dn) == BER_NOTAG) return fail(ld, read_failure());
    return dn;
}

char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **berout)
{
    LDAP_INT_TRACE("ldap_first_attribute\n");
    if (berout != nullptr) *berout = nullptr;
    if (ld == nullptr) return nullptr;
    if (entry == nullptr || berout == nullptr) return fail(ld, LDAP_PARAM_ERROR);

    OwnedCursor cursor(ber_alloc_t(ld->ld_lberoptions));
    if (!cursor) return fail(ld, LDAP_NO_MEMORY);
    if (entry->lm_ber == nullptr) return fail(ld, LDAP_DECODING_ERROR);
    *cursor.get() = *entry->lm_ber;
    if (!open_attributes(cursor.get())) return fail(ld, LDAP_DECODING_ERROR);
    // An entry without attributes: no name, and nothing went wrong.
    if (at_end(cursor.get())) return nullptr;

    Attribute a;
    char *name = take_name(ld, cursor.get(), &a);
    if (name == nullptr) return nullptr;
    record_first(ld, entry, cursor.get(), a);
    *berout = cursor.release();
    return name;
}

char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber)
{
    LDAP_INT_TRACE("ldap_next_attribute\n");
    if (ld == nullptr) return nullptr;
    if (ber == nullptr) return fail(ld, LDAP_PARAM_ERROR);
    if (at_end(ber)) return nullptr;

    const bool continuing = continues_walk(ld, entry, ber);
    Attribute a;
    char *name = take_name(ld, ber, &a);
    if (name != nullptr && continuing) record_next(ld, entry, a);
    return name;
}

int ldap_get_entry_controls(LDAP *ld, LDAPMessage *entry, LDAPControl ***sctrls)
{
    if (ld == nullptr || sctrls == nullptr || entry == nullptr || entry->lm_msgtype != kSearchEntry)
        return LDAP_PARAM_ERROR;
    *sctrls = nullptr;
    if (entry->lm_ber == nullptr) return set_outcome(ld, LDAP_DECODING_ERROR);

    // The entry must hold its name and attribute list; the controls follow
    // the entry as a whole.
    BerElement cur = *entry->lm_ber;
    char *op_end;
    if (!end_of(&cur, &op_end) || !enter(&cur) || !skip(&cur) || !skip(&cur))
        return set_outcome(ld, LDAP_DECODING_ERROR);
    cur.ber_ptr = op_end;
    cur.ber_end = entry->lm_ber->ber_end;
    return set_outcome(ld, ldap_int_get_controls(&cur, sctrls));
}

int ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referralsp,
                         LDAPControl ***serverctrls, int freeit)
{
    if (ld == nullptr || ref == nullptr || ref->lm_msgtype != kSearchReference)
        return LDAP_PARAM_ERROR;
    if (referralsp != nullptr) *referralsp = nullptr;
    if (serverctrls != nullptr) *serverctrls = nullptr;

    char **urls = nullptr;
    int rc = LDAP_DECODING_ERROR;
    char *op_end;
    if (ref->lm_ber != nullptr && end_of(ref->lm_ber, &op_end)) {
        BerElement cur = *ref->lm_ber;
        cur.ber_end = op_end;
        ber_int_errno = 0;
        if (ber_scanf(&cur, "v", &urls) == BER_NOTAG) {
            rc = read_failure();
        } else if (serverctrls == nullptr) {
            rc = LDAP_SUCCESS;
        } else {
            cur.ber_ptr = op_end;
            cur.ber_end = ref->lm_ber->ber_end;
            rc = ldap_int_get_controls(&cur, serverctrls);
        }
    }
    if (referralsp != nullptr)
        *referralsp = urls;
    else
        ber_memvfree(reinterpret_cast<void **>(urls));
    if (freeit) ldap_msgfree(ref);
    return set_outcome(ld, rc);
}
