// The configuration sources and their precedence, each case in a private
// world of temporary files and variables (session_env.h).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config_state.h"
#include "session_env.h"

namespace {

using sessiontest::State;

// One configuration file to create before the library reads its settings. The text is written as
// it stands, so each case supplies its own line ends, including CRLF or a missing final newline.
struct File {
    const char *where;  // "sys", or a path under the temporary root
    std::string text;
};

// A scenario and its outcome. Only differences from the defaults are listed, but the whole state
// is compared, so a case also fails when an option it doesn't mention changes.
struct Case {
    const char *name;
    std::vector<File> files;
    // A null value removes the variable, while "" sets it to an empty string. The two differ: an
    // empty LDAPNOINIT still counts as present, and an empty LDAPBASE clears the base.
    std::vector<std::pair<const char *, const char *>> env;  // "{root}" = temporary root
    // Keys must be spelled as in builtin_defaults(), since an unknown key would be added to the
    // expected state and never match. An unset string is written "-", not null.
    std::vector<std::pair<const char *, const char *>> changed;  // from the built-in defaults
};

// Replaces every "{root}" in a value, because the temporary path is known only at run time. The
// search restarts from the beginning after each replacement, so the root path must not contain the
// marker itself.
std::string expand(const testsupport::SessionEnv &world, std::string s)
{
    const std::string key = "{root}";
    for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key))
        s.replace(pos, key.size(), world.root());
    return s;
}

// Builds the case's world and returns the resulting state. Files and variables must all be in
// place before state_of(), which triggers the one-time read. The table relies on each new
// SessionEnv letting the library initialise afresh. The returned strings are copies, so they
// outlive the world.
State configured(const Case &c)
{
    testsupport::SessionEnv world;
    for (const File &f : c.files) {
        if (std::string(f.where) == "sys")
            world.write(world.sysconf(), f.text);
        else
            world.write(f.where, f.text);
    }
    for (const auto &[name, value] : c.env) {
        if (value == nullptr)
            world.unset(name);
        else
            world.set(name, expand(world, value).c_str());
    }
    return sessiontest::state_of(nullptr);
}

// There is no newline at the end: the SIZELIMIT text that follows is on the same physical line,
// yet it starts the next piece and is therefore obeyed.
const std::string long_comment = "# " + std::string(125, 'x');  // exactly one 127-byte piece
const std::string long_base = "BASE " + std::string(150, 'a');
// "BASE " takes 5 of the 127 bytes, leaving 122 for the value. The other 28 letters form a piece
// of their own that matches no keyword.
const std::string long_base_first_piece(122, 'a');

