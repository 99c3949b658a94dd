/*
 * Parses, recognises, unescapes, copies and renders LDAP URLs and compares the outcome with fixed
 * texts. A descriptor is flattened into one line in which NULL and the empty string look
 * different, so a single comparison covers its fields. Inputs for parsing and unescaping from the
 * tables are placed in heap blocks of their exact size. Descriptors are mostly handed to an owner
 * right after a successful parse, before an assertion can leave the test. The last test makes the
 * allocations of parsing and copying fail one after another and checks the code returned and that
 * no descriptor comes back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ldap_pvt.h"

namespace {

// An empty string gives "" while NULL gives "-", which lets the tables tell a field that is absent
// from one that is present but empty. A real value of "-" would look like NULL, so the cases avoid
// it.
std::string opt(const char *s)
{
    return s != nullptr ? std::string(s) : std::string("-");
}

std::string opt(char **a)
{
    if (a == nullptr) return "-";
    std::string out;
    // The comma goes before each element but the first, so {"cn", "mail"} becomes "cn,mail" with
    // none left at the end.
    for (char **v = a; *v != nullptr; ++v) {
        if (v != a) out += ',';
        out += *v;
    }
    return out;
}

// Every field of a descriptor in one line, "-" for NULL:
// scheme|host|port|dn|attrs|scope|filter|exts|crit
std::string canon(const LDAPURLDesc *lud)
{
    // lud_next is not part of the text, so a test that cares about the link has to check it
    // separately.
    return opt(lud->lud_scheme) + "|" + opt(lud->lud_host) + "|" + std::to_string(lud->lud_port) +
           "|" + opt(lud->lud_dn) + "|" + opt(lud->lud_attrs) + "|" +
           std::to_string(lud->lud_scope) + "|" + opt(lud->lud_filter) + "|" +
           opt(lud->lud_exts) + "|" + std::to_string(lud->lud_crit_exts);
}

std::string rendered(const LDAPURLDesc *lud)
{
    // The owner releases the rendered string when the function returns. opt() copies it into a
    // std::string first, and a NULL result becomes "-" instead of a crash.
    lber::Owned<char> s(ldap_url_list2urls(lud));
    return opt(s.get());
}

std::unique_ptr<char[]> exact(const std::string &text)
{
    // One byte beyond the text holds the terminator and nothing follows it. A buffer with spare
    // room would hide a read past the end.
    std::unique_ptr<char[]> buf(new char[text.size() + 1]);
    std::memcpy(buf.get(), text.c_str(), text.size() + 1);
    return buf;
}

// One URL with its expected outcome. When rc is not zero, fields and render are NULL and must not
// be compared, because there is no descriptor to look at.
struct ParseCase {
    const char *url;
    // The literal number of the result: 0 is success, and the table uses 3, 4, 5, 8, 9 and 10 for
    // refusals.
    int rc;
    const char *fields;  // canon() on success
    const char *render;  // ldap_url_list2urls of the descriptor
};

const ParseCase parse_cases[] = {
    // Scheme, enclosure and the host part.
    {"ldap://", 0, "ldap|-|389|-|-|0|-|-|0", "ldap://:389/"},
    {"ldap:///", 0, "ldap|-|389||-|0|-|-|0", "ldap://:389/"},
    {"LDAPS://Host", 0, "ldaps|Host|636|-|-|0|-|-|0", "ldaps://Host:636/"},
    {"ldapi://x", 0, "ldapi|x|389|-|-|0|-|-|0", "ldapi://x:389/"},
    {"<URL:ldap://h/o=x>", 0, "ldap|h|389|o=x|-|0|-|-|0", "ldap://h:389/"},
    {"URL:ldap://h", 0, "ldap|h|389|-|-|0|-|-|0", "ldap://h:389/"},
    {"<ldap://h/o=x>>", 0, "ldap|h|389|o=x>|-|0|-|-|0", "ldap://h:389/"},
    {"<ldap://h/o=x", 4, nullptr, nullptr},
    {"<ldap://", 4, nullptr, nullptr},
    {"<URL:ldap://>", 0, "ldap|-|389|-|-|0|-|-|0", "ldap://:389/"},
    {" ldap://h/", 3, nullptr, nullptr},
    {"ldap:/h", 3, nullptr, nullptr},
    {"http://h/", 3, nullptr, nullptr},
    {"", 3, nullptr, nullptr},
    {"ldap://h:/", 5, nullptr, nullptr},
    {"ldap://h:%/", 5, nullptr, nullptr},
    {"ldap://h:abc/", 0, "ldap|h|0||-|0|-|-|0", "ldap://h/"},
    {"ldap://h:-1/", 0, "ldap|h|0||-|0|-|-|0", "ldap://h/"},
    {"ldap://h:38%/", 0, "ldap|h|38||-|0|-|-|0", "ldap://h:38/"},
    {"ldap://h:99999999999/", 0, "ldap|h|2147483647||-|0|-|-|0", "ldap://h:2147483647/"},
    {"ldap://[::1]:1389/", 0, "ldap|::1|1389||-|0|-|-|0", "ldap://[::1]:1389/"},
    {"ldap://[::1]", 0, "ldap|::1|389|-|-|0|-|-|0", "ldap://[::1]:389/"},
    {"ldap://[::1]junk:99/", 0, "ldap|::1|99||-|0|-|-|0", "ldap://[::1]:99/"},
    {"ldap://[fe80::1%25eth0]:636/", 0, "ldap|fe80::1%eth0|636||-|0|-|-|0",
     "ldap://[fe80::1%25eth0]:636/"},
    {"ldap://[::1/", 5, nullptr, nullptr},
    {"ldap://[]/", 0, "ldap|-|389||-|0|-|-|0", "ldap://:389/"},
    {"ldap://fe80::1/", 0, "ldap|fe80|0||-|0|-|-|0", "ldap://fe80/"},
    {"ldap://a%20b:1/", 0, "ldap|a b|1||-|0|-|-|0", "ldap://a%20b:1/"},
    {"ldapi://%2Fvar%2Frun%2Fldapi", 0, "ldapi|/var/run/ldapi|389|-|-|0|-|-|0",
     "ldapi://%2Fvar%2Frun%2Fldapi:389/"},
    // A base after the port, without "/".
    {"ldap://h:389??o=x", 0, "ldap|h|389|o=x|-|0|-|-|0", "ldap://h:389/"},
    {"ldap://h:389??", 0, "ldap|h|389||-|0|-|-|0", "ldap://h:389/"},
    {"ldap://h:389?a??o=x", 0, "ldap|h|389|-|-|0|-|-|0", "ldap://h:389/"},
    {"ldap://h??o=x", 0, "ldap|h??o=x|389|-|-|0|-|-|0", "ldap://h??o=x:389/"},
    // The parts after "/".
    {"ldap://h/o=x?cn,mail?SUB?(cn=a)?!e1,e2", 0, "ldap|h|389|o=x|cn,mail|2|(cn=a)|!e1,e2|1",
     "ldap://h:389/"},
    {"ldap://h/o%3Dx", 0, "ldap|h|389|o=x|-|0|-|-|0", "ldap://h:389/"},
    {"ldap://h/?a%2Cb", 0, "ldap|h|389||a,b|0|-|-|0", "ldap://h:389/"},
    {"ldap://h/?,", 0, "ldap|h|389|||0|-|-|0", "ldap://h:389/"},  // an empty array
    {"ldap://h/o=x??", 0, "ldap|h|389|o=x|-|0|-|-|0", "ldap://h:389/"},
    {"ldap://h/??one", 0, "ldap|h|389||-|1|-|-|0", "ldap://h:389/"},
    {"ldap://h/??OneTree", 0, "ldap|h|389||-|1|-|-|0", "ldap://h:389/"},
    {"ldap://h/??base", 0, "ldap|h|389||-|0|-|-|0", "ldap://h:389/"},
    {"ldap://h/??subtree", 0, "ldap|h|389||-|2|-|-|0", "ldap://h:389/"},
    {"ldap://h/??s%75b", 0, "ldap|h|389||-|2|-|-|0", "ldap://h:389/"},
    {"ldap://h/o=x?a?bogus", 8, nullptr, nullptr},
    {"ldap://h/??%00", 8, nullptr, nullptr},
    {"ldap://h/???" "(cn=%2A)", 0, "ldap|h|389||-|0|(cn=*)|-|0", "ldap://h:389/"},
    {"ldap://h/???%00", 9, nullptr, nullptr},
    {"ldap://h/o=x????", 10, nullptr, nullptr},
    {"ldap://h/o=x????,,", 10, nullptr, nullptr},
    {"ldap://h/o=x?a?sub?f?e?z", 5, nullptr, nullptr},
    {"ldap://h/????" "!%2Ccrit,x%3Fy,!", 0, "ldap|h|389||-|0|-|!,crit,x?y,!|2", "ldap://h:389/"},
    // Escapes cut short by the end decode to nothing.
    {"ldap://h/o=x%", 0, "ldap|h|389|o=x|-|0|-|-|0", "ldap://h:389/"},
    {"ldap://h/o=x%4", 0, "ldap|h|389|o=x|-|0|-|-|0", "ldap://h:389/"},
    {"ldap://h/?a%", 0, "ldap|h|389||a|0|-|-|0", "ldap://h:389/"},
    {"ldap://h/????e%4", 0, "ldap|h|389||-|0|-|e|0", "ldap://h:389/"},
    {"ldap://h%", 0, "ldap|h|389|-|-|0|-|-|0", "ldap://h:389/"},
};

}  // namespace

TEST(Url, ParseTableGivesFieldsAndRendering)
{
    for (const ParseCase &c : parse_cases) {
        // Names the URL in the message of a failed check, since the rows share the same
        // assertions.
        SCOPED_TRACE(c.url);
        // An exact-size copy lets ASan see any read past the terminator.
        auto text = exact(c.url);
        // Starting from NULL would not show whether a failing parse clears the result. The address
        // of a local is a recognisable wrong value that is compared but not dereferenced.
        LDAPURLDesc *raw = reinterpret_cast<LDAPURLDesc *>(&text);  // any non-NULL value
        const int rc = ldap_url_parse(text.get(), &raw);
        EXPECT_STREQ(text.get(), c.url);  // the caller's text is left alone
        if (rc != 0) {
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(raw, nullptr);
            // The row has no expected texts in this case, and raw has just been checked to be
            // NULL, so there is nothing to free.
            continue;
        }
        // Ownership is taken before the assertions below, because a failed ASSERT returns from the
        // test and would otherwise leak the descriptor.
        ldapint::OwnedUrl lud(raw);
        // This has to be an ASSERT: if a URL that should be refused is accepted, c.fields is NULL,
        // and comparing a std::string with it would be undefined.
        ASSERT_EQ(rc, c.rc);
        ASSERT_TRUE(lud);
        EXPECT_EQ(lud->lud_next, nullptr);
        EXPECT_EQ(canon(lud.get()), c.fields);
        EXPECT_EQ(rendered(lud.get()), c.render);
    }
}

TEST(Url, ParseExtKeepsNoScopeAndEmptyHost)
{
    LDAPURLDesc *raw = nullptr;
    ASSERT_EQ(ldap_url_parse_ext("ldap://", &raw), LDAP_URLERR_NONE);
    ldapint::OwnedUrl lud(raw);
    EXPECT_EQ(canon(lud.get()), "ldap||389|-|-|-1|-|-|0");

    ASSERT_EQ(ldap_url_parse_ext("ldap://h/o=x?cn?one", &raw), LDAP_URLERR_NONE);
    // The second parse overwrote raw while lud still owned the first descriptor. reset() frees
    // that one and takes the new one.
    lud.reset(raw);
    EXPECT_EQ(canon(lud.get()), "ldap|h|389|o=x|cn|1|-|-|0");
}

TEST(Url, ParseLeavesResultAloneOnlyForNullArguments)
{
    // Lives on the stack and serves just as an address to recognise, so it must not reach
    // ldap_free_urldesc.
    LDAPURLDesc sentinel{};
    LDAPURLDesc *lud = &sentinel;
    EXPECT_EQ(ldap_url_parse(nullptr, &lud), LDAP_URLERR_PARAM);
    EXPECT_EQ(lud, &sentinel);
    EXPECT_EQ(ldap_url_parse_ext(nullptr, &lud), LDAP_URLERR_PARAM);
    EXPECT_EQ(lud, &sentinel);
    EXPECT_EQ(ldap_url_parse("ldap://h/", nullptr), LDAP_URLERR_PARAM);
    // A non-NULL text that is refused does clear the result, unlike the two calls with a NULL text
    // above, so a caller may free the result after such an error.
    EXPECT_EQ(ldap_url_parse("nope", &lud), LDAP_URLERR_SCHEME);
    EXPECT_EQ(lud, nullptr);
    ldap_free_urldesc(nullptr);
}

TEST(Url, PrefixRecognitionNamesTheScheme)
{
    const struct {
        const char *url;
        int any, ldaps, ldapi;
    } cases[] = {
        {"ldap://h", 1, 0, 0},
        {"LDAPS://h", 1, 1, 0},
        {"ldapi://", 1, 0, 1},
        {"<URL:ldaps://h>", 1, 1, 0},
        {"<ldapi://x", 1, 0, 1},  // the closing ">" is not looked at
        {"url:LdAp://", 1, 0, 0},
        {" ldap://h", 0, 0, 0},
        {"ldap:/", 0, 0, 0},
        {"ldaps:/", 0, 0, 0},
        {"ldapx://", 0, 0, 0},
        {"<<ldap://", 0, 0, 0},
        {"URL:URL:ldap://", 0, 0, 0},
        {"<", 0, 0, 0},
        {"", 0, 0, 0},
        {nullptr, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // The last row has a NULL url, which cannot be passed on as a text for the trace.
        SCOPED_TRACE(c.url != nullptr ? c.url : "(null)");
        EXPECT_EQ(ldap_is_ldap_url(c.url), c.any);
        EXPECT_EQ(ldap_is_ldaps_url(c.url), c.ldaps);
        EXPECT_EQ(ldap_is_ldapi_url(c.url), c.ldapi);
    }
}

TEST(Url, SchemeMapsToTransport)
{
    // ldaps shares the TCP transport with ldap, since the result names the transport and not the
    // encryption. The match ignores case but needs the whole word: "lda" is too short, "ldapx" too
    // long, and both give -1, as NULL does.
    EXPECT_EQ(ldap_pvt_url_scheme2proto("ldap"), LDAP_PROTO_TCP);
    EXPECT_EQ(ldap_pvt_url_scheme2proto("ldaps"), LDAP_PROTO_TCP);
    EXPECT_EQ(ldap_pvt_url_scheme2proto("LDAP"), LDAP_PROTO_TCP);
    EXPECT_EQ(ldap_pvt_url_scheme2proto("ldapi"), LDAP_PROTO_IPC);
    EXPECT_EQ(ldap_pvt_url_scheme2proto("ldapx"), -1);
    EXPECT_EQ(ldap_pvt_url_scheme2proto("lda"), -1);
    EXPECT_EQ(ldap_pvt_url_scheme2proto(""), -1);
    EXPECT_EQ(ldap_pvt_url_scheme2proto(nullptr), -1);
}

TEST(Url, UnescapeDecodesInPlaceAndStopsAtTheEnd)
{
    const struct {
        const char *in;
        // A std::string rather than a C string, because "%00x" decodes to a zero byte followed by
        // "x", and a C string would end at the first of them.
        std::string out;  // the bytes up to the written terminator
    } cases[] = {
        {"abc", "abc"},
        {"%41%42", "AB"},
        {"%4a%4A", "JJ"},
        {"100%25", "100%"},
        {"%", ""},
        {"a%", "a"},
        {"a%4", "a"},
        {"%zz", "S"},  // no digit is refused: ('z' - 87) * 17 mod 256
        {"%00x", std::string("\0x", 2)},
    };
    for (const auto &c : cases) {
        auto buf = exact(c.in);
        ldap_pvt_hex_unescape(buf.get());
        // The output is never longer than the input, and ends with a NUL.
        const std::size_t n = c.out.size();
        // Takes n bytes by count, so a decoded zero byte does not shorten the comparison. For
        // "%41%42" n is 2: bytes 0 and 1 must be "AB" and byte 2 the new terminator, with the old
        // input still behind it.
        EXPECT_EQ(std::string(buf.get(), n), c.out) << c.in;
        EXPECT_EQ(buf.get()[n], '\0') << c.in;
    }
    // NULL is accepted and does nothing; the test passes by not crashing.
    ldap_pvt_hex_unescape(nullptr);

    EXPECT_EQ(ldap_pvt_unhex('0'), 0);
    EXPECT_EQ(ldap_pvt_unhex('9'), 9);
    EXPECT_EQ(ldap_pvt_unhex('A'), 10);
    EXPECT_EQ(ldap_pvt_unhex('F'), 15);
    EXPECT_EQ(ldap_pvt_unhex('a'), 10);
    EXPECT_EQ(ldap_pvt_unhex('f'), 15);
    // Characters outside the hex digits are not reported as errors. 'G' is 71, so the result is
    // -16, and callers that need strict input have to check it beforehand.
    EXPECT_EQ(ldap_pvt_unhex('G'), 'G' - 87);
}

TEST(Url, PortTextGivesItsLeadingNumber)
{
    EXPECT_EQ(ldap_pvt_url_portnum("389"), 389);
    EXPECT_EQ(ldap_pvt_url_portnum("1389??o=x"), 1389);
    EXPECT_EQ(ldap_pvt_url_portnum("12ab"), 12);
    EXPECT_EQ(ldap_pvt_url_portnum("abc"), 0);
    EXPECT_EQ(ldap_pvt_url_portnum(""), 0);
    EXPECT_EQ(ldap_pvt_url_portnum("-5"), 0);
    EXPECT_EQ(ldap_pvt_url_portnum("2147483647"), INT_MAX);
    EXPECT_EQ(ldap_pvt_url_portnum("2147483648"), INT_MAX);
    EXPECT_EQ(ldap_pvt_url_portnum("000000000000000000000636"), 636);
}

TEST(Url, DupIsDeepAndDetached)
{
    LDAPURLDesc *raw = nullptr;
    ASSERT_EQ(ldap_url_parse("ldaps://h:1/o=x?cn,sn?one?(a=b)?!x,y", &raw), 0);
    ldapint::OwnedUrl orig(raw);
    LDAPURLDesc other{};
    orig->lud_next = &other;  // must not be followed or copied

    ldapint::OwnedUrl copy(ldap_url_dup(orig.get()));
    // The link is removed before any assertion can return, so that orig is not freed while it
    // points at a stack object.
    orig->lud_next = nullptr;
    ASSERT_TRUE(copy);
    EXPECT_EQ(canon(copy.get()), canon(orig.get()));
    EXPECT_EQ(copy->lud_next, nullptr);
    // Equal text with different addresses proves separate storage. The attribute array and its
    // first string are checked apart, since copying just the array would still share the strings.
    EXPECT_NE(copy->lud_host, orig->lud_host);
    EXPECT_NE(copy->lud_attrs, orig->lud_attrs);
    EXPECT_NE(copy->lud_attrs[0], orig->lud_attrs[0]);
    EXPECT_EQ(ldap_url_dup(nullptr), nullptr);

    // Absent fields stay absent.
    ASSERT_EQ(ldap_url_parse("ldap://", &raw), 0);
    orig.reset(raw);
    // Takes a copy of a descriptor whose host, DN, attributes, filter and extensions are NULL, so
    // the copier has to skip them rather than turn them into empty strings.
    copy.reset(ldap_url_dup(orig.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(canon(copy.get()), "ldap|-|389|-|-|0|-|-|0");
}

TEST(Url, AllocationFailuresGiveDocumentedResultsAndNoDescriptor)
{
    // Each kind of failing allocation has its own result: the attribute and
    // extension splits report 7 and 10, everything else 1. Run-length
    // collapsed, the results over all failing allocations show the order in
    // which the parser allocates.
    std::vector<int> results;
    // The callback runs once for each failing allocation, with k telling which, and with k equal
    // to 0 for the run in which nothing fails. The sweep returns how many allocations were made to
    // fail.
    const long total = testsupport::sweep_allocations([&](long k) {
        LDAPURLDesc *lud = reinterpret_cast<LDAPURLDesc *>(&results);
        const int rc = ldap_url_parse("ldap://h:1389/o=x?cn,mail?sub?(cn=a)?!e1,e2", &lud);
        if (k == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(canon(lud), "ldap|h|1389|o=x|cn,mail|2|(cn=a)|!e1,e2|1");
        } else {
            EXPECT_EQ(lud, nullptr) << k;
            // If the parser left the marker in place, the free below would be given the address of
            // the vector. The check above has already recorded the failure.
            if (lud == reinterpret_cast<LDAPURLDesc *>(&results)) lud = nullptr;
            results.push_back(rc);
        }
        ldap_free_urldesc(lud);
    });
    std::string runs;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Writes a code when it differs from the one before it, so results of 1, 1, 7, 7, 1, 10
        // become "1 7 1 10 ".
        if (i == 0 || results[i] != results[i - 1]) runs += std::to_string(results[i]) + " ";
    }
    EXPECT_EQ(runs, "1 7 1 10 ");
    // Pins the number of allocations for this URL. A change in how the parser allocates alters it
    // even when the behaviour stays correct.
    EXPECT_EQ(total, 14);

    LDAPURLDesc *raw = nullptr;
    ASSERT_EQ(ldap_url_parse("ldap://h/o=x?cn,sn?one?(a=b)?!x,y", &raw), 0);
    ldapint::OwnedUrl orig(raw);
    testsupport::sweep_allocations([&](long k) {
        LDAPURLDesc *copy = ldap_url_dup(orig.get());
        // Both directions in one check: a copy must exist when nothing failed and must be NULL
        // after any failure, with no half-filled descriptor handed out.
        EXPECT_EQ(copy == nullptr, k != 0) << k;
        ldap_free_urldesc(copy);
    });
}
