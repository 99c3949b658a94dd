// Reading entries and references: the DN, the attribute cursor, entry
// controls and the URLs of references; malformed messages; memory failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ldap-int.h"
#include "message_builder.h"
#include "session_env.h"

namespace {

using namespace testsupport;

// ld_errno before each call; a reader that must not touch it leaves this.
constexpr int kUntouched = 0x4242;

// Three attributes in a fixed order. Tests below rely on both the count of 3 and the order cn,
// mail, objectClass.
const std::vector<Attr> kPerson = {
    {"cn", {"Ann Smith", "Ann"}}, {"mail", {"ann@example.org"}}, {"objectClass", {"top", "person"}}};

class Entries : public HandleTest {
protected:
    LDAP *ld() { return ld_.get(); }

    // Every attribute name by the cursor; the cursor is released here.
    std::vector<std::string> names(LDAPMessage *e)
    {
        // A null name ends the loop both at the end of the list and on an error, so the result
        // alone doesn't tell a complete walk from a broken one. Tests that care look at ld_errno.
        std::vector<std::string> out;
        BerElement *cursor = nullptr;
        for (char *a = ldap_first_attribute(ld(), e, &cursor); a != nullptr;
             a = ldap_next_attribute(ld(), e, cursor)) {
            out.emplace_back(a);
            ldap_memfree(a);
        }
        // The 0 keeps the buffer: the cursor reads the bytes of the message, which still belong to
        // the message.
        ber_free(cursor, 0);
        return out;
    }

    std::string dn(LDAPMessage *e)
    {
        // A null result becomes "(null)", so that a failed read differs from the empty DN, which
        // is a valid one.
        char *s = ldap_get_dn(ld(), e);
        std::string out = s != nullptr ? s : "(null)";
        ldap_memfree(s);
        return out;
    }

    int n_ = 0;  // its address is a pointer value no reader hands out
};

// Writes a control list as text: the OID, "!" if critical, "=" and the value if there is one, then
// ";". A critical 1.2 with value xy gives "1.2!=xy;". A null list gives "(none)", while a list
// with no members gives an empty string.
std::string render(LDAPControl **list)
{
    if (list == nullptr) return "(none)";
    std::string out;
    for (; *list != nullptr; ++list) {
        out += (*list)->ldctl_oid;
        out += (*list)->ldctl_iscritical ? "!" : "";
        // The test is on the pointer, not the length: an empty value still prints "=", an absent
        // one prints nothing. The length is passed on because control values are binary and may
        // hold zero bytes.
        if ((*list)->ldctl_value.bv_val != nullptr)
            out += "=" + std::string((*list)->ldctl_value.bv_val, (*list)->ldctl_value.bv_len);
        out += ";";
    }
    return out;
}

// Copies a null-terminated array and leaves the original to the caller. A null array and an empty
// one both give an empty vector.
std::vector<std::string> strings(char **v)
{
    std::vector<std::string> out;
    for (char **p = v; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
    return out;
}

}  // namespace

TEST_F(Entries, ReadersLeaveTheMessageAsItWas)
{
    LDAPMessage *e = entry(2, "cn=Ann,o=x", kPerson, {{"1.2.3", true, "v"}});
    ASSERT_NE(e, nullptr);
    // A copy of the structure, not of the buffer: it keeps the read position and the bounds for
    // the comparison at the end.
    const BerElement before = *e->lm_ber;

    // The second round finds a reader that moved the position of the message: it would start where
    // the first one stopped and give other results.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(dn(e), "cn=Ann,o=x");
        EXPECT_EQ(names(e), (std::vector<std::string>{"cn", "mail", "objectClass"}));
        char **v = ldap_get_values(ld(), e, "mail");
        EXPECT_EQ(strings(v), std::vector<std::string>{"ann@example.org"});
        ldap_value_free(v);
        LDAPControl **ctrls = nullptr;
        EXPECT_EQ(ldap_get_entry_controls(ld(), e, &ctrls), 0);
        EXPECT_EQ(render(ctrls), "1.2.3!=v;");
        ldap_controls_free(ctrls);
    }
    EXPECT_EQ(e->lm_ber->ber_ptr, before.ber_ptr);
    EXPECT_EQ(e->lm_ber->ber_end, before.ber_end);
    EXPECT_EQ(e->lm_ber->ber_buf, before.ber_buf);
    free_chain(e);
}

