// What the encoder wrote, as bytes, and a fixture with one element of each
// length form, for the encoder's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "lber.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// What has been written at the outermost level, taken out with ber_flatten.
inline Bytes written(BerElement *ber)
{
    berval *bv = nullptr;
    EXPECT_EQ(ber_flatten(ber, &bv), 0);
    if (bv == nullptr) return {};
    Bytes out(bv->bv_val, bv->bv_val + bv->bv_len);
    ber_bvfree(bv);
    return out;
}

// One element with a short (below 128 octets) length.
inline Bytes tlv(unsigned char tag, const Bytes &content)
{
    Bytes out{tag, static_cast<unsigned char>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The octets of a text, without its terminator.
inline Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ber_ writes the four-octet length form, der_ the minimal one.
class BothLengthForms : public ::testing::Test {
protected:
    void SetUp() override
    {
        ber_ = ber_alloc_t(0);
        der_ = ber_alloc_t(BER_DER_MODE);
        ASSERT_NE(ber_, nullptr);
        ASSERT_NE(der_, nullptr);
    }
    void TearDown() override
    {
        ber_free(ber_, 1);
        ber_free(der_, 1);
    }
    BerElement *ber_ = nullptr;
    BerElement *der_ = nullptr;
};

}  // namespace testsupport
