// Friendly-name maps: loading the map file once into the caller's variable,
// lookups, and releasing the map.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "alloc_hooks.h"
#include "ldap_pvt.h"

namespace {

// Gives each test its own temporary directory and an unset map pointer. write() replaces the map
// file and lookup() passes the address of map_, so the first successful lookup fills map_ and
// later ones in the same test reuse it.
class AssistFriendly : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ldap-friendly-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = (dir_ / "map").string();
    }
    void TearDown() override
    {
        // Runs even when the test has already freed the map or never loaded one; map_ is null
        // then, which the release function accepts.
        ldap_free_friendlymap(&map_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void write(const std::string &text) const
    {
        std::ofstream(path_, std::ios::binary) << text;
    }
    // Turns a null result into the text "(null)", because building a std::string from a null
    // pointer is undefined behaviour.
    std::string lookup(const char *name)
    {
        const char *r = ldap_friendly_name(path_.c_str(), name, &map_);
        return r != nullptr ? r : "(null)";
    }

    std::filesystem::path dir_;
    std::string path_;
    // Has to start as null: a null pointer means that no map is loaded yet and makes the next
    // lookup read the file.
    LDAPFriendlyMap *map_ = nullptr;
};

}  // namespace

TEST_F(AssistFriendly, LooksUpIgnoringCaseAndFallsBackToTheName)
{
    write("# countries\nUS\tUnited States\nGB\tUnited Kingdom\n");
    EXPECT_EQ(lookup("us"), "United States");
    EXPECT_EQ(lookup("Gb"), "United Kingdom");
    const char *fr = "FR";
    // Both sides are const char pointers, so this compares addresses and not text.
    EXPECT_EQ(ldap_friendly_name(path_.c_str(), fr, &map_), fr);  // the argument itself
    // The file was read by the first lookup only.
    std::filesystem::remove(path_);
    EXPECT_EQ(lookup("US"), "United States");
}

TEST_F(AssistFriendly, LinesAreSplitAtTheirFirstTab)
{
    write("XX\n"                 // no tab: no entry
          "A\tB\tC\n"            // further tabs belong to the display name
          "#C\tcomment\n"
          "\tempty terse name\n"
          "E\t\n"
          "dup\tfirst\n"
          "DUP\tsecond\n"
          "Q\t\"quoted\" name\n"
          "CR\twindows line\r\n"
          "last\tno line end");
    EXPECT_EQ(lookup("XX"), "XX");
    EXPECT_EQ(lookup("a"), "B\tC");
    EXPECT_EQ(lookup("#C"), "#C");
    EXPECT_EQ(lookup(""), "empty terse name");
    EXPECT_EQ(lookup("e"), "");
    EXPECT_EQ(lookup("dup"), "first");
    EXPECT_EQ(lookup("q"), "\"quoted\" name");
    EXPECT_EQ(lookup("cr"), "windows line");
    EXPECT_EQ(lookup("LAST"), "no line end");
    int entries = 0;
    // The map is an array ended by an element whose lf_unfriendly is null. Of the ten lines
    // written, "XX" and "#C" give no entry, which leaves 8. "DUP" is counted although a lookup
    // stops at the earlier "dup".
    for (const LDAPFriendlyMap *e = map_; e->lf_unfriendly != nullptr; ++e) ++entries;
    EXPECT_EQ(entries, 8);
}

TEST_F(AssistFriendly, OverLongLinesAreReadInPieces)
{
    // A line of 4095 bytes fills one piece; what follows it on the same
    // line is read as a line of its own.
    const std::string head(4095, 'h');
    write(head + "tail\tpiece\n" + "k\tv\n");
    EXPECT_EQ(lookup("tail"), "piece");
    EXPECT_EQ(lookup("k"), "v");
    // The first piece holds 4095 letters and no tab, so it made no entry and the lookup returns
    // its argument.
    EXPECT_EQ(lookup(head.c_str()), head);
}

TEST_F(AssistFriendly, MissingFileIsTriedAgainOnEveryLookup)
{
    EXPECT_EQ(lookup("US"), "US");
    EXPECT_EQ(map_, nullptr);
    write("US\tUnited States\n");
    EXPECT_EQ(lookup("US"), "United States");
}

TEST_F(AssistFriendly, EmptyFileGivesAnEmptyMapThatIsKept)
{
    write("# nothing here\n\nno tab\n");
    EXPECT_EQ(lookup("x"), "x");
    ASSERT_NE(map_, nullptr);
    // Loaded but empty differs from not loaded: map_ points to an array whose first element is
    // already the terminator.
    EXPECT_EQ(map_[0].lf_unfriendly, nullptr);
    write("x\ty\n");
    EXPECT_EQ(lookup("x"), "x");  // not read again until freed
    // Releasing also resets the caller's pointer to null, and that is what makes the next lookup
    // read the rewritten file.
    ldap_free_friendlymap(&map_);
    EXPECT_EQ(map_, nullptr);
    EXPECT_EQ(lookup("x"), "y");
}

TEST_F(AssistFriendly, NoMapVariableSetsEinval)
{
    write("US\tUnited States\n");
    errno = 0;
    const char *us = "US";
    EXPECT_EQ(ldap_friendly_name(path_.c_str(), us, nullptr), us);
    EXPECT_EQ(errno, EINVAL);
    // With no file name the name comes back unchanged and the map variable stays null; a null name
    // gives null.
    EXPECT_EQ(ldap_friendly_name(nullptr, us, &map_), us);
    EXPECT_EQ(map_, nullptr);
    EXPECT_EQ(ldap_friendly_name(path_.c_str(), nullptr, &map_), nullptr);
    ldap_free_friendlymap(nullptr);
    LDAPFriendlyMap *none = nullptr;
    ldap_free_friendlymap(&none);
}

TEST_F(AssistFriendly, AllocationFailuresFallBackToTheNameAndLeakNothing)
{
    write("US\tUnited States\nGB\tUnited Kingdom\nDE\tGermany\n");
    // k is 0 in the run where no allocation fails; otherwise it tells which allocation fails.
    const long n = testsupport::sweep_allocations([&](long k) {
        const std::string got = lookup("de");
        if (k == 0) {
            EXPECT_EQ(got, "Germany");
        } else {
            EXPECT_EQ(got, "de") << k;
            EXPECT_EQ(map_, nullptr) << k;  // a later lookup tries again
        }
        // Each run must start with a null map_. Otherwise a map kept from the clean run would
        // answer the next lookup without allocating.
        ldap_free_friendlymap(&map_);
    });
    // Three entries make 1 + 3 * 2 = 7 allocations.
    EXPECT_EQ(n, 7);  // the array, two strings per entry
}
