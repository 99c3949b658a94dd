// Installing memory functions needs a library that has never run, so these
// tests are started without the test driver's own allocator (see the driver).
#include <gtest/gtest.h>

#include <cstdlib>

#include "alloc_hooks.h"
#include "lber-int.h"

namespace {

int mallocs = 0;
int frees = 0;
void *my_malloc(ber_len_t n)
{
    ++mallocs;
    return std::malloc(n);
}
void *my_calloc(ber_len_t n, ber_len_t s)
{
    ++mallocs;
    return std::calloc(n, s);
}
void *my_realloc(void *p, ber_len_t n)
{
    if (p == nullptr) ++mallocs;
    return std::realloc(p, n);
}
void my_free(void *p)
{
    if (p != nullptr) ++frees;
    std::free(p);
}

void skip_if_library_used()
{
    if (testsupport::allocator_installed())
        GTEST_SKIP() << "needs a fresh process (run through ctest)";
}

}  // namespace

TEST(MemoryInstall, InstalledFunctionsSeeEveryAllocation)
{
    skip_if_library_used();
    BerMemoryFunctions fns = {my_malloc, my_calloc, my_realloc, my_free};
    ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_MEMORY_FNS, &fns), 0);
    EXPECT_EQ(mallocs, 1);  // the library's own copy of the table
    BerElement *ber = ber_alloc_t(0);
    ASSERT_NE(ber, nullptr);
    const char bytes[] = "0123456789";
    EXPECT_EQ(ber_write(ber, bytes, 10, 0), 10);
    berval *bv = nullptr;
    ASSERT_EQ(ber_flatten(ber, &bv), 0);
    ber_bvfree(bv);
    ber_free(ber, 1);
    EXPECT_EQ(mallocs, 5);  // table, element, buffer, value, its octets
    EXPECT_EQ(frees, 4);
    // A second installation is refused.
    EXPECT_EQ(ber_set_option(nullptr, BER_OPTION_MEMORY_FNS, &fns), -1);
    EXPECT_EQ(ber_int_errno, BER_ERR_BAD_PARAM);
}

TEST(MemoryInstall, RefusedOnceTheLibraryHasRun)
{
    skip_if_library_used();
    BerElement *ber = ber_alloc();
    ber_free(ber, 1);
    BerMemoryFunctions fns = {my_malloc, my_calloc, my_realloc, my_free};
    ber_int_errno = 0;
    EXPECT_EQ(ber_set_option(nullptr, BER_OPTION_MEMORY_FNS, &fns), -1);
    EXPECT_EQ(ber_int_errno, BER_ERR_BAD_PARAM);
    EXPECT_EQ(mallocs, 0);
}

TEST(MemoryInstall, RefusedWithAMissingFunction)
{
    skip_if_library_used();
    BerMemoryFunctions fns = {my_malloc, my_calloc, nullptr, my_free};
    EXPECT_EQ(ber_set_option(nullptr, BER_OPTION_MEMORY_FNS, &fns), -1);
    EXPECT_EQ(ber_int_errno, BER_ERR_BAD_PARAM);
    EXPECT_EQ(mallocs, 0);
    // The refusal does not count as use: a complete table is still accepted.
    fns.bmf_realloc = my_realloc;
    EXPECT_EQ(ber_set_option(nullptr, BER_OPTION_MEMORY_FNS, &fns), 0);
}
