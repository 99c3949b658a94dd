/* The one way the decoder touches an element's bytes: a cursor over
 * [ber_ptr, ber_end) whose every call checks the count first. Nothing in the
 * decoder walks ber_ptr by hand, so a length that lies, an element without a
 * buffer, or a cursor moved past the end by an option can never make it read
 * outside the data. Private to the codec. */
#ifndef LBER_READER_H
#define LBER_READER_H

#include <cstddef>
#include <cstdint>

#include "lber-int.h"

namespace lber {

class Reader {
public:
    explicit Reader(BerElement *ber) noexcept : ber_(ber) {}

    /* Octets left to decode; 0 without a buffer or with the cursor at or
     * past the end. Compared as addresses: the two pointers may be NULL. */
    std::size_t left() const noexcept
    {
        const auto p = reinterpret_cast<std::uintptr_t>(ber_->ber_ptr);
        const auto e = reinterpret_cast<std::uintptr_t>(ber_->ber_end);
        if (p == 0 || e <= p) return 0;
        return static_cast<std::size_t>(e - p);
    }

    /* One octet, or false at the end of the data. */
    bool octet(unsigned char *out) noexcept
    {
        if (left() == 0) return false;
        *out = static_cast<unsigned char>(*ber_->ber_ptr++);
        return true;
    }

    /* Exactly n octets into dst, or false (and nothing consumed). */
    bool copy(void *dst, std::size_t n) noexcept
    {
        if (n > left()) return false;
        if (n == 0) return true;
        return ber_read(ber_, dst, static_cast<ber_len_t>(n)) == static_cast<ber_slen_t>(n);
    }

    /* Steps over n octets, or false (and nothing consumed). */
    bool skip(std::size_t n) noexcept
    {
        if (n > left()) return false;
        if (n != 0) ber_->ber_ptr += n;
        return true;
    }

    char *position() const noexcept { return ber_->ber_ptr; }
    void rewind(char *saved) noexcept { ber_->ber_ptr = saved; }

private:
    BerElement *ber_;
};

}  // namespace lber

#endif /* LBER_READER_H */
