/* Helpers shared by every part of the libraries: ownership of memory that
 * was obtained through the BER memory functions, and checked size
 * arithmetic. C++ only; never installed. */
#ifndef LBER_PVT_H
#define LBER_PVT_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "block_cache.h"
#include "lber.h"

extern lber_options ber_int_options;
extern BerMemoryFunctions *ber_int_memory_fns;
extern int ber_int_errno;

namespace lber {

/* The runtime's error numbers that the transfer code and the result reader
 * agree on: a socket call failing with kErrRetry is repeated at once;
 * kErrWouldBlock means "no data (or no room) yet, call again"; kErrRange
 * marks a message whose framing the codec refuses; kErrTimedOut a
 * connection that was not made within the connect limit. */
constexpr int kErrRetry = EINTR;
constexpr int kErrWouldBlock = EWOULDBLOCK;
constexpr int kErrRange = ERANGE;
constexpr int kErrTimedOut = ETIMEDOUT;

/* Whether e means "not now" on a non-blocking socket; the runtime may spell
 * it two ways. */
constexpr bool is_would_block(int e) noexcept { return e == EWOULDBLOCK || e == EAGAIN; }

/* Owns one object and releases it with Free: a block, a value, an element,
 * or (in the LDAP layers) a descriptor or a string array. */
template <typename T, void (*Free)(T *)>
class Holder {
public:
    Holder() noexcept = default;
    explicit Holder(T *p) noexcept : p_(p) {}
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    Holder(Holder &&o) noexcept : p_(o.release()) {}
    Holder &operator=(Holder &&o) noexcept
    {
        reset(o.release());
        return *this;
    }
    ~Holder() { reset(); }

    T *get() const noexcept { return p_; }
    T *operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T *release() noexcept
    {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T *p = nullptr) noexcept
    {
        if (p_ != nullptr) Free(p_);
        p_ = p;
    }

private:
    T *p_ = nullptr;
};

template <typename T>
inline void free_block(T *p) noexcept
{
    ber_memfree(const_cast<void *>(static_cast<const void *>(p)));
}
inline void free_element(BerElement *ber) noexcept { ber_free(ber, 1); }

/* A block from ber_memalloc, released with ber_memfree. */
template <typename T>
using Owned = Holder<T, free_block<T>>;
/* A value from the codec, released with ber_bvfree. */
using OwnedValue = Holder<berval, ber_bvfree>;
/* An element, released with its buffer by ber_free(ber, 1). */
using OwnedElement = Holder<BerElement, free_element>;

/* Allocates n objects of type T with ber_memcalloc; NULL on overflow,
 * n == 0 or no memory. */
template <typename T>
T *alloc_array(std::size_t n) noexcept
{
    if (n == 0 || n > UINT32_MAX / sizeof(T)) return nullptr;
    return static_cast<T *>(ber_memcalloc(static_cast<ber_len_t>(n), sizeof(T)));
}

/* a + b as a ber_len_t, false if it does not fit. */
inline bool add_len(ber_len_t a, ber_len_t b, ber_len_t *out) noexcept
{
    if (a > UINT32_MAX - b) return false;
    *out = a + b;
    return true;
}

/* a * b as a ber_len_t, false if it does not fit. */
inline bool mul_len(ber_len_t a, ber_len_t b, ber_len_t *out) noexcept
{
    if (b != 0 && a > UINT32_MAX / b) return false;
    *out = a * b;
    return true;
}

/* ber_memalloc, inline for the paths that hand a search's names and values
 * to the caller: the application's memory functions when installed, else
 * the runtime's allocator behind the block cache. */
inline void *alloc(ber_len_t size) noexcept
{
    ber_int_options.lbo_valid = 1;
    if (size == 0) return nullptr;
    void *p = ber_int_memory_fns != nullptr ? ber_int_memory_fns->bmf_malloc(size) : blocks::alloc(size);
    if (p == nullptr) ber_int_errno = BER_ERR_NO_MEMORY;
    return p;
}

/* The allocations of one burst (a value array and its values), with the
 * choice between the application's memory functions and the block cache
 * made once for all of them, and the cache reached once. */
class Burst {
public:
    Burst() noexcept
        : cache_(ber_int_memory_fns == nullptr && blocks::g_enabled ? &blocks::t_cache : nullptr)
    {
        ber_int_options.lbo_valid = 1;
    }

