/*
 * Encodes values through the ber_put_* calls and compares the octets with hand-computed ones. The
 * fixture offers two elements: ber_ gives sequences and sets a fixed length field of five octets,
 * der_ the shortest one. A put returns the octets it added, opening a sequence returns 0, and
 * closing one returns its full size including the header. Sequences close in reverse order of
 * opening, and nothing inside them counts as written until the outermost is closed.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ber_output.h"
#include "lber-int.h"

namespace {

using testsupport::Bytes;
using testsupport::written;

ber_len_t total_size(BerElement *ber)
{
    ber_len_t total = 0;
    EXPECT_EQ(ber_get_option(ber, BER_OPTION_TOTAL, &total), 0);
    return total;
}

Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Encode : public testsupport::BothLengthForms {};

}  // namespace

TEST_F(Encode, IntegersAreMinimalTwosComplement)
{
    struct Case {
        ber_int_t num;
        Bytes contents;
    };
    // The fewest octets that keep the sign: 128 needs 00 80 because 80 alone reads as -128, and
    // 0x800000 takes four octets for the same reason. -129 does not fit in one octet and becomes
    // ff 7f.
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7f}},
        {128, {0x00, 0x80}},
        {-1, {0xff}},
        {-128, {0x80}},
        {-129, {0xff, 0x7f}},
        {255, {0x00, 0xff}},
        {256, {0x01, 0x00}},
        {0x12345678, {0x12, 0x34, 0x56, 0x78}},
        {0x800000, {0x00, 0x80, 0x00, 0x00}},
        {INT_MAX, {0x7f, 0xff, 0xff, 0xff}},
        {INT_MIN, {0x80, 0x00, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.num);
        BerElement *ber = ber_alloc_t(0);
        ASSERT_NE(ber, nullptr);
        // The contents never exceed four octets, so the header is one tag and one length octet and
        // a put returns 2 + n.
        const int n = static_cast<int>(c.contents.size());
        EXPECT_EQ(ber_put_int(ber, c.num, BER_NOTAG), 2 + n);
        EXPECT_EQ(ber_put_enum(ber, c.num, BER_NOTAG), 2 + n);
        EXPECT_EQ(ber_put_int(ber, c.num, 0x80), 2 + n);
        Bytes expect;
        // Builds the expectation in the order of the three puts above: the default integer tag,
        // the default enumeration tag and the explicit one.
        for (std::uint8_t tag : {0x02, 0x0a, 0x80}) {
            expect.push_back(tag);
            expect.push_back(static_cast<std::uint8_t>(n));
            expect.insert(expect.end(), c.contents.begin(), c.contents.end());
        }
        EXPECT_EQ(written(ber), expect);
        ber_free(ber, 1);
    }
}

TEST_F(Encode, LengthsUseShortFormBelow128AndSignificantOctetsAbove)
{
    struct Case {
        ber_len_t len;
        Bytes header;
    };
    // From 128 on, the first length octet is 80 plus the number of octets that follow, without
    // leading zeros: 65535 fits in two and gets 82, while 65536 is 01 00 00 and gets 83.
    const Case cases[] = {
        {0, {0x04, 0x00}},
        {127, {0x04, 0x7f}},
        {128, {0x04, 0x81, 0x80}},
        {255, {0x04, 0x81, 0xff}},
        {256, {0x04, 0x82, 0x01, 0x00}},
        {65535, {0x04, 0x82, 0xff, 0xff}},
        {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
        {0xffffff, {0x04, 0x83, 0xff, 0xff, 0xff}},
        {0x1000000, {0x04, 0x84, 0x01, 0x00, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        // ber_calc_lenlen counts the whole length field with its first octet, which is the header
        // less the one tag octet: 2 for a length of 128.
        EXPECT_EQ(ber_calc_lenlen(c.len), static_cast<int>(c.header.size()) - 1);
        std::string value(c.len, 'q');
        // A distinct last octet exposes a value that is cut or shifted at its end. The guard is
        // needed because back() on an empty string is undefined.
        if (!value.empty()) value.back() = 'z';
        BerElement *ber = ber_alloc_t(0);
        ASSERT_NE(ber, nullptr);
        EXPECT_EQ(ber_put_ostring(ber, value.data(), c.len, BER_NOTAG),
                  static_cast<int>(c.header.size() + c.len));
        Bytes out = written(ber);
        ASSERT_EQ(out.size(), c.header.size() + c.len);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.header.size())), c.header);
        EXPECT_EQ(std::string(out.begin() + static_cast<long>(c.header.size()), out.end()), value);
        ber_free(ber, 1);
    }
}

TEST_F(Encode, TagsAreWrittenAsTheirSignificantOctets)
{
    struct Case {
        ber_tag_t tag;
        Bytes octets;
    };
    // A tag is stored as a number holding its octets, high one first, so leading zero octets are
    // dropped. Tag 0 still takes one octet.
    const Case cases[] = {
        {0x00, {0x00}},
        {0x85, {0x85}},
        {0x1f21, {0x1f, 0x21}},
        {0x5f8101, {0x5f, 0x81, 0x01}},
        {0x7f818201, {0x7f, 0x81, 0x82, 0x01}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        const int taglen = static_cast<int>(c.octets.size());
        EXPECT_EQ(ber_calc_taglen(c.tag), taglen);
        BerElement *ber = ber_alloc_t(0);
        ASSERT_NE(ber, nullptr);
        EXPECT_EQ(ber_put_null(ber, c.tag), taglen + 1);
        EXPECT_EQ(written(ber), concat(c.octets, {0x00}));
        ber_free(ber, 1);

        // The same tag heading a nested sequence, in both length forms.
        for (int options : {0, BER_DER_MODE}) {
            BerElement *e = ber_alloc_t(options);
            ASSERT_NE(e, nullptr);
            ASSERT_EQ(ber_start_seq(e, BER_NOTAG), 0);
            ASSERT_EQ(ber_start_seq(e, c.tag), 0);
            ASSERT_EQ(ber_put_boolean(e, 1, BER_NOTAG), 3);
            // Tag, length field and the 3 octets of the boolean. For tag 0x85 that is 1 + 1 + 3 =
            // 5 with the short length and 1 + 5 + 3 = 9 with the fixed one; the outer header then
            // adds 2 or 6.
            const int inner = options ? taglen + 1 + 3 : taglen + 5 + 3;
            EXPECT_EQ(ber_put_seq(e), inner);
            EXPECT_EQ(ber_put_seq(e), inner + (options ? 2 : 6));
            Bytes head = options ? Bytes{0x30, static_cast<std::uint8_t>(inner)}
                                 : Bytes{0x30, 0x84, 0, 0, 0, static_cast<std::uint8_t>(inner)};
            Bytes len = options ? Bytes{0x03} : Bytes{0x84, 0, 0, 0, 0x03};
            EXPECT_EQ(written(e), concat(concat(concat(head, c.octets), len), {0x01, 0x01, 0xff}));
            ber_free(e, 1);
        }
    }
}

TEST_F(Encode, PrimitiveValues)
{
    berval empty{0, nullptr};
    berval value{3, const_cast<char *>("a\0b")};
    // The last octet is a guard: 9 bits take two octets, so it must not appear in the output.
    const char bits[] = {'\xa5', '\x80', '\x01'};
    // A nonzero value is written as ff, whatever it was.
    EXPECT_EQ(ber_put_boolean(ber_, 5, BER_NOTAG), 3);
    EXPECT_EQ(ber_put_boolean(ber_, 0, 0x81), 3);
    EXPECT_EQ(ber_put_null(ber_, BER_NOTAG), 2);
    EXPECT_EQ(ber_put_string(ber_, "abc", BER_NOTAG), 5);
    EXPECT_EQ(ber_put_string(ber_, "", 0x80), 2);
    // A null berval counts as an empty value, whereas a null string is refused, as the next test
    // shows.
    EXPECT_EQ(ber_put_berval(ber_, nullptr, BER_NOTAG), 2);
    EXPECT_EQ(ber_put_berval(ber_, &empty, 0x82), 2);
    EXPECT_EQ(ber_put_berval(ber_, &value, BER_NOTAG), 5);
    EXPECT_EQ(ber_put_bitstring(ber_, bits, 0, BER_NOTAG), 3);
    // 9 bits need two octets, which leaves 16 - 9 = 7 unused. That number goes in front, so the
    // contents are 3 octets and the whole is 5.
    EXPECT_EQ(ber_put_bitstring(ber_, bits, 9, BER_NOTAG), 5);
    EXPECT_EQ(ber_put_bitstring(ber_, bits, 8, 0x83), 4);
    EXPECT_EQ(written(ber_), (Bytes{
                                 0x01, 0x01, 0xff,              // boolean, nonzero
                                 0x81, 0x01, 0x00,              // boolean, tagged
                                 0x05, 0x00,                    // null
                                 0x04, 0x03, 'a', 'b', 'c',     // string
                                 0x80, 0x00,                    // empty string, tagged
                                 0x04, 0x00,                    // NULL berval
                                 0x82, 0x00,                    // empty berval
                                 0x04, 0x03, 'a', 0x00, 'b',    // berval with a zero byte
                                 0x03, 0x01, 0x00,              // 0 bits
                                 0x03, 0x03, 0x07, 0xa5, 0x80,  // 9 bits: 7 unused
                                 0x83, 0x02, 0x00, 0xa5,        // 8 bits
                             }));
}

TEST_F(Encode, NullArgumentsFailWithBadParameter)
{
    ber_int_errno = 0;
    EXPECT_EQ(ber_put_string(ber_, nullptr, BER_NOTAG), -1);
    EXPECT_EQ(ber_int_errno, BER_ERR_BAD_PARAM);
    EXPECT_EQ(ber_put_ostring(ber_, nullptr, 3, BER_NOTAG), -1);
    EXPECT_EQ(ber_put_int(nullptr, 1, BER_NOTAG), -1);
    EXPECT_EQ(ber_start_seq(nullptr, BER_NOTAG), -1);
    // A refused call must not leave a tag or part of a header behind.
    EXPECT_EQ(written(ber_), Bytes{});
}

TEST_F(Encode, EmptySequenceLengthForms)
{
    ASSERT_EQ(ber_start_seq(ber_, BER_NOTAG), 0);
    // One tag octet and five length octets, even though the length is 0: 84 announces four octets,
    // and those are all zero.
    EXPECT_EQ(ber_put_seq(ber_), 6);
    ASSERT_EQ(ber_start_set(ber_, BER_NOTAG), 0);
    EXPECT_EQ(ber_put_set(ber_), 6);
    EXPECT_EQ(written(ber_), (Bytes{0x30, 0x84, 0, 0, 0, 0, 0x31, 0x84, 0, 0, 0, 0}));

    ASSERT_EQ(ber_start_seq(der_, BER_NOTAG), 0);
    EXPECT_EQ(ber_put_seq(der_), 2);
    EXPECT_EQ(written(der_), (Bytes{0x30, 0x00}));
}

TEST_F(Encode, DerOutermostSequenceMovesContentsBehindMinimalHeader)
{
    // The string takes 3 + 197 = 200 octets. Since 200 is above 127 the sequence needs 81 c8, a
    // header of 3, and the total is 203. The marked first and last octets reveal contents moved by
    // the wrong distance.
    std::string value(197, 'v');
    value.front() = 'A';
    value.back() = 'Z';
    ASSERT_EQ(ber_start_seq(der_, BER_NOTAG), 0);
    ASSERT_EQ(ber_put_ostring(der_, value.data(), 197, BER_NOTAG), 200);
    EXPECT_EQ(ber_put_seq(der_), 203);
    Bytes out = written(der_);
    ASSERT_EQ(out.size(), 203u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0x30, 0x81, 0xc8, 0x04, 0x81, 0xc5}));
    EXPECT_EQ(std::string(out.begin() + 6, out.end()), value);
}

// Works from the inside out, because shortening an inner header changes the length that the outer
// one has to state.
TEST_F(Encode, DerNestedSequencesAreShortenedToo)
{
    std::string value(200, 'n');
    value.back() = 'E';
    ASSERT_EQ(ber_start_seq(der_, BER_NOTAG), 0);
    ASSERT_EQ(ber_start_set(der_, BER_NOTAG), 0);
    ASSERT_EQ(ber_start_seq(der_, 0xa1), 0);
    ASSERT_EQ(ber_put_int(der_, 5, BER_NOTAG), 3);
    EXPECT_EQ(ber_put_seq(der_), 5);
    ASSERT_EQ(ber_put_ostring(der_, value.data(), 200, BER_NOTAG), 203);
    // The contents are 5 + 203 = 208, which is d0, and the header takes 3, so the set adds 211
    // octets to the sequence around it.
    EXPECT_EQ(ber_put_set(der_), 3 + 5 + 203);  // 31 81 D0
    ASSERT_EQ(ber_put_int(der_, 7, BER_NOTAG), 3);
    EXPECT_EQ(ber_put_seq(der_), 3 + 211 + 3);  // 30 81 D6
    Bytes out = written(der_);
    ASSERT_EQ(out.size(), 217u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 14),
              (Bytes{0x30, 0x81, 0xd6, 0x31, 0x81, 0xd0, 0xa1, 0x03, 0x02, 0x01, 0x05, 0x04, 0x81,
                     0xc8}));
    // The headers and the first integer fill 14 octets, the string the next 200 and the closing
    // integer the last 3.
    EXPECT_EQ(std::string(out.begin() + 14, out.begin() + 214), value);
    EXPECT_EQ(Bytes(out.begin() + 214, out.end()), (Bytes{0x02, 0x01, 0x07}));
}

TEST_F(Encode, BerNestedLengthsCountTheInnerFiveOctetFields)
{
    ASSERT_EQ(ber_start_seq(ber_, BER_NOTAG), 0);
    ASSERT_EQ(ber_start_seq(ber_, BER_NOTAG), 0);
    ASSERT_EQ(ber_put_int(ber_, 5, BER_NOTAG), 3);
    EXPECT_EQ(ber_put_seq(ber_), 9);
    ASSERT_EQ(ber_start_set(ber_, 0xa0), 0);
    EXPECT_EQ(ber_put_set(ber_), 6);
    // The outer contents are 9 + 6 = 15, which is the 0f in its header, and its own 6 header
    // octets make 21. Counting the inner headers in their short form would give too small a
    // length.
    EXPECT_EQ(ber_put_seq(ber_), 21);
    EXPECT_EQ(written(ber_), (Bytes{0x30, 0x84, 0, 0, 0, 0x0f,                //
                                    0x30, 0x84, 0, 0, 0, 0x03, 0x02, 0x01, 0x05,  //
                                    0xa0, 0x84, 0, 0, 0, 0x00}));
}

TEST_F(Encode, NothingOpenIsNotWrittenUntilTheOutermostCloses)
{
    ASSERT_EQ(ber_put_null(der_, BER_NOTAG), 2);
    ASSERT_EQ(ber_start_seq(der_, BER_NOTAG), 0);
    ASSERT_EQ(ber_put_int(der_, 1, BER_NOTAG), 3);
    // The NULL stood outside a sequence and is visible at once. The integer sits behind a header
    // whose length is not yet known, so it must not show before the close.
    EXPECT_EQ(written(der_), (Bytes{0x05, 0x00}));
    EXPECT_EQ(ber_put_seq(der_), 5);
    EXPECT_EQ(written(der_), (Bytes{0x05, 0x00, 0x30, 0x03, 0x02, 0x01, 0x01}));
}

TEST_F(Encode, ClosingWithNothingOpenFails)
{
    EXPECT_EQ(ber_put_seq(ber_), -1);
    EXPECT_EQ(ber_put_set(der_), -1);
    ASSERT_EQ(ber_start_seq(ber_, BER_NOTAG), 0);
    EXPECT_EQ(ber_put_seq(ber_), 6);
    // A successful close removes the sequence, so a second close finds nothing open and fails like
    // the first call of this test.
    EXPECT_EQ(ber_put_seq(ber_), -1);
}

TEST_F(Encode, WritingThroughAnOpenSequenceGrowsPastTheReservedHeader)
{
    // The contents start six octets in, so 1020 of them need 1026 bytes.
    std::string value(1020, 'g');
    ASSERT_EQ(ber_start_seq(ber_, BER_NOTAG), 0);
    // With 0 as its last argument ber_write appends inside the open sequence, so these bytes count
    // towards its length.
    ASSERT_EQ(ber_write(ber_, value.data(), 1020, 0), 1020);
    EXPECT_EQ(total_size(ber_), 2048u);
    EXPECT_EQ(ber_put_seq(ber_), 1026);
    // Closing fills in the header space already set aside, so it needs no further block. The
    // length 1020 is 03 fc.
    EXPECT_EQ(total_size(ber_), 2048u);
    Bytes out = written(ber_);
    ASSERT_EQ(out.size(), 1026u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0x30, 0x84, 0, 0, 0x03, 0xfc}));
    EXPECT_EQ(std::string(out.begin() + 6, out.end()), value);
}

TEST_F(Encode, EmptySequencesOpenedAtTheEndOfAFullBufferGrowIt)
{
    // Fill exactly one block, so the reserved headers lie past the end.
    const std::string fill(1024, 'f');
    // Opening two empty sequences writes no contents, so it falls to the close to notice that the
    // headers do not fit and to enlarge the buffer.
    for (BerElement *e : {ber_, der_}) {
        ASSERT_EQ(ber_write(e, fill.data(), 1024, 0), 1024);
        ASSERT_EQ(total_size(e), 1024u);
        ASSERT_EQ(ber_start_seq(e, BER_NOTAG), 0);
        ASSERT_EQ(ber_start_seq(e, 0x1f21), 0);
    }
    EXPECT_EQ(ber_put_seq(ber_), 7);
    // The inner one takes two tag octets and five length octets, 7 in all, and the outer header
    // adds 6. In the short form the same sum is 3 + 2 = 5.
    EXPECT_EQ(ber_put_seq(ber_), 13);
    EXPECT_EQ(ber_put_seq(der_), 3);
    EXPECT_EQ(ber_put_seq(der_), 5);
    Bytes b = written(ber_);
    Bytes d = written(der_);
    ASSERT_EQ(b.size(), 1024u + 13);
    ASSERT_EQ(d.size(), 1024u + 5);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 1024), fill);
    EXPECT_EQ(Bytes(b.begin() + 1024, b.end()),
              (Bytes{0x30, 0x84, 0, 0, 0, 0x07, 0x1f, 0x21, 0x84, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(d.begin() + 1024, d.end()), (Bytes{0x30, 0x03, 0x1f, 0x21, 0x00}));
}

TEST_F(Encode, AllocationFailuresLeaveOpenSequencesToBerFree)
{
    const std::string big(1500, 'b');
    for (int options : {0, BER_DER_MODE}) {
        SCOPED_TRACE(options);
        testsupport::sweep_allocations([&](long k) {
            ber_int_errno = 0;
            BerElement *ber = ber_alloc_t(options);
            // The element is the first thing allocated, so a null here is expected only when the
            // first allocation fails.
            if (ber == nullptr) {
                EXPECT_EQ(k, 1);
                return;
            }
            int rc = ber_start_seq(ber, BER_NOTAG);
            // Opening returns 0 while a put returns a positive count, so from here on the chain
            // tests for -1 and not for 0.
            if (rc == 0) rc = ber_put_int(ber, 1, BER_NOTAG);
            if (rc != -1) rc = ber_start_seq(ber, 0x63);
            if (rc != -1) rc = ber_put_ostring(ber, big.data(), 1500, BER_NOTAG);
            if (rc != -1) rc = ber_start_set(ber, BER_NOTAG);
            if (rc != -1) rc = ber_put_set(ber);
            if (rc != -1) rc = ber_put_seq(ber);
            if (rc != -1) rc = ber_put_seq(ber);
            if (k == 0) {
                // The string takes 4 + 1500 = 1504. In the short form the empty set adds 2 and the
                // inner header 4, giving 1510, and the outer one has 3 + 1510 + 4 = 1517. With
                // fixed lengths it is 1504 + 6 + 6 = 1516 and 3 + 1516 + 6 = 1525.
                EXPECT_EQ(rc, options ? 1517 : 1525);
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(ber_int_errno, BER_ERR_NO_MEMORY);
            }
            // After a failure up to three sequences are still open, and freeing the element has to
            // release them as well.
            ber_free(ber, 1);
        });
    }
}

TEST_F(Encode, FailedOutermostCloseLeavesTheSequenceOpenAndUnwritten)
{
    // The tag still fits in the first block; the length field needs a second.
    const std::string fill(1023, 'f');
    // Leaves one byte free in the 1024-byte block, so the close fails after its tag has found
    // room.
    ASSERT_EQ(ber_write(ber_, fill.data(), 1023, 0), 1023);
    ASSERT_EQ(ber_start_seq(ber_, BER_NOTAG), 0);
    testsupport::fail_nth_allocation(1);
    EXPECT_EQ(ber_put_seq(ber_), -1);
    // Confirms that the injected failure was really met, and that the -1 does not come from
    // something else.
    EXPECT_TRUE(testsupport::failure_delivered());
    testsupport::fail_nth_allocation(0);
    // The tag that fitted must not count as written.
    EXPECT_EQ(written(ber_).size(), 1023u);

    // The failed close kept the sequence open, so it can be repeated once memory is available, and
    // it must write the header in full and just once.
    EXPECT_EQ(ber_put_seq(ber_), 6);
    Bytes out = written(ber_);
    ASSERT_EQ(out.size(), 1029u);
    EXPECT_EQ(Bytes(out.begin() + 1023, out.end()), (Bytes{0x30, 0x84, 0, 0, 0, 0}));
}
