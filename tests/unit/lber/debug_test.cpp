#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ber_input.h"
#include "lber-int.h"
#include "print_capture.h"

namespace {

std::vector<std::string> printed;
void capture(const char *text) { printed.emplace_back(text); }

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override
    {
        printed.clear();
        ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<const void *>(capture)), 0);
    }
    void TearDown() override
    {
        ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<const void *>(ber_error_print));
    }
};

std::string expected_line(unsigned offset, const std::vector<unsigned char> &bytes)
{
    std::string line(78, ' ');
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", offset & 0xffff);
    line.replace(2, 4, hex);
    line[6] = ':';
    for (size_t k = 0; k < bytes.size(); ++k) {
        std::snprintf(hex, sizeof hex, "%02x", bytes[k]);
        line.replace(k < 8 ? 9 + 3 * k : 10 + 3 * k, 2, hex);
        line[60 + k] = (bytes[k] >= 0x20 && bytes[k] < 0x7f) ? static_cast<char>(bytes[k]) : '.';
    }
    return line + "\n";
}

}  // namespace

TEST_F(Diagnostics, HexDumpLayout)
{
    const char five[] = {0x30, 0x0C, 0x02, 0x01, 0x01};
    ber_bprint(five, 5);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], expected_line(0, {0x30, 0x0C, 0x02, 0x01, 0x01}));
    EXPECT_EQ(printed[0].substr(0, 23), "  0000:  30 0c 02 01 01");
    EXPECT_EQ(printed[0].substr(60, 5), "0....");

    printed.clear();
    std::vector<unsigned char> seventeen;
    for (unsigned i = 0; i < 17; ++i) seventeen.push_back(static_cast<unsigned char>('A' + i));
    ber_bprint(reinterpret_cast<const char *>(seventeen.data()), 17);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0], expected_line(0, {seventeen.begin(), seventeen.begin() + 16}));
    EXPECT_EQ(printed[1], expected_line(16, {seventeen[16]}));
    EXPECT_EQ(printed[0].substr(30, 6), "48  49");  // the wider gap after eight bytes

    printed.clear();
    ber_bprint("", 0);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], "\n");
}

TEST_F(Diagnostics, FormattedMessagesAreFilteredAndCut)
{
    EXPECT_EQ(ber_pvt_log_printf(BER_LOG_TRACE, 0, "nothing %d\n", 1), 0);
    EXPECT_EQ(ber_pvt_log_printf(BER_LOG_TRACE, BER_LOG_BER, "nothing\n"), 0);
    EXPECT_TRUE(printed.empty());
    EXPECT_EQ(ber_pvt_log_printf(BER_LOG_ANY, BER_LOG_BER, "x=%d\n", 7), 1);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], "x=7\n");
    std::string longtext(2000, 'q');
    EXPECT_EQ(ber_pvt_log_printf(1, 1, "%s", longtext.c_str()), 1);
    EXPECT_EQ(printed[1].size(), 1023u);
}

TEST_F(Diagnostics, ElementDumpCoversUnreadOrWrittenBytes)
{
    BerElement *ber = ber_alloc();
    ASSERT_EQ(ber_write(ber, "abcdef", 6, 0), 6);
    ber_dump(ber, 0);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_NE(printed[0].find("ber_dump: buf=0x"), std::string::npos);
    EXPECT_NE(printed[0].find(" len=6\n"), std::string::npos);
    EXPECT_EQ(printed[1].substr(60, 6), "abcdef");
    ber_reset(ber, 1);
    char two[2];
    ber_read(ber, two, 2);
    printed.clear();
    EXPECT_EQ(ber_log_dump(BER_LOG_BER, BER_LOG_BER, ber, 1), 1);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_NE(printed[0].find(" len=4\n"), std::string::npos);
    EXPECT_EQ(printed[1].substr(60, 4), "cdef");
    ber_free(ber, 1);
}

TEST_F(Diagnostics, SequenceDumpStaysInsideTheBuffer)
{
    BerElement *ber = ber_alloc();
    // An open record made by hand whose reserved header lies past the end
    // of the (absent) buffer: the dump must not read it.
    Seqorset sos = {};
    sos.sos_ber = ber;
    sos.sos_first = ber->ber_ptr;
    sos.sos_ptr = lber::ptr_add(ber->ber_ptr, 6);
    ber_sos_dump(&sos);
    ASSERT_EQ(printed.size(), 5u);
    EXPECT_EQ(printed[0], "*** sos dump ***\n");
    EXPECT_NE(printed[1].find("ber_sos_dump: clen 0 first 0x"), std::string::npos);
    EXPECT_EQ(printed[2], "              current len 6 contents:\n");
    EXPECT_EQ(printed[3], "\n");
    EXPECT_EQ(printed[4], "*** end dump ***\n");
    ber_free(ber, 1);
}

TEST(DiagnosticsStream, ErrorFileGetsTheTextAndStandardErrorToo)
{
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_ERROR_FILE, f), 0);
    ::testing::internal::CaptureStderr();
    ber_error_print("one line\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "one line\n");
    std::rewind(f);
    char buf[32] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "one line\n");
    ber_set_option(nullptr, BER_OPTION_ERROR_FILE, stderr);
    std::fclose(f);
}

// ---- Credentials of bind requests in the library's own dumps -------------

