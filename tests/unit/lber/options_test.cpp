/*
 * Checks the option calls on a single element and, with a null item, on the library as a whole.
 * Element options are views of the buffer pointers, so setting one changes what the others report
 * and where the next read starts. Refused calls return -1 and mostly record a bad parameter.
 */
#include <gtest/gtest.h>

#include "lber-int.h"

TEST(Options, ElementOptions)
{
    BerElement *ber = ber_alloc();
    // Bits 0 and 16 are set; reading back 1 shows that the upper one does not survive storage.
    int v = 0x10001;
    ASSERT_EQ(ber_set_option(ber, BER_OPTION_FLAGS, &v), 0);
    int got = 0;
    ASSERT_EQ(ber_get_option(ber, BER_OPTION_FLAGS, &got), 0);
    EXPECT_EQ(got, 1);
    v = 0x13;
    ASSERT_EQ(ber_set_option(ber, BER_OPTION_DEBUG, &v), 0);
    ASSERT_EQ(ber_get_option(ber, BER_OPTION_DEBUG, &got), 0);
    EXPECT_EQ(got, 0x13);

    ASSERT_EQ(ber_write(ber, "0123456789", 10, 0), 10);
    ber_len_t n = 0;
    ASSERT_EQ(ber_get_option(ber, BER_OPTION_WRITTEN, &n), 0);
    EXPECT_EQ(n, 10u);
    ASSERT_EQ(ber_get_option(ber, BER_OPTION_TOTAL, &n), 0);
    // The total is the buffer's capacity at this point, not the ten octets written.
    EXPECT_EQ(n, 1024u);
    ber_reset(ber, 1);
    // Limits the readable part to four octets, so the request for ten returns four.
    n = 4;
    ASSERT_EQ(ber_set_option(ber, BER_OPTION_REMAINING, &n), 0);
    char out[10];
    EXPECT_EQ(ber_read(ber, out, 10), 4);
    n = 2;
    ASSERT_EQ(ber_set_option(ber, BER_OPTION_WRITTEN, &n), 0);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf + 2);
    // With the position at offset 2, an end at 6 leaves 6 - 2 = 4 remaining.
    n = 6;
    ASSERT_EQ(ber_set_option(ber, BER_OPTION_TOTAL, &n), 0);
    ASSERT_EQ(ber_get_option(ber, BER_OPTION_REMAINING, &n), 0);
    EXPECT_EQ(n, 4u);
    ber_free(ber, 1);
}

struct Refusal {
    int option;
    bool on_element;
    bool get;
    int expected_errno;  // -1: left unchanged
};

TEST(Options, RefusalsAndErrorNumbers)
{
    BerElement *ber = ber_alloc();
    const Refusal cases[] = {
        {BER_OPTION_FLAGS, false, true, BER_ERR_BAD_PARAM},
        {BER_OPTION_FLAGS, false, false, BER_ERR_BAD_PARAM},
        {BER_OPTION_REMAINING, false, true, BER_ERR_BAD_PARAM},
        {BER_OPTION_TOTAL, false, false, BER_ERR_BAD_PARAM},
        {BER_OPTION_WRITTEN, false, true, BER_ERR_BAD_PARAM},
        {BER_OPTION_LOG_FN, false, true, BER_ERR_BAD_PARAM},
        {BER_OPTION_MEMORY_FNS, false, true, BER_ERR_BAD_PARAM},
        {BER_OPTION_ERROR_FILE, false, true, BER_ERR_BAD_PARAM},
        {BER_OPTION_MEMORY_INUSE, false, true, -1},
        {BER_OPTION_MEMORY_INUSE, false, false, -1},
        {0x8003, false, true, BER_ERR_BAD_PARAM},
        {0x8003, false, false, BER_ERR_BAD_PARAM},
        {BER_OPTION_LOG_FN, true, false, BER_ERR_BAD_PARAM},
        {BER_OPTION_MEMORY_INUSE, true, true, BER_ERR_BAD_PARAM},
        {42, true, true, BER_ERR_BAD_PARAM},
    };
    for (const auto &c : cases) {
        long value = 0;
        // A recognisable old value: the cases marked -1 must leave exactly this behind.
        ber_int_errno = 77;
        void *item = c.on_element ? ber : nullptr;
        const int rc = c.get ? ber_get_option(item, c.option, &value)
                             : ber_set_option(item, c.option, &value);
        EXPECT_EQ(rc, -1) << c.option;
        EXPECT_EQ(ber_int_errno, c.expected_errno == -1 ? 77 : c.expected_errno) << c.option;
    }
    ber_int_errno = 0;
    EXPECT_EQ(ber_get_option(ber, BER_OPTION_FLAGS, nullptr), -1);
    EXPECT_EQ(ber_int_errno, BER_ERR_BAD_PARAM);
    ber_free(ber, 1);
}

TEST(Options, GlobalDebugLevelIsTheDefaultOfNewElements)
{
    // Expects the level to be 0 still, so nothing earlier in the process may have set it.
    int level = 0;
    ASSERT_EQ(ber_get_option(nullptr, BER_OPTION_DEBUG, &level), 0);
    EXPECT_EQ(level, 0);
    level = 2;
    ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_DEBUG, &level), 0);
    BerElement *ber = ber_alloc();
    EXPECT_EQ(ber->ber_opts.lbo_debug, 2);
    ber_free(ber, 1);
    EXPECT_EQ(ber_int_options.lbo_valid, 1);
}
