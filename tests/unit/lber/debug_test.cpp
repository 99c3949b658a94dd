#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lber-int.h"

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
