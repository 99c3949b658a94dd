/*
 * Checks the buffer handling beneath encoding and decoding: how an element is set up, grows, is
 * read, reset, flattened, duplicated and freed. Bytes go in through ber_write or ber_init and come
 * back through ber_read or ber_flatten, while the option calls report capacity and unread octets.
 * Duplicates share the buffer of their source, so the flag given to ber_free decides who releases
 * it. Allocation failures are injected to show that they surface as -1 or null and do not damage
 * existing contents.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc_hooks.h"
#include "lber-int.h"

namespace {

ber_len_t total_size(BerElement *ber)
{
    ber_len_t n = 0;
    EXPECT_EQ(ber_get_option(ber, BER_OPTION_TOTAL, &n), 0);
    return n;
}

// Copies the contents out by length, so zero bytes survive, and then releases the berval that
// ber_flatten allocated.
std::string flat(BerElement *ber)
{
    berval *bv = nullptr;
    EXPECT_EQ(ber_flatten(ber, &bv), 0);
    std::string s(bv->bv_val, bv->bv_len);
    ber_bvfree(bv);
    return s;
}

}  // namespace

TEST(Element, AllocationSetsMarkersTagAndFlags)
{
    int level = 0x11;
    // Without an element the option sets the library-wide default, which an element takes over
    // when it is allocated; it must therefore be set before der_alloc.
    ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_DEBUG, &level), 0);
    BerElement *ber = der_alloc();
    ASSERT_NE(ber, nullptr);
    EXPECT_EQ(ber->ber_opts.lbo_valid, 2);
    EXPECT_EQ(ber->ber_opts.lbo_options, BER_DER_MODE);
    EXPECT_EQ(ber->ber_opts.lbo_debug, 0x11);
    EXPECT_EQ(ber->ber_tag, BER_NOTAG);
    EXPECT_EQ(ber->ber_buf, nullptr);
    ber_free(ber, 1);

    BerElement local;
    // Fills the structure with junk so that the null pointers below must have been stored by the
    // initialisation.
    std::memset(&local, 0xAB, sizeof local);
    ber_init_w_nullc(&local, 0x10003);
    EXPECT_EQ(local.ber_opts.lbo_valid, 2);
    EXPECT_EQ(local.ber_opts.lbo_options, 3);  // low 16 bits only
    EXPECT_EQ(local.ber_buf, nullptr);
    EXPECT_EQ(local.ber_sos, nullptr);
    EXPECT_EQ(local.ber_rwptr, nullptr);
}

TEST(Element, BufferGrowsInWholeBlocks)
{
    BerElement *ber = ber_alloc();
    std::string chunk(1000, 'x');
    // Capacity is rounded up to blocks of 1024: 1000 bytes take one block and 2000 take two.
    ASSERT_EQ(ber_write(ber, chunk.data(), 1000, 0), 1000);
    EXPECT_EQ(total_size(ber), 1024u);
    ASSERT_EQ(ber_write(ber, chunk.data(), 1000, 0), 1000);
    EXPECT_EQ(total_size(ber), 2048u);  // linear growth: one more block
    std::string big(5000, 'y');
    ASSERT_EQ(ber_write(ber, big.data(), 5000, 0), 5000);
    // 7000 bytes are needed and 2048 are there. The missing 4952 round up to five blocks, added in
    // one step.
    EXPECT_EQ(total_size(ber), 2048u + 5u * 1024u);
    EXPECT_EQ(flat(ber), chunk + chunk + big);
    ber_free(ber, 1);
}

TEST(Element, GrowthFailureChangesNothing)
{
    BerElement *ber = ber_alloc();
    ASSERT_EQ(ber_write(ber, "abc", 3, 0), 3);
    char *buf = ber->ber_buf;
    std::string big(3000, 'z');
    // Makes the next allocation fail. It has to be switched off again before flat(), which
    // allocates too.
    testsupport::fail_nth_allocation(1);
    EXPECT_EQ(ber_write(ber, big.data(), 3000, 0), -1);
    testsupport::fail_nth_allocation(0);
    // The old buffer must stay in place until the larger one has been obtained.
    EXPECT_EQ(ber->ber_buf, buf);
    EXPECT_EQ(flat(ber), "abc");
    ber_free(ber, 1);
}

TEST(Element, ReadCopiesWhatIsLeftAndNeverMore)
{
    berval in = {5, const_cast<char *>("hello")};
    BerElement *ber = ber_init(&in);
    ASSERT_NE(ber, nullptr);
    char out[8] = {};
    EXPECT_EQ(ber_read(ber, out, 3), 3);
    EXPECT_EQ(std::string(out, 3), "hel");
    // Asking for 8 with 2 left is a short read, not an error, and at the end the result is 0
    // rather than -1.
    EXPECT_EQ(ber_read(ber, out, 8), 2);
    EXPECT_EQ(std::string(out, 2), "lo");
    EXPECT_EQ(ber_read(ber, out, 8), 0);
    ber_free(ber, 1);
}

TEST(Element, InitOfEmptyValueHasNoBuffer)
{
    berval empty = {0, nullptr};
    BerElement *ber = ber_init(&empty);
    ASSERT_NE(ber, nullptr);
    EXPECT_EQ(ber->ber_buf, nullptr);
    char c;
    EXPECT_EQ(ber_read(ber, &c, 1), 0);
    ber_free(ber, 1);
    EXPECT_EQ(ber_init(nullptr), nullptr);
}

TEST(Element, ResetTurnsWrittenDataIntoInput)
{
    BerElement *ber = ber_alloc();
    ASSERT_EQ(ber_write(ber, "abcd", 4, 0), 4);
    // With 1 the written bytes become the input: the end is set behind them and the cursor goes
    // back to the start, so 4 are left. With 0 the cursor moves to the end instead and nothing is
    // left.
    ber_reset(ber, 1);
    ber_len_t left = 0;
    ASSERT_EQ(ber_get_option(ber, BER_OPTION_REMAINING, &left), 0);
    EXPECT_EQ(left, 4u);
    ber_reset(ber, 0);
    ASSERT_EQ(ber_get_option(ber, BER_OPTION_REMAINING, &left), 0);
    EXPECT_EQ(left, 0u);
    ber_free(ber, 1);
}

TEST(Element, FlattenForms)
{
    berval *bv = nullptr;
    // A null element is accepted and gives a berval without a value, unlike an empty element,
    // whose value is an allocated "".
    ASSERT_EQ(ber_flatten(nullptr, &bv), 0);
    EXPECT_EQ(bv->bv_len, 0u);
    EXPECT_EQ(bv->bv_val, nullptr);
    ber_bvfree(bv);

    BerElement *ber = ber_alloc();
    ASSERT_EQ(ber_flatten(ber, &bv), 0);  // empty element: an empty string
    EXPECT_EQ(bv->bv_len, 0u);
    ASSERT_NE(bv->bv_val, nullptr);
    EXPECT_EQ(bv->bv_val[0], '\0');
    ber_bvfree(bv);

    ASSERT_EQ(ber_write(ber, "a\0b", 3, 0), 3);
    ASSERT_EQ(ber_flatten(ber, &bv), 0);
    ASSERT_EQ(bv->bv_len, 3u);
    EXPECT_EQ(std::memcmp(bv->bv_val, "a\0b", 4), 0);  // with the extra zero byte
    ber_bvfree(bv);
    EXPECT_EQ(ber_flatten(ber, nullptr), -1);
    ber_free(ber, 1);
}

TEST(Element, DuplicateIsASecondCursor)
{
    berval in = {6, const_cast<char *>("abcdef")};
    BerElement *ber = ber_init(&in);
    char out[4];
    ASSERT_EQ(ber_read(ber, out, 2), 2);
    // The copy takes over the current position, offset 2, and then moves on its own.
    BerElement *dup = ber_dup(ber);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->ber_buf, ber->ber_buf);
    ASSERT_EQ(ber_read(dup, out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "cdef");
    // The buffer is shared, so it must survive until the source is freed with 1.
    ber_free(dup, 0);
    ASSERT_EQ(ber_read(ber, out, 4), 4);  // the source has not moved
    EXPECT_EQ(std::string(out, 4), "cdef");
    ber_free(ber, 1);
}

TEST(Element, EveryAllocationFailureIsHandled)
{
    berval in = {4, const_cast<char *>("data")};
    testsupport::sweep_allocations([&](long k) {
        BerElement *a = ber_init(&in);
        berval *bv = nullptr;
        int rc = a != nullptr ? ber_flatten(a, &bv) : -1;
        BerElement *d = a != nullptr ? ber_dup(a) : nullptr;
        if (k != 0) {
            // Any one of the three steps may be the one that meets the failed allocation, but a
            // failure must show up in at least one result.
            EXPECT_TRUE(a == nullptr || rc == -1 || d == nullptr);
        } else {
            EXPECT_EQ(rc, 0);
        }
        // A failed ber_flatten must leave null behind, since bv is passed to ber_bvfree in either
        // case.
        if (rc != 0) {
            EXPECT_EQ(bv, nullptr);
        }
        ber_free(d, 0);
        ber_bvfree(bv);
        ber_free(a, 1);
    });
}
