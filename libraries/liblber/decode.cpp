// The BER decoder: tags, lengths and the primitive values, read from
// ber_ptr towards ber_end through lber::Reader, which checks every count
// before it touches a byte.
//
// What is accepted (X.690 definite forms, as LDAP uses them, RFC 4511 5.1):
//  - identifier octets: one, or a high-tag-number form of at most four octets
//    in all, so that every tag fits a ber_tag_t and none equals BER_NOTAG;
//  - lengths: short form, or long form with at most four octets; the
//    indefinite-form octet 0x80 is read as length 0 (LDAP forbids the
//    indefinite form, and reading it as empty never reads beyond the data);
//  - a length must not exceed the octets that follow it in the element.
// Tags are not checked against the kind of value: callers compare the tags
// they care about. Failures of the data set no error number; NULL arguments
// set BER_ERR_BAD_PARAM, allocation failures BER_ERR_NO_MEMORY.
#include <cstring>

#include "lber-int.h"
#include "lber-reader.h"

namespace {

constexpr unsigned kMaxIntOctets = 4;

ber_tag_t bad_param() noexcept
{
    ber_int_errno = BER_ERR_BAD_PARAM;
    return BER_NOTAG;
}

// Signed big-endian contents of at most four octets.
ber_tag_t get_integer(BerElement *ber, ber_int_t *num) noexcept
{
    if (ber == nullptr || num == nullptr) return bad_param();
    ber_len_t len;
    const ber_tag_t tag = ber_skip_tag(ber, &len);
    if (tag == BER_NOTAG || len > kMaxIntOctets) return BER_NOTAG;
    // The header reader checked that the contents are all there: they are
    // read in place.
    const auto *octets = reinterpret_cast<const unsigned char *>(ber->ber_ptr);
    ber_uint_t v = (len != 0 && (octets[0] & 0x80) != 0) ? ~ber_uint_t{0} : 0;
    for (ber_len_t i = 0; i < len; ++i) v = (v << 8) | octets[i];
    ber->ber_ptr += len;
    *num = static_cast<ber_int_t>(v);
    return tag;
}

}  // namespace

// The octets are read by the helpers of lber_pvt.h, which the LDAP layers'
// entry readers share; ber_ptr moves over what they took, also on failure.
ber_tag_t ber_get_tag(BerElement *ber)
{
    if (ber == nullptr) return bad_param();
    const char *p = ber->ber_ptr;
    ber_tag_t tag;
    const bool ok = lber::read_tag_octets(p, ber->ber_end, &tag);
    ber->ber_ptr = const_cast<char *>(p);
    return ok ? tag : BER_NOTAG;
}

ber_tag_t ber_skip_tag(BerElement *ber, ber_len_t *len)
{
    if (len != nullptr) *len = 0;
    if (ber == nullptr || len == nullptr) return bad_param();
    const char *p = ber->ber_ptr;
    ber_tag_t tag;
    ber_len_t l;
    const bool ok = lber::read_header(p, ber->ber_end, &tag, &l);
    ber->ber_ptr = const_cast<char *>(p);
    if (!ok) return BER_NOTAG;
    *len = l;
    return tag;
}

ber_tag_t ber_peek_tag(BerElement *ber, ber_len_t *len)
{
    if (len != nullptr) *len = 0;
    if (ber == nullptr || len == nullptr) return bad_param();
    // ber_skip_tag's reading, with the position left where it was.
    const char *p = ber->ber_ptr;
    ber_tag_t tag;
    ber_len_t l;
    if (!lber::read_header(p, ber->ber_end, &tag, &l)) return BER_NOTAG;
    *len = l;
    return tag;
}

ber_tag_t ber_get_int(BerElement *ber, ber_int_t *num) { return get_integer(ber, num); }

ber_tag_t ber_get_enum(BerElement *ber, ber_int_t *num) { return get_integer(ber, num); }

ber_tag_t ber_get_boolean(BerElement *ber, ber_int_t *boolval) { return get_integer(ber, boolval); }

ber_tag_t ber_get_null(BerElement *ber)
{
    ber_len_t len;
    const ber_tag_t tag = ber_skip_tag(ber, &len);
    return (tag != BER_NOTAG && len == 0) ? tag : BER_NOTAG;
}

