/*
 * Exercises the library's allocation wrappers and the berval copy, free and append helpers against
 * an allocator that counts blocks and can be told to fail. A test arms the failure, makes a
 * library call, checks the null or -1 result, ber_int_errno and the caller's data, and then
 * disarms it with 0 so that later calls work again. Differences in the outstanding count show when
 * a block was released. Both the armed failure and ber_int_errno are shared state, so tests reset
 * them around the calls they examine.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "lber-int.h"

TEST(Memory, ZeroSizesReturnNullWithoutError)
{
    // Cleared first, since a value left by an earlier failure would hide whether these calls set
    // one.
    ber_int_errno = 0;
    EXPECT_EQ(ber_memalloc(0), nullptr);
    EXPECT_EQ(ber_memcalloc(0, 8), nullptr);
    EXPECT_EQ(ber_memcalloc(8, 0), nullptr);
    EXPECT_EQ(ber_int_errno, 0);
    void *p = ber_memalloc(16);
    ASSERT_NE(p, nullptr);
    // Counted while p is live, so the drop of one shows that resizing to zero released the block.
    // p must not be freed again after that.
    const long before = testsupport::outstanding();
    EXPECT_EQ(ber_memrealloc(p, 0), nullptr);
    EXPECT_EQ(testsupport::outstanding(), before - 1);
    EXPECT_EQ(ber_int_errno, 0);
}

TEST(Memory, FailedAllocationsSetNoMemoryAndReallocKeepsTheBlock)
{
    char *p = static_cast<char *>(ber_memalloc(4));
    ASSERT_NE(p, nullptr);
    // Four bytes cover the three letters and their terminator, which lets the later check read p
    // as a string.
    std::memcpy(p, "abc", 4);
    // Armed only after p exists, so the resize is the first allocation to be hit.
    testsupport::fail_nth_allocation(1);
    ber_int_errno = 0;
    EXPECT_EQ(ber_memrealloc(p, 4096), nullptr);
    EXPECT_EQ(ber_int_errno, BER_ERR_NO_MEMORY);
    EXPECT_STREQ(p, "abc");  // still valid and unchanged
    testsupport::fail_nth_allocation(1);
    ber_int_errno = 0;
    EXPECT_EQ(ber_memcalloc(2, 2), nullptr);
    EXPECT_EQ(ber_int_errno, BER_ERR_NO_MEMORY);
    testsupport::fail_nth_allocation(0);
    ber_memfree(p);
}

TEST(Memory, ReallocOfNullAllocates)
{
    void *p = ber_memrealloc(nullptr, 32);
    ASSERT_NE(p, nullptr);
    ber_memfree(p);
    ber_memfree(nullptr);  // ignored
}

TEST(Memory, VectorAndValueFreesReleaseEverything)
{
    auto **vec = static_cast<void **>(ber_memcalloc(4, sizeof(void *)));
    vec[0] = ber_strdup("a");
    vec[1] = ber_strdup("b");
    vec[2] = nullptr;
    vec[3] = ber_strdup("never reached");  // after the terminator: not ours to free
    // Read out before the free, because ber_memvfree releases the array itself as well as the
    // entries before the null, and vec[3] is gone afterwards.
    void *orphan = vec[3];
    ber_memvfree(vec);
    ber_memfree(orphan);
    ber_memvfree(nullptr);
    ber_bvfree(nullptr);
    ber_bvecfree(nullptr);
    // The leak check of the test driver proves all blocks went back.
}

TEST(Memory, BvecaddGrowsTheArrayAndReportsCounts)
{
    // A null array is a valid start: the first real value creates it, while adding a null value
    // creates nothing and returns the current count, here 0 and later 2.
    berval **vec = nullptr;
    EXPECT_EQ(ber_bvecadd(&vec, nullptr), 0);
    EXPECT_EQ(vec, nullptr);
    EXPECT_EQ(ber_bvecadd(&vec, ber_bvstrdup("one")), 1);
    EXPECT_EQ(ber_bvecadd(&vec, ber_bvstrdup("two")), 2);
    EXPECT_EQ(ber_bvecadd(&vec, nullptr), 2);
    EXPECT_EQ(ber_bvecadd(&vec, ber_bvstrdup("three")), 3);
    ASSERT_NE(vec, nullptr);
    EXPECT_STREQ(vec[2]->bv_val, "three");
    EXPECT_EQ(vec[3], nullptr);

    // Duplicated before the failure is armed, so that the array's growth fails and not the making
    // of the value.
    berval *extra = ber_bvstrdup("four");
    testsupport::fail_nth_allocation(1);
    EXPECT_EQ(ber_bvecadd(&vec, extra), -1);
    testsupport::fail_nth_allocation(0);
    EXPECT_EQ(vec[3], nullptr);  // unchanged on failure; extra is still ours
    ber_bvfree(extra);
    ber_bvecfree(vec);
}

TEST(Memory, ValueCopiesCarryATrailingZero)
{
    char raw[] = {'a', '\0', 'b'};
    // The zero in the middle makes the length decisive: a copy that stopped at the first zero
    // would carry one octet instead of three.
    berval in = {3, raw};
    berval *copy = ber_bvdup(&in);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->bv_len, 3u);
    EXPECT_EQ(std::memcmp(copy->bv_val, raw, 3), 0);
    EXPECT_EQ(copy->bv_val[3], '\0');
    ber_bvfree(copy);

    // A null pointer with length 0 is a valid value, not a bad parameter. The copy is a berval of
    // its own whose bv_val stays null, so there is no trailing zero to read in this case.
    berval empty = {0, nullptr};
    copy = ber_bvdup(&empty);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->bv_len, 0u);
    EXPECT_EQ(copy->bv_val, nullptr);
    ber_bvfree(copy);

    char nothing[] = "";
    berval empty_text = {0, nothing};
    copy = ber_bvdup(&empty_text);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->bv_val, nullptr);
    EXPECT_EQ(copy->bv_val[0], '\0');
    ber_bvfree(copy);
}

TEST(Memory, ValueCopiesOfEveryShortLengthAreExact)
{
    // Short copies take a path of their own for each band of lengths; each
    // length must come out byte for byte, with the zero after it. Each
    // source is a block of exactly its length, so that the sanitizer build
    // sees any byte read beyond it.
    for (ber_len_t len = 1; len <= 33; ++len) {
        SCOPED_TRACE(len);
        std::vector<char> src(len);
        // The bytes run from 'A' (65) up to 'a' (97) at length 33, all different, so a chunk
        // copied twice or to the wrong offset shows up.
        for (std::size_t i = 0; i < len; ++i) src[i] = static_cast<char>('A' + i);
        berval in = {len, src.data()};
        berval *copy = ber_bvdup(&in);
        ASSERT_NE(copy, nullptr);
        ASSERT_EQ(copy->bv_len, len);
        ASSERT_NE(copy->bv_val, nullptr);
        EXPECT_EQ(std::string(copy->bv_val, len), std::string(src.data(), len));
        EXPECT_EQ(copy->bv_val[len], '\0');
        ber_bvfree(copy);
    }
}

TEST(Memory, StringWrappers)
{
    berval *bv = ber_bvstrdup("");
    ASSERT_NE(bv, nullptr);
    EXPECT_EQ(bv->bv_len, 0u);
    EXPECT_EQ(bv->bv_val, nullptr);
    ber_bvfree(bv);

    char *s = ber_strdup("hello");
    bv = ber_bvstr(s);
    ASSERT_NE(bv, nullptr);
    EXPECT_EQ(bv->bv_val, s);  // no copy: the value owns s now
    EXPECT_EQ(bv->bv_len, 5u);
    // Releases s together with the berval; a separate ber_memfree(s) would free it twice.
    ber_bvfree(bv);
}

// Lambdas without captures convert to plain function pointers, so calls with different return
// types fit one table once each is reduced to a bool.
struct NullArgCase {
    const char *name;
    bool (*call)();
};

TEST(Memory, NullArgumentsAreBadParameters)
{
    const NullArgCase cases[] = {
        {"ber_bvdup", [] { return ber_bvdup(nullptr) == nullptr; }},
        {"ber_bvstr", [] { return ber_bvstr(nullptr) == nullptr; }},
        {"ber_bvstrdup", [] { return ber_bvstrdup(nullptr) == nullptr; }},
        {"ber_strdup", [] { return ber_strdup(nullptr) == nullptr; }},
    };
    for (const auto &c : cases) {
        ber_int_errno = 0;
        EXPECT_TRUE(c.call()) << c.name;
        EXPECT_EQ(ber_int_errno, BER_ERR_BAD_PARAM) << c.name;
    }
}

TEST(Memory, CopyingFunctionsLeaveNothingBehindOnFailure)
{
    berval in = {5, const_cast<char *>("value")};
    // In a run with nonzero k one allocation fails, so at least one of the three results is null
    // while the others may be real blocks. All three are released without a test, because the free
    // functions ignore null.
    testsupport::sweep_allocations([&](long k) {
        ber_int_errno = 0;
        berval *a = ber_bvdup(&in);
        berval *b = ber_bvstrdup("text");
        char *c = ber_strdup("text");
        if (k != 0) {
            EXPECT_TRUE(a == nullptr || b == nullptr || c == nullptr);
            EXPECT_EQ(ber_int_errno, BER_ERR_NO_MEMORY);
        }
        ber_bvfree(a);
        ber_bvfree(b);
        ber_memfree(c);
    });
}

// With memory functions installed (the counting allocator of these tests)
// every block goes to them, even with the block cache switched on: nothing
// is kept back, and the leak checks see every block.
TEST(Memory, InstalledFunctionsSeeEveryBlockWithTheCacheOn)
{
    ASSERT_TRUE(testsupport::allocator_installed());
    // The previous setting is kept and put back at the end, as the switch outlives this test.
    const int was = ber_int_block_cache_enable(1);
    const long calls = testsupport::allocation_calls();
    const long live = testsupport::outstanding();
    for (const ber_len_t size : {1u, 24u, 100u, 1000u, 5000u}) {
        void *p = ber_memalloc(size);
        void *q = ber_memcalloc(2, size);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(testsupport::outstanding(), live + 2);
        ber_memfree(p);
        ber_memfree(q);
        EXPECT_EQ(testsupport::outstanding(), live);
    }
    // Five sizes with two allocations each make ten calls. A block handed out from the cache would
    // not reach the installed functions, and the count would fall short.
    EXPECT_EQ(testsupport::allocation_calls(), calls + 10);
    EXPECT_EQ(ber_int_block_cache_held(), 0u);
    ber_int_block_cache_enable(was);
}
