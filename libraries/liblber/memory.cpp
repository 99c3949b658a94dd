// The replaceable memory functions. Every allocation of the libraries comes
// through here, so an application that installs its own allocator (before
// first use) sees all of it, and memory is never released through a
// different allocator from the one that obtained it. Without such an
// allocator, small blocks pass through a per-thread cache of freed blocks
// (block_cache.h) and stay the runtime's own blocks.
#include <cstdlib>
#include <cstring>

#include "block_cache.h"
#include "lber-int.h"

// Allocates, resizes and frees blocks, and builds and frees single bervals and NULL-terminated
// arrays of them on top of that. Blocks go through the application's function table when
// ber_int_memory_fns is set, otherwise through the runtime and its block cache. Nearly every entry
// point first marks the library as used, which ends the time in which a table can be installed.
// Failures are reported by a NULL or -1 result together with ber_int_errno, which is shared by the
// whole process.
lber_options ber_int_options = {0, 0, 0, 0};
BerMemoryFunctions *ber_int_memory_fns = nullptr;
int ber_int_errno = 0;

int *ber_errno_addr(void) { return &ber_int_errno; }

void *ber_memalloc(ber_len_t size) { return lber::alloc(size); }

// A zero count or size gives NULL without touching ber_int_errno, so NULL alone does not prove
// that memory ran out.
void *ber_memcalloc(ber_len_t n, ber_len_t size)
{
    ber_int_mark_initialised();
    if (n == 0 || size == 0) return nullptr;
    void *p = ber_int_memory_fns != nullptr ? ber_int_memory_fns->bmf_calloc(n, size)
                                            : lber::blocks::calloc(n, size);
    if (p == nullptr) ber_int_errno = BER_ERR_NO_MEMORY;
    return p;
}

void *ber_memrealloc(void *p, ber_len_t size)
{
    ber_int_mark_initialised();
    if (p == nullptr) return ber_memalloc(size);
    // Size 0 acts as a free: the NULL returned here is no error, and p must not be used again.
    if (size == 0) {
        ber_memfree(p);
        return nullptr;
    }
    // The runtime's realloc can take p directly, because blocks that passed through the cache are
    // still ordinary runtime blocks.
    void *q = ber_int_memory_fns != nullptr ? ber_int_memory_fns->bmf_realloc(p, size)
                                            : std::realloc(p, size);
    if (q == nullptr) ber_int_errno = BER_ERR_NO_MEMORY;
    return q;
}

void ber_memfree(void *p)
{
    ber_int_mark_initialised();
    if (p == nullptr) return;
    if (ber_int_memory_fns != nullptr)
        ber_int_memory_fns->bmf_free(p);
    else
        lber::blocks::free(p);
}

void ber_memvfree(void **vec)
{
    ber_int_mark_initialised();
    if (vec == nullptr) return;
    // Elements go first, since the array that lists them is released last. The NULL entry ends the
    // walk, so an array without one would be overrun.
    for (void **v = vec; *v != nullptr; ++v) ber_memfree(*v);
    ber_memfree(vec);
}

void ber_bvfree(struct berval *bv)
{
    ber_int_mark_initialised();
    if (bv == nullptr) return;
    ber_memfree(bv->bv_val);
    ber_memfree(bv);
}

void ber_bvecfree(struct berval **bvec)
{
    ber_int_mark_initialised();
    if (bvec == nullptr) return;
    // Going straight to the cache skips ber_memfree's choice of allocator, so this path is right
    // only while no application table is installed.
    if (ber_int_memory_fns == nullptr && lber::blocks::g_enabled) {
        // A search's value arrays come back here: the cache is reached once
        // for the whole array.
        lber::blocks::Cache &tc = lber::blocks::t_cache;
        for (berval **v = bvec; *v != nullptr; ++v) {
            // The value is freed before its berval, because bv_val is read from that struct.
            if ((*v)->bv_val != nullptr) lber::blocks::free_to(tc, (*v)->bv_val);
            lber::blocks::free_to(tc, *v);
        }
        lber::blocks::free_to(tc, bvec);
        return;
    }
    for (berval **v = bvec; *v != nullptr; ++v) ber_bvfree(*v);
    ber_memfree(bvec);
}

