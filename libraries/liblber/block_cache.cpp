// A small per-thread cache of freed blocks in front of the runtime's
// allocator, used only while the application has not installed memory
// functions of its own.
//
// A search hands its caller dozens of small blocks per entry (names, value
// arrays, bervals, values) that the caller releases a moment later, and the
// runtime's allocator spends most of its time on exactly this churn. The
// cache keeps freed blocks on singly linked lists by size class and hands
// them out again for requests that fit. Every block stays a genuine block
// of the runtime's allocator, obtained from malloc and never split or
// joined, with no header of ours: its class comes from the allocator's own
// usable size, so a block may be released with plain free() by a program
// that does so, or reach the cache from any thread, whoever allocated it.
//
// The cache is bounded per class and per thread, and what it holds goes
// back to the allocator when its thread ends (the C++ thread-exit
// destructors, which also keep the library loaded until they have run) and
// when the library is unloaded or the process exits. Under AddressSanitizer
// it is off by default: a cached block would hide a use after free.
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lber-int.h"

namespace {

// Class c holds blocks whose usable size is at least 24 + 16 * c bytes,
// up to 1032 bytes in class 63: the runtime's small chunks.
constexpr std::size_t kClasses = 64;
constexpr std::size_t kSmallest = 24;
constexpr std::size_t kStep = 16;
constexpr std::size_t kLargest = kSmallest + kStep * (kClasses - 1);
// At most this many bytes wait in one class (and never more than kMaxCount
// blocks), so a thread holds at most 512 KiB however it allocates.
constexpr std::size_t kBytesPerClass = 8192;
constexpr std::uint16_t kMaxCount = 128;

constexpr std::size_t class_size(std::size_t c) { return kSmallest + kStep * c; }

constexpr std::uint16_t class_limit(std::size_t c)
{
    const std::size_t n = kBytesPerClass / class_size(c);
    return static_cast<std::uint16_t>(n < kMaxCount ? n : kMaxCount);
}

struct Limits {
    std::uint16_t n[kClasses];
    constexpr Limits() : n()
    {
        for (std::size_t c = 0; c < kClasses; ++c) n[c] = class_limit(c);
    }
};
constexpr Limits kLimits;

// The smallest class whose every block holds size bytes (size <= kLargest).
inline std::size_t class_for_request(std::size_t size)
{
    return size <= kSmallest ? 0 : (size - kSmallest + kStep - 1) / kStep;
}

struct Cache {
    void *head[kClasses];
    std::uint16_t count[kClasses];
    bool registered;  // the thread-exit release is armed
    bool ended;       // released for good: the thread is ending

    void release() noexcept
    {
        for (std::size_t c = 0; c < kClasses; ++c) {
            void *p = head[c];
            while (p != nullptr) {
                void *next;
                std::memcpy(&next, p, sizeof next);
                std::free(p);
                p = next;
            }
            head[c] = nullptr;
            count[c] = 0;
        }
    }
};

// Trivially constructed and destroyed, so reaching it costs no guard; the
// release at thread exit is armed the first time a block is kept.
thread_local Cache t_cache = {};

struct ThreadRelease {
    ~ThreadRelease()
    {
        t_cache.release();
        t_cache.ended = true;
    }
};
thread_local ThreadRelease t_release;

void arm_release(Cache &tc) noexcept
{
    // Naming the object constructs it and registers its destructor.
    static_cast<void>(&t_release);
    tc.registered = true;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kDefaultOn = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kDefaultOn = false;
#else
constexpr bool kDefaultOn = true;
#endif
#else
constexpr bool kDefaultOn = true;
#endif

bool g_enabled = kDefaultOn;

// What the thread that unloads the library (or exits the process) holds.
__attribute__((destructor)) void release_at_unload()
{
    Cache &tc = t_cache;
    if (tc.registered && !tc.ended) {
        tc.release();
        tc.ended = true;
    }
}

// The newest cached block of class c, taken off its list; NULL when the
// list is empty.
void *pop(Cache &tc, std::size_t c)
{
    void *p = tc.head[c];
    if (p == nullptr) return nullptr;
    void *next;
    std::memcpy(&next, p, sizeof next);
    tc.head[c] = next;
    --tc.count[c];
    return p;
}

}  // namespace

void *ber_int_block_alloc(std::size_t size)
{
    if (g_enabled && size <= kLargest) {
        const std::size_t c = class_for_request(size);
        if (void *p = pop(t_cache, c)) return p;
        // A new block of the whole class, so that it comes back to this
        // class when freed. The runtime's own rounding makes that no larger
        // (its small chunks hold 24 + 16 * k bytes); an allocator that
        // rounds less (the sanitizers') still gets blocks that fit.
        return std::malloc(class_size(c));
    }
    return std::malloc(size);
}

void *ber_int_block_calloc(std::size_t n, std::size_t size)
{
    if (g_enabled && size != 0 && n <= kLargest / size) {
        const std::size_t bytes = n * size;
        const std::size_t c = class_for_request(bytes);
        if (void *p = pop(t_cache, c)) {
            std::memset(p, 0, bytes);
            return p;
        }
        return std::calloc(1, class_size(c));
    }
    return std::calloc(n, size);
}

void ber_int_block_free(void *p)
{
    if (g_enabled) {
        const std::size_t usable = malloc_usable_size(p);
        if (usable >= kSmallest && usable < kLargest + kStep) {
            const std::size_t c = (usable - kSmallest) / kStep;
            Cache &tc = t_cache;
            if (tc.count[c] < kLimits.n[c] && !tc.ended) {
                if (!tc.registered) arm_release(tc);
                std::memcpy(p, &tc.head[c], sizeof(void *));
                tc.head[c] = p;
                ++tc.count[c];
                return;
            }
        }
    }
    std::free(p);
}

void ber_int_block_cache_release(void) { t_cache.release(); }

int ber_int_block_cache_enable(int on)
{
    const bool was = g_enabled;
    if (!on) t_cache.release();
    g_enabled = on != 0;
    return was ? 1 : 0;
}

std::size_t ber_int_block_cache_held(void)
{
    std::size_t n = 0;
    for (std::size_t c = 0; c < kClasses; ++c) n += t_cache.count[c];
    return n;
}
