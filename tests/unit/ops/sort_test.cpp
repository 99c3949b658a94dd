// Client-side sorting of value arrays and the case-insensitive comparator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap-int.h"

namespace {

std::string joined(char **vals)
{
    std::string out;
    for (; *vals != nullptr; ++vals) out += std::string(*vals) + ",";
    return out;
}

int reversed(const void *a, const void *b) { return -ldap_sort_strcasecmp(a, b); }

TEST(SortValues, SortsInPlaceUpToTheTerminatorWithTheCallersComparator)
{
    char b[] = "beta", a[] = "Alpha", c[] = "gamma", a2[] = "alpha", z[] = "Zed";
    char *vals[] = {b, c, z, a, nullptr, a2};
    EXPECT_EQ(ldap_sort_values(nullptr, vals, ldap_sort_strcasecmp), 0);
    EXPECT_EQ(joined(vals), "Alpha,beta,gamma,Zed,");
    EXPECT_EQ(vals[5], a2);  // past the terminator: untouched

    EXPECT_EQ(ldap_sort_values(nullptr, vals, reversed), 0);
    EXPECT_EQ(joined(vals), "Zed,gamma,beta,Alpha,");

    char *empty[] = {nullptr};
    EXPECT_EQ(ldap_sort_values(nullptr, empty, ldap_sort_strcasecmp), 0);
    char *one[] = {b, nullptr};
    EXPECT_EQ(ldap_sort_values(nullptr, one, ldap_sort_strcasecmp), 0);
    EXPECT_EQ(one[0], b);
}

TEST(SortStrcasecmp, ComparesTheTextsTheArgumentsPointTo)
{
    const char *x = "abc", *y = "ABD", *z = "aBc", *e = "";
    EXPECT_LT(ldap_sort_strcasecmp(&x, &y), 0);
    EXPECT_GT(ldap_sort_strcasecmp(&y, &x), 0);
    EXPECT_EQ(ldap_sort_strcasecmp(&x, &z), 0);
    EXPECT_LT(ldap_sort_strcasecmp(&e, &x), 0);
}

}  // namespace
