// The ldap_ memory functions go through the library's allocator, so what
// the library hands out can be released with them and vice versa.
#include <gtest/gtest.h>

#include <cstring>

#include "alloc_hooks.h"
#include "ldap.h"

TEST(LdapMemory, EveryFunctionUsesTheLibraryAllocator)
{
    const long base = testsupport::outstanding();
    auto *z = static_cast<unsigned char *>(ldap_memcalloc(4, 8));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], 0);
    char *s = ldap_strdup("directory");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "directory");
    auto *grown = static_cast<char *>(ldap_memrealloc(s, 100));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "directory");
    EXPECT_EQ(testsupport::outstanding(), base + 2);

    // A text array from ber_memalloc blocks, released at once.
    auto **vec = static_cast<void **>(ldap_memalloc(3 * sizeof(void *)));
    ASSERT_NE(vec, nullptr);
    vec[0] = ldap_strdup("a");
    vec[1] = ber_strdup("b");
    vec[2] = nullptr;
    EXPECT_EQ(testsupport::outstanding(), base + 5);
    ldap_memvfree(vec);
    ldap_memfree(grown);
    ber_memfree(z);
    EXPECT_EQ(testsupport::outstanding(), base);

    EXPECT_EQ(ldap_strdup(nullptr), nullptr);
    ldap_memfree(nullptr);
    ldap_memvfree(nullptr);
    testsupport::fail_nth_allocation(1);
    EXPECT_EQ(ldap_memalloc(10), nullptr);
    testsupport::fail_nth_allocation(0);
}
