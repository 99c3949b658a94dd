// The per-thread cache of freed blocks behind the BER memory functions,
// with no memory functions installed: blocks of every size, released on
// the thread that took them, on another thread, and left in the cache of a
// thread that ends; what the library hands out stays a block that plain
// free() releases. Under the sanitizer build ASan checks every access and
// LSan every block that the cache should have given back.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lber-int.h"
#include "message_builder.h"

namespace {

// Turns the cache on for one test (it starts off under ASan) and leaves the
// calling thread's cache empty afterwards.
class BlockCache : public ::testing::Test {
protected:
    void SetUp() override { was_on_ = ber_int_block_cache_enable(1); }
    void TearDown() override
    {
        ber_int_block_cache_release();
        ber_int_block_cache_enable(was_on_);
    }
    int was_on_ = 0;
};

// Fills the size bytes of p with a pattern of its own and checks them.
void fill(void *p, std::size_t size, unsigned seed)
{
    auto *b = static_cast<unsigned char *>(p);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
}
bool intact(const void *p, std::size_t size, unsigned seed)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < size; ++i) {
        if (b[i] != static_cast<unsigned char>(seed + i * 7)) return false;
    }
    return true;
}

// Sizes around the classes' edges: the smallest chunk, class boundaries,
// the largest cached size and just above it, and large blocks.
const std::size_t kSizes[] = {1, 8, 16, 24, 25, 40, 41, 100, 255, 512, 1000, 1032, 1033, 4096, 70000};
constexpr std::size_t kLargestCached = 1032;
constexpr int kBlocks = 40;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Bytes of the runtime's allocator in use in all its arenas.
std::size_t in_use() { return mallinfo2().uordblks; }

enum class Order { SameThreadLifo, SameThreadFifo, OtherThread, ThreadExit };

struct Case {
    Order order;
    const char *name;
};
const Case kOrders[] = {{Order::SameThreadLifo, "same thread, last freed first"},
                        {Order::SameThreadFifo, "same thread, first freed first"},
                        {Order::OtherThread, "freed on another thread"},
                        {Order::ThreadExit, "taken and freed by a thread that ends"}};

std::vector<void *> take(std::size_t size, int n, unsigned seed, bool zeroed)
{
    std::vector<void *> v;
    for (int i = 0; i < n; ++i) {
        void *p = zeroed ? ber_memcalloc(1, static_cast<ber_len_t>(size))
                         : ber_memalloc(static_cast<ber_len_t>(size));
        EXPECT_NE(p, nullptr);
        if (p == nullptr) continue;
        EXPECT_GE(malloc_usable_size(p), size);
        if (zeroed) {
            const auto *b = static_cast<const unsigned char *>(p);
            for (std::size_t k = 0; k < size; ++k) {
                if (b[k] != 0) {
                    ADD_FAILURE() << "calloc block of " << size << " not zeroed at " << k;
                    break;
                }
            }
        }
        fill(p, size, seed + static_cast<unsigned>(i));
        v.push_back(p);
    }
    return v;
}

void check_and_free(std::vector<void *> &v, std::size_t size, unsigned seed, bool reverse)
{
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::size_t k = reverse ? v.size() - 1 - i : i;
        EXPECT_TRUE(intact(v[k], size, seed + static_cast<unsigned>(k))) << "block " << k << " of " << size;
    }
    for (std::size_t i = 0; i < v.size(); ++i) ber_memfree(v[reverse ? v.size() - 1 - i : i]);
    v.clear();
}

