// The BER encoder: tags, lengths and primitive values, and sequences and
// sets whose lengths are only known once they are closed.
//
// Opening a sequence writes nothing. It reserves room for its tag and a
// five-octet length (0x84 and four octets) in front of its contents, which
// then go straight to their final place. Closing writes the header into that
// room; in DER mode the length takes its minimal form and the contents are
// moved down over the unused octets. The outermost sequence is finished at
// ber_ptr, which only then moves past it, so ber_flatten never sees a
// half-built message.
//
// Reserved headers may lie past the end of the buffer (or hang off a NULL
// buffer) until something is written, so positions are computed with
// lber::ptr_add/ptr_diff rather than plain pointer arithmetic.
#include <cstring>

#include "lber-int.h"

namespace {

using lber::ptr_add;
using lber::ptr_diff;

// The reserved length field: 0x84 followed by four length octets.
constexpr int kMaxLenLen = 5;

ber_tag_t or_default(ber_tag_t tag, ber_tag_t universal) noexcept
{
    return tag == BER_NOTAG ? universal : tag;
}

int bad_param() noexcept
{
    ber_int_errno = BER_ERR_BAD_PARAM;
    return -1;
}

// Stores the low n octets of v at out, most significant first.
void store_be(unsigned char *out, ber_uint_t v, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
}

int put_int_or_enum(BerElement *ber, ber_int_t num, ber_tag_t tag)
{
    if (ber == nullptr) return bad_param();
    const auto u = static_cast<ber_uint_t>(num);
    const bool negative = num < 0;
    const unsigned char fill = negative ? 0xff : 0x00;

    // Drop leading octets that only repeat the sign, then take one back if
    // the highest kept octet's top bit would read as the other sign.
    int n = 4;
    while (n > 1 && static_cast<unsigned char>(u >> (8 * (n - 1))) == fill) --n;
    const bool top_bit = ((u >> (8 * (n - 1))) & 0x80) != 0;
    // With all four octets kept the top one carries the sign itself.
    if (top_bit != negative && n < 4) ++n;

    int taglen = ber_put_tag(ber, tag, 0);
    if (taglen == -1) return -1;
    int lenlen = ber_put_len(ber, static_cast<ber_len_t>(n), 0);
    if (lenlen == -1) return -1;
    unsigned char contents[4];
    store_be(contents, u, n);
    if (ber_write(ber, contents, static_cast<ber_len_t>(n), 0) != n) return -1;
    return taglen + lenlen + n;
}

int start_seqorset(BerElement *ber, ber_tag_t tag)
{
    if (ber == nullptr) return bad_param();
    auto *sos = static_cast<Seqorset *>(ber_memcalloc(1, sizeof(Seqorset)));
    if (sos == nullptr) return -1;
    sos->sos_ber = ber;
    sos->sos_first = ber->ber_sos != nullptr ? ber->ber_sos->sos_ptr : ber->ber_ptr;
    sos->sos_ptr = ptr_add(sos->sos_first,
                           static_cast<std::size_t>(ber_calc_taglen(tag) + kMaxLenLen));
    sos->sos_tag = tag;
    sos->sos_clen = 0;
    sos->sos_next = ber->ber_sos;
    ber->ber_sos = sos;
    return 0;
}

// Outermost record: its header goes to ber_ptr (== sos_first), written with
// nosos so that it lands there and not inside the record itself.
int close_outermost(BerElement *ber, Seqorset *sos, int taglen, int lenlen)
{
    const ber_len_t len = sos->sos_clen;
    const bool der = (ber->ber_opts.lbo_options & BER_DER_MODE) != 0;
    bool ok = ber_put_tag(ber, sos->sos_tag, 1) == taglen;
    if (ok && der) {
        ok = ber_put_len(ber, len, 1) == lenlen;
    } else if (ok) {
        unsigned char field[kMaxLenLen] = {0x84};
        store_be(field + 1, len, 4);
        ok = ber_write(ber, field, kMaxLenLen, 1) == kMaxLenLen;
    }
    if (!ok) {
        // The header octets went into the reserved room only; forget them
        // so that the record is still open and the element consistent.
        ber->ber_ptr = sos->sos_first;
        return -1;
    }
    // A write may have moved the buffer; sos_first moved with it.
    char *contents = ptr_add(sos->sos_first, static_cast<std::size_t>(taglen + kMaxLenLen));
    if (lenlen < kMaxLenLen && len != 0) std::memmove(ber->ber_ptr, contents, len);
    ber->ber_ptr = ptr_add(ber->ber_ptr, len);
    return 0;
}

// Nested record: the header is written in place at sos_first, and the
// enclosing record takes the whole element as contents.
int close_nested(BerElement *ber, Seqorset *sos, int taglen, int lenlen)
{
    const ber_len_t len = sos->sos_clen;
    // Nothing was written into a record that starts at the very end of the
    // buffer, so its reserved header is not backed by memory yet.
    const std::size_t reach = ptr_diff(sos->sos_ptr, ber->ber_buf);
    const std::size_t have = ptr_diff(ber->ber_end, ber->ber_buf);
    if (reach > have && ber_realloc(ber, static_cast<ber_len_t>(reach - have)) != 0) return -1;

    auto *out = reinterpret_cast<unsigned char *>(sos->sos_first);
    store_be(out, sos->sos_tag, taglen);
    out += taglen;
    if (lenlen == kMaxLenLen) {
        *out = 0x84;
        store_be(out + 1, len, 4);
    } else {
        if (lenlen == 1) {
            *out = static_cast<unsigned char>(len);
        } else {
            *out = static_cast<unsigned char>(0x80 + (lenlen - 1));
            store_be(out + 1, len, lenlen - 1);
        }
        if (len != 0) std::memmove(out + lenlen, out + kMaxLenLen, len);
    }

    const ber_len_t total = static_cast<ber_len_t>(taglen + lenlen) + len;
    Seqorset *outer = sos->sos_next;
    outer->sos_clen += total;
    outer->sos_ptr = ptr_add(outer->sos_ptr, total);
    return 0;
}

int put_seqorset(BerElement *ber)
{
    if (ber == nullptr || ber->ber_sos == nullptr) return bad_param();
    Seqorset *sos = ber->ber_sos;
    const ber_len_t len = sos->sos_clen;
    const int taglen = ber_calc_taglen(sos->sos_tag);
    const int lenlen =
        (ber->ber_opts.lbo_options & BER_DER_MODE) != 0 ? ber_calc_lenlen(len) : kMaxLenLen;

    const int rc = sos->sos_next == nullptr ? close_outermost(ber, sos, taglen, lenlen)
                                            : close_nested(ber, sos, taglen, lenlen);
    if (rc != 0) return -1;

    ber->ber_sos = sos->sos_next;
    ber_memfree(sos);
    return static_cast<int>(static_cast<ber_len_t>(taglen + lenlen) + len);
}

// Tag, length and contents of a string-like value, each through ber_write.
int put_tlv(BerElement *ber, ber_tag_t tag, const void *contents, ber_len_t len)
{
    if (ber == nullptr) return bad_param();
    int taglen = ber_put_tag(ber, tag, 0);
    if (taglen == -1) return -1;
    int lenlen = ber_put_len(ber, len, 0);
    if (lenlen == -1) return -1;
    if (ber_write(ber, contents, len, 0) != static_cast<ber_slen_t>(len)) return -1;
    return static_cast<int>(static_cast<ber_len_t>(taglen + lenlen) + len);
}

}  // namespace