// An empty last list doesn't always mean that nothing was applied. "SIZELIMIT 5" then "SIZELIMIT
// abc" ends at 0, and referrals switched off then on end at 1, both equal to the defaults. HOST
// takes the default port in force when it is read, so the order of HOST and PORT matters. The long
// strings must stay defined above this table, which uses them while it is being initialised.
const Case cases[] = {
    {"nothing configured", {}, {}, {}},
    {"LDAPNOINIT, even empty, ignores every source",
     {{"sys", "BASE o=sys\n"}, {"home/ldaprc", "SIZELIMIT 5\n"}, {"cwd/ldaprc", "PORT 1\n"}},
     {{"LDAPNOINIT", ""}, {"LDAPBASE", "o=env"}},
     {}},

    // Who may set the bind DN: user files and the environment only.
    {"BINDDN in the system file", {{"sys", "BINDDN cn=sys\nBASE o=sys\n"}}, {}, {{"base", "o=sys"}}},
    {"BINDDN in HOME/ldaprc", {{"home/ldaprc", "BINDDN cn=a\n"}}, {}, {{"binddn", "cn=a"}}},
    {"BINDDN in HOME/.ldaprc", {{"home/.ldaprc", "BINDDN cn=b\n"}}, {}, {{"binddn", "cn=b"}}},
    {"BINDDN in ./ldaprc", {{"cwd/ldaprc", "BINDDN cn=c\n"}}, {}, {{"binddn", "cn=c"}}},
    {"LDAPBINDDN", {}, {{"LDAPBINDDN", "cn=env"}}, {{"binddn", "cn=env"}}},
    {"BINDDN in the file named by LDAPCONF, read as a system file",
     {{"other.conf", "BINDDN cn=conf\nBASE o=conf\n"}},
     {{"LDAPCONF", "{root}/other.conf"}},
     {{"base", "o=conf"}}},

    // Each later source overrides the earlier ones.
    {"user files override the system file in order",
     {{"sys", "BASE o=1\n"}, {"home/ldaprc", "BASE o=2\n"}, {"home/.ldaprc", "BASE o=3\n"}},
     {},
     {{"base", "o=3"}}},
    {"./ldaprc comes after the home files",
     {{"home/ldaprc", "BASE o=2\n"}, {"home/.ldaprc", "BASE o=3\n"}, {"cwd/ldaprc", "BASE o=4\n"}},
     {},
     {{"base", "o=4"}}},
    {"LDAPCONF comes after the user files",
     {{"cwd/ldaprc", "BASE o=4\n"}, {"other.conf", "BASE o=5\n"}},
     {{"LDAPCONF", "{root}/other.conf"}},
     {{"base", "o=5"}}},
    {"LDAPRC names user files read after LDAPCONF",
     {{"other.conf", "BASE o=5\n"}, {"home/myrc", "BASE o=6\nBINDDN cn=6\n"}},
     {{"LDAPCONF", "{root}/other.conf"}, {"LDAPRC", "myrc"}},
     {{"base", "o=6"}, {"binddn", "cn=6"}}},
    {"LDAPRC also finds HOME/.name and ./name",
     {{"home/.myrc", "SIZELIMIT 3\n"}, {"cwd/myrc", "TIMELIMIT 4\n"}},
     {{"LDAPRC", "myrc"}},
     {{"size", "3"}, {"time", "4"}}},
    {"the environment comes last",
     {{"home/myrc", "BASE o=6\n"}},
     {{"LDAPRC", "myrc"}, {"LDAPBASE", "o=7"}},
     {{"base", "o=7"}}},
    {"without HOME only ./ldaprc is read",
     {{"home/ldaprc", "SIZELIMIT 1\n"}, {"cwd/ldaprc", "TIMELIMIT 2\n"}},
     {{"HOME", nullptr}},
     {{"time", "2"}}},

    // Keyword forms.
    {"deref Searching", {{"sys", "deref Searching\n"}}, {}, {{"deref", "1"}}},
    {"DEREF sometimes keeps the value",
     {{"sys", "DEREF always\nDEREF sometimes\n"}}, {}, {{"deref", "3"}}},
    {"LDAPDEREF", {}, {{"LDAPDEREF", "FINDING"}}, {{"deref", "2"}}},
    {"REFERRALS off", {{"sys", "REFERRALS off\n"}}, {}, {{"referrals", "0"}}},
    {"REFERRALS 0", {{"sys", "REFERRALS 0\n"}}, {}, {{"referrals", "0"}}},
    {"REFERRALS no", {{"sys", "REFERRALS no\n"}}, {}, {{"referrals", "0"}}},
    {"referrals TRUE", {{"sys", "REFERRALS off\nreferrals TRUE\n"}}, {}, {}},
    {"RESTART yes and LDAPREFERRALS=off",
     {{"sys", "RESTART yes\n"}}, {{"LDAPREFERRALS", "off"}}, {{"restart", "1"}, {"referrals", "0"}}},
    {"SIZELIMIT abc", {{"sys", "SIZELIMIT 5\nSIZELIMIT abc\n"}}, {}, {}},
    {"SIZELIMIT 50x", {{"sys", "SIZELIMIT 50x\n"}}, {}, {{"size", "50"}}},
    {"TIMELIMIT -3", {{"sys", "TIMELIMIT -3\n"}}, {}, {{"time", "-3"}}},
    {"a number beyond an int is held at its limit",
     {{"sys", "SIZELIMIT 99999999999999\n"}}, {}, {{"size", "2147483647"}}},

    // Line syntax.
    {"HOST with no value", {{"sys", "HOST\nHOST   \n"}}, {}, {}},
    {"a '#' after blanks matches no keyword",
     {{"sys", "  # note\n#BASE o=x\n"}}, {}, {}},
    {"leading blanks, two hosts",
     {{"sys", "   HOST  alpha  beta:1389\n"}}, {},
     {{"uri", "ldap://alpha:389/ ldap://beta:1389/"}}},
    {"tabs, CRLF and any case",
     {{"sys", "\tbase\to=tab  x \r\nSizeLimit 9\r\n"}}, {}, {{"base", "o=tab  x"}, {"size", "9"}}},
    {"unknown keywords are ignored", {{"sys", "FOO bar\nBASE o=x\n"}}, {}, {{"base", "o=x"}}},
    {"HOST before PORT keeps port 389",
     {{"sys", "HOST h1\nPORT 1389\n"}}, {}, {{"uri", "ldap://h1:389/"}, {"port", "1389"}}},
    {"PORT before HOST",
     {{"sys", "PORT 1389\nHOST h1\n"}}, {}, {{"uri", "ldap://h1:1389/"}, {"port", "1389"}}},
    {"LDAPPORT changes only the default port",
     {{"sys", "HOST h1\n"}}, {{"LDAPPORT", "1389"}}, {{"uri", "ldap://h1:389/"}, {"port", "1389"}}},
    {"URI, and a bad URI keeps the list",
     {{"sys", "URI ldap://u1/ ldaps://u2:1636/\nURI notaurl\n"}}, {},
     {{"uri", "ldap://u1:389/ ldaps://u2:1636/"}}},
    {"LDAPHOST", {}, {{"LDAPHOST", "e1,e2:7"}}, {{"uri", "ldap://e1:389/ ldap://e2:7/"}}},
    {"LDAPURI", {}, {{"LDAPURI", "ldap://e3:9/"}}, {{"uri", "ldap://e3:9/"}}},
    {"LDAPBASE empty clears a file's base",
     {{"sys", "BASE o=file\n"}}, {{"LDAPBASE", ""}}, {}},
    {"an empty BASE line is skipped", {{"sys", "BASE o=file\nBASE \n"}}, {}, {{"base", "o=file"}}},
    {"a long line arrives in 127-byte pieces",
     {{"sys", long_comment + "SIZELIMIT 7\n" + long_base + "\n"}}, {},
     {{"size", "7"}, {"base", long_base_first_piece.c_str()}}},
    {"a missing LDAPCONF file is skipped",
     {{"sys", "BASE o=sys\n"}}, {{"LDAPCONF", "{root}/absent.conf"}}, {{"base", "o=sys"}}},
};

}  // namespace