TEST_F(BlockCache, SizesTimesOrdersKeepEveryBlockIntactAndReleaseIt)
{
    for (const Case &c : kOrders) {
        for (const std::size_t size : kSizes) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << size << " bytes");
            for (const bool zeroed : {false, true}) {
                const unsigned seed = static_cast<unsigned>(size) * 3 + (zeroed ? 1 : 0);
                switch (c.order) {
                case Order::SameThreadLifo:
                case Order::SameThreadFifo: {
                    const bool lifo = c.order == Order::SameThreadLifo;
                    std::vector<void *> first = take(size, kBlocks, seed, zeroed);
                    check_and_free(first, size, seed, lifo);
                    // A second round is served from the blocks just freed:
                    // they must come back whole and writable.
                    std::vector<void *> again = take(size, kBlocks, seed + 11, zeroed);
                    check_and_free(again, size, seed + 11, !lifo);
                    break;
                }
                case Order::OtherThread: {
                    std::vector<void *> mine = take(size, kBlocks, seed, zeroed);
                    std::thread t([&] {
                        check_and_free(mine, size, seed, false);
                        // The other thread takes blocks from what it was given.
                        std::vector<void *> its = take(size, kBlocks, seed + 5, zeroed);
                        std::thread back([&] { check_and_free(its, size, seed + 5, true); });
                        back.join();
                    });
                    t.join();
                    // And this thread takes blocks after the others freed them.
                    std::vector<void *> again = take(size, kBlocks, seed + 9, zeroed);
                    check_and_free(again, size, seed + 9, false);
                    break;
                }
                case Order::ThreadExit: {
                    std::size_t held_at_end = 0;
                    const std::size_t in_use_before = in_use();
                    std::thread t([&] {
                        std::vector<void *> its = take(size, kBlocks, seed, zeroed);
                        check_and_free(its, size, seed, true);
                        held_at_end = ber_int_block_cache_held();
                    });
                    t.join();
                    // LSan reports the blocks of an ended thread's cache if
                    // they were not handed back when it ended.
                    // (A block just above the largest class may still fit it,
                    // depending on how the allocator rounds.)
                    if (size <= kLargestCached) {
                        EXPECT_GT(held_at_end, 0u) << "the thread's cache kept nothing";
                    } else if (size >= kLargestCached + 16) {
                        EXPECT_EQ(held_at_end, 0u) << "a large block was cached";
                    }
                    // Without LSan: what the thread's cache held is no longer in use.
                    if (!kSanitized && size >= 256 && held_at_end > 0) {
                        EXPECT_LT(in_use(), in_use_before + held_at_end * size / 2)
                            << held_at_end << " cached blocks were not handed back";
                    }
                    break;
                }
                }
            }
        }
    }
}

TEST_F(BlockCache, FreedSmallBlockIsHandedOutAgainAndLargeOnesAreNotKept)
{
    ber_int_block_cache_release();
    for (const std::size_t size : kSizes) {
        SCOPED_TRACE(size);
        void *p = ber_memalloc(static_cast<ber_len_t>(size));
        ASSERT_NE(p, nullptr);
        ber_memfree(p);
        if (size <= kLargestCached) {
            EXPECT_EQ(ber_int_block_cache_held(), 1u);
            // The same request, and any smaller one of the same class, gets it back.
            void *q = ber_memalloc(static_cast<ber_len_t>(size));
            EXPECT_EQ(q, p);
            ber_memfree(q);
        }
        EXPECT_LE(ber_int_block_cache_held(), 1u);
        ber_int_block_cache_release();
        EXPECT_EQ(ber_int_block_cache_held(), 0u);
    }
}

TEST_F(BlockCache, ValueArraysOfEverySizeComeAndGoThroughTheCache)
{
    // A value array is taken and given back a whole array at a time; its
    // blocks of every size (empty values with no block, the classes' edges,
    // blocks too large to keep) must each read back exactly and go back to
    // the runtime once the cache lets go of them.
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:1/"), LDAP_SUCCESS);
    const std::size_t kValueSizes[] = {0, 1, 7, 8, 16, 17, 23, 24, 1031, 1032, 2000, 70000};
    std::vector<std::string> values;
    for (const std::size_t n : kValueSizes) {
        std::string v(n, '\0');
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>('a' + (i * 7 + n) % 26);
        values.push_back(v);
    }
    LDAPMessage *e = testsupport::entry(2, "uid=u1,dc=example,dc=com", {{"description", values}, {"cn", {"x"}}});
    ASSERT_NE(e, nullptr);
    ber_int_block_cache_release();
    const std::size_t before = in_use();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        berval **vals = ldap_get_values_len(ld, e, "description");
        ASSERT_NE(vals, nullptr);
        ASSERT_EQ(ldap_count_values_len(vals), static_cast<int>(values.size()));
        for (std::size_t i = 0; i < values.size(); ++i) {
            ASSERT_EQ(vals[i]->bv_len, values[i].size()) << i;
            if (values[i].empty()) continue;
            EXPECT_EQ(std::string(vals[i]->bv_val, vals[i]->bv_len), values[i]) << i;
            EXPECT_EQ(vals[i]->bv_val[vals[i]->bv_len], '\0') << i;
        }
        ldap_value_free_len(vals);
        char **texts = ldap_get_values(ld, e, "cn");
        ASSERT_NE(texts, nullptr);
        EXPECT_STREQ(texts[0], "x");
        ldap_value_free(texts);
        EXPECT_GT(ber_int_block_cache_held(), 0u);
    }
    ber_int_block_cache_release();
    EXPECT_EQ(in_use(), before);
    testsupport::free_chain(e);
    ldap_unbind_ext(ld, nullptr, nullptr);
}

