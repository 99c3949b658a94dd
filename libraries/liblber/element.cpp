// BerElement life cycle and the two primitives that move bytes into and out
// of an element. The buffer grows in whole 1024-byte blocks, exactly as many
// as a write needs, so that an element's size is predictable from what was
// written.
#include <cstring>

#include "lber-int.h"

namespace {

constexpr std::size_t kBlock = 1024;

// Zeroing the element leaves ber_buf, ber_ptr and ber_end null, so its capacity is 0 and the first
// non-empty ber_write allocates the buffer through ber_int_grow. Only the low 16 bits of options
// are kept.
void init_element(BerElement *ber, int options) noexcept
{
    std::memset(ber, 0, sizeof *ber);
    ber->ber_opts.lbo_valid = 2;
    ber->ber_opts.lbo_options = static_cast<unsigned short>(options & 0xffff);
    ber->ber_opts.lbo_debug = ber_int_options.lbo_debug;
    ber->ber_tag = BER_NOTAG;
}

}  // namespace

// With a sequence open, the room is wanted at the innermost sequence's write position, because
// ber_write advances sos_ptr there and leaves ber_ptr behind.
int ber_realloc(BerElement *ber, ber_len_t len)
{
    return ber_int_grow(ber, ber->ber_sos != nullptr ? ber->ber_sos->sos_ptr : ber->ber_ptr, len);
}

// Makes room for len bytes at target, a position in the current buffer. After success target may
// be stale, so callers must fetch their position from the element again. On failure the element is
// unchanged.
int ber_int_grow(BerElement *ber, const char *target, ber_len_t len)
{
    using lber::ptr_add;
    using lber::ptr_diff;
    const std::size_t have = ptr_diff(ber->ber_end, ber->ber_buf);
    const std::size_t need = ptr_diff(target, ber->ber_buf) + len;

    std::size_t blocks = (static_cast<std::size_t>(len) + kBlock - 1) / kBlock;
    if (blocks == 0) blocks = 1;
    // With 1024 bytes held and len 1500, blocks is 2 and size becomes 1024 + 2048 = 3072.
    std::size_t size = (have / kBlock) * kBlock + blocks * kBlock;
    // Rounding have down can leave too little, as can a target beyond ber_end. After ber_reset has
    // set ber_end to 1000 written bytes, appending 1024 gives size 1024 but need 2024, so one more
    // block makes it 2048.
    if (size < need) size += ((need - size + kBlock - 1) / kBlock) * kBlock;
    if (size > UINT32_MAX) {
        ber_int_errno = BER_ERR_NO_MEMORY;
        return -1;
    }

    char *old = ber->ber_buf;
    auto *buf = static_cast<char *>(ber_memrealloc(old, static_cast<ber_len_t>(size)));
    if (buf == nullptr) return -1;

    // Open sequences may point past the old end (their headers are reserved
    // but not yet written), so positions move by offset, not by pointer.
    if (buf != old) {
        ber->ber_ptr = ptr_add(buf, ptr_diff(ber->ber_ptr, old));
        for (Seqorset *s = ber->ber_sos; s != nullptr; s = s->sos_next) {
            s->sos_first = ptr_add(buf, ptr_diff(s->sos_first, old));
            s->sos_ptr = ptr_add(buf, ptr_diff(s->sos_ptr, old));
        }
    }
    ber->ber_buf = buf;
    // Set even when the block was resized in place, since the capacity has changed all the same.
    ber->ber_end = buf + size;
    return 0;
}

ber_slen_t ber_write(BerElement *ber, const void *buf, ber_len_t len, int nosos)
{
    if (ber == nullptr || (buf == nullptr && len != 0)) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return -1;
    }
    // The count is returned as a signed value, where -1 means failure.
    if (len > INT32_MAX) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return -1;
    }
    const bool to_sos = nosos == 0 && ber->ber_sos != nullptr;
    char *dest = to_sos ? ber->ber_sos->sos_ptr : ber->ber_ptr;
    if (lber::ptr_diff(dest, ber->ber_buf) + len > lber::ptr_diff(ber->ber_end, ber->ber_buf)) {
        if (ber_int_grow(ber, dest, len) != 0) return -1;
        // Growing may have moved the buffer, so the position is read again from the element.
        dest = to_sos ? ber->ber_sos->sos_ptr : ber->ber_ptr;
    }
    if (len != 0) std::memmove(dest, buf, len);
    if (to_sos) {
        ber->ber_sos->sos_ptr = dest + len;
        ber->ber_sos->sos_clen += len;
    } else {
        ber->ber_ptr = dest + len;
    }
    return static_cast<ber_slen_t>(len);
}