int ber_calc_taglen(ber_tag_t tag)
{
    int n = 1;
    while (n < 4 && (tag >> (8 * n)) != 0) ++n;
    return n;
}

int ber_put_tag(BerElement *ber, ber_tag_t tag, int nosos)
{
    const int taglen = ber_calc_taglen(tag);
    unsigned char octets[4];
    store_be(octets, tag, taglen);
    return ber_write(ber, octets, static_cast<ber_len_t>(taglen), nosos) == taglen ? taglen : -1;
}

int ber_calc_lenlen(ber_len_t len)
{
    if (len < 0x80) return 1;
    if (len <= 0xff) return 2;
    if (len <= 0xffff) return 3;
    if (len <= 0xffffff) return 4;
    return 5;
}

int ber_put_len(BerElement *ber, ber_len_t len, int nosos)
{
    unsigned char octets[kMaxLenLen];
    const int lenlen = ber_calc_lenlen(len);
    if (lenlen == 1) {
        octets[0] = static_cast<unsigned char>(len);
    } else {
        octets[0] = static_cast<unsigned char>(0x80 | (lenlen - 1));
        store_be(octets + 1, len, lenlen - 1);
    }
    return ber_write(ber, octets, static_cast<ber_len_t>(lenlen), nosos) == lenlen ? lenlen : -1;
}