// Returns the number of entries after the call, or -1. A NULL bv adds nothing and merely counts.
// The array stores the pointer bv itself, so a later ber_bvecfree frees that berval too.
int ber_bvecadd(struct berval ***bvec, struct berval *bv)
{
    ber_int_mark_initialised();
    if (bvec == nullptr) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return -1;
    }
    if (*bvec == nullptr) {
        if (bv == nullptr) return 0;
        auto **arr = static_cast<berval **>(ber_memalloc(2 * sizeof(berval *)));
        if (arr == nullptr) return -1;
        arr[0] = bv;
        arr[1] = nullptr;
        *bvec = arr;
        return 1;
    }
    ber_len_t n = 0;
    while ((*bvec)[n] != nullptr) ++n;
    if (bv == nullptr) return static_cast<int>(n);
    // Room is needed for the n old entries, the new one and the terminator: with n = 2 that is 4
    // slots, and the result is 3. The checked arithmetic keeps a wrapped size from yielding too
    // small an array.
    ber_len_t slots, bytes;
    if (!lber::add_len(n, 2, &slots) || !lber::mul_len(slots, sizeof(berval *), &bytes)) {
        ber_int_errno = BER_ERR_NO_MEMORY;
        return -1;
    }
    auto **arr = static_cast<berval **>(ber_memrealloc(*bvec, bytes));
    // *bvec is assigned only after success, so the caller's pointer is not overwritten with NULL.
    if (arr == nullptr) return -1;
    arr[n] = bv;
    arr[n + 1] = nullptr;
    *bvec = arr;
    return static_cast<int>(n + 1);
}

struct berval *ber_bvdup(const struct berval *bv)
{
    ber_int_mark_initialised();
    if (bv == nullptr) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return nullptr;
    }
    lber::Owned<berval> copy(static_cast<berval *>(ber_memalloc(sizeof(berval))));
    if (!copy) return nullptr;
    // These defaults stay when the source has no value, so the copy then has length 0 whatever
    // bv_len the source carried.
    copy->bv_len = 0;
    copy->bv_val = nullptr;
    if (bv->bv_val != nullptr) {
        char *val = lber::dup_bytes(bv->bv_val, bv->bv_len);
        if (val == nullptr) {
            ber_int_errno = BER_ERR_NO_MEMORY;
            return nullptr;
        }
        copy->bv_val = val;
        copy->bv_len = bv->bv_len;
    }
    return copy.release();
}

struct berval *ber_bvstr(const char *s)
{
    ber_int_mark_initialised();
    if (s == nullptr) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return nullptr;
    }
    auto *bv = static_cast<berval *>(ber_memalloc(sizeof(berval)));
    // On failure s has not been taken over and still belongs to the caller; ber_bvstrdup relies on
    // this.
    if (bv == nullptr) return nullptr;
    bv->bv_len = static_cast<ber_len_t>(std::strlen(s));
    // The value takes ownership of s, which the caller handed over as its own.
    bv->bv_val = const_cast<char *>(s);
    return bv;
}

struct berval *ber_bvstrdup(const char *s)
{
    ber_int_mark_initialised();
    if (s == nullptr) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return nullptr;
    }
    lber::Owned<char> copy(ber_strdup(s));
    if (!copy) return nullptr;
    berval *bv = ber_bvstr(copy.get());
    if (bv == nullptr) return nullptr;
    // Ownership leaves the guard only once bv holds the string; releasing it earlier would leak
    // the copy if ber_bvstr failed.
    copy.release();
    // An empty string ends up as length 0 with a NULL bv_val, unlike ber_bvstr, which keeps the
    // pointer it was given.
    if (bv->bv_len == 0) {
        ber_memfree(bv->bv_val);
        bv->bv_val = nullptr;
    }
    return bv;
}

char *ber_strdup(const char *s)
{
    ber_int_mark_initialised();
    if (s == nullptr) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return nullptr;
    }
    std::size_t len = std::strlen(s);
    char *p = lber::dup_bytes(s, len);
    if (p == nullptr) ber_int_errno = BER_ERR_NO_MEMORY;
    return p;
}