// Reads up to len bytes and returns how many there were; running short is not an error, and the
// caller must compare the count.
ber_slen_t ber_read(BerElement *ber, void *buf, ber_len_t len)
{
    if (ber == nullptr) return 0;
    std::size_t left = lber::ptr_diff(ber->ber_end, ber->ber_ptr);
    // With ber_ptr beyond ber_end the unsigned difference would be huge, so it counts as nothing
    // left.
    if (ber->ber_ptr == nullptr || ber->ber_end < ber->ber_ptr) left = 0;
    std::size_t n = len < left ? len : left;
    if (n > INT32_MAX) n = INT32_MAX;
    if (n != 0) {
        std::memcpy(buf, ber->ber_ptr, n);
        ber->ber_ptr += n;
    }
    return static_cast<ber_slen_t>(n);
}

BerElement *ber_alloc_t(int options)
{
    ber_int_mark_initialised();
    auto *ber = static_cast<BerElement *>(ber_memcalloc(1, sizeof(BerElement)));
    if (ber == nullptr) return nullptr;
    init_element(ber, options);
    return ber;
}

BerElement *ber_alloc(void) { return ber_alloc_t(0); }

BerElement *der_alloc(void) { return ber_alloc_t(BER_DER_MODE); }

// A shallow copy: both elements share one buffer and one list of open sequences. Only one of them
// may be freed with freebuf set, and growing the buffer through one can leave the other's pointers
// stale.
BerElement *ber_dup(BerElement *ber)
{
    if (ber == nullptr) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return nullptr;
    }
    BerElement *copy = ber_alloc_t(ber->ber_opts.lbo_options);
    if (copy == nullptr) return nullptr;
    *copy = *ber;
    return copy;
}

// Prepares storage the caller owns. A buffer the element already held is forgotten, not freed.
void ber_init_w_nullc(BerElement *ber, int options)
{
    ber_int_mark_initialised();
    if (ber == nullptr) return;
    init_element(ber, options);
}

BerElement *ber_init(struct berval *bv)
{
    ber_int_mark_initialised();
    if (bv == nullptr) return nullptr;
    lber::OwnedElement ber(ber_alloc_t(0));
    if (!ber) return nullptr;
    if (bv->bv_len != 0 &&
        ber_write(ber.get(), bv->bv_val, bv->bv_len, 0) != static_cast<ber_slen_t>(bv->bv_len))
        return nullptr;
    // Turns the written element into one to read: after 5 bytes, ber_end moves back from 1024 to
    // offset 5 and ber_ptr returns to the start.
    ber_reset(ber.get(), 1);
    return ber.release();
}

// Copies the bytes before ber_ptr, so what ber_write has put into a still open sequence is not
// included. The element keeps its own buffer, a null element yields an empty value, and *bvPtr is
// assigned only on success.
int ber_flatten(BerElement *ber, struct berval **bvPtr)
{
    ber_int_mark_initialised();
    if (bvPtr == nullptr) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return -1;
    }
    lber::Owned<berval> bv(static_cast<berval *>(ber_memalloc(sizeof(berval))));
    if (!bv) return -1;
    bv->bv_len = 0;
    bv->bv_val = nullptr;
    if (ber != nullptr) {
        std::size_t len = lber::ptr_diff(ber->ber_ptr, ber->ber_buf);
        char *val = lber::dup_bytes(ber->ber_buf, len);
        if (val == nullptr) {
            ber_int_errno = BER_ERR_NO_MEMORY;
            return -1;
        }
        bv->bv_val = val;
        bv->bv_len = static_cast<ber_len_t>(len);
    }
    *bvPtr = bv.release();
    return 0;
}

void ber_reset(BerElement *ber, int was_writing)
{
    if (ber == nullptr) return;
    if (was_writing) {
        ber->ber_end = ber->ber_ptr;
        ber->ber_ptr = ber->ber_buf;
    } else {
        ber->ber_ptr = ber->ber_end;
    }
    ber->ber_rwptr = nullptr;
}

// Without freebuf only the element itself goes; the buffer and any open sequence records are left
// to whoever else holds them.
void ber_free(BerElement *ber, int freebuf)
{
    if (ber == nullptr) return;
    if (freebuf) {
        ber_memfree(ber->ber_buf);
        for (Seqorset *s = ber->ber_sos; s != nullptr;) {
            Seqorset *next = s->sos_next;
            ber_memfree(s);
            s = next;
        }
    }
    ber->ber_buf = nullptr;
    ber->ber_sos = nullptr;
    ber->ber_opts.lbo_valid = 0;
    ber_memfree(ber);
}