int ber_put_int(BerElement *ber, ber_int_t num, ber_tag_t tag)
{
    return put_int_or_enum(ber, num, or_default(tag, LBER_INTEGER));
}

int ber_put_enum(BerElement *ber, ber_int_t num, ber_tag_t tag)
{
    return put_int_or_enum(ber, num, or_default(tag, LBER_ENUMERATED));
}

int ber_put_boolean(BerElement *ber, int boolval, ber_tag_t tag)
{
    const unsigned char octet = boolval != 0 ? 0xff : 0x00;
    return put_tlv(ber, or_default(tag, LBER_BOOLEAN), &octet, 1);
}

int ber_put_null(BerElement *ber, ber_tag_t tag)
{
    return put_tlv(ber, or_default(tag, LBER_NULL), nullptr, 0);
}

int ber_put_ostring(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag)
{
    if (str == nullptr && len != 0) return bad_param();
    return put_tlv(ber, or_default(tag, LBER_OCTETSTRING), str, len);
}

int ber_put_string(BerElement *ber, const char *str, ber_tag_t tag)
{
    if (str == nullptr) return bad_param();
    const std::size_t len = std::strlen(str);
    if (len > INT32_MAX) return bad_param();
    return ber_put_ostring(ber, str, static_cast<ber_len_t>(len), tag);
}

int ber_put_berval(BerElement *ber, struct berval *bv, ber_tag_t tag)
{
    if (bv == nullptr || bv->bv_len == 0) return ber_put_ostring(ber, "", 0, tag);
    return ber_put_ostring(ber, bv->bv_val, bv->bv_len, tag);
}

int ber_put_bitstring(BerElement *ber, const char *str, ber_len_t blen, ber_tag_t tag)
{
    if (ber == nullptr) return bad_param();
    const ber_len_t octets = blen / 8 + (blen % 8 != 0 ? 1 : 0);
    if (str == nullptr && octets != 0) return bad_param();
    const auto unused = static_cast<unsigned char>(octets * 8 - blen);

    int taglen = ber_put_tag(ber, or_default(tag, LBER_BITSTRING), 0);
    if (taglen == -1) return -1;
    int lenlen = ber_put_len(ber, octets + 1, 0);
    if (lenlen == -1) return -1;
    if (ber_write(ber, &unused, 1, 0) != 1) return -1;
    if (ber_write(ber, str, octets, 0) != static_cast<ber_slen_t>(octets)) return -1;
    return static_cast<int>(static_cast<ber_len_t>(taglen + lenlen + 1) + octets);
}

int ber_start_seq(BerElement *ber, ber_tag_t tag)
{
    return start_seqorset(ber, or_default(tag, LBER_SEQUENCE));
}

int ber_start_set(BerElement *ber, ber_tag_t tag)
{
    return start_seqorset(ber, or_default(tag, LBER_SET));
}

// Sequences and sets close alike; nothing checks which kind is open.
int ber_put_seq(BerElement *ber) { return put_seqorset(ber); }

int ber_put_set(BerElement *ber) { return put_seqorset(ber); }
