// Filter generation: loading a filter configuration, selecting a list by
// tag and value, substitution, and the escaping that keeps a user's value
// from changing the structure of the filter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "filter_shape.h"
#include "ldap_pvt.h"

namespace {

// The configuration of the classic example: a tag line and three lists.
const char kPeople[] =
    "# people\n"
    "\"people\"\n"
    "\"^[0-9][0-9-]*$\" \" \" \"(telephoneNumber=*%v)\" \"phone number ends with\"\n"
    "\"^[a-z]+$\" \" \" \"(uid=%v)\" \"user id is\"\n"
    "\"^.[. ]\" \". \" \"(|(cn=%v1* %v2-)(cn=%v1*))\" \"first initial\" \"onelevel\"\n";

// Passes the text with its length and hands the descriptor to an owning wrapper, which tests false
// when loading returned null.
ldapint::OwnedFiltDesc load(const std::string &text)
{
    return ldapint::OwnedFiltDesc(
        ldap_init_getfilter_buf(text.data(), static_cast<ber_len_t>(text.size())));
}

// Every filter of one generation, as "filter [scope exact desc]" lines.
std::vector<std::string> generate(LDAPFiltDesc *lfd, const char *tag, const char *value)
{
    std::vector<std::string> out;
    // The position within a generation is kept in lfd, so the two calls work as a pair: the first
    // selects a list and gives its first filter, the second steps on until null. The fields are
    // copied into a string before the next call is made.
    for (LDAPFiltInfo *fi = ldap_getfirstfilter(lfd, tag, value); fi != nullptr;
         fi = ldap_getnextfilter(lfd)) {
        out.push_back(std::string(fi->lfi_filter) + " [" + std::to_string(fi->lfi_scope) + " " +
                      std::to_string(fi->lfi_isexact) + " " + fi->lfi_desc + "]");
    }
    return out;
}

// Runs ldap_build_filter on a buffer of buflen bytes and returns the text. The words are taken by
// value because a terminator is appended to them.
std::string build(const char *pattern, std::vector<const char *> words, const char *value = nullptr,
                  const char *prefix = nullptr, const char *suffix = nullptr,
                  const char *attr = nullptr, std::size_t buflen = 256)
{
    // The word array has no count; a null pointer ends it.
    words.push_back(nullptr);
    // One byte more than the function is told about, filled with '#', shows a write past the end.
    std::vector<char> buf(buflen + 1, '#');
    ldap_build_filter(buf.data(), static_cast<ber_len_t>(buflen), pattern, prefix, suffix, attr,
                      value, const_cast<char **>(words.data()));
    EXPECT_EQ(buf[buflen], '#') << "wrote past the buffer";
    // With a length of 0 not even a NUL is written, so the buffer must not be read as a string.
    return buflen != 0 ? std::string(buf.data()) : std::string();
}

}  // namespace

TEST(AssistGetfilter, ClassicConfigurationSelectsByValue)
{
    auto lfd = load(kPeople);
    ASSERT_TRUE(lfd);
    // The digits and hyphen match the first list. Its template puts "*" before the value, so the
    // filter is reported as inexact (0), and with no scope word the scope is 2, the subtree.
    EXPECT_EQ(generate(lfd.get(), "people", "555-1234"),
              std::vector<std::string>{"(telephoneNumber=*555-1234) [2 0 phone number ends with]"});
    EXPECT_EQ(generate(lfd.get(), "people", "smith"),
              std::vector<std::string>{"(uid=smith) [2 1 user id is]"});
    // The dot and space rule out the first two lists, while "j." matches "^.[. ]". Splitting at
    // the delimiters ". " gives the words "j" and "smith", which fill %v1 and %v2-. The word
    // "onelevel" gives scope 1.
    EXPECT_EQ(generate(lfd.get(), "people", "j. smith"),
              std::vector<std::string>{"(|(cn=j* smith)(cn=j*)) [1 0 first initial]"});
    // Tag patterns are extended regular expressions, unanchored.
    EXPECT_EQ(generate(lfd.get(), "^peo", "smith").size(), 1u);
    EXPECT_EQ(generate(lfd.get(), "(x|ople)$", "smith").size(), 1u);

    // Three kinds of miss: no tag matches, no list pattern matches the value, and a tag pattern
    // that does not compile. After a miss there is no generation to continue, so the next filter
    // is null too.
    EXPECT_TRUE(generate(lfd.get(), "groups", "smith").empty());
    EXPECT_TRUE(generate(lfd.get(), "people", "Smith!").empty());
    EXPECT_TRUE(generate(lfd.get(), "(", "smith").empty());  // no expression, no match
    EXPECT_EQ(ldap_getnextfilter(lfd.get()), nullptr);
    // Asking again after a miss is fine.
    EXPECT_EQ(generate(lfd.get(), "people", "555").size(), 1u);
}

