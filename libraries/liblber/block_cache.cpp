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
#include "block_cache.h"

#include "lber-int.h"

namespace lber::blocks {

namespace {

// At most this many bytes wait in one class (and never more than kMaxCount
// blocks), so a thread holds at most 512 KiB however it allocates.
constexpr std::size_t kBytesPerClass = 8192;
constexpr std::uint16_t kMaxCount = 128;

constexpr std::uint16_t class_limit(std::size_t c)
{
    const std::size_t n = kBytesPerClass / class_size(c);
    return static_cast<std::uint16_t>(n < kMaxCount ? n : kMaxCount);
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

void release(Cache &tc) noexcept
{
    for (std::size_t c = 0; c < kClasses; ++c) {
        while (void *p = pop(tc, c)) std::free(p);
    }
}

// Releases what tc holds and takes no more blocks.
void end(Cache &tc) noexcept
{
    release(tc);
    tc.state = State::ended;
    for (std::uint16_t &r : tc.room) r = 0;
}

struct ThreadRelease {
    ~ThreadRelease() { end(t_cache); }
};
thread_local ThreadRelease t_release;

// What the thread that unloads the library (or exits the process) holds.
__attribute__((destructor)) void release_at_unload()
{
    Cache &tc = t_cache;
    if (tc.state == State::armed) end(tc);
}

constexpr Limits make_limits()
{
    Limits l{};
    for (std::size_t c = 0; c < kClasses; ++c) l.n[c] = class_limit(c);
    return l;
}

}  // namespace

constinit thread_local Cache t_cache = {};
bool g_enabled = kDefaultOn;
constexpr Limits kLimit = make_limits();

void free_slow(void *p, std::size_t c) noexcept
{
    Cache &tc = t_cache;
    if (tc.state == State::unarmed) {
        // Naming the object constructs it and registers its destructor.
        static_cast<void>(&t_release);
        tc.state = State::armed;
        // Nothing is held yet: blocks are only kept while armed.
        for (std::size_t k = 0; k < kClasses; ++k) tc.room[k] = kLimit.n[k];
        push(tc, p, c);
        return;
    }
    std::free(p);
}

}  // namespace lber::blocks

using namespace lber::blocks;

void ber_int_block_cache_release(void) { release(t_cache); }

int ber_int_block_cache_enable(int on)
{
    const bool was = g_enabled;
    if (!on) release(t_cache);
    g_enabled = on != 0;
    return was ? 1 : 0;
}

std::size_t ber_int_block_cache_held(void)
{
    std::size_t n = 0;
    if (t_cache.state == State::armed) {
        for (std::size_t c = 0; c < kClasses; ++c) n += kLimit.n[c] - t_cache.room[c];
    }
    return n;
}