TEST_F(Entries, GetDnArguments)
{
    ld()->ld_errno = kUntouched;
    EXPECT_EQ(ldap_get_dn(ld(), nullptr), nullptr);
    EXPECT_EQ(ld()->ld_errno, LDAP_PARAM_ERROR);
    // Without a handle there is nowhere to put a code, so only the return value can be checked.
    EXPECT_EQ(ldap_get_dn(nullptr, nullptr), nullptr);

    LDAPMessage *e = entry(2, "", {});
    ASSERT_NE(e, nullptr);
    // The root entry has an empty DN, which must come back as an empty string and not as null.
    EXPECT_EQ(dn(e), "");
    free_chain(e);
}

TEST_F(Entries, TheWalkEndsWithNullAndLeavesTheCursorToTheCaller)
{
    LDAPMessage *e = entry(2, "cn=a", kPerson);
    ASSERT_NE(e, nullptr);
    ld()->ld_errno = kUntouched;
    BerElement *cursor = nullptr;
    char *a = ldap_first_attribute(ld(), e, &cursor);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(cursor, nullptr);
    int n = 1;
    // The initialiser frees the first name, already counted by n = 1, and the step frees each
    // later one before the next is fetched into a.
    for (ldap_memfree(a); (a = ldap_next_attribute(ld(), e, cursor)) != nullptr; ldap_memfree(a)) ++n;
    EXPECT_EQ(n, 3);
    // At the end it stays at the end.
    EXPECT_EQ(ldap_next_attribute(ld(), e, cursor), nullptr);
    // The normal end sets no code. That is how a caller tells it from a decoding or memory error,
    // since both return null.
    EXPECT_EQ(ld()->ld_errno, kUntouched);
    ber_free(cursor, 0);
    free_chain(e);
}

