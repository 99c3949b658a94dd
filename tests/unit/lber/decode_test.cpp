/*
 * Feeds hand-written BER octets to the lber decoder and checks the returned tag, the output
 * arguments and the distance the cursor moved. Tests build an element with element(), run the
 * public decoding calls on it and measure the cursor with remaining(); BER_NOTAG is the failure
 * result. One header table serves both the skipping and the peeking test, so a row fixes what is
 * decoded as well as what is consumed. Decoding calls on one element depend on their order,
 * because a successful read leaves the cursor where the next one starts. The last test replays the
 * allocating decoders with failing allocations.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ber_input.h"
#include "lber-int.h"

using testsupport::Bytes;
using testsupport::element;
using testsupport::remaining;

namespace {

// One encoded header and its expected outcome. In rows that must fail, header stays 0 and is not
// used, since the skip test compares the cursor only after success.
struct HeaderCase {
    const char *name;
    Bytes in;
    ber_tag_t tag;       // BER_NOTAG: must fail
    ber_len_t len;
    std::size_t header;  // octets of tag and length
};

// Tags are packed big-endian as they stand in the data: in 1f 81 00 the low five bits of 1f are
// all set, so more octets follow, 81 has its high bit set and continues, 00 ends the tag, giving
// 0x1f8100. A length octet with the high bit set gives the number of length octets behind it, so
// 84 00 00 00 05 is 5. Four octets are the limit for both, and a fifth fails even when the value
// would be small.
const HeaderCase kHeaders[] = {
    {"short length", {0x04, 0x03, 'a', 'b', 'c'}, 0x04, 3, 2},
    {"indefinite octet reads as empty", {0x30, 0x80, 0x04, 0x00}, 0x30, 0, 2},
    {"one length octet", {0x04, 0x81, 0x03, 'a', 'b', 'c'}, 0x04, 3, 3},
    {"four length octets", {0x04, 0x84, 0x00, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}, 0x04, 5, 6},
    {"five length octets", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}, BER_NOTAG, 0, 0},
    {"length beyond the data", {0x04, 0x05, 1, 2, 3, 4}, BER_NOTAG, 0, 0},
    {"largest length", {0x04, 0x84, 0xff, 0xff, 0xff, 0xff, 0x00}, BER_NOTAG, 0, 0},
    {"length octets cut", {0x04, 0x82, 0x00}, BER_NOTAG, 0, 0},
    {"no length", {0x04}, BER_NOTAG, 0, 0},
    {"no data", {}, BER_NOTAG, 0, 0},
    {"empty value at the end", {0x05, 0x00}, 0x05, 0, 2},
    {"two tag octets", {0x5f, 0x21, 0x00}, 0x5f21, 0, 3},
    {"three tag octets", {0x1f, 0x81, 0x00, 0x02, 'a', 'b'}, 0x1f8100, 2, 4},
    {"four tag octets", {0x1f, 0x81, 0x82, 0x03, 0x00}, 0x1f818203, 0, 5},
    {"five tag octets", {0x1f, 0x81, 0x82, 0x83, 0x00, 0x00}, BER_NOTAG, 0, 0},
    {"tag cut", {0x1f, 0x81}, BER_NOTAG, 0, 0},
};

TEST(Decode, SkipTagReadsTagsAndLengthsWithinTheData)
{
    for (const auto &c : kHeaders) {
        SCOPED_TRACE(c.name);
        auto ber = element(c.in);
        ASSERT_TRUE(ber);
        // A start value no row expects, so a failing call passes only if it sets the length to 0
        // itself.
        ber_len_t len = 12345;
        EXPECT_EQ(ber_skip_tag(ber.get(), &len), c.tag);
        EXPECT_EQ(len, c.len);
        if (c.tag != BER_NOTAG) {
            // What remains is the value plus anything behind it: "one length octet" has 6 octets
            // and a header of 3, so the cursor must stop with the 3 octets of "abc" left.
            EXPECT_EQ(remaining(ber.get()), c.in.size() - c.header);
        }
    }
}

// read_header takes a shortcut for one identifier octet and a short length;
// for every pair of leading octets and every amount of data behind them it
// must agree with reading the octets one at a time, down to where the
// cursor stops on failure.
TEST(Decode, HeaderShortcutAgreesWithReadingOctetByOctet)
{
    // Room for two leading octets, four length octets and a value of up to 127. The filler 0x01
    // has its high bit clear, so it ends a multi-octet tag at once: 1f 81 01 is a complete tag and
    // the next 01 is then a short length.
    std::vector<char> buf(2 + 4 + 0x80, 0x01);
    long disagreements = 0;
    for (int c0 = 0; c0 < 0x100; ++c0) {
        for (int c1 = 0; c1 < 0x100; ++c1) {
            buf[0] = static_cast<char>(c0);
            buf[1] = static_cast<char>(c1);
            // The first three sizes cut the data inside or just behind the header. The next two
            // bracket the short length: for c1 = 5, 7 octets hold the value exactly and 6 are one
            // short. The whole buffer covers the case with data to spare.
            for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                           std::size_t(2 + (c1 & 0x7f)), std::size_t(1 + (c1 & 0x7f)),
                                           buf.size()}) {
                const char *end = buf.data() + size;
                const char *fast = buf.data();
                ber_tag_t tag = 0;
                ber_len_t len = 0;
                const bool ok = lber::read_header(fast, end, &tag, &len);

                const char *slow = buf.data();
                ber_tag_t t = 0;
                ber_len_t l = 0;
                // The order matters: && stops at the first step that fails, which leaves slow at
                // the position where the shortcut must also have stopped.
                const bool want = lber::read_tag_octets(slow, end, &t) &&
                                  lber::read_length_octets(slow, end, &l) &&
                                  l <= lber::octets_left(slow, end);
                // The cursor is compared on success and on failure, tag and length on success
                // alone. Mismatches are counted because the loops make 256 * 256 * 6 comparisons,
                // and a broken shortcut would otherwise flood the log.
                if (ok != want || fast != slow || (ok && (tag != t || len != l))) ++disagreements;
            }
        }
    }
    EXPECT_EQ(disagreements, 0);
}

TEST(Decode, PeekTagLeavesTheCursorWhereItWas)
{
    // Reuses the failing rows too: peeking at a broken header must report the failure and still
    // leave the full input ahead of the cursor.
    for (const auto &c : kHeaders) {
        SCOPED_TRACE(c.name);
        auto ber = element(c.in);
        ASSERT_TRUE(ber);
        ber_len_t len = 12345;
        EXPECT_EQ(ber_peek_tag(ber.get(), &len), c.tag);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(remaining(ber.get()), c.in.size());
    }
}

TEST(Decode, GetTagConsumesOnlyTheIdentifierOctets)
{
    // 1f 81 00 forms one tag, so three of the four octets go. 85 is then read as a tag of its own,
    // because its low five bits are not all set.
    auto ber = element({0x1f, 0x81, 0x00, 0x85});
    EXPECT_EQ(ber_get_tag(ber.get()), 0x1f8100U);
    EXPECT_EQ(remaining(ber.get()), 1U);
    // The length octet is not looked at.
    EXPECT_EQ(ber_get_tag(ber.get()), 0x85U);
    // At the end of the data the call fails rather than returning an old tag.
    EXPECT_EQ(ber_get_tag(ber.get()), BER_NOTAG);
}

// The value is compared only when tag is not BER_NOTAG.
struct IntCase {
    Bytes in;
    ber_tag_t tag;
    ber_int_t value;
};

TEST(Decode, IntegersAreSignExtendedBigEndian)
{
    // The top bit of the first content octet gives the sign: ff 7f is -256 + 127 = -129, while 00
    // 80 needs its leading zero to stay +128. No content octets read as 0. Five are refused
    // although 00 00 00 00 01 would fit, so the limit applies to the octet count and not to the
    // value.
    const IntCase cases[] = {
        {{0x02, 0x00}, 0x02, 0},
        {{0x02, 0x01, 0x7f}, 0x02, 127},
        {{0x02, 0x01, 0xff}, 0x02, -1},
        {{0x02, 0x02, 0x00, 0x80}, 0x02, 128},
        {{0x02, 0x02, 0xff, 0x7f}, 0x02, -129},
        {{0x02, 0x04, 0x7f, 0xff, 0xff, 0xff}, 0x02, INT32_MAX},
        {{0x02, 0x04, 0x80, 0x00, 0x00, 0x00}, 0x02, INT32_MIN},
        {{0x0a, 0x01, 0x03}, 0x0a, 3},
        {{0x82, 0x01, 0x05}, 0x82, 5},
        {{0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01}, BER_NOTAG, 0},
        {{0x02, 0x02, 0x01}, BER_NOTAG, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        // Both getters run on the whole table, which shows that neither insists on its own tag:
        // ber_get_int accepts 0a and 82 and returns them. A caller that cares about the type has
        // to compare the returned tag.
        for (auto get : {ber_get_int, ber_get_enum}) {
            auto ber = element(c.in);
            ber_int_t v = 77;
            EXPECT_EQ(get(ber.get(), &v), c.tag);
            if (c.tag != BER_NOTAG) {
                EXPECT_EQ(v, c.value);
                EXPECT_EQ(remaining(ber.get()), 0U);
            }
        }
    }
}

TEST(Decode, BooleansAndNulls)
{
    // A boolean comes back as the sign-extended octet, so ff is -1 and 01 is 1. Callers must test
    // for nonzero and not compare with 1.
    const std::pair<Bytes, ber_int_t> booleans[] = {
        {{0x01, 0x01, 0xff}, -1}, {{0x01, 0x01, 0x01}, 1}, {{0x01, 0x01, 0x00}, 0}};
    for (const auto &[in, value] : booleans) {
        auto ber = element(in);
        ber_int_t v = 77;
        EXPECT_EQ(ber_get_boolean(ber.get(), &v), 0x01U);
        EXPECT_EQ(v, value);
    }

    // Three values in a row, read in order: a plain NULL, one with a context tag, and one whose
    // length is 1 and which must be refused.
    auto null = element({0x05, 0x00, 0x85, 0x00, 0x05, 0x01, 0x00});
    EXPECT_EQ(ber_get_null(null.get()), 0x05U);
    EXPECT_EQ(ber_get_null(null.get()), 0x85U);
    EXPECT_EQ(ber_get_null(null.get()), BER_NOTAG);  // a NULL with contents
}

TEST(Decode, StringIntoBufferNeedsRoomForTheTerminator)
{
    const Bytes five = {0x04, 0x05, 'h', 'e', 'l', 'l', 'o'};
    const Bytes four = {0x04, 0x04, 'h', 'e', 'l', 'p'};
    char buf[8];

    auto ber = element(five);
    // len carries the buffer size in and the string length out. Five characters plus the
    // terminator need 6, so 5 is refused and len comes back as 0.
    ber_len_t len = 5;
    EXPECT_EQ(ber_get_stringb(ber.get(), buf, &len), BER_NOTAG);
    EXPECT_EQ(len, 0U);

    // Starts again from a fresh element, so the result does not depend on where the refused call
    // left the cursor.
    ber = element(five);
    len = 6;
    EXPECT_EQ(ber_get_stringb(ber.get(), buf, &len), 0x04U);
    EXPECT_EQ(len, 5U);
    EXPECT_STREQ(buf, "hello");

    ber = element(four);
    // Overwrites the "hello" left in the buffer and its zero byte, so the terminator checked below
    // can only have come from this call.
    std::memset(buf, 'X', sizeof buf);
    len = 5;
    EXPECT_EQ(ber_get_stringb(ber.get(), buf, &len), 0x04U);
    EXPECT_EQ(len, 4U);
    EXPECT_STREQ(buf, "help");

    ber = element({0x04, 0x00});
    // Even an empty string needs one byte for its terminator, so a size of 0 fails.
    len = 0;
    EXPECT_EQ(ber_get_stringb(ber.get(), buf, &len), BER_NOTAG);
}

TEST(Decode, EmptyStringIsEmptyTextButNullValue)
{
    // The two allocating calls differ on empty input: ber_get_stringa returns an allocated "",
    // ber_get_stringal a berval of length 0 whose bv_val is null. Code using the latter must go by
    // bv_len before it touches bv_val.
    auto ber = element({0x04, 0x00, 0x04, 0x00});
    char *s = nullptr;
    berval *bv = nullptr;
    EXPECT_EQ(ber_get_stringa(ber.get(), &s), 0x04U);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(ber_get_stringal(ber.get(), &bv), 0x04U);
    ASSERT_NE(bv, nullptr);
    EXPECT_EQ(bv->bv_len, 0U);
    EXPECT_EQ(bv->bv_val, nullptr);
    ber_memfree(s);
    ber_bvfree(bv);
}

TEST(Decode, AllocatedStringsKeepZeroBytesAndGetATerminator)
{
    auto ber = element({0x04, 0x03, 'a', 0x00, 'b', 0x80, 0x02, 'h', 'i'});
    berval *bv = nullptr;
    char *s = nullptr;
    EXPECT_EQ(ber_get_stringal(ber.get(), &bv), 0x04U);
    ASSERT_NE(bv, nullptr);
    ASSERT_EQ(bv->bv_len, 3U);
    // Compares four bytes for a length of 3: the fourth is the terminator, matched against the
    // literal's own closing zero.
    EXPECT_EQ(std::memcmp(bv->bv_val, "a\0b", 4), 0);
    EXPECT_EQ(ber_get_stringa(ber.get(), &s), 0x80U);
    EXPECT_STREQ(s, "hi");
    ber_bvfree(bv);
    ber_memfree(s);
}

TEST(Decode, FailedStringsLeaveNullAndNothingAllocated)
{
    // A value cut short, a missing length and a length field of five octets, so the failure arises
    // at different stages of the decoding.
    const Bytes broken[] = {{0x04, 0x05, 'a'}, {0x04}, {0x04, 0x85, 0, 0, 0, 0, 1, 'a'}};
    for (const auto &in : broken) {
        SCOPED_TRACE(testing::PrintToString(in));
        auto ber = element(in);
        // The pointers start out holding their own addresses, which are not null, so finding null
        // afterwards proves that the failed call cleared them. A caller may therefore test the
        // pointer without having initialised it.
        char *s = reinterpret_cast<char *>(&s);
        berval *bv = reinterpret_cast<berval *>(&bv);
        EXPECT_EQ(ber_get_stringa(ber.get(), &s), BER_NOTAG);
        EXPECT_EQ(s, nullptr);
        ber = element(in);
        EXPECT_EQ(ber_get_stringal(ber.get(), &bv), BER_NOTAG);
        EXPECT_EQ(bv, nullptr);
    }
}

// bits counts the used bits; octets holds the value without the leading octet that gives the
// number of unused bits.
struct BitCase {
    Bytes in;
    ber_tag_t tag;
    ber_len_t bits;
    Bytes octets;
};

TEST(Decode, BitStrings)
{
    // The bit count is 8 times the value octets less the unused bits: 04 ab c0 gives 2 * 8 - 4 =
    // 12. At least one value octet is required, so 03 01 00 is refused just like a bit string with
    // no contents.
    const BitCase cases[] = {
        {{0x03, 0x02, 0x07, 0x80}, 0x03, 1, {0x80}},
        {{0x03, 0x03, 0x00, 0xab, 0xcd}, 0x03, 16, {0xab, 0xcd}},
        {{0x03, 0x03, 0x04, 0xab, 0xc0}, 0x03, 12, {0xab, 0xc0}},
        {{0x03, 0x01, 0x00}, BER_NOTAG, 0, {}},
        {{0x03, 0x00}, BER_NOTAG, 0, {}},
        // More than seven unused bits would make the bit count wrap.
        {{0x03, 0x02, 0x08, 0x00}, BER_NOTAG, 0, {}},
        {{0x03, 0x03, 0x00, 0xab}, BER_NOTAG, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        auto ber = element(c.in);
        char *buf = reinterpret_cast<char *>(&buf);
        // Must be overwritten with 0 in the rows that fail.
        ber_len_t bits = 999;
        EXPECT_EQ(ber_get_bitstringa(ber.get(), &buf, &bits), c.tag);
        EXPECT_EQ(bits, c.bits);
        if (c.tag == BER_NOTAG) {
            EXPECT_EQ(buf, nullptr);
        } else {
            ASSERT_NE(buf, nullptr);
            EXPECT_EQ(Bytes(buf, buf + c.octets.size()), c.octets);
        }
        ber_memfree(buf);
    }
}

TEST(Decode, ElementWithoutBufferFailsEverything)
{
    berval empty{0, nullptr};
    testsupport::ElementPtr ber(ber_init(&empty));
    ASSERT_TRUE(ber);
    // The precondition for the rest of the test: the decoders now work from null pointers and have
    // to find no data there without reading through them.
    ASSERT_EQ(ber->ber_buf, nullptr);
    ber_len_t len = 7;
    ber_int_t i = 0;
    char buf[4];
    char *s = nullptr;
    berval *bv = nullptr;
    // Starts non-null so that the null expected below must have been stored by ber_first_element.
    char *last = buf;
    EXPECT_EQ(ber_get_tag(ber.get()), BER_NOTAG);
    EXPECT_EQ(ber_skip_tag(ber.get(), &len), BER_NOTAG);
    EXPECT_EQ(ber_peek_tag(ber.get(), &len), BER_NOTAG);
    EXPECT_EQ(ber_get_int(ber.get(), &i), BER_NOTAG);
    EXPECT_EQ(ber_get_null(ber.get()), BER_NOTAG);
    // Restores a usable buffer size after the calls above wrote to len, so the failure is due to
    // the missing data and not to a lack of room.
    len = sizeof buf;
    EXPECT_EQ(ber_get_stringb(ber.get(), buf, &len), BER_NOTAG);
    EXPECT_EQ(ber_get_stringa(ber.get(), &s), BER_NOTAG);
    EXPECT_EQ(ber_get_stringal(ber.get(), &bv), BER_NOTAG);
    EXPECT_EQ(ber_get_bitstringa(ber.get(), &s, &len), BER_NOTAG);
    EXPECT_EQ(ber_first_element(ber.get(), &len, &last), BER_NOTAG);
    EXPECT_EQ(last, nullptr);
    EXPECT_EQ(ber_next_element(ber.get(), &len, last), BER_NOTAG);
}

// Walks a sequence the way the LDAP layer walks attributes: peek, consume, next.
std::vector<ber_tag_t> walk(BerElement *ber, char **last_out)
{
    std::vector<ber_tag_t> tags;
    ber_len_t len;
    char *last;
    // ber_first_element enters the sequence and stores its end in last; ber_next_element needs
    // that same end to know when to stop.
    for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != BER_NOTAG;
         tag = ber_next_element(ber, &len, last)) {
        tags.push_back(tag);
        berval *bv = nullptr;
        // The iteration calls only peek at a member, so its value must be consumed here. Without
        // this the next call would find the same tag again and the loop would not end.
        if (ber_get_stringal(ber, &bv) == BER_NOTAG) break;
        ber_bvfree(bv);
    }
    *last_out = last;
    return tags;
}

TEST(Decode, ElementIterationEndsExactlyAtTheSequenceEnd)
{
    // SEQUENCE { "a", INTEGER 5, NULL, [0] "b" } followed by "z" outside it.
    auto ber = element({0x30, 0x0b, 0x04, 0x01, 'a', 0x02, 0x01, 0x05, 0x05, 0x00, 0x80, 0x01,
                        'b', 0x04, 0x01, 'z'});
    char *last = nullptr;
    EXPECT_EQ(walk(ber.get(), &last), (std::vector<ber_tag_t>{0x04, 0x02, 0x05, 0x80}));
    // The header takes 2 octets and the contents 11, so the end lies at offset 13 and the 3 octets
    // of "z" stay unread.
    EXPECT_EQ(last, ber->ber_buf + 13);
    EXPECT_EQ(ber->ber_ptr, last);
    EXPECT_EQ(remaining(ber.get()), 3U);
}

TEST(Decode, FirstElementOfEmptyOrBrokenSequences)
{
    ber_len_t len = 9;
    char *last = nullptr;

    auto empty = element({0x30, 0x00, 0x04, 0x00});
    EXPECT_EQ(ber_first_element(empty.get(), &len, &last), BER_NOTAG);
    // BER_NOTAG alone does not tell an empty sequence from a broken one; last does. Here the
    // sequence was entered, so its end is known and equals the cursor.
    EXPECT_EQ(last, empty->ber_buf + 2);
    EXPECT_EQ(empty->ber_ptr, last);
    EXPECT_EQ(len, 0U);

    // The sequence claims more than there is: not entered, no end known.
    auto cut = element({0x30, 0x05, 0x04});
    // Non-null beforehand, so the null below shows that the failed call reset it.
    last = cut->ber_buf;
    EXPECT_EQ(ber_first_element(cut.get(), &len, &last), BER_NOTAG);
    EXPECT_EQ(last, nullptr);

    // Entered, but its first element claims more than there is.
    auto inner = element({0x30, 0x02, 0x04, 0x05});
    EXPECT_EQ(ber_first_element(inner.get(), &len, &last), BER_NOTAG);
    // The end comes from the outer header, 2 + 2 = 4, and is reported although no member could be
    // read.
    EXPECT_EQ(last, inner->ber_buf + 4);
}

TEST(Decode, IterationStopsWhenAnElementOverrunsItsSequence)
{
    // SEQUENCE of 3 octets whose only element claims 5: reading it runs past
    // the sequence into the "z" that follows. The walk must stop there and not
    // take "z" for a member.
    auto ber = element({0x30, 0x03, 0x04, 0x03, 'a', 'b', 'c', 0x04, 0x01, 'z'});
    // The sequence ends at offset 5, but its member is bounded by the data alone and leaves the
    // cursor at 7. The end test must therefore also stop a cursor that lies beyond the end, not
    // just one that meets it.
    char *last = nullptr;
    EXPECT_EQ(walk(ber.get(), &last), (std::vector<ber_tag_t>{0x04}));
    EXPECT_EQ(remaining(ber.get()), 3U);
}

TEST(Decode, NextElementWithAnEndBeyondTheDataReadsNothingOutside)
{
    auto ber = element({0x30, 0x03, 0x04, 0x01, 'a'});
    ber_len_t len;
    char *last;
    ASSERT_EQ(ber_first_element(ber.get(), &len, &last), 0x04U);
    char *s = nullptr;
    ASSERT_EQ(ber_get_stringa(ber.get(), &s), 0x04U);
    ber_memfree(s);
    // A stale or foreign end marker far behind the data: the buffer is
    // trimmed to the data, so the sanitizer would see any read past it.
    EXPECT_EQ(ber_next_element(ber.get(), &len, lber::ptr_add(last, 100)), BER_NOTAG);
    EXPECT_EQ(len, 0U);
    // A null end marker, as left by a sequence that could not be entered, ends the iteration as
    // well.
    EXPECT_EQ(ber_next_element(ber.get(), &len, nullptr), BER_NOTAG);
}

TEST(Decode, DuplicateDecodesAheadWithoutMovingTheSource)
{
    auto src = element({0x02, 0x01, 0x07, 0x04, 0x02, 'h', 'i', 0x05, 0x00});
    ber_int_t id = 0;
    ASSERT_EQ(ber_get_int(src.get(), &id), 0x02U);
    // Offset 3, just behind the integer. The copy must start here and the source must still be
    // here afterwards.
    char *const at = src->ber_ptr;

    BerElement *dup = ber_dup(src.get());
    ASSERT_NE(dup, nullptr);
    char *ahead = nullptr;
    EXPECT_EQ(ber_get_stringa(dup, &ahead), 0x04U);
    EXPECT_EQ(ber_get_null(dup), 0x05U);
    EXPECT_EQ(src->ber_ptr, at);
    // The 0 frees the copy but leaves the buffer, which the source still reads from; a 1 would
    // release it under the source.
    ber_free(dup, 0);

    char *again = nullptr;
    EXPECT_EQ(ber_get_stringa(src.get(), &again), 0x04U);
    EXPECT_STREQ(again, "hi");
    // The string decoded through the copy is an allocation of its own and outlives it.
    EXPECT_STREQ(ahead, "hi");
    ber_memfree(ahead);
    ber_memfree(again);
}

TEST(Decode, NullArgumentsFailWithBadParam)
{
    auto ber = element({0x04, 0x01, 'a'});
    ber_len_t len;
    // Cleared first so that an error left by an earlier test cannot satisfy the check below.
    ber_int_errno = 0;
    EXPECT_EQ(ber_skip_tag(ber.get(), nullptr), BER_NOTAG);
    EXPECT_EQ(ber_get_tag(nullptr), BER_NOTAG);
    EXPECT_EQ(ber_get_stringa(ber.get(), nullptr), BER_NOTAG);
    EXPECT_EQ(ber_int_errno, BER_ERR_BAD_PARAM);
    // The arguments are rejected before anything is read, so the element can still be decoded from
    // its start.
    EXPECT_EQ(remaining(ber.get()), 3U);
    EXPECT_EQ(ber_peek_tag(ber.get(), &len), 0x04U);
}

TEST(Decode, AllocationFailuresLeaveNothingBehind)
{
    const Bytes bytes = {0x04, 0x03, 'a', 'b', 'c'};
    const Bytes bits = {0x03, 0x03, 0x00, 0xab, 0xcd};
    // The input is held by reference, so the octets it names must outlive the table.
    struct Case {
        const char *name;
        const Bytes &in;
        std::function<bool(BerElement *)> decode;  // true on success; checks the outputs
    };
    const Case cases[] = {
        {"stringa", bytes,
         [](BerElement *ber) {
             char *s = reinterpret_cast<char *>(&s);
             const bool ok = ber_get_stringa(ber, &s) == 0x04;
             EXPECT_EQ(ok, s != nullptr);
             if (ok) {
                 EXPECT_STREQ(s, "abc");
             }
             ber_memfree(s);
             return ok;
         }},
        {"stringal", bytes,
         [](BerElement *ber) {
             berval *bv = reinterpret_cast<berval *>(&bv);
             const bool ok = ber_get_stringal(ber, &bv) == 0x04;
             EXPECT_EQ(ok, bv != nullptr);
             ber_bvfree(bv);
             return ok;
         }},
        {"bitstringa", bits,
         [](BerElement *ber) {
             char *b = reinterpret_cast<char *>(&b);
             ber_len_t n = 5;
             const bool ok = ber_get_bitstringa(ber, &b, &n) == 0x03;
             EXPECT_EQ(ok, b != nullptr);
             // Two value octets with no unused bits give 16; a failed allocation must reset the
             // count as well as the pointer.
             EXPECT_EQ(n, ok ? 16U : 0U);
             ber_memfree(b);
             return ok;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto ber = element(c.in);
        // k is the number of the allocation made to fail, and 0 marks the run in which none does.
        // The element is created outside the sweep, so just the decoder's own allocations are hit.
        const long total = testsupport::sweep_allocations([&](long k) {
            // Rewinds the element, since an earlier run may have moved the cursor.
            ber->ber_ptr = ber->ber_buf;
            ber_int_errno = 0;
            EXPECT_EQ(c.decode(ber.get()), k == 0) << "allocation " << k;
            if (k != 0) {
                EXPECT_EQ(ber_int_errno, BER_ERR_NO_MEMORY);
            }
        });
        // A total of 0 would mean that no allocation was ever made to fail and the sweep had
        // tested nothing.
        EXPECT_GT(total, 0);
    }
}

}  // namespace