ber_tag_t ber_get_stringb(BerElement *ber, char *buf, ber_len_t *len)
{
    if (len == nullptr) return bad_param();
    const ber_len_t capacity = *len;
    *len = 0;
    if (ber == nullptr || buf == nullptr) return bad_param();
    ber_len_t n;
    const ber_tag_t tag = ber_skip_tag(ber, &n);
    // The terminator needs a byte of its own.
    if (tag == BER_NOTAG || n >= capacity) return BER_NOTAG;
    if (!lber::Reader(ber).copy(buf, n)) return BER_NOTAG;
    buf[n] = '\0';
    *len = n;
    return tag;
}

ber_tag_t ber_get_stringa(BerElement *ber, char **buf)
{
    if (buf != nullptr) *buf = nullptr;
    if (ber == nullptr || buf == nullptr) return bad_param();
    ber_len_t len;
    ber_len_t size;
    const ber_tag_t tag = ber_skip_tag(ber, &len);
    if (tag == BER_NOTAG || !lber::add_len(len, 1, &size)) return BER_NOTAG;
    lber::Owned<char> s(static_cast<char *>(ber_memalloc(size)));
    if (!s || !lber::Reader(ber).copy(s.get(), len)) return BER_NOTAG;
    s.get()[len] = '\0';
    *buf = s.release();
    return tag;
}

ber_tag_t ber_get_stringal(BerElement *ber, struct berval **bv)
{
    if (bv != nullptr) *bv = nullptr;
    if (ber == nullptr || bv == nullptr) return bad_param();
    ber_len_t len;
    const ber_tag_t tag = ber_skip_tag(ber, &len);
    if (tag == BER_NOTAG) return BER_NOTAG;
    lber::OwnedValue v(static_cast<berval *>(ber_memalloc(sizeof(berval))));
    if (v.get() == nullptr) return BER_NOTAG;
    v->bv_len = 0;
    v->bv_val = nullptr;
    // An empty value is told apart from a missing one by its berval alone.
    if (len != 0) {
        ber_len_t size;
        if (!lber::add_len(len, 1, &size)) return BER_NOTAG;
        v->bv_val = static_cast<char *>(ber_memalloc(size));
        if (v->bv_val == nullptr || !lber::Reader(ber).copy(v->bv_val, len)) return BER_NOTAG;
        v->bv_val[len] = '\0';
        v->bv_len = len;
    }
    *bv = v.release();
    return tag;
}

ber_tag_t ber_get_bitstringa(BerElement *ber, char **buf, ber_len_t *blen)
{
    if (buf != nullptr) *buf = nullptr;
    if (blen != nullptr) *blen = 0;
    if (ber == nullptr || buf == nullptr || blen == nullptr) return bad_param();
    ber_len_t len;
    const ber_tag_t tag = ber_skip_tag(ber, &len);
    // One octet of unused-bit count and at least one octet of bits.
    if (tag == BER_NOTAG || len < 2) return BER_NOTAG;
    lber::Reader in(ber);
    unsigned char unused;
    const ber_len_t octets = len - 1;
    ber_len_t bits;
    // X.690 8.6.2.2: 0 to 7 unused bits; more would make the count wrap.
    if (!in.octet(&unused) || unused > 7 || !lber::mul_len(octets, 8, &bits)) return BER_NOTAG;
    lber::Owned<char> b(static_cast<char *>(ber_memalloc(octets)));
    if (!b || !in.copy(b.get(), octets)) return BER_NOTAG;
    *buf = b.release();
    *blen = bits - unused;
    return tag;
}

ber_tag_t ber_first_element(BerElement *ber, ber_len_t *len, char **last)
{
    if (len != nullptr) *len = 0;
    if (last != nullptr) *last = nullptr;
    if (ber == nullptr || len == nullptr || last == nullptr) return bad_param();
    ber_len_t seqlen;
    if (ber_skip_tag(ber, &seqlen) == BER_NOTAG) return BER_NOTAG;
    // seqlen was checked against what is left, so this stays inside the data.
    *last = ber->ber_ptr + seqlen;
    if (seqlen == 0) return BER_NOTAG;
    return ber_peek_tag(ber, len);
}

ber_tag_t ber_next_element(BerElement *ber, ber_len_t *len, char *last)
{
    if (len != nullptr) *len = 0;
    if (ber == nullptr || len == nullptr) return bad_param();
    // An element that overran the end of its sequence leaves the cursor
    // beyond last; that ends the walk as well, instead of running on into
    // whatever follows the sequence.
    if (reinterpret_cast<std::uintptr_t>(ber->ber_ptr) >= reinterpret_cast<std::uintptr_t>(last))
        return BER_NOTAG;
    return ber_peek_tag(ber, len);
}
