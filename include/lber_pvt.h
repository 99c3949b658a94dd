/* Helpers shared by every part of the libraries: ownership of memory that
 * was obtained through the BER memory functions, and checked size
 * arithmetic. C++ only; never installed. */
#ifndef LBER_PVT_H
#define LBER_PVT_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lber.h"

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

/* Copies len bytes into a new NUL-terminated block; NULL on failure. */
inline char *dup_bytes(const char *p, std::size_t len) noexcept
{
    if (len >= UINT32_MAX) return nullptr;
    char *q = static_cast<char *>(ber_memalloc(static_cast<ber_len_t>(len + 1)));
    if (q == nullptr) return nullptr;
    if (len != 0) std::memcpy(q, p, len);
    q[len] = '\0';
    return q;
}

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

}  // namespace lber

#endif /* LBER_PVT_H */