TEST(SessionConfig, SourcesAndPrecedenceTable)
{
    for (const Case &c : cases) {
        // A fresh copy for each case, so one case's changes don't leak into the next.
        State expected = sessiontest::builtin_defaults();
        for (const auto &[key, value] : c.changed) expected[key] = value;
        // Both sides are sorted maps, so their lines come out in the same key order. A mismatch
        // doesn't stop the loop, and the name tells which case failed.
        EXPECT_EQ(sessiontest::render(configured(c)), sessiontest::render(expected)) << c.name;
    }
}

TEST(SessionConfig, ConfigurationIsReadOncePerProcess)
{
    testsupport::SessionEnv world;
    world.write(world.sysconf(), "BASE o=first\n");
    // This first call makes the library read its sources, so the later changes come too late.
    EXPECT_EQ(sessiontest::state_of(nullptr)["base"], "o=first");
    // Neither a changed file nor a changed environment has any effect now.
    world.write(world.sysconf(), "BASE o=second\n");
    // The environment outranks files, so a second read would show up as "o=env".
    world.set("LDAPBASE", "o=env");
    LDAP *ld = nullptr;
    // A new handle takes its options from the library-wide block, so its base shows whether
    // creating it caused another read. The assertion stops the test before a null handle is
    // dereferenced.
    ASSERT_EQ(ldap_create(&ld), 0);
    EXPECT_STREQ(ld->ld_options.ldo_defbase, "o=first");
    // The handle was created but never used for a request, so it is released directly instead of
    // through an unbind.
    ldap_int_destroy_handle(ld);
}

TEST(SessionConfig, EnvironmentReaderTakesAnyPrefixOfAtMostEightCharacters)
{
    testsupport::SessionEnv world;
    // Keeps the initialisation below from applying any source, so the bases checked afterwards
    // come from the direct calls, which LDAPNOINIT doesn't block.
    world.set("LDAPNOINIT", "1");
    world.set("ABCDEFGHBASE", "o=eight");
    world.set("XBASE", "o=x");
    (void)sessiontest::state_of(nullptr);
    // Of these eleven characters only the first eight, "ABCDEFGH", are used, and with "BASE"
    // appended they name the variable ABCDEFGHBASE.
    ldap_int_init_w_env(&ldap_int_global_options, "ABCDEFGHIJK");
    EXPECT_STREQ(ldap_int_global_options.ldo_defbase, "o=eight");
    // A short prefix is used whole, giving XBASE, and the new value replaces the base left by the
    // previous call.
    ldap_int_init_w_env(&ldap_int_global_options, "X");
    EXPECT_STREQ(ldap_int_global_options.ldo_defbase, "o=x");
}

TEST(SessionConfig, AUserFileUnderALongHomeIsFound)
{
    testsupport::SessionEnv world;
    // Deeper than any fixed-size path buffer would hold.
    std::string home = world.home();
    // Adds 30 × 61 = 1830 characters. The length is spread over many directories because file
    // systems commonly limit a single name to 255 bytes.
    for (int i = 0; i < 30; ++i) home += "/" + std::string(60, 'd');
    std::filesystem::create_directories(home);
    world.set("HOME", home.c_str());
    // BINDDN is honoured in user files but not in the system file, so finding it proves that this
    // file was read.
    world.write(home + "/.ldaprc", "BINDDN cn=deep\n");
    EXPECT_EQ(sessiontest::state_of(nullptr)["binddn"], "cn=deep");
}
