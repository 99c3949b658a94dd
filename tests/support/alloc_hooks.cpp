/*
 * Wraps the C heap in four hooks that count requests, remember which blocks are live and can make
 * one chosen request fail. Once install_allocator has handed them to the library, the three
 * allocating hooks ask should_fail first and then record the block, and hook_free takes it out
 * again. The remaining functions read or arm this shared state, which has no locking and so needs
 * calls from one thread at a time.
 */
#include "alloc_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "lber.h"

namespace testsupport {
namespace {

bool installed = false;
long calls = 0;
long fail_at = 0;  // absolute call number that fails; 0 = none
bool delivered = false;
ber_len_t largest = 0;  // largest block asked for since the last reset

void note_size(ber_len_t size)
{
    if (size > largest) largest = size;
}

std::unordered_set<void *> &live()
{
    // Never destroyed, so a block freed while the process is exiting still finds a valid set.
    static auto *set = new std::unordered_set<void *>();
    return *set;
}

bool should_fail()
{
    ++calls;
    if (fail_at != 0 && calls == fail_at) {
        delivered = true;
        return true;
    }
    return false;
}

void track(void *p)
{
    if (p != nullptr) live().insert(p);
}

void untrack(void *p)
{
    if (p == nullptr) return;
    if (live().erase(p) == 0) {
        std::fprintf(stderr, "alloc_hooks: free of %p, which was not allocated through the hooks\n", p);
        std::abort();
    }
}

void *hook_malloc(ber_len_t size)
{
    if (should_fail()) return nullptr;
    note_size(size);
    void *p = std::malloc(size);
    track(p);
    return p;
}

void *hook_calloc(ber_len_t n, ber_len_t size)
{
    if (should_fail()) return nullptr;
    // The division guards the product against wrap-around; an overflowing request is left for
    // calloc to refuse and is not recorded.
    if (size != 0 && n <= static_cast<ber_len_t>(-1) / size) note_size(n * size);
    void *p = std::calloc(n, size);
    track(p);
    return p;
}

void *hook_realloc(void *old, ber_len_t size)
{
    // An injected failure leaves old allocated and tracked, as a real failed realloc does, so the
    // caller must still free it.
    if (should_fail()) return nullptr;
    if (old != nullptr && live().count(old) == 0) {
        std::fprintf(stderr, "alloc_hooks: realloc of %p, which was not allocated through the hooks\n", old);
        std::abort();
    }
    note_size(size);
    void *p = std::realloc(old, size);
    if (p != nullptr) {
        if (old != nullptr) live().erase(old);
        track(p);
    }
    return p;
}

void hook_free(void *p)
{
    untrack(p);
    std::free(p);
}

}  // namespace

bool install_allocator()
{
    BerMemoryFunctions fns = {hook_malloc, hook_calloc, hook_realloc, hook_free};
    installed = ber_set_option(nullptr, BER_OPTION_MEMORY_FNS, &fns) == 0;
    // The library keeps its copy of the table in a block of our own; it lives
    // as long as the process and is not counted against any test.
    live().clear();
    return installed;
}

bool allocator_installed() { return installed; }
long outstanding() { return static_cast<long>(live().size()); }
long allocation_calls() { return calls; }

void fail_nth_allocation(long k)
{
    delivered = false;
    // Counted from the present: with 10 calls made and k = 3, calls 11 and 12 succeed and call 13
    // fails, once.
    fail_at = k == 0 ? 0 : calls + k;
}

bool failure_delivered() { return delivered; }

std::size_t largest_block() { return largest; }
void reset_largest_block() { largest = 0; }

}  // namespace testsupport