TEST_F(Entries, AnEntryWithoutAttributesHasNoCursor)
{
    LDAPMessage *e = entry(2, "cn=a", {}, {{"1.2.3", false, nullptr}});
    ASSERT_NE(e, nullptr);
    ld()->ld_errno = kUntouched;
    // Starts as a non-null pointer, so the null check below proves that the reader wrote to it.
    // The control in this message must not be read as an attribute either.
    BerElement *cursor = reinterpret_cast<BerElement *>(&n_);
    EXPECT_EQ(ldap_first_attribute(ld(), e, &cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(ld()->ld_errno, kUntouched);
    free_chain(e);
}

TEST_F(Entries, ControlsAfterTheEntryAreNeverTakenForAttributes)
{
    // Controls whose bytes read like attributes ("cn" with a value set)
    // follow the entry.
    const Octets fake_attr = {0x30, 0x08, 0x04, 0x02, 'c', 'n', 0x31, 0x02, 0x04, 0x00};
    // The size is 10, which fits the short form of a length, one byte below 0x80.
    const Octets controls = cat({{0xa0, static_cast<unsigned char>(fake_attr.size())}, fake_attr});
    // Once with an empty attribute list and once with a single "sn", as the end of the list may be
    // met by the first step or by a later one.
    for (const auto &attrs : {std::vector<Attr>{}, std::vector<Attr>{{"sn", {"x"}}}}) {
        LDAPMessage *e = raw_message(2, kEntryTag, cat({entry_bytes("cn=a", attrs), controls}));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(names(e).size(), attrs.size());
        ld()->ld_errno = kUntouched;
        EXPECT_EQ(ldap_get_values_len(ld(), e, "cn"), nullptr);
        // An attribute the entry does not have is reported with the decoding error, the same code
        // as for a broken entry.
        EXPECT_EQ(ld()->ld_errno, LDAP_DECODING_ERROR);
        free_chain(e);
    }
}

TEST_F(Entries, CursorsOverTheSameEntryAreIndependent)
{
    LDAPMessage *e = entry(2, "cn=a", kPerson);
    ASSERT_NE(e, nullptr);
    BerElement *c1 = nullptr;
    BerElement *c2 = nullptr;
    // The calls are interleaved on purpose: c1 is at its second attribute when c2 starts. Were the
    // position shared through the message, starting c2 would send c1 back, and its third name
    // would not be objectClass.
    char *a1 = ldap_first_attribute(ld(), e, &c1);
    char *b1 = ldap_next_attribute(ld(), e, c1);
    char *a2 = ldap_first_attribute(ld(), e, &c2);
    char *c1name = ldap_next_attribute(ld(), e, c1);
    char *b2 = ldap_next_attribute(ld(), e, c2);
    ASSERT_TRUE(a1 && b1 && a2 && c1name && b2);
    EXPECT_STREQ(a1, "cn");
    EXPECT_STREQ(b1, "mail");
    EXPECT_STREQ(a2, "cn");
    EXPECT_STREQ(c1name, "objectClass");
    EXPECT_STREQ(b2, "mail");
    for (char *p : {a1, b1, a2, c1name, b2}) ldap_memfree(p);
    ber_free(c1, 0);
    ber_free(c2, 0);
    free_chain(e);
}

TEST_F(Entries, EntryControls)
{
    LDAPMessage *with = entry(2, "cn=a", kPerson, {{"1.1", false, nullptr}, {"1.2", true, "xy"}});
    LDAPMessage *without = entry(2, "cn=b", kPerson);
    LDAPMessage *ref = reference(2, {"ldap://h/"});
    ASSERT_TRUE(with && without && ref);

    LDAPControl **ctrls = nullptr;
    EXPECT_EQ(ldap_get_entry_controls(ld(), with, &ctrls), 0);
    EXPECT_EQ(render(ctrls), "1.1;1.2!=xy;");
    ldap_controls_free(ctrls);
    // Holds a junk pointer, so that success without controls is seen to store null instead of
    // leaving the variable as it was.
    ctrls = reinterpret_cast<LDAPControl **>(&n_);
    EXPECT_EQ(ldap_get_entry_controls(ld(), without, &ctrls), 0);
    EXPECT_EQ(ctrls, nullptr);

    // Bad arguments are reported by the return value alone; ld_errno keeps its mark through all
    // four calls. ldap_get_dn differs here and does set the code.
    ld()->ld_errno = kUntouched;
    EXPECT_EQ(ldap_get_entry_controls(ld(), ref, &ctrls), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_entry_controls(ld(), nullptr, &ctrls), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_entry_controls(ld(), with, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_entry_controls(nullptr, with, &ctrls), LDAP_PARAM_ERROR);
    EXPECT_EQ(ld()->ld_errno, kUntouched);

    // Broken controls: the code goes to ld_errno and the texts of an
    // earlier result go.
    LDAPMessage *broken = raw_message(2, kEntryTag, cat({entry_bytes("cn=a", {}), {0xa0, 0x03, 0x30, 0x05, 0x04}}));
    ASSERT_NE(broken, nullptr);
    // Allocated with the library's own function because the handle owns these texts and the call
    // below has to release them.
    ld()->ld_error = ldap_strdup("old text");
    ld()->ld_matched = ldap_strdup("o=old");
    EXPECT_EQ(ldap_get_entry_controls(ld(), broken, &ctrls), LDAP_DECODING_ERROR);
    EXPECT_EQ(ctrls, nullptr);
    EXPECT_EQ(ld()->ld_errno, LDAP_DECODING_ERROR);
    EXPECT_EQ(ld()->ld_error, nullptr);
    EXPECT_EQ(ld()->ld_matched, nullptr);
    // Linking the four messages into one chain lets a single call free them all, the broken one
    // included.
    free_chain(link({with, without, ref, broken}));
}

TEST_F(Entries, ParseReference)
{
    LDAPMessage *ref = reference(3, {"ldap://a/o=x", "ldap://b/"}, {{"1.5", false, "z"}});
    ASSERT_NE(ref, nullptr);
    char **urls = nullptr;
    LDAPControl **ctrls = nullptr;
    // With freeit 0 the message stays usable, so the second round must give the same URLs and
    // controls as the first.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ldap_parse_reference(ld(), ref, &urls, &ctrls, 0), 0);
        EXPECT_EQ(strings(urls), (std::vector<std::string>{"ldap://a/o=x", "ldap://b/"}));
        EXPECT_EQ(render(ctrls), "1.5=z;");
        ldap_value_free(urls);
        ldap_controls_free(ctrls);
    }
    // Without a place for controls they are not read.
    EXPECT_EQ(ldap_parse_reference(ld(), ref, &urls, nullptr, 0), 0);
    EXPECT_EQ(ldap_count_values(urls), 2);
    ldap_value_free(urls);

    // Not a reference: refused, and not released although freeit asks.
    LDAPMessage *e = entry(3, "cn=a", {});
    ASSERT_NE(e, nullptr);
    ld()->ld_errno = kUntouched;
    EXPECT_EQ(ldap_parse_reference(ld(), e, &urls, &ctrls, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_reference(ld(), nullptr, &urls, &ctrls, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_reference(nullptr, ref, &urls, &ctrls, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ld()->ld_errno, kUntouched);
    // The refused call left the entry with the caller, so it is freed here; had freeit been
    // honoured, this would free it twice.
    free_chain(e);

    // freeit with no place for the URLs releases both the URLs and the
    // message (the leak check of the test driver holds this to account).
    EXPECT_EQ(ldap_parse_reference(ld(), ref, nullptr, nullptr, 1), 0);
}

TEST_F(Entries, ABrokenReferenceIsStillReleased)
{
    // A URL that claims more than the reference holds.
    LDAPMessage *ref = raw_message(3, kReferenceTag, {0x73, 0x03, 0x04, 0x05, 'l', 'd', 'a'});
    ASSERT_NE(ref, nullptr);
    // A junk pointer once more: after a failure the caller must find null here, or it would go on
    // to free something it was never given.
    char **urls = reinterpret_cast<char **>(&n_);
    // freeit is honoured although parsing fails, so ref must not be used or freed after this line.
    // A refusal for bad arguments is the opposite case and keeps the message.
    EXPECT_EQ(ldap_parse_reference(ld(), ref, &urls, nullptr, 1), LDAP_DECODING_ERROR);
    EXPECT_EQ(urls, nullptr);
    EXPECT_EQ(ld()->ld_errno, LDAP_DECODING_ERROR);

    // An empty reference has no URLs, and that is no error.
    LDAPMessage *empty = raw_message(3, kReferenceTag, {0x73, 0x00});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(ldap_parse_reference(ld(), empty, &urls, nullptr, 1), 0);
    EXPECT_EQ(urls, nullptr);
}

namespace {

// A malformed message (the bytes after the message id) and what each reader
// makes of it: 0 success, -1 "nothing, ld_errno untouched", else the code.
struct Malformed {
    const char *what;
    Octets bytes;
    // In order: ldap_get_dn, ldap_first_attribute, ldap_get_values_len for the attribute "a", and
    // ldap_get_entry_controls. The last returns its code directly, so -1 does not occur in its
    // column.
    int dn, first_attr, values, controls;
};

// 84 is LDAP_DECODING_ERROR. The controls reader steps over the DN and the attribute list as
// wholes: a bad length of either gives 84, while damage inside an attribute leaves it at 0. In
// "value longer than its set" the value claims 5 bytes, exactly the a0 03 04 01 00 after the
// entry. First attribute is 0 there because the type reads well, values is 84, and controls is 84
// because those five bytes hold no proper control.
const Malformed kMalformed[] = {
    {"nothing at all", {}, 84, 84, 84, 84},
    {"a lone tag", {0x64}, 84, 84, 84, 84},
    {"entry longer than the message", {0x64, 0x06, 0x04, 0x01, 'x', 0x30, 0x00}, 84, 84, 84, 84},
    // The DN would fit in the message, not in the entry.
    {"DN longer than the entry", {0x64, 0x05, 0x04, 0x04, 'x', 0x30, 0x00, 0xaa}, 84, 84, 84, 84},
    {"no attribute list", {0x64, 0x03, 0x04, 0x01, 'x'}, 0, 84, 84, 84},
    {"attribute list longer than the entry",
     {0x64, 0x07, 0x04, 0x01, 'x', 0x30, 0x04, 0x30, 0x02, 0x04, 0x00},
     0, 84, 84, 84},
    {"attribute without a value set",
     {0x64, 0x09, 0x04, 0x01, 'x', 0x30, 0x04, 0x30, 0x02, 0x04, 0x00},
     0, 84, 84, 0},
    {"value set longer than the attribute",
     {0x64, 0x0e, 0x04, 0x01, 'x', 0x30, 0x09, 0x30, 0x05, 0x04, 0x01, 'a', 0x31, 0x02, 0x04, 0x00},
     0, 84, 84, 0},
    // The value would fit in the message, not in its set.
    {"value longer than its set",
     {0x64, 0x0e, 0x04, 0x01, 'x', 0x30, 0x09, 0x30, 0x07, 0x04, 0x01, 'a', 0x31, 0x02, 0x04, 0x05,
      0xa0, 0x03, 0x04, 0x01, 0x00},
     0, 0, 84, 84},
    {"empty value set (types only)",
     {0x64, 0x0c, 0x04, 0x01, 'x', 0x30, 0x07, 0x30, 0x05, 0x04, 0x01, 'a', 0x31, 0x00},
     0, 0, -1, 0},
    {"no attributes", {0x64, 0x05, 0x04, 0x01, 'x', 0x30, 0x00}, 0, -1, 84, 0},
    {"five-octet length", {0x64, 0x85, 0x00, 0x00, 0x00, 0x00, 0x05, 0x04, 0x01, 'x', 0x30, 0x00},
     84, 84, 84, 84},
    // LDAP allows only definite lengths (RFC 4511 5.1). The indefinite form
    // in the entry's structure must not read as an empty element: the entry
    // is broken, not empty. (The values in a set are read as the codec
    // reads them: see values_test.)
    {"attribute list of indefinite length",
     {0x64, 0x11, 0x04, 0x01, 'x', 0x30, 0x80, 0x30, 0x08, 0x04, 0x01, 'a', 0x31, 0x03, 0x04, 0x01,
      'v', 0x00, 0x00},
     0, 84, 84, 84},
    {"attribute of indefinite length",
     {0x64, 0x11, 0x04, 0x01, 'x', 0x30, 0x0c, 0x30, 0x80, 0x04, 0x01, 'a', 0x31, 0x03, 0x04, 0x01,
      'v', 0x00, 0x00},
     0, 84, 84, 0},
    {"value set of indefinite length",
     {0x64, 0x11, 0x04, 0x01, 'x', 0x30, 0x0c, 0x30, 0x0a, 0x04, 0x01, 'a', 0x31, 0x80, 0x04, 0x01,
      'v', 0x00, 0x00},
     0, 84, 84, 0},
    {"DN of indefinite length", {0x64, 0x07, 0x04, 0x80, 'x', 0x00, 0x00, 0x30, 0x00},
     84, 84, 84, 84},
    // Definite lengths of 0 in the long form are no indefinite ones.
    {"empty attribute list, long form", {0x64, 0x06, 0x04, 0x01, 'x', 0x30, 0x81, 0x00}, 0, -1, 84, 0},
    {"empty value, long form",
     {0x64, 0x0f, 0x04, 0x01, 'x', 0x30, 0x0a, 0x30, 0x08, 0x04, 0x01, 'a', 0x31, 0x03, 0x04, 0x81,
      0x00},
     0, 0, 0, 0},
};

}  // namespace

TEST_F(Entries, MalformedEntriesGiveTheirCodes)
{
    for (const Malformed &m : kMalformed) {
        SCOPED_TRACE(m.what);
        LDAPMessage *e = message_over(kEntryTag, m.bytes.data(), m.bytes.size());
        ASSERT_NE(e, nullptr);

        // Maps a reader's result to the table: 0 if it gave something, -1 if it gave nothing and
        // left the mark, else the code it set. The mark has to be set again before each reader, or
        // the code of the one before would be taken for its own.
        auto outcome = [&](bool got) { return got ? 0 : (ld()->ld_errno == kUntouched ? -1 : ld()->ld_errno); };
        ld()->ld_errno = kUntouched;
        char *d = ldap_get_dn(ld(), e);
        EXPECT_EQ(outcome(d != nullptr), m.dn);
        ldap_memfree(d);

        ld()->ld_errno = kUntouched;
        BerElement *cursor = nullptr;
        char *a = ldap_first_attribute(ld(), e, &cursor);
        EXPECT_EQ(outcome(a != nullptr), m.first_attr);
        // A cursor is handed out exactly when a name is, so a failed start leaves the caller
        // nothing to release.
        EXPECT_EQ(cursor != nullptr, a != nullptr);
        ldap_memfree(a);
        ber_free(cursor, 0);

        ld()->ld_errno = kUntouched;
        berval **v = ldap_get_values_len(ld(), e, "a");
        EXPECT_EQ(outcome(v != nullptr), m.values);
        ldap_value_free_len(v);

        LDAPControl **ctrls = nullptr;
        // Compared without outcome(), since this reader returns its code. An entry without
        // controls is a success with a null list.
        EXPECT_EQ(ldap_get_entry_controls(ld(), e, &ctrls), m.controls);
        ldap_controls_free(ctrls);
        free_chain(e);
    }
}

TEST_F(Entries, ABrokenAttributeEndsTheWalkWithAnError)
{
    // The second attribute claims more than the list holds.
    const Octets list = {0x30, 0x0e, 0x30, 0x05, 0x04, 0x01, 'a', 0x31, 0x00,
                         0x30, 0x09, 0x04, 0x01, 'b', 0x31, 0x00};
    LDAPMessage *e = raw_message(2, kEntryTag,
                                 cat({{0x64, static_cast<unsigned char>(list.size() + 3), 0x04, 0x01, 'x'}, list}));
    ASSERT_NE(e, nullptr);
    BerElement *cursor = nullptr;
    char *a = ldap_first_attribute(ld(), e, &cursor);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "a");
    ldap_memfree(a);
    ld()->ld_errno = kUntouched;
    // Null as at the normal end; the code in ld_errno is what marks this as an error. The cursor
    // is still the caller's to free.
    EXPECT_EQ(ldap_next_attribute(ld(), e, cursor), nullptr);
    EXPECT_EQ(ld()->ld_errno, LDAP_DECODING_ERROR);
    ber_free(cursor, 0);
    // A null cursor is a bad argument, and this reader does record that in ld_errno.
    EXPECT_EQ(ldap_next_attribute(ld(), e, nullptr), nullptr);
    EXPECT_EQ(ld()->ld_errno, LDAP_PARAM_ERROR);
    free_chain(e);
}

TEST_F(Entries, RunningOutOfMemoryIsReportedAsSuch)
{
    LDAPMessage *e = entry(2, "cn=a", kPerson, {{"1.2", true, "v"}});
    LDAPMessage *ref = reference(2, {"ldap://a/", "ldap://b/"}, {{"1.3", false, nullptr}});
    ASSERT_TRUE(e && ref);
    // k is 0 in the run where no allocation fails; in the others one does, and the DN must then be
    // null with the memory code, not a decoding error.
    testsupport::sweep_allocations([&](long k) {
        ld()->ld_errno = kUntouched;
        char *d = ldap_get_dn(ld(), e);
        EXPECT_EQ(d == nullptr, k != 0);
        if (d == nullptr) {
            EXPECT_EQ(ld()->ld_errno, LDAP_NO_MEMORY);
        }
        ldap_memfree(d);
    });
    // The failure may hit the start of the walk or a later step. Both end the loop with null, so
    // the code is checked after it. The number of names is checked only for k = 0, because
    // otherwise it depends on which allocation failed.
    testsupport::sweep_allocations([&](long k) {
        ld()->ld_errno = kUntouched;
        std::vector<std::string> got;
        BerElement *cursor = nullptr;
        for (char *a = ldap_first_attribute(ld(), e, &cursor); a != nullptr;
             a = ldap_next_attribute(ld(), e, cursor)) {
            got.emplace_back(a);
            ldap_memfree(a);
        }
        ber_free(cursor, 0);
        if (k == 0) {
            EXPECT_EQ(got.size(), 3u);
            EXPECT_EQ(ld()->ld_errno, kUntouched);
        } else {
            EXPECT_EQ(ld()->ld_errno, LDAP_NO_MEMORY);
        }
    });
    testsupport::sweep_allocations([&](long k) {
        LDAPControl **ctrls = nullptr;
        const int rc = ldap_get_entry_controls(ld(), e, &ctrls);
        EXPECT_EQ(rc, k == 0 ? LDAP_SUCCESS : LDAP_NO_MEMORY);
        // A list that was partly built when memory ran out must not reach the caller: the pointer
        // is set only on success.
        EXPECT_EQ(ctrls == nullptr, k != 0);
        ldap_controls_free(ctrls);
    });
    testsupport::sweep_allocations([&](long k) {
        // Both start as null in each run, so the calls that free them below never see a pointer
        // from the run before.
        char **urls = nullptr;
        LDAPControl **ctrls = nullptr;
        // freeit is 0 because the same reference serves all runs of the sweep; it is released with
        // the entry at the end.
        const int rc = ldap_parse_reference(ld(), ref, &urls, &ctrls, 0);
        EXPECT_EQ(rc, k == 0 ? LDAP_SUCCESS : LDAP_NO_MEMORY);
        ldap_value_free(urls);
        ldap_controls_free(ctrls);
    });
    free_chain(link({e, ref}));
}
