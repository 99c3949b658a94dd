#include <gtest/gtest.h>

#include <cstring>

#include "alloc_hooks.h"
#include "lber-int.h"

TEST(Memory, ZeroSizesReturnNullWithoutError)
{
    ber_int_errno = 0;
    EXPECT_EQ(ber_memalloc(0), nullptr);
    EXPECT_EQ(ber_memcalloc(0, 8), nullptr);
    EXPECT_EQ(ber_memcalloc(8, 0), nullptr);
    EXPECT_EQ(ber_int_errno, 0);
    void *p = ber_memalloc(16);
    ASSERT_NE(p, nullptr);
    const long before = testsupport::outstanding();
    EXPECT_EQ(ber_memrealloc(p, 0), nullptr);
    EXPECT_EQ(testsupport::outstanding(), before - 1);
}