TEST_F(BlockCache, CacheIsBoundedPerThread)
{
    std::vector<void *> v;
    for (int i = 0; i < 5000; ++i) v.push_back(ber_memalloc(24));
    for (void *p : v) ber_memfree(p);
    const std::size_t held = ber_int_block_cache_held();
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, 1000u);

    // A full class that hands blocks out has room for as many again.
    std::vector<void *> again;
    for (int i = 0; i < 20; ++i) again.push_back(ber_memalloc(24));
    EXPECT_EQ(ber_int_block_cache_held(), held - 20);
    for (void *p : again) ber_memfree(p);
    EXPECT_EQ(ber_int_block_cache_held(), held);
}

TEST_F(BlockCache, TurnedOffItKeepsNothing)
{
    ber_int_block_cache_enable(0);
    void *p = ber_memalloc(40);
    ASSERT_NE(p, nullptr);
    ber_memfree(p);
    EXPECT_EQ(ber_int_block_cache_held(), 0u);
}

// What a search hands out, released with the runtime's free() rather than
// the library's functions: names, value arrays, bervals and their values
// are each a block of the runtime's allocator, also when they were served
// from the cache. ASan reports a free of anything else.
void walk_and_free_with_plain_free(LDAPMessage *e, LDAP *ld)
{
    BerElement *cursor = nullptr;
    int attrs = 0;
    for (char *a = ldap_first_attribute(ld, e, &cursor); a != nullptr; a = ldap_next_attribute(ld, e, cursor)) {
        ++attrs;
        berval **vals = ldap_get_values_len(ld, e, a);
        ASSERT_NE(vals, nullptr) << a;
        char **texts = ldap_get_values(ld, e, a);
        ASSERT_NE(texts, nullptr) << a;
        for (int i = 0; vals[i] != nullptr; ++i) {
            EXPECT_STREQ(texts[i], vals[i]->bv_val);
            std::free(vals[i]->bv_val);
            std::free(vals[i]);
            std::free(texts[i]);
        }
        std::free(vals);
        std::free(texts);
        std::free(a);
    }
    EXPECT_EQ(attrs, 3);
    char *dn = ldap_get_dn(ld, e);
    EXPECT_STREQ(dn, "uid=u1,dc=example,dc=com");
    std::free(dn);
    ber_free(cursor, 0);
}

TEST(HandedOutBlocks, PlainFreeReleasesThemWithTheCacheOnOrOff)
{
    for (const int on : {1, 0}) {
        SCOPED_TRACE(on);
        const int was = ber_int_block_cache_enable(on);
        LDAP *ld = nullptr;
        ASSERT_EQ(ldap_initialize(&ld, "ldap://127.0.0.1:1/"), LDAP_SUCCESS);
        LDAPMessage *e = testsupport::entry(
            2, "uid=u1,dc=example,dc=com",
            {{"objectClass", {"top", "person", "inetOrgPerson"}}, {"cn", {"User One"}}, {"mail", {"u1@example.com"}}});
        ASSERT_NE(e, nullptr);
        // Twice: the second walk takes its blocks from what the first one
        // and the release of the handle's own blocks left in the cache.
        walk_and_free_with_plain_free(e, ld);
        walk_and_free_with_plain_free(e, ld);
        testsupport::free_chain(e);
        ldap_unbind_ext(ld, nullptr, nullptr);
        ber_int_block_cache_release();
        ber_int_block_cache_enable(was);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build leaves the cache off unless asked, so that a block
// used after ber_memfree is reported rather than quietly handed out again.
TEST(SanitizerBuild, UseAfterFreeStaysVisible)
{
    const int was = ber_int_block_cache_enable(0);
    ber_int_block_cache_enable(was);
    EXPECT_EQ(was, 0) << "the cache is on by default under ASan";
    EXPECT_DEATH(
        {
            auto *p = static_cast<volatile char *>(ber_memalloc(32));
            p[0] = 'x';
            ber_memfree(const_cast<char *>(p));
            p[1] = 'y';
        },
        "heap-use-after-free");
}
#endif

}  // namespace