namespace {

using Bytes = std::vector<unsigned char>;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One element: tag, length (short form, or the four-octet form the encoder
// writes for sequences), contents.
Bytes tlv(unsigned char tag, const Bytes &contents, bool long_form = false)
{
    Bytes out{tag};
    if (long_form) {
        const auto n = static_cast<std::uint32_t>(contents.size());
        out.push_back(0x84);
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<unsigned char>(n >> shift));
    } else {
        out.push_back(static_cast<unsigned char>(contents.size()));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::string kSecret = "Tr0ub4dor&3";
const Bytes kVersion = tlv(0x02, {0x03});
const Bytes kName = tlv(0x04, text_bytes("cn=x"));
const Bytes kMsgid = tlv(0x02, {0x05});
const Bytes kControls = tlv(0xa0, tlv(0x30, tlv(0x04, text_bytes("1.2.3"))));

Bytes simple_op(bool long_form = false)
{
    return tlv(0x60, cat({kVersion, kName, tlv(0x80, text_bytes(kSecret))}), long_form);
}

std::size_t offset_of(const Bytes &hay, std::string_view needle)
{
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? SIZE_MAX : static_cast<std::size_t>(it - hay.begin());
}

}  // namespace

TEST(BindSecret, FoundInEveryShapeOfABindRequest)
{
    const Bytes sasl_op = tlv(
        0x60, cat({kVersion, kName,
                   tlv(0xa3, cat({tlv(0x04, text_bytes("PLAIN")), tlv(0x04, text_bytes(kSecret))}))}));
    struct Case {
        const char *what;
        Bytes data;
    };
    const Case cases[] = {
        {"whole message", tlv(0x30, cat({kMsgid, simple_op()}))},
        {"four-octet lengths", tlv(0x30, cat({kMsgid, simple_op(true)}), true)},
        {"with controls", tlv(0x30, cat({kMsgid, simple_op(), kControls}))},
        {"contents after the message header", cat({kMsgid, simple_op()})},
        {"operation alone", simple_op()},
        {"SASL credentials", tlv(0x30, cat({kMsgid, sasl_op, kControls}))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ber_pvt_span s =
            ber_pvt_bind_secret(reinterpret_cast<const char *>(c.data.data()), c.data.size());
        EXPECT_EQ(s.off, offset_of(c.data, kSecret));
        EXPECT_EQ(s.len, kSecret.size());
    }
}

TEST(BindSecret, NothingToHideWithoutCredentials)
{
    const Bytes anonymous = tlv(0x30, cat({kMsgid, tlv(0x60, cat({kVersion, kName})), kControls}));
    const Bytes mech_only = tlv(
        0x30, cat({kMsgid,
                   tlv(0x60, cat({kVersion, kName, tlv(0xa3, tlv(0x04, text_bytes("EXTERNAL")))})),
                   kControls}));
    const Bytes search =
        tlv(0x30, cat({kMsgid, tlv(0x63, cat({tlv(0x04, text_bytes(kSecret)), tlv(0x0a, {0})}))}));
    for (const Bytes *data : {&anonymous, &mech_only, &search}) {
        const ber_pvt_span s =
            ber_pvt_bind_secret(reinterpret_cast<const char *>(data->data()), data->size());
        EXPECT_EQ(s.len, 0u);
    }
    EXPECT_EQ(ber_pvt_bind_secret(nullptr, 0).len, 0u);
}

TEST(BindSecret, ACutOrLyingRequestHidesEverythingFromTheCredentials)
{
    const Bytes whole = tlv(0x30, cat({kMsgid, simple_op()}));
    const std::size_t at = offset_of(whole, kSecret);
    // Cut three bytes into the password, and cut right after its header.
    for (std::size_t keep : {at + 3, at}) {
        SCOPED_TRACE(keep);
        const ber_pvt_span s = ber_pvt_bind_secret(reinterpret_cast<const char *>(whole.data()), keep);
        EXPECT_LE(s.off, at);
        EXPECT_EQ(s.off + s.len, keep);
    }
    // A password length that claims more than there is.
    Bytes lying = whole;
    lying[at - 1] = 0x7f;
    const ber_pvt_span s = ber_pvt_bind_secret(reinterpret_cast<const char *>(lying.data()), lying.size());
    EXPECT_EQ(s.off, at);
    EXPECT_EQ(s.off + s.len, lying.size());
}

TEST(BindSecret, LibraryDumpsMaskItApplicationDumpsDoNot)
{
    const Bytes whole = tlv(0x30, cat({kMsgid, simple_op(), kControls}));
    testsupport::PrintCapture out;
    EXPECT_EQ(ber_log_bprint(BER_LOG_PACKETS, BER_LOG_ANY, reinterpret_cast<const char *>(whole.data()),
                             static_cast<ber_len_t>(whole.size())),
              1);
    EXPECT_FALSE(out.shows(kSecret));
    // Everything but the password is still shown, byte for byte.
    Bytes masked = whole;
    std::fill_n(masked.begin() + static_cast<long>(offset_of(whole, kSecret)), kSecret.size(), '*');
    EXPECT_EQ(out.dumped(), masked);

    // A received element, read past its message id, as ber_scanf dumps it.
    testsupport::ElementPtr ber = testsupport::element(cat({kMsgid, simple_op()}));
    ber_int_t id = 0;
    ASSERT_NE(ber_scanf(ber.get(), "i", &id), BER_NOTAG);
    out.lines.clear();
    EXPECT_EQ(ber_log_dump(BER_LOG_BER, BER_LOG_BER, ber.get(), 1), 1);
    EXPECT_FALSE(out.shows(kSecret));
    EXPECT_TRUE(out.shows("cn=x"));

    // What an application asks to see explicitly, it sees.
    out.lines.clear();
    ber_dump(ber.get(), 1);
    EXPECT_TRUE(out.shows(kSecret));
}