    /* As ber_memalloc. */
    void *alloc(ber_len_t size) const noexcept
    {
        if (cache_ == nullptr || size == 0) return lber::alloc(size);
        void *p = blocks::alloc_from(*cache_, size);
        if (p == nullptr) ber_int_errno = BER_ERR_NO_MEMORY;
        return p;
    }

private:
    blocks::Cache *cache_;
};

/* The copy of len bytes at p into q (len + 1 bytes), NUL-terminated. */
inline void copy_text(char *q, const char *p, std::size_t len) noexcept
{
    // Most names and values of an entry are short: two overlapping moves of
    // a fixed size copy them without a call.
    if (len >= 8 && len <= 16) {
        std::memcpy(q, p, 8);
        std::memcpy(q + len - 8, p + len - 8, 8);
    } else if (len >= 4 && len < 8) {
        std::memcpy(q, p, 4);
        std::memcpy(q + len - 4, p + len - 4, 4);
    } else if (len != 0) {
        std::memcpy(q, p, len);
    }
    q[len] = '\0';
}

/* Copies len bytes into a new NUL-terminated block of the burst; NULL on
 * failure. */
inline char *dup_bytes(const Burst &burst, const char *p, std::size_t len) noexcept
{
    if (len >= UINT32_MAX) return nullptr;
    char *q = static_cast<char *>(burst.alloc(static_cast<ber_len_t>(len + 1)));
    if (q != nullptr) copy_text(q, p, len);
    return q;
}

/* Copies len bytes into a new NUL-terminated block; NULL on failure. */
inline char *dup_bytes(const char *p, std::size_t len) noexcept { return dup_bytes(Burst(), p, len); }

/* Pointer arithmetic that stays defined when the base is NULL or the result
 * lies past the end of an allocation (an element's reserved sequence headers
 * may): done on addresses, not on pointers. */
inline char *ptr_add(char *p, std::size_t n) noexcept
{
    return reinterpret_cast<char *>(reinterpret_cast<std::uintptr_t>(p) + n);
}
inline std::size_t ptr_diff(const char *hi, const char *lo) noexcept
{
    return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(hi) -
                                    reinterpret_cast<std::uintptr_t>(lo));
}

/* ---- Identifier and length octets --------------------------------------
 * How the decoder reads them (ber_get_tag, ber_skip_tag), for code that
 * walks many small elements of one buffer without the per-call checks of
 * the exported decoder. p moves over every octet taken, also when reading
 * fails, exactly as the decoder moves ber_ptr. Addresses are compared as
 * numbers: p may be NULL, or at or past end. */

inline std::size_t octets_left(const char *p, const char *end) noexcept
{
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto e = reinterpret_cast<std::uintptr_t>(end);
    return a == 0 || e <= a ? 0 : static_cast<std::size_t>(e - a);
}

/* One identifier octet, or a high-tag-number form of at most four octets
 * in all (so that no tag equals BER_NOTAG). */
inline bool read_tag_octets(const char *&p, const char *end, ber_tag_t *tag) noexcept
{
    if (octets_left(p, end) == 0) return false;
    auto c = static_cast<unsigned char>(*p++);
    ber_tag_t t = c;
    if ((t & LBER_BIG_TAG_MASK) != LBER_BIG_TAG_MASK) {
        *tag = t;
        return true;
    }
    for (int i = 1; i < 4; ++i) {
        if (octets_left(p, end) == 0) return false;
        c = static_cast<unsigned char>(*p++);
        t = (t << 8) | c;
        if ((c & LBER_MORE_TAG_MASK) == 0) {
            *tag = t;
            return true;
        }
    }
    return false;
}

/* The short form, or the long form with at most four octets; the octet
 * 0x80 of the indefinite form reads as length 0. */
inline bool read_length_octets(const char *&p, const char *end, ber_len_t *len) noexcept
{
    if (octets_left(p, end) == 0) return false;
    auto c = static_cast<unsigned char>(*p++);
    if ((c & 0x80U) == 0) {
        *len = c;
        return true;
    }
    const unsigned n = c & 0x7fU;
    if (n > 4) return false;
    ber_len_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (octets_left(p, end) == 0) return false;
        v = (v << 8) | static_cast<unsigned char>(*p++);
    }
    *len = v;
    return true;
}

/* Tag and length of the element at p, whose contents must fit before end;
 * on success p is at the contents. */
inline bool read_header(const char *&p, const char *end, ber_tag_t *tag, ber_len_t *len) noexcept
{
    // Most elements of a message have one identifier octet and a length
    // below 128; the general reading below gives the same for them.
    const std::size_t left = octets_left(p, end);
    if (left >= 2) {
        const auto c0 = static_cast<unsigned char>(p[0]);
        const auto c1 = static_cast<unsigned char>(p[1]);
        if ((c0 & LBER_BIG_TAG_MASK) != LBER_BIG_TAG_MASK && (c1 & 0x80U) == 0) {
            p += 2;
            if (c1 > left - 2) return false;
            *tag = c0;
            *len = c1;
            return true;
        }
    }
    ber_tag_t t;
    ber_len_t l;
    if (!read_tag_octets(p, end, &t) || !read_length_octets(p, end, &l) || l > octets_left(p, end))
        return false;
    *tag = t;
    *len = l;
    return true;
}

/* read_header for the elements inside an LDAP message, which allows only
 * definite lengths (RFC 4511 5.1): the indefinite form fails instead of
 * reading as length 0, which would make a list written that way pass for
 * an empty one. */
inline bool read_definite_header(const char *&p, const char *end, ber_tag_t *tag,
                                 ber_len_t *len) noexcept
{
    if (!read_header(p, end, tag, len)) return false;
    // A definite length 0 ends in the octet 0x00 (short or long form); only
    // the indefinite form leaves 0x80 as the last length octet.
    return *len != 0 || static_cast<unsigned char>(p[-1]) != 0x80U;
}

}  // namespace lber

#endif /* LBER_PVT_H */
