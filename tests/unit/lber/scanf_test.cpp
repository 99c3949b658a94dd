/*
 * Decodes hand-made BER with ber_scanf and checks the returned tag, the outputs, the unread rest
 * and the allocations still held. The recurring rule is that a failed scan returns BER_NOTAG,
 * frees and nulls the outputs it had allocated, and leaves scalars already decoded in place.
 * MessageBuilder produces a realistic entry and cut copies of it, Entry holds the outputs of one
 * scan, and the helpers at the top turn string arrays into comparable vectors. After a successful
 * scan the test owns the outputs and frees them. Later tests drive failures through truncation,
 * callbacks, unknown letters and refused allocations.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_hooks.h"
#include "ber_input.h"
#include "lber-int.h"

using testsupport::Bytes;
using testsupport::element;
using testsupport::remaining;

namespace {

// Renders a 'v' result; "<null>" for no array.
std::vector<std::string> strings(char **vec)
{
    // A marker rather than an empty vector, so that a missing array can be told from one holding
    // only its terminator.
    if (vec == nullptr) return {"<null>"};
    std::vector<std::string> out;
    for (char **s = vec; *s != nullptr; ++s) out.emplace_back(*s);
    return out;
}

// Renders a 'V' result; an empty value with a NULL pointer shows as "<empty>".
std::vector<std::string> values(berval **vec)
{
    if (vec == nullptr) return {"<null>"};
    std::vector<std::string> out;
    for (berval **v = vec; *v != nullptr; ++v) {
        // A null pointer with a nonzero length would be an inconsistent value, and "<bad>" makes
        // it fail the comparison instead of being read.
        if ((*v)->bv_val == nullptr)
            out.emplace_back((*v)->bv_len == 0 ? "<empty>" : "<bad>");
        else
            out.emplace_back((*v)->bv_val, (*v)->bv_len);
    }
    return out;
}

// Frees each string before the array that holds the pointers. A missing array has to be caught
// first, since the loop reads through it.
void free_strings(char **vec)
{
    if (vec == nullptr) return;
    for (char **s = vec; *s != nullptr; ++s) ber_memfree(*s);
    ber_memfree(vec);
}

// Bytes of a message whose constructed elements carry four-octet lengths, so
// that a cut copy can have the lengths of every element the cut runs through
// shortened to end at the cut: the envelope then stays consistent and the
// failure happens inside, at whichever letter meets the missing data.
class MessageBuilder {
public:
    // Writes the tag, then 0x84 to announce four length octets, and reserves those as zeros. Their
    // position goes on a stack for the matching close().
    MessageBuilder &open(unsigned char tag)
    {
        bytes_.push_back(tag);
        bytes_.push_back(0x84);
        open_.push_back(bytes_.size());
        bytes_.insert(bytes_.end(), 4, 0);
        return *this;
    }
    // Fills in the length of the innermost open element, so it needs an open() before it. With the
    // length octets at 2 and three octets of contents, the size is 9 and the length 9 - (2 + 4) =
    // 3.
    MessageBuilder &close()
    {
        const std::size_t at = open_.back();
        open_.pop_back();
        put_length(bytes_, at, bytes_.size() - (at + 4));
        spans_.push_back({at, bytes_.size()});
        return *this;
    }
    // The length goes into one octet, so a value must be at most 127 octets long; from 128 on, the
    // octet would be read as the start of a long form.
    MessageBuilder &prim(unsigned char tag, std::string_view value)
    {
        bytes_.push_back(tag);
        bytes_.push_back(static_cast<unsigned char>(value.size()));  // short form
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    const Bytes &bytes() const { return bytes_; }

    // Returns the first k octets, with the length of each closed element that spans the cut
    // reduced to what is left. For length octets at 2 and an end at 9, cut(8) stores 8 - 6 = 2.
    // Elements that end by the cut, or whose length octets are themselves cut, are left alone.
    // Lengths written by prim() are not adjusted, so a string cut in the middle still claims its
    // full size.
    Bytes cut(std::size_t k) const
    {
        Bytes out(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(k));
        for (const auto &s : spans_)
            if (s.len_at + 4 <= k && s.end > k) put_length(out, s.len_at, k - (s.len_at + 4));
        return out;
    }

private:
    // Recorded by close(), so inner elements come before outer ones. cut() does not depend on that
    // order, because each new length follows from k alone.
    struct Span {
        std::size_t len_at;  // first of the four length octets
        std::size_t end;     // one past the contents
    };
    // Most significant octet first, with shifts of 24, 16, 8 and 0. The four octets must already
    // exist.
    static void put_length(Bytes &b, std::size_t at, std::size_t len)
    {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(len >> (8 * (3 - i)));
    }
    Bytes bytes_;
    // Length positions of the elements not yet closed, innermost last.
    std::vector<std::size_t> open_;
    std::vector<Span> spans_;
};

TEST(Scanf, EveryScalarLetterAndItsOutputs)
{
    const Bytes msg = {0x30, 0x20,                    // SEQUENCE
                       0x02, 0x01, 0x2a,              // i
                       0x0a, 0x01, 0x03,              // e
                       0x01, 0x01, 0x00,              // b
                       0x05, 0x00,                    // n
                       0x04, 0x03, 'a', 'b', 'c',     // s
                       0x04, 0x02, 'd', 'e',          // o
                       0x04, 0x01, 'f',               // O
                       0x03, 0x02, 0x07, 0x80,        // B: one bit
                       0xa0, 0x03,                    // t peeks it, T enters it
                       0x04, 0x01, 'g'};              // a
    auto ber = element(msg);
    // b starts at 9 so that the decoded FALSE, which is 0, shows up as a change.
    ber_int_t i = 0, e = 0, b = 9;
    char sbuf[8];
    // Works both ways: the size of sbuf goes in, the length of the string comes out.
    ber_len_t slen = sizeof sbuf;
    berval o{};
    berval *O = nullptr;
    char *B = nullptr;
    ber_len_t bits = 0;
    ber_tag_t t = 0, T = 0;
    char *a = nullptr;
    // 't' reports the tag without consuming it, so 'T' finds the same 0xa0 and moves inside, where
    // 'a' picks up the last string. The format ends without '}', and the result is the tag of that
    // string.
    EXPECT_EQ(ber_scanf(ber.get(), "{iebnsoOBtTa}", &i, &e, &b, sbuf, &slen, &o, &O, &B, &bits, &t,
                        &T, &a),
              0x04U);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(e, 3);
    EXPECT_EQ(b, 0);
    EXPECT_STREQ(sbuf, "abc");
    EXPECT_EQ(slen, 3U);
    EXPECT_EQ(o.bv_len, 2U);
    EXPECT_STREQ(o.bv_val, "de");
    ASSERT_NE(O, nullptr);
    EXPECT_EQ(std::string(O->bv_val, O->bv_len), "f");
    ASSERT_NE(B, nullptr);
    // Two content octets, one of them the unused-bit count: 1 x 8 - 7 = 1.
    EXPECT_EQ(bits, 1U);
    EXPECT_EQ(static_cast<unsigned char>(B[0]), 0x80);
    EXPECT_EQ(t, 0xa0U);
    EXPECT_EQ(T, 0xa0U);
    EXPECT_STREQ(a, "g");
    EXPECT_EQ(remaining(ber.get()), 0U);
    // Only the contents of o were allocated, as the struct is a local; for O both the struct and
    // its contents were, hence ber_bvfree.
    ber_memfree(o.bv_val);
    ber_bvfree(O);
    ber_memfree(B);
    ber_memfree(a);
}

TEST(Scanf, CleanUpWalksTheSameArgumentsAndKeepsScalars)
{
    // As above, but the last string claims five octets where there is one.
    const Bytes msg = {0x30, 0x20, 0x02, 0x01, 0x2a, 0x0a, 0x01, 0x03, 0x01, 0x01, 0x00,
                       0x05, 0x00, 0x04, 0x03, 'a',  'b',  'c',  0x04, 0x02, 'd',  'e',
                       0x04, 0x01, 'f',  0x03, 0x02, 0x07, 0x80, 0xa0, 0x03, 0x04, 0x05, 'g'};
    auto ber = element(msg);
    // Taken after the element exists, so a difference later can come only from the scan.
    const long before = testsupport::outstanding();
    ber_int_t i = 0, e = 0, b = 9;
    char sbuf[8];
    ber_len_t slen = sizeof sbuf;
    berval o{};
    berval *O = nullptr;
    char *B = nullptr;
    ber_len_t bits = 0;
    ber_tag_t t = 0, T = 0;
    char *a = nullptr;
    // The failure comes at the last letter, when all the other outputs are filled. The cleanup has
    // to step over two arguments for 's' and 'B' and none for 'n' to find the right pointers.
    EXPECT_EQ(ber_scanf(ber.get(), "{iebnsoOBtTa}", &i, &e, &b, sbuf, &slen, &o, &O, &B, &bits, &t,
                        &T, &a),
              BER_NOTAG);
    EXPECT_EQ(testsupport::outstanding(), before);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(e, 3);
    EXPECT_EQ(b, 0);
    // The buffer belongs to the caller, so its text and length survive the failure like the
    // integers.
    EXPECT_STREQ(sbuf, "abc");
    EXPECT_EQ(slen, 3U);
    EXPECT_EQ(o.bv_val, nullptr);
    EXPECT_EQ(o.bv_len, 0U);
    EXPECT_EQ(O, nullptr);
    EXPECT_EQ(B, nullptr);
    // The bit count is cleared together with its pointer, although it is a plain number.
    EXPECT_EQ(bits, 0U);
    EXPECT_EQ(t, 0xa0U);
    EXPECT_EQ(T, 0xa0U);
    EXPECT_EQ(a, nullptr);
}

TEST(Scanf, FailureFreesEarlierStringsAndKeepsTheInteger)
{
    // { 7, "hi", a string claiming 9 octets of which 1 is there }
    auto ber = element({0x30, 0x0a, 0x02, 0x01, 0x07, 0x04, 0x02, 'h', 'i', 0x04, 0x09, 'x'});
    ber_int_t id = 0;
    char *first = nullptr;
    // Starts as a non-null address that was never allocated. The test passes only if the failing
    // 'a' stores NULL there instead of leaving the old value.
    char *second = reinterpret_cast<char *>(&second);
    EXPECT_EQ(ber_scanf(ber.get(), "{iaa}", &id, &first, &second), BER_NOTAG);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(id, 7);
}

TEST(Scanf, ResultIsTheLastItemsTag)
{
    ber_int_t n = 0;
    auto seq = element({0x30, 0x00});
    // An empty format reads nothing, so the same element can be scanned again on the next line.
    EXPECT_EQ(ber_scanf(seq.get(), ""), 0U);
    EXPECT_EQ(ber_scanf(seq.get(), "{}"), 0x30U);

    // '}' does not insist that the contents were used up.
    auto two = element({0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x06});
    // The closing brace does not replace the result either: it stays 0x02, from the integer.
    EXPECT_EQ(ber_scanf(two.get(), "{i}", &n), 0x02U);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(remaining(two.get()), 3U);

    auto boolean = element({0x01, 0x01, 0xff});
    EXPECT_EQ(ber_scanf(boolean.get(), "b", &n), 0x01U);
    // The single content octet 0xff is stored as a signed value, so TRUE arrives as -1 and not 1.
    EXPECT_EQ(n, -1);

    ber_int_errno = 0;
    EXPECT_EQ(ber_scanf(nullptr, "i", &n), BER_NOTAG);
    EXPECT_EQ(ber_int_errno, BER_ERR_BAD_PARAM);
}

TEST(Scanf, SkipAndLengthLetters)
{
    // { SEQUENCE { "a", "b" }, INTEGER 5 }
    const Bytes msg = {0x30, 0x0b, 0x30, 0x06, 0x04, 0x01, 'a', 0x04, 0x01, 'b', 0x02, 0x01, 0x05};
    ber_int_t n = 0;
    ber_len_t len = 0;
    ber_tag_t tag = 0;

    auto ber = element(msg);
    // 'x' passes over the whole inner sequence, header and both strings, so that 'i' lands on the
    // 5.
    EXPECT_EQ(ber_scanf(ber.get(), "{xi}", &n), 0x02U);
    EXPECT_EQ(n, 5);

    ber = element(msg);
    n = 0;
    // 'l' and 't' only look ahead. Both describe the inner sequence, and 'x' can still skip it
    // from its first octet.
    EXPECT_EQ(ber_scanf(ber.get(), "{ltxi}", &len, &tag, &n), 0x02U);
    EXPECT_EQ(len, 6U);
    EXPECT_EQ(tag, 0x30U);
    EXPECT_EQ(n, 5);

    // 'x' fails on a constructed element that claims more than is left.
    ber = element({0x30, 0x04, 0x30, 0x06, 0x04, 0x01});
    // The inner sequence claims six octets but only two follow its header.
    EXPECT_EQ(ber_scanf(ber.get(), "{x"), BER_NOTAG);
}

// One scan whose outputs are a single array and, if the format has an 'i', an integer before it.
struct VectorCase {
    const char *name;
    Bytes in;
    const char *fmt;  // with one 'v' or 'V'
    ber_tag_t result;
    std::vector<std::string> out;
};

TEST(Scanf, SequencesOfStrings)
{
    // The result is the tag of the last member read. The two cases without members differ: an
    // empty sequence gives 0, while a 'v' with no data left keeps the 0x02 of the integer before
    // it. In the failing rows the array must come back as NULL even when one member had already
    // been decoded.
    const VectorCase cases[] = {
        {"empty sequence", {0x30, 0x00}, "{v}", 0, {"<null>"}},
        {"two strings", {0x30, 0x06, 0x04, 0x01, 'a', 0x04, 0x01, 'b'}, "{v}", 0x04,
         {"a", "b"}},
        {"empty value in a set", {0x31, 0x05, 0x04, 0x00, 0x04, 0x01, 'x'}, "[V]", 0x04,
         {"<empty>", "x"}},
        {"any tag is taken", {0x30, 0x03, 0x80, 0x01, 'a'}, "{v}", 0x80, {"a"}},
        {"absent at the end of the data", {0x30, 0x03, 0x02, 0x01, 0x05}, "{iv}", 0x02,
         {"<null>"}},
        {"second member unreadable", {0x30, 0x04, 0x04, 0x01, 'a', 0x04}, "{v}", BER_NOTAG,
         {"<null>"}},
        {"first member unreadable", {0x30, 0x02, 0x04, 0x05}, "{V}", BER_NOTAG, {"<null>"}},
        {"sequence longer than the data", {0x30, 0x09, 0x04, 0x01, 'a'}, "{v}", BER_NOTAG,
         {"<null>"}},
        {"member too long", {0x30, 0x03, 0x04, 0x05, 'a'}, "{V}", BER_NOTAG, {"<null>"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto ber = element(c.in);
        ber_int_t n = 0;
        // The arguments have to match the format, so rows with an 'i' need &n before the array.
        const bool with_int = std::strchr(c.fmt, 'i') != nullptr;
        if (std::strchr(c.fmt, 'v') != nullptr) {
            // Pointing the variable at itself makes it non-null, so "<null>" appears only if the
            // scan really stored NULL.
            char **vec = reinterpret_cast<char **>(&vec);
            const ber_tag_t rc = with_int ? ber_scanf(ber.get(), c.fmt, &n, &vec)
                                          : ber_scanf(ber.get(), c.fmt, &vec);
            EXPECT_EQ(rc, c.result);
            EXPECT_EQ(strings(vec), c.out);
            free_strings(vec);
        } else {
            // No row combines 'V' with 'i', so this branch passes just the array; such a row would
            // need the extra argument here too.
            berval **vec = reinterpret_cast<berval **>(&vec);
            EXPECT_EQ(ber_scanf(ber.get(), c.fmt, &vec), c.result);
            EXPECT_EQ(values(vec), c.out);
            ber_bvecfree(vec);
        }
    }
}

// Counts the calls in each mode and holds the string the callback owns between them.
struct CallbackState {
    int decodes = 0;
    int releases = 0;
    char *s = nullptr;
};

// Serves both halves of the '!' protocol: mode 0 decodes a string into the state, any other mode
// frees it. Clearing the pointer afterwards guards against a second free and lets the tests see
// that the release took place.
ber_tag_t decode_string(BerElement *ber, void *data, int mode)
{
    auto *st = static_cast<CallbackState *>(data);
    if (mode == 0) {
        ++st->decodes;
        return ber_get_stringa(ber, &st->s);
    }
    ++st->releases;
    ber_memfree(st->s);
    st->s = nullptr;
    return 0;
}

TEST(Scanf, CallbackDecodesAndIsAskedToRelease)
{
    {
        auto ber = element({0x30, 0x03, 0x04, 0x01, 'a'});
        CallbackState st;
        EXPECT_EQ(ber_scanf(ber.get(), "{!}", decode_string, &st), 0x04U);
        EXPECT_EQ(st.decodes, 1);
        EXPECT_EQ(st.releases, 0);
        EXPECT_STREQ(st.s, "a");
        // On success no release call is made, so the string is still the test's to free.
        ber_memfree(st.s);
    }
    {
        // A later letter fails: the callback releases, and the strings around
        // it in the argument list are still found and freed.
        auto ber = element({0x30, 0x09, 0x04, 0x01, 'x', 0x04, 0x01, 'a', 0x04, 0x05, 'y'});
        CallbackState st;
        char *before = nullptr;
        char *after = nullptr;
        // The callback and its data take two places between the string pointers, and the cleanup
        // must skip both to reach the later one.
        EXPECT_EQ(ber_scanf(ber.get(), "{a!a}", &before, decode_string, &st, &after), BER_NOTAG);
        EXPECT_EQ(st.decodes, 1);
        EXPECT_EQ(st.releases, 1);
        EXPECT_EQ(st.s, nullptr);
        EXPECT_EQ(before, nullptr);
        EXPECT_EQ(after, nullptr);
    }
    {
        // The callback itself fails: it is asked to release as well.
        auto ber = element({0x30, 0x03, 0x04, 0x05, 'a'});
        CallbackState st;
        EXPECT_EQ(ber_scanf(ber.get(), "{!}", decode_string, &st), BER_NOTAG);
        EXPECT_EQ(st.decodes, 1);
        EXPECT_EQ(st.releases, 1);
    }
}

// Points at a vector local to the test, so it is valid only while that test runs.
std::vector<std::string> *captured = nullptr;
void capture(const char *text) { captured->emplace_back(text); }

TEST(Scanf, UnknownLetterFailsAndIsLoggedOnlyWhenDebugging)
{
    std::vector<std::string> lines;
    captured = &lines;
    ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<const void *>(&capture)),
              0);

    auto ber = element({0x04, 0x01, 'a', 0x02, 0x01, 0x05});
    char *s = nullptr;
    EXPECT_EQ(ber_scanf(ber.get(), "aq", &s), BER_NOTAG);
    // The 'a' had succeeded before the unknown letter was met, so its string had to be freed and
    // the pointer cleared.
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(lines.empty());

    ber = element({0x04, 0x01, 'a'});
    int level = BER_LOG_PACKETS;  // neither trace nor dumps
    ASSERT_EQ(ber_set_option(ber.get(), BER_OPTION_DEBUG, &level), 0);
    EXPECT_EQ(ber_scanf(ber.get(), "q"), BER_NOTAG);
    EXPECT_EQ(lines, std::vector<std::string>{"ber_scanf: unknown fmt q\n"});
    // The unknown letter consumed nothing, which lets the same element be scanned again below.
    EXPECT_EQ(remaining(ber.get()), 3U);

    lines.clear();
    // Trace adds the line with the format and the BER flag adds the dump; for three octets that is
    // one header and one row.
    level = BER_LOG_TRACE | BER_LOG_BER;
    ASSERT_EQ(ber_set_option(ber.get(), BER_OPTION_DEBUG, &level), 0);
    EXPECT_EQ(ber_scanf(ber.get(), "a", &s), 0x04U);
    ber_memfree(s);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "ber_scanf fmt (a) ber:\n");
    // Only the start and the length are compared, because the addresses printed between them
    // change from run to run.
    EXPECT_EQ(lines[1].rfind("ber_dump: buf=", 0), 0U);
    EXPECT_NE(lines[1].find(" len=3\n"), std::string::npos);
    EXPECT_EQ(lines[2].substr(0, 18), "  0000:  04 01 61 ");

    // The hook is replaced before the pointer is cleared; a message arriving in between would
    // otherwise go through a null pointer.
    ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<const void *>(&ber_error_print));
    captured = nullptr;
}

// A SearchResultEntry with two attributes and a control, decoded with the
// letters the LDAP layer reads entries with.
struct Entry {
    ber_int_t id = 0;
    ber_tag_t op = 0;
    char *dn = nullptr;
    char *type1 = nullptr;
    berval **vals1 = nullptr;
    char *type2 = nullptr;
    char **vals2 = nullptr;
    char *oid = nullptr;
    ber_int_t critical = 0;
    berval *value = nullptr;

    // 't' records the operation tag just before '{' enters it. The two attributes use 'V' and 'v'
    // so that both kinds of array are covered, and the last group reads a single control of
    // string, boolean and value. The order of the arguments in scan() must follow these letters.
    static constexpr const char *kFormat = "{it{a{{a[V]}{a[v]}}}{{abO}}}";
    ber_tag_t scan(BerElement *ber)
    {
        return ber_scanf(ber, kFormat, &id, &op, &dn, &type1, &vals1, &type2, &vals2, &oid,
                         &critical, &value);
    }
    // Leaves out id, op and critical, because a failed scan may keep scalars it had already
    // decoded.
    bool all_null() const
    {
        return dn == nullptr && type1 == nullptr && vals1 == nullptr && type2 == nullptr &&
               vals2 == nullptr && oid == nullptr && value == nullptr;
    }
    // Also usable after a failed scan, since the library's free functions accept NULL. Resetting
    // the whole struct at the end means a second call frees nothing twice.
    void release()
    {
        ber_memfree(dn);
        ber_memfree(type1);
        ber_bvecfree(vals1);
        ber_memfree(type2);
        free_strings(vals2);
        ber_memfree(oid);
        ber_bvfree(value);
        *this = Entry{};
    }
};

// Builds the message that kFormat describes: an id, the operation 0x64 with a name and two
// attributes, then 0xa0 with one control. Each open() needs its close(), or the length stays zero
// and cut() does not know the element.
MessageBuilder search_entry()
{
    MessageBuilder m;
    m.open(0x30).prim(0x02, "\x05");
    m.open(0x64).prim(0x04, "cn=Ann,dc=example,dc=org");
    m.open(0x30);
    m.open(0x30).prim(0x04, "cn").open(0x31).prim(0x04, "Ann").prim(0x04, "Annie").close().close();
    m.open(0x30).prim(0x04, "mail").open(0x31).prim(0x04, "ann@example.org").close().close();
    // Ends the attribute list and then the operation, so that the controls become its sibling
    // inside the message.
    m.close().close();
    m.open(0xa0).open(0x30).prim(0x04, "1.2.840.113556.1.4.319").prim(0x01, "\xff");
    // The value contains a NUL, so its length is given; taken as a C string it would lose its
    // second octet.
    m.prim(0x04, std::string_view("\x30\x00", 2)).close().close();
    m.close();
    return m;
}

TEST(Scanf, SearchEntryDecodes)
{
    const MessageBuilder m = search_entry();
    auto ber = element(m.bytes());
    Entry e;
    EXPECT_EQ(e.scan(ber.get()), 0x04U);
    EXPECT_EQ(e.id, 5);
    EXPECT_EQ(e.op, 0x64U);
    EXPECT_STREQ(e.dn, "cn=Ann,dc=example,dc=org");
    EXPECT_STREQ(e.type1, "cn");
    EXPECT_EQ(values(e.vals1), (std::vector<std::string>{"Ann", "Annie"}));
    EXPECT_STREQ(e.type2, "mail");
    EXPECT_EQ(strings(e.vals2), (std::vector<std::string>{"ann@example.org"}));
    EXPECT_STREQ(e.oid, "1.2.840.113556.1.4.319");
    EXPECT_EQ(e.critical, -1);
    ASSERT_NE(e.value, nullptr);
    EXPECT_EQ(std::string(e.value->bv_val, e.value->bv_len), std::string("\x30\x00", 2));
    EXPECT_EQ(remaining(ber.get()), 0U);
    e.release();
}

TEST(Scanf, EveryTruncationFailsAndReleasesEverything)
{
    const MessageBuilder m = search_entry();
    const std::size_t n = m.bytes().size();
    // Counted before any element exists, which is why each round resets its element before
    // comparing.
    const long base = testsupport::outstanding();
    // Tries each proper prefix, from no octets at all to one short of the full message. Below six
    // octets the two inputs are identical, as even the outermost length is incomplete and cut()
    // changes nothing.
    for (std::size_t k = 0; k < n; ++k) {
        // As cut off, and with the envelope shortened to match the cut.
        for (const Bytes &in : {Bytes(m.bytes().begin(), m.bytes().begin() +
                                                             static_cast<std::ptrdiff_t>(k)),
                                m.cut(k)}) {
            auto ber = element(in);
            ASSERT_TRUE(ber);
            Entry e;
            EXPECT_EQ(e.scan(ber.get()), BER_NOTAG) << "cut at " << k;
            EXPECT_TRUE(e.all_null()) << "cut at " << k;
            // Has nothing to do when the check above holds. If it fails, this keeps one leak from
            // upsetting the counts of the rounds that follow.
            e.release();
            ber.reset();
            EXPECT_EQ(testsupport::outstanding(), base) << "cut at " << k;
        }
    }
}

TEST(Scanf, AllocationFailuresReleaseEveryOutput)
{
    // { "dn", "ov", "val", SEQUENCE { "a", "b" }, SET { "x", "y" }, BIT STRING }
    const Bytes msg = {0x30, 0x21, 0x04, 0x02, 'd',  'n',  0x04, 0x02, 'o',  'v',
                       0x04, 0x03, 'v',  'a',  'l',  0x30, 0x06, 0x04, 0x01, 'a',
                       0x04, 0x01, 'b',  0x31, 0x06, 0x04, 0x01, 'x',  0x04, 0x01,
                       'y',  0x03, 0x02, 0x00, 0xa5};
    // Guards the hand-written length: 0x21 is 33, plus the two header octets makes 35.
    ASSERT_EQ(msg.size(), 2U + msg[1]);
    auto ber = element(msg);
    ASSERT_TRUE(ber);
    const long total = testsupport::sweep_allocations([&](long k) {
        // All runs share one element, created outside the sweep so that its own allocations are
        // not counted. Moving the read position back to the start lets each run decode the message
        // afresh.
        ber->ber_ptr = ber->ber_buf;
        ber_int_errno = 0;
        char *a = nullptr;
        berval o{};
        berval *O = nullptr;
        char **v = nullptr;
        berval **V = nullptr;
        char *B = nullptr;
        ber_len_t bits = 0;
        const ber_tag_t rc = ber_scanf(ber.get(), "{aoO{v}[V]B}", &a, &o, &O, &v, &V, &B, &bits);
        if (k == 0) {
            EXPECT_EQ(rc, 0x03U);
            EXPECT_STREQ(a, "dn");
            EXPECT_STREQ(o.bv_val, "ov");
            EXPECT_EQ(std::string(O->bv_val, O->bv_len), "val");
            EXPECT_EQ(strings(v), (std::vector<std::string>{"a", "b"}));
            EXPECT_EQ(values(V), (std::vector<std::string>{"x", "y"}));
            // No unused bits and one data octet, so all eight count.
            EXPECT_EQ(bits, 8U);
        } else {
            // Wherever the refused allocation falls, even in the middle of an array, the outputs
            // completed before it must be undone too.
            EXPECT_EQ(rc, BER_NOTAG) << "allocation " << k;
            EXPECT_EQ(ber_int_errno, BER_ERR_NO_MEMORY);
            EXPECT_TRUE(a == nullptr && o.bv_val == nullptr && O == nullptr && v == nullptr &&
                        V == nullptr && B == nullptr)
                << "allocation " << k;
            EXPECT_EQ(o.bv_len, 0U);
            EXPECT_EQ(bits, 0U);
        }
        // Frees real data in the run that succeeds; in the others the pointers are expected to be
        // NULL and these calls do nothing.
        ber_memfree(a);
        ber_memfree(o.bv_val);
        ber_bvfree(O);
        free_strings(v);
        ber_bvecfree(V);
        ber_memfree(B);
    });
    // a 1, o 1, O 2, v one array + 2 strings, V one array + 2 x 2, B 1:
    // each list's array is allocated once, at its final size.
    EXPECT_EQ(total, 13);
}

}  // namespace
