// Virtual list views: the request control's bytes for both kinds of target,
// and the response parser on responses built here.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ber_output.h"
#include "alloc_hooks.h"
#include "ldap-int.h"
#include "ldap_pvt.h"
#include "session_env.h"

namespace {

using testsupport::Bytes;
using testsupport::tlv;
using testsupport::text;
using testsupport::cat;
using Control = lber::Holder<LDAPControl, ldap_control_free>;
using Value = lber::Holder<berval, ber_bvfree>;

// Copies exactly bv_len octets into a Bytes, zero octets included, so an encoded value can be
// compared whole with the expected encoding.
Bytes value_of(const LDAPControl *c)
{
    const auto *p = reinterpret_cast<const unsigned char *>(c->ldctl_value.bv_val);
    return Bytes(p, p + c->ldctl_value.bv_len);
}

// The berval only borrows s: the length leaves out the closing zero byte and the const is cast
// away. It must not outlive the string or be handed to ber_bvfree.
berval bv(const char *s) { return berval{static_cast<ber_len_t>(std::strlen(s)), const_cast<char *>(s)}; }

class VlvRequest : public testsupport::HandleTest {};

TEST_F(VlvRequest, EncodesByOffsetOrByValueWithOptionalContextAlwaysCritical)
{
    berval value = bv("smith");
    berval context = bv("ctx1");
    // The three cases cover both target choices: a null attrvalue must give the offset and count
    // pair under tag 0xa0, a set one the value alone under 0x81. A null context must leave out the
    // closing 0x04 element altogether.
    struct Case {
        berval *attrvalue;
        berval *context;
        Bytes expected;
    } const cases[] = {
        {nullptr, nullptr,
         tlv(0x30, cat({tlv(0x02, {0x01}), tlv(0x02, {0x02}),
                        tlv(0xa0, cat({tlv(0x02, {0x05}), tlv(0x02, {0x00, 0xc8})}))}))},
        {nullptr, &context,
         tlv(0x30, cat({tlv(0x02, {0x01}), tlv(0x02, {0x02}),
                        tlv(0xa0, cat({tlv(0x02, {0x05}), tlv(0x02, {0x00, 0xc8})})),
                        tlv(0x04, text("ctx1"))}))},
        // The value target leaves offset and count out.
        {&value, &context,
         tlv(0x30, cat({tlv(0x02, {0x01}), tlv(0x02, {0x02}), tlv(0x81, text("smith")),
                        tlv(0x04, text("ctx1"))}))},
    };
    for (const Case &c : cases) {
        LDAPVLVInfo info{};
        info.ldvlv_before_count = 1;
        info.ldvlv_after_count = 2;
        info.ldvlv_offset = 5;
        // 200 is 0xc8, whose top bit would make a one-octet INTEGER negative. The expected bytes
        // therefore carry a leading zero octet, 00 c8, while the offset 5 fits in one.
        info.ldvlv_count = 200;
        info.ldvlv_attrvalue = c.attrvalue;
        info.ldvlv_context = c.context;
        LDAPControl *ctrl = nullptr;
        ASSERT_EQ(ldap_create_vlv_control(ld_.get(), &info, &ctrl), LDAP_SUCCESS);
        // From here on the holder frees the control at the end of each round, whichever of the
        // checks below fail.
        Control owned(ctrl);
        EXPECT_STREQ(ctrl->ldctl_oid, "2.16.840.1.113730.3.4.9");
        EXPECT_EQ(ctrl->ldctl_iscritical, 1);
        EXPECT_EQ(value_of(ctrl), c.expected);
        EXPECT_EQ(ld_->ld_errno, LDAP_SUCCESS);
    }
}

TEST_F(VlvRequest, BadArgumentsAndEveryAllocationFailure)
{
    LDAPVLVInfo info{};
    LDAPControl *ctrl = nullptr;
    // Without a handle there is no ld_errno to look at, so this call can be checked by its return
    // code only. The next one has a handle and must store the code there as well.
    EXPECT_EQ(ldap_create_vlv_control(nullptr, &info, &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_vlv_control(ld_.get(), nullptr, &ctrl), LDAP_PARAM_ERROR);
    EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_vlv_control(ld_.get(), &info, nullptr), LDAP_PARAM_ERROR);

    // Both optional parts are set so that the sweep also passes through the code that encodes the
    // value target and the context.
    berval value = bv("m");
    berval context = bv("c");
    info.ldvlv_attrvalue = &value;
    info.ldvlv_context = &context;
    // k tells the callback what to expect: 0 marks the run that must succeed, any other value a
    // run in which the control cannot be built.
    testsupport::sweep_allocations([&](long k) {
        LDAPControl *c = nullptr;
        const int rc = ldap_create_vlv_control(ld_.get(), &info, &c);
        Control owned(c);
        // The handle must agree with the return code in the failing runs as well as in the good
        // one.
        EXPECT_EQ(ld_->ld_errno, rc);
        if (k == 0) {
            EXPECT_EQ(rc, LDAP_SUCCESS);
        } else {
            // Either code is accepted, because an allocation can fail while the value is being
            // encoded as well as elsewhere. In both cases the caller must be left without a
            // control.
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR) << rc;
            EXPECT_EQ(c, nullptr);
        }
    });
}

