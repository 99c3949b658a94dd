/* The per-thread cache of freed small blocks in front of the runtime's
 * allocator (block_cache.cpp tells why and how it is bounded). Its fast
 * paths are here, inline, because the memory functions run dozens of times
 * per search entry: taking a block off a class list or putting one back is
 * a handful of instructions, and anything else goes out of line. */
#ifndef LBER_BLOCK_CACHE_H
#define LBER_BLOCK_CACHE_H

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace lber::blocks {

/* Class c holds blocks whose usable size is at least 24 + 16 * c bytes, up
 * to 1032 bytes in class 63: the runtime's small chunks. */
constexpr std::size_t kClasses = 64;
constexpr std::size_t kSmallest = 24;
constexpr std::size_t kStep = 16;
constexpr std::size_t kLargest = kSmallest + kStep * (kClasses - 1);

constexpr std::size_t class_size(std::size_t c) { return kSmallest + kStep * c; }

/* The smallest class whose every block holds size bytes (size <= kLargest). */
constexpr std::size_t class_for_request(std::size_t size)
{
    return size <= kSmallest ? 0 : (size - kSmallest + kStep - 1) / kStep;
}

/* A thread's cache goes through these states once each. Blocks are kept
 * only while it is armed: its release at thread exit is registered. */
enum class State : std::uint8_t { unarmed, armed, ended };

struct Cache {
    void *head[kClasses];
    /* How many more blocks each class may take: its limit less what it
     * holds while the cache is armed, 0 before and after, so that a free
     * asks one question. */
    std::uint16_t room[kClasses];
    State state;
};

/* Trivially constructed and destroyed, constant-initialised: reaching it
 * needs no guard or wrapper call. */
extern constinit thread_local Cache t_cache;
extern bool g_enabled;
/* How many blocks each class keeps at most. */
struct Limits {
    std::uint16_t n[kClasses];
};
extern const Limits kLimit;

/* A free of a block of class c that the cache does not take on its fast
 * path: the first of the thread (which arms the cache), or one for a full
 * class or an ended cache. */
void free_slow(void *p, std::size_t c) noexcept;

/* Puts p, of class c, on its class list; the newest is handed out first. */
inline void push(Cache &tc, void *p, std::size_t c) noexcept
{
    std::memcpy(p, &tc.head[c], sizeof(void *));
    tc.head[c] = p;
    --tc.room[c];
}

/* The newest block of class c, taken off its list; NULL when it is empty. */
inline void *pop(Cache &tc, std::size_t c) noexcept
{
    void *p = tc.head[c];
    if (p != nullptr) {
        void *next;
        std::memcpy(&next, p, sizeof next);
        tc.head[c] = next;
        ++tc.room[c];
    }
    return p;
}

/* A block of at least size bytes from tc, the calling thread's cache. */
inline void *alloc_from(Cache &tc, std::size_t size) noexcept
{
    if (size <= kLargest) {
        const std::size_t c = class_for_request(size);
        if (void *p = pop(tc, c)) return p;
        /* A new block of the whole class, so that it comes back to this
         * class when freed. The runtime's own rounding makes that no larger
         * (its small chunks hold 24 + 16 * k bytes); an allocator that
         * rounds less (the sanitizers') still gets blocks that fit. */
        return std::malloc(class_size(c));
    }
    return std::malloc(size);
}

inline void *alloc(std::size_t size) noexcept
{
    return g_enabled ? alloc_from(t_cache, size) : std::malloc(size);
}

inline void *calloc(std::size_t n, std::size_t size) noexcept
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

/* Gives p back to tc, the calling thread's cache, or to the runtime. */
inline void free_to(Cache &tc, void *p) noexcept
{
    /* Below kSmallest the difference wraps and the class is out of range. */
    const std::size_t c = (malloc_usable_size(p) - kSmallest) / kStep;
    if (c >= kClasses) {
        std::free(p);
    } else if (tc.room[c] != 0) {
        push(tc, p, c);
    } else {
        free_slow(p, c);
    }
}

inline void free(void *p) noexcept
{
    if (g_enabled)
        free_to(t_cache, p);
    else
        std::free(p);
}

}  // namespace lber::blocks

#endif