TEST(AssistGetfilter, TemplateLinesExtendTheLastList)
{
    // A line of two or three tokens adds a filter to the list before it. Both such lines here
    // extend the "first initial" list, even the one after "other"; that tag applies only to the
    // list started below it.
    auto lfd = load(std::string(kPeople) +
                    "\"(cn=%v)\" \"exact\"\n"
                    "other\n"  // a tag line does not end the list
                    "\"(sn=%v)\" \"surname\" base\n"
                    "\".*\" \"\" \"(o=%v)\" \"organisation\"\n");
    ASSERT_TRUE(lfd);
    // Filters come in file order. %v inserts the value unsplit, so "j. smith" keeps its dot, and
    // the word "base" gives scope 0.
    EXPECT_EQ(generate(lfd.get(), "people", "j. smith"),
              (std::vector<std::string>{"(|(cn=j* smith)(cn=j*)) [1 0 first initial]",
                                        "(cn=j. smith) [2 1 exact]",
                                        "(sn=j. smith) [0 1 surname]"}));
    EXPECT_EQ(generate(lfd.get(), "other", "anything"),
              std::vector<std::string>{"(o=anything) [2 1 organisation]"});
}

TEST(AssistGetfilter, ListsNeedATagAndTemplatesNeedAList)
{
    // The first line has no list to extend and the second has no tag, so both are dropped without
    // failing the load. The tag pattern ".*" used below would match whatever tag they had. Scope
    // words are read without regard to case.
    auto lfd = load("\"(cn=%v)\" \"orphan\"\n"
                    "\".*\" \" \" \"(untagged=%v)\" \"never\"\n"
                    "t\n"
                    "\".*\" \" \" \"(tagged=%v)\" \"yes\" SubTree\n");
    ASSERT_TRUE(lfd);
    EXPECT_EQ(generate(lfd.get(), ".*", "v"),
              std::vector<std::string>{"(tagged=v) [2 1 yes]"});

    // A configuration with nothing but comments still loads; it gives a descriptor in which
    // lookups find nothing.
    auto empty = load("# nothing\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(ldap_getfirstfilter(empty.get(), ".*", "v"), nullptr);
}

TEST(AssistGetfilter, ReadingStopsAtEndButNotAtBlankLines)
{
    // The last line has eight tokens, a number that makes a load fail, so success shows that
    // reading stopped at END. The blank line in the middle neither stops reading nor closes the
    // list.
    auto lfd = load("t\n"
                    "\".*\" \" \" \"(a=%v)\" \"a\"\n"
                    "   \t\n"
                    "\"(b=%v)\" \"b\"\n"
                    "END\n"
                    "\"(c=%v)\" \"c\"\n"
                    "this line is never read because of END\n");
    ASSERT_TRUE(lfd);
    EXPECT_EQ(generate(lfd.get(), "t", "x"),
              (std::vector<std::string>{"(a=x) [2 1 a]", "(b=x) [2 1 b]"}));
}

TEST(AssistGetfilter, MalformedConfigurationsFailWithEinval)
{
    // Every text starts with a valid tag line, so the failure comes from what follows. In the
    // second text a complete list has already been read when the bad scope word turns up, and the
    // load still fails as a whole.
    const char *bad[] = {
        "t\n\".*\" \" \" \"(a=%v)\" \"a\" sub\n",          // unknown scope word
        "t\n\".*\" \" \" \"(a=%v)\" \"a\"\n\"(b)\" b sub\n",  // ... on a template line
        "t\n1 2 3 4 5 6\n",                                // six tokens
        "t\n1 2 3 4 5 6 7 8\n",
        "t\n\"^[a\" \" \" \"(a=%v)\" \"a\"\n",              // no regular expression
        "t\n\"a\\{1\" \" \" \"(a=%v)\" \"a\"\n",
    };
    for (const char *text : bad) {
        // Cleared before each load so that an EINVAL left by the previous text cannot satisfy the
        // check.
        errno = 0;
        EXPECT_FALSE(load(text)) << text;
        EXPECT_EQ(errno, EINVAL) << text;
    }
    // A null buffer gives null, while an empty text gives a descriptor without lists.
    EXPECT_EQ(ldap_init_getfilter_buf(nullptr, 4), nullptr);
    auto none = load("");
    EXPECT_TRUE(none);
}

TEST(AssistGetfilter, SubstitutionCodes)
{
    // A word number is a single digit, so "%v12" is word 1 followed by the character 2. Ranges are
    // cut to the words present: "%v2-9" of three words gives "b c", and "%v3-1" gives nothing. A
    // start of 0 counts from the first word in a range, but "%v0" alone is empty. A hyphen
    // directly after "%v" is ordinary text.
    const struct {
        const char *pattern;
        std::vector<const char *> words;
        // Inserted by a plain %v; when it is null, %v inserts nothing, even if there are words.
        const char *value;
        const char *want;
    } cases[] = {
        {"(cn=%v2-3)", {"a", "b"}, nullptr, "(cn=b)"},
        {"(sn=%v$)", {"a", "b"}, nullptr, "(sn=b)"},
        {"(sn=%v$)", {}, nullptr, "(sn=)"},
        {"100%%", {}, nullptr, "100%"},
        {"(cn=%v)", {"a", "b"}, "a b", "(cn=a b)"},
        {"(cn=%v)", {"a"}, nullptr, "(cn=)"},
        {"%v1 %v2 %v3", {"a", "b"}, nullptr, "a b "},
        {"%v12", {"a", "b"}, nullptr, "a2"},
        {"%v0", {"a"}, nullptr, ""},
        {"%v1-", {"a", "b", "c"}, nullptr, "a b c"},
        {"%v2-", {"a", "b", "c"}, nullptr, "b c"},
        {"%v0-2", {"a", "b", "c"}, nullptr, "a b"},
        {"%v2-9", {"a", "b", "c"}, nullptr, "b c"},
        {"%v3-1", {"a", "b", "c"}, nullptr, ""},
        {"%v4-", {"a", "b", "c"}, nullptr, ""},
        {"%v-", {"a"}, "val", "val-"},
        {"%x%(%)", {}, nullptr, "x()"},
        {"(cn=%a)", {}, nullptr, "(cn=a)"},
        {"trailing%", {}, nullptr, "trailing"},
        {"", {}, "v", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(build(c.pattern, c.words, c.value), c.want) << c.pattern;

    // %a takes the attribute name; with none given, as in the table above, the letter itself is
    // written. Prefix and suffix are copied unescaped, since they carry filter structure of their
    // own.
    EXPECT_EQ(build("(%a=%v)", {}, "x", nullptr, nullptr, "mail"), "(mail=x)");
    EXPECT_EQ(build("(cn=%v)", {}, "j", "(&(objectClass=person)", ")"),
              "(&(objectClass=person)(cn=j))");
    // Called directly because build() passes an array even when it has no words; here the array
    // pointer itself is null.
    std::vector<char> buf(16, '#');
    ldap_build_filter(buf.data(), 16, "(cn=%v1)", nullptr, nullptr, nullptr, "v", nullptr);
    EXPECT_STREQ(buf.data(), "(cn=)");  // no words at all
}

TEST(AssistGetfilter, ValuesCannotChangeTheFilterStructure)
{
    // In inserted text "(", ")" and "\" become a backslash and their two-digit hex code: \28, \29
    // and \5c. Because the backslash is escaped as well, the value a\2a turns into a\5c2a and does
    // not act as an escape of its own. The pattern's own parentheses are left alone.
    const struct {
        const char *pattern;
        const char *value;
        std::vector<const char *> words;
        const char *want;
    } cases[] = {
        {"(cn=%v)", "*)(uid=*", {}, "(cn=*\\29\\28uid=*)"},
        {"(cn=%v)", "x)(|(objectClass=*", {}, "(cn=x\\29\\28|\\28objectClass=*)"},
        {"(cn=%v)", "a\\2a", {}, "(cn=a\\5c2a)"},
        {"(cn=%v)", "\\", {}, "(cn=\\5c)"},
        {"(&(uid=%v1)(sn=%v2))", nullptr, {"x)(cn=*", "y"}, "(&(uid=x\\29\\28cn=*)(sn=y))"},
        {"(cn=%v1-)", nullptr, {"(", ")"}, "(cn=\\28 \\29)"},
        {"(cn=%v$)", nullptr, {"a", "b))"}, "(cn=b\\29\\29)"},
        // A "*" the user typed stays a wildcard.
        {"(cn=%v*)", "j*n", {}, "(cn=j*n*)"},
    };
    for (const auto &c : cases) {
        const std::string got = build(c.pattern, c.words, c.value);
        EXPECT_EQ(got, c.want) << c.pattern << " " << (c.value ? c.value : "");
        // Compares the parentheses of the result with those the pattern alone calls for, so a
        // value that added one would fail here independently of the expected text.
        EXPECT_EQ(testsupport::parens_of(got),
                  testsupport::template_parens(c.pattern, nullptr, nullptr, nullptr));
        EXPECT_TRUE(testsupport::escapes_well_formed(got)) << got;
    }

    // Through a whole generation as well, and a wildcard from the user
    // makes the filter inexact.
    auto lfd = load("t\n\".*\" \" \" \"(cn=%v)\" \"exact\"\n\"(sn=%v1)\" \"first word\"\n");
    ASSERT_TRUE(lfd);
    // The value contains no space, the only delimiter, so %v1 is the entire value and both
    // templates receive the same text.
    EXPECT_EQ(generate(lfd.get(), "t", "*)(uid=*"),
              (std::vector<std::string>{"(cn=*\\29\\28uid=*) [2 0 exact]",
                                        "(sn=*\\29\\28uid=*) [2 0 first word]"}));
    EXPECT_EQ(generate(lfd.get(), "t", "a(b"),
              (std::vector<std::string>{"(cn=a\\28b) [2 1 exact]", "(sn=a\\28b) [2 1 first word]"}));
}

TEST(AssistGetfilter, OutputStaysInsideTheBuffer)
{
    const std::string big(2000, 'x');
    auto lfd = load("t\n\".*\" \" \" \"(cn=%v)\" \"d\"\n");
    ASSERT_TRUE(lfd);
    LDAPFiltInfo *fi = ldap_getfirstfilter(lfd.get(), "t", big.c_str());
    ASSERT_NE(fi, nullptr);
    // The generated filter holds at most 1023 characters and a NUL. "(cn=" takes 4, which leaves
    // 1019 for the value, and the closing parenthesis is cut off. A filter cut short is still
    // returned, not reported as a failure.
    EXPECT_EQ(std::strlen(fi->lfi_filter), 1023u);
    EXPECT_EQ(std::string(fi->lfi_filter), "(cn=" + big.substr(0, 1019));

    // The length includes the NUL: 8 bytes hold the 7 characters "(cn=abc", and 10 bytes hold 9,
    // so only one of the two suffix characters fits.
    EXPECT_EQ(build("(cn=%v)", {}, "abc", nullptr, ")", nullptr, 8), "(cn=abc");
    EXPECT_EQ(build("(cn=%v)", {}, "abc", nullptr, "))", nullptr, 10), "(cn=abc))");
    // One byte has room for the NUL alone; with zero bytes the guard byte is the first of the
    // buffer and must stay untouched.
    EXPECT_EQ(build("abcdef", {}, nullptr, nullptr, nullptr, nullptr, 1), "");
    EXPECT_EQ(build("abcdef", {}, nullptr, nullptr, nullptr, nullptr, 0), "");
    // An escape does not fit in two bytes: it is left out whole, and
    // nothing after it is written.
    EXPECT_EQ(build("(cn=%v)", {}, "ab(c", nullptr, nullptr, nullptr, 8), "(cn=ab");
    // "(cn=ab" is 6 characters and the escape 3, so with the NUL exactly 10 bytes are needed; the
    // eleventh makes room for "c".
    EXPECT_EQ(build("(cn=%v)", {}, "ab(c", nullptr, nullptr, nullptr, 10), "(cn=ab\\28");
    EXPECT_EQ(build("(cn=%v)", {}, "ab(c", nullptr, nullptr, nullptr, 11), "(cn=ab\\28c");
    // The prefix counts against the same limit: 11 of its characters fill the buffer, and neither
    // pattern nor suffix is reached.
    EXPECT_EQ(build("(cn=%v)", {}, "a", "(&(objectClass=person)", ")", nullptr, 12),
              "(&(objectCl");
}

TEST(AssistGetfilter, GenerationKeepsItsOwnCopyOfTheValue)
{
    auto lfd = load("t\n\".*\" \" \" \"(cn=%v)\" \"a\"\n\"(sn=%v2)\" \"b\"\n");
    ASSERT_TRUE(lfd);
    char value[] = "ann lee";
    LDAPFiltInfo *fi = ldap_getfirstfilter(lfd.get(), "t", value);
    ASSERT_NE(fi, nullptr);
    EXPECT_STREQ(fi->lfi_filter, "(cn=ann lee)");
    // Overwrites the caller's value between two filters of one generation. The second filter must
    // still find "lee" as word 2, so neither the value nor its words may point into this array.
    std::memset(value, 'z', std::strlen(value));
    fi = ldap_getnextfilter(lfd.get());
    ASSERT_NE(fi, nullptr);
    EXPECT_STREQ(fi->lfi_filter, "(sn=lee)");
    EXPECT_STREQ(lfd->lfd_curval, "ann lee");
    EXPECT_EQ(ldap_getnextfilter(lfd.get()), nullptr);
}

TEST(AssistGetfilter, AffixesWrapEveryFilter)
{
    auto lfd = load("t\n\".*\" \" \" \"(cn=%v)\" \"a\"\n");
    ASSERT_TRUE(lfd);
    ldap_setfilteraffixes(lfd.get(), "(&(objectClass=person)", ")");
    EXPECT_STREQ(ldap_getfirstfilter(lfd.get(), "t", "x")->lfi_filter,
                 "(&(objectClass=person)(cn=x))");
    // A null pair removes the affixes, so the next generation gives the bare filter again.
    ldap_setfilteraffixes(lfd.get(), nullptr, nullptr);
    EXPECT_STREQ(ldap_getfirstfilter(lfd.get(), "t", "x")->lfi_filter, "(cn=x)");
    ldap_setfilteraffixes(nullptr, "a", "b");

    // With no memory the old pair stays: both affixes or neither.
    std::string last = "(&(o=start)";
    // last holds the prefix the descriptor should have at the moment and changes only when a call
    // succeeds. Each run asks for a different prefix, so a kept one can be told from a new one.
    ldap_setfilteraffixes(lfd.get(), last.c_str(), ")");
    testsupport::sweep_allocations([&](long k) {
        const std::string want = "(&(o=" + std::to_string(k) + ")";
        ldap_setfilteraffixes(lfd.get(), want.c_str(), "))");
        if (testsupport::failure_delivered()) {
            EXPECT_EQ(std::string(lfd->lfd_filtprefix), last) << k;
            // The suffix set before the sweep is ")", so this expects a run without a failure to
            // have stored "))" earlier.
            EXPECT_STREQ(lfd->lfd_filtsuffix, "))") << k;
        } else {
            EXPECT_EQ(std::string(lfd->lfd_filtprefix), want);
            EXPECT_STREQ(lfd->lfd_filtsuffix, "))");
            last = want;
        }
    });
}

TEST(AssistGetfilter, LoadsFromAFile)
{
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ldap-filter-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const std::string path = (dir / "ldapfilter.conf").string();
    std::ofstream(path, std::ios::binary) << kPeople;
    ldapint::OwnedFiltDesc lfd(ldap_init_getfilter(path.c_str()));
    ASSERT_TRUE(lfd);
    EXPECT_EQ(generate(lfd.get(), "people", "smith").size(), 1u);

    std::ofstream((dir / "empty").string(), std::ios::binary) << "";
    ldapint::OwnedFiltDesc empty(ldap_init_getfilter((dir / "empty").string().c_str()));
    EXPECT_TRUE(empty);
    EXPECT_EQ(ldap_init_getfilter((dir / "missing").string().c_str()), nullptr);
    // On Linux a directory can be opened for reading and fails only when it is read, so this case
    // differs from the missing file.
    EXPECT_EQ(ldap_init_getfilter(dir.string().c_str()), nullptr);  // a directory
    EXPECT_EQ(ldap_init_getfilter(nullptr), nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(AssistGetfilter, AllocationFailuresGiveNullAndLeakNothing)
{
    const std::string text = std::string(kPeople) + "\"(cn=%v)\" \"exact\"\n";
    // The descriptor is released when the lambda returns, so no run leaves memory behind for the
    // next one.
    const long n = testsupport::sweep_allocations([&](long k) {
        auto lfd = load(text);
        EXPECT_EQ(static_cast<bool>(lfd), k == 0) << k;
    });
    // A lower bound, because the exact count depends on how the loader divides its work.
    EXPECT_GT(n, 30);

    // Loaded before the sweep so that the failures fall on the lookups only; the same descriptor
    // serves all runs and must stay usable after a failed one.
    auto lfd = load(text);
    ASSERT_TRUE(lfd);
    testsupport::sweep_allocations([&](long k) {
        LDAPFiltInfo *fi = ldap_getfirstfilter(lfd.get(), "people", "j. smith");
        if (k == 0) {
            ASSERT_NE(fi, nullptr);
            EXPECT_STREQ(fi->lfi_filter, "(|(cn=j* smith)(cn=j*))");
        } else {
            // A lookup that runs out of memory leaves no generation half started: asking for the
            // next filter gives null as well.
            EXPECT_EQ(fi, nullptr) << k;
            EXPECT_EQ(ldap_getnextfilter(lfd.get()), nullptr);
        }
        // A lookup that selects nothing releases the value kept for the
        // last generation.
        EXPECT_EQ(ldap_getfirstfilter(lfd.get(), "nomatch", "x"), nullptr);
    });
    ldap_getfilter_free(nullptr);
}