constexpr const char *kVlvResponse = "2.16.840.1.113730.3.4.10";

// The fixture owns all that a control list points to, so a test can pass the result of list()
// straight to the parser and has nothing to free.
class VlvResponse : public testsupport::HandleTest {
protected:
    // Builds a list of one control that is not critical, closed by a null pointer. Each call
    // overwrites the same members, so a list is good only until the next call.
    LDAPControl **list(const char *oid, const Bytes &value)
    {
        // The copy has to come first, as the control below takes its pointer and length from
        // value_ and not from the caller's bytes, which may be a temporary.
        value_ = value;
        this_ = LDAPControl{const_cast<char *>(oid),
                            {static_cast<ber_len_t>(value_.size()),
                             reinterpret_cast<char *>(value_.data())},
                            0};
        ptrs_[0] = &this_;
        ptrs_[1] = nullptr;
        return ptrs_;
    }

    Bytes value_;
    LDAPControl this_{};
    LDAPControl *ptrs_[2]{};
};

TEST_F(VlvResponse, ReadsPositionCountResultAndOptionalContext)
{
    // The position 01 2c is 256 + 44 = 300 and the count 03 e8 is 3 * 256 + 232 = 1000, so both
    // need their octets joined in the right order.
    const Bytes with_context = tlv(0x30, cat({tlv(0x02, {0x01, 0x2c}), tlv(0x02, {0x03, 0xe8}),
                                              tlv(0x0a, {0x00}), tlv(0x04, text("next"))}));
    unsigned long pos = 0;
    unsigned long count = 0;
    int err = -1;
    berval *ctx = nullptr;
    ASSERT_EQ(ldap_parse_vlv_control(ld_.get(), list(kVlvResponse, with_context), &pos, &count,
                                     &ctx, &err),
              LDAP_SUCCESS);
    Value owned(ctx);
    EXPECT_EQ(pos, 300u);
    EXPECT_EQ(count, 1000u);
    EXPECT_EQ(err, 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(std::string(ctx->bv_val, ctx->bv_len), "next");

    // Without a context, and with only some of the outputs asked for.
    const Bytes without = tlv(0x30, cat({tlv(0x02, {0x07}), tlv(0x02, {0x09}), tlv(0x0a, {0x3d})}));
    // ctx starts as a pointer that is not null and is never followed. The null found below can
    // then only have been written by the parser.
    ctx = reinterpret_cast<berval *>(&pos);
    err = -1;
    ASSERT_EQ(ldap_parse_vlv_control(ld_.get(), list(kVlvResponse, without), nullptr, &count, &ctx,
                                     &err),
              LDAP_SUCCESS);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(count, 9u);
    // The result octet 0x3d is 61 in decimal: a server's error is handed out through err, while
    // the parse itself still succeeds.
    EXPECT_EQ(err, 61);
    // With every output null the parser must still accept a value that holds a context.
    EXPECT_EQ(ldap_parse_vlv_control(ld_.get(), list(kVlvResponse, with_context), nullptr, nullptr,
                                     nullptr, nullptr),
              LDAP_SUCCESS);
}

TEST_F(VlvResponse, MissingControlOrMalformedValueWritesNothing)
{
    // The 77s are marks: a position or result that still reads 77 was not written. The context
    // differs, as it must be set to null even on failure.
    unsigned long pos = 77;
    int err = 77;
    berval *ctx = reinterpret_cast<berval *>(&pos);
    // This is the OID of the request control, one short of the response's ending in 10. Its value
    // is an empty sequence, yet the outcome must be "not found" and not a decoding error, so the
    // OID decides before the value is read.
    EXPECT_EQ(ldap_parse_vlv_control(ld_.get(), list("2.16.840.1.113730.3.4.9", {0x30, 0x00}), &pos,
                                     nullptr, &ctx, &err),
              LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(ld_->ld_errno, LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(ldap_parse_vlv_control(ld_.get(), nullptr, &pos, nullptr, &ctx, &err),
              LDAP_CONTROL_NOT_FOUND);
    // The calls above left ctx null, so it is given a value again to show that a null handle
    // clears it too.
    ctx = reinterpret_cast<berval *>(&pos);
    EXPECT_EQ(ldap_parse_vlv_control(nullptr, list(kVlvResponse, {0x30, 0x00}), &pos, nullptr, &ctx,
                                     &err),
              LDAP_PARAM_ERROR);
    EXPECT_EQ(ctx, nullptr);

    // Each value breaks at a later or different place: the first lacks the result, the second
    // announces a context of 9 octets and has 1, the third announces a sequence of 9 octets and
    // has 3.
    const Bytes bad[] = {
        tlv(0x30, cat({tlv(0x02, {0x01}), tlv(0x02, {0x02})})),                   // no result
        tlv(0x30, cat({tlv(0x02, {0x01}), tlv(0x02, {0x02}), tlv(0x0a, {0x00}),
                       Bytes{0x04, 0x09, 'x'}})),                                  // context cut short
        {0x30, 0x09, 0x02, 0x01, 0x01},                                             // sequence past the end
    };
    for (const Bytes &b : bad) {
        ctx = reinterpret_cast<berval *>(&pos);
        EXPECT_EQ(ldap_parse_vlv_control(ld_.get(), list(kVlvResponse, b), &pos, nullptr, &ctx, &err),
                  LDAP_DECODING_ERROR);
        EXPECT_EQ(ctx, nullptr);
        // The first two values hold a readable position of 1 before the part that fails. Still
        // finding 77 means that outputs are written only once the whole value has been decoded.
        EXPECT_EQ(pos, 77u);
        EXPECT_EQ(err, 77);
        EXPECT_EQ(ld_->ld_errno, LDAP_DECODING_ERROR);
    }
}

TEST_F(VlvResponse, EveryAllocationFailureOfTheParserIsReported)
{
    const Bytes value = tlv(0x30, cat({tlv(0x02, {0x01}), tlv(0x02, {0x02}), tlv(0x0a, {0x00}),
                                       tlv(0x04, text("ctx"))}));
    // The value carries a context because the parser has to allocate memory for the one it
    // returns. As in the request's sweep, k is 0 in the run that must succeed.
    testsupport::sweep_allocations([&](long k) {
        berval *ctx = nullptr;
        int err = -1;
        const int rc =
            ldap_parse_vlv_control(ld_.get(), list(kVlvResponse, value), nullptr, nullptr, &ctx, &err);
        Value owned(ctx);
        if (k == 0) {
            EXPECT_EQ(rc, LDAP_SUCCESS);
            EXPECT_NE(ctx, nullptr);
        } else {
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR) << rc;
            EXPECT_EQ(ctx, nullptr);
            // The result 0 stands before the context in the value, so an err that is still -1
            // shows that a failure on the context keeps back what was read before it.
            EXPECT_EQ(err, -1);
        }
    });
}

}  // namespace
