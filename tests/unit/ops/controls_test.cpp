// Controls: the bytes the encoder writes, what the decoder makes of crafted
// input, copies, and failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc_hooks.h"
#include "ber_input.h"
#include "ber_output.h"
#include "ldap-int.h"
#include "ldap_pvt.h"
#include "session_env.h"

namespace {

using testsupport::Bytes;
using testsupport::text;
using testsupport::cat;
using Controls = ldapint::Holder<LDAPControl *, ldap_controls_free>;

// "oid|critical|value" per control, "-" for no value; "(null)" for no list.
std::string render(LDAPControl *const *list)
{
    // A missing list and a list without entries differ: the second gives "". The decoder and the
    // copier are both expected to return NULL when there are no controls.
    if (list == nullptr) return "(null)";
    std::string out;
    for (; *list != nullptr; ++list) {
        const LDAPControl *c = *list;
        // An empty value leaves nothing after the last bar, as in "1.3|0|;", while an absent one
        // shows "-". The value is copied by its length, so a zero byte in it would be kept.
        out += std::string(c->ldctl_oid != nullptr ? c->ldctl_oid : "(no oid)") + "|" +
               std::to_string(c->ldctl_iscritical) + "|" +
               (c->ldctl_value.bv_val != nullptr
                    ? std::string(c->ldctl_value.bv_val, c->ldctl_value.bv_len)
                    : std::string("-")) +
               ";";
    }
    return out;
}

// Builds a control that borrows both strings, so it must stay out of ldap_control_free and must
// not outlive them. The length comes from strlen, which means a value with zero bytes cannot be
// made this way. A NULL value is absent; "" is a value of length 0.
LDAPControl control(const char *oid, const char *value, int critical)
{
    return LDAPControl{const_cast<char *>(oid),
                       {value != nullptr ? static_cast<ber_len_t>(std::strlen(value)) : 0,
                        const_cast<char *>(value)},
                       static_cast<char>(critical)};
}

// Gives the tests a handle set to version 3, because controls are not sent on a version 2 handle.
// The three names defined below it are the same class and just group the tests.
class ControlsFixture : public testsupport::HandleTest {
protected:
    void SetUp() override
    {
        // The base has to run first, since the option is set on the handle it provides.
        HandleTest::SetUp();
        const int v3 = 3;
        ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_PROTOCOL_VERSION, &v3), 0);
    }

    // What the encoder writes for ctrls on the handle, and its result.
    Bytes put(LDAPControl *const *ctrls, int *rc)
    {
        BerElement *ber = ber_alloc_t(LBER_USE_DER);
        *rc = ldap_int_put_controls(ld_.get(), ctrls, ber);
        // The bytes are copied out before the element and its buffer are freed on the next line.
        Bytes out = testsupport::written(ber);
        ber_free(ber, 1);
        return out;
    }

};

using ControlsEncoder = ControlsFixture;
using ControlsDecoder = ControlsFixture;
using ControlsClient = ControlsFixture;

}  // namespace

TEST_F(ControlsEncoder, WritesCriticalityOnlyWhenSetAndValueOnlyWhenPresent)
{
    LDAPControl crit = control("1.2.3", "ab", 1);
    LDAPControl bare = control("1.4", nullptr, 0);
    LDAPControl empty = control("1.5", "", 0);
    // The 7 checks that any non-zero criticality is written as the one octet 0xff, not as the
    // number itself.
    LDAPControl crit_bare = control("1.6", nullptr, 7);
    LDAPControl *list[] = {&crit, &bare, &empty, &crit_bare, nullptr};
    int rc = -1;
    const Bytes got = put(list, &rc);
    EXPECT_EQ(rc, 0);
    // The outer length 0x2a is 42: the four controls take 16, 7, 9 and 10 bytes with their
    // headers. The first has 14 bytes of content, made of 7 for the OID, 3 for the criticality and
    // 4 for the value. A criticality of false is the default in the protocol and is left out.
    const Bytes want = cat({
        {0xa0, 0x2a},
        {0x30, 0x0e, 0x04, 0x05}, text("1.2.3"), {0x01, 0x01, 0xff}, {0x04, 0x02}, text("ab"),
        {0x30, 0x05, 0x04, 0x03}, text("1.4"),
        {0x30, 0x07, 0x04, 0x03}, text("1.5"), {0x04, 0x00},
        {0x30, 0x08, 0x04, 0x03}, text("1.6"), {0x01, 0x01, 0xff},
    });
    EXPECT_EQ(got, want);
    EXPECT_EQ(ld_->ld_errno, 0);
}

TEST_F(ControlsEncoder, NullTakesTheHandleDefaultsAndEmptyWritesNothing)
{
    int rc = -1;
    // The handle has no default controls at this point, so NULL leads to the same empty output as
    // an empty list.
    EXPECT_TRUE(put(nullptr, &rc).empty());
    EXPECT_EQ(rc, 0);
    LDAPControl *none[] = {nullptr};
    EXPECT_TRUE(put(none, &rc).empty());
    EXPECT_EQ(rc, 0);

    LDAPControl def = control("9.9", nullptr, 0);
    LDAPControl *defaults[] = {&def, nullptr};
    // From here on NULL and an empty list no longer mean the same: NULL asks for these defaults.
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_SERVER_CONTROLS, defaults), 0);
    EXPECT_EQ(put(nullptr, &rc), cat({{0xa0, 0x07, 0x30, 0x05, 0x04, 0x03}, text("9.9")}));
    EXPECT_EQ(rc, 0);
    // Given controls replace the defaults rather than adding to them.
    LDAPControl own = control("8", nullptr, 0);
    LDAPControl *mine[] = {&own, nullptr};
    // The length drops from 7 to 5 because the OID is now one byte long. A result with both
    // controls would be longer.
    EXPECT_EQ(put(mine, &rc), cat({{0xa0, 0x05, 0x30, 0x03, 0x04, 0x01}, text("8")}));
}

TEST_F(ControlsEncoder, VersionTwoDropsControlsOrRefusesACriticalOne)
{
    const int v2 = 2;
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_PROTOCOL_VERSION, &v2), 0);
    LDAPControl soft = control("1.1", "v", 0);
    LDAPControl hard = control("1.2", nullptr, 1);
    LDAPControl *soft_only[] = {&soft, nullptr};
    // The critical control comes second on purpose. The output must be empty in spite of the
    // harmless one before it, so the whole list has to be examined before anything is written.
    LDAPControl *mixed[] = {&soft, &hard, nullptr};
    int rc = -1;
    EXPECT_TRUE(put(soft_only, &rc).empty());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ld_->ld_errno, 0);
    EXPECT_TRUE(put(mixed, &rc).empty());
    EXPECT_EQ(rc, LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ld_->ld_errno, LDAP_NOT_SUPPORTED);
}

TEST_F(ControlsEncoder, EncoderFailureIsEncodingError)
{
    // A value this long makes the encoder ask for memory beyond the element itself, which gives
    // the sweep something to fail inside the call under test.
    std::string big(3000, 'v');
    LDAPControl c = control("1.1", big.c_str(), 0);
    LDAPControl *list[] = {&c, nullptr};
    LDAP *ld = ld_.get();
    long failures = 0;
    testsupport::sweep_allocations([&](long k) {
        BerElement *ber = ber_alloc_t(LBER_USE_DER);
        if (ber == nullptr) return;  // the element itself was the one to fail
        // Cleared on each run, so that an error left by the run before cannot satisfy the check.
        ld->ld_errno = 0;
        const int rc = ldap_int_put_controls(ld, list, ber);
        ber_free(ber, 1);
        if (k == 0) {
            EXPECT_EQ(rc, 0);
            return;
        }
        ++failures;
        EXPECT_EQ(rc, LDAP_ENCODING_ERROR) << k;
        EXPECT_EQ(ld->ld_errno, LDAP_ENCODING_ERROR) << k;
    });
    // Without this the test could pass with every failure falling on the creation of the element
    // and none on the encoder.
    EXPECT_GT(failures, 0);
}

TEST_F(ControlsClient, OnlyACriticalClientControlFails)
{
    EXPECT_EQ(ldap_int_client_controls(ld_.get(), nullptr), 0);
    LDAPControl soft = control("1.1", nullptr, 0);
    LDAPControl hard = control("1.2", nullptr, 1);
    LDAPControl *soft_only[] = {&soft, nullptr};
    LDAPControl *mixed[] = {&soft, &hard, nullptr};
    LDAPControl *none[] = {nullptr};
    EXPECT_EQ(ldap_int_client_controls(ld_.get(), soft_only), 0);
    // An empty list is accepted like one with harmless controls, and neither sets an error on the
    // handle.
    EXPECT_EQ(ldap_int_client_controls(ld_.get(), none), 0);
    EXPECT_EQ(ld_->ld_errno, 0);
    EXPECT_EQ(ldap_int_client_controls(ld_.get(), mixed), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ld_->ld_errno, LDAP_NOT_SUPPORTED);

    // The error of the refused call is still stored on the handle and is cleared before the
    // defaults are tried.
    ld_->ld_errno = 0;
    // With a critical control among the defaults, NULL now fails, while a list given by the caller
    // is judged by itself.
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_CLIENT_CONTROLS, mixed), 0);
    EXPECT_EQ(ldap_int_client_controls(ld_.get(), nullptr), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ldap_int_client_controls(ld_.get(), soft_only), 0) << "given ones replace defaults";
}

TEST_F(ControlsDecoder, CraftedInputTable)
{
    const Bytes oid = text("1.4");
    // Most rows spoil a single length. In "a control longer than [0]" the outer element has 5
    // bytes, but the control needs 7 with its header. In "an OID longer than its control" the
    // control has 3 bytes and the OID needs 5. Malformed rows give 84 and no list, even when a
    // first control was read correctly. Input that starts with another tag is not an error: it
    // means there are no controls.
    const struct {
        const char *name;
        Bytes bytes;
        int rc;
        const char *controls;
    } cases[] = {
        {"no criticality, no value", cat({{0xa0, 0x07, 0x30, 0x05, 0x04, 0x03}, oid}), 0,
         "1.4|0|-;"},
        {"criticality TRUE",
         cat({{0xa0, 0x0a, 0x30, 0x08, 0x04, 0x03}, oid, {0x01, 0x01, 0xff}}), 0, "1.4|1|-;"},
        {"criticality TRUE as any non-zero octet",
         cat({{0xa0, 0x0a, 0x30, 0x08, 0x04, 0x03}, oid, {0x01, 0x01, 0x01}}), 0, "1.4|1|-;"},
        {"criticality FALSE and a value",
         cat({{0xa0, 0x0f, 0x30, 0x0d, 0x04, 0x03}, oid, {0x01, 0x01, 0x00, 0x04, 0x03},
              text("xyz")}),
         0, "1.4|0|xyz;"},
        {"two controls",
         cat({{0xa0, 0x10, 0x30, 0x05, 0x04, 0x03}, oid, {0x30, 0x07, 0x04, 0x01}, text("5"),
              {0x04, 0x02}, text("vv")}),
         0, "1.4|0|-;5|0|vv;"},
        {"an element that is not [0] follows", {0x04, 0x01, 0x41}, 0, "(null)"},
        {"an empty [0]", {0xa0, 0x00}, 0, "(null)"},
        {"an unknown part inside a control is stepped over",
         cat({{0xa0, 0x0d, 0x30, 0x0b, 0x04, 0x03}, oid, {0x02, 0x01, 0x05, 0x04, 0x01, 0x76}}), 0,
         "1.4|0|-;"},
        {"truncated OID", cat({{0xa0, 0x07, 0x30, 0x05, 0x04, 0x03}, text("1.")}), 84, "(null)"},
        {"truncated second control",
         cat({{0xa0, 0x0c, 0x30, 0x05, 0x04, 0x03}, oid, {0x30, 0x05, 0x04, 0x03, 0x31}}), 84,
         "(null)"},
        {"a control longer than [0]", cat({{0xa0, 0x05, 0x30, 0x05, 0x04, 0x03}, oid}), 84,
         "(null)"},
        {"an OID longer than its control",
         cat({{0xa0, 0x07, 0x30, 0x03, 0x04, 0x03}, oid}), 84, "(null)"},
        {"a lone tag", {0xa0}, 84, "(null)"},
    };
    for (const auto &c : cases) {
        auto ber = testsupport::element(c.bytes);
        ASSERT_TRUE(ber);
        // A pointer that cannot be valid: the decoder has to replace it in each row, with a list
        // or with NULL, before it is rendered and freed.
        LDAPControl **got = reinterpret_cast<LDAPControl **>(1);
        EXPECT_EQ(ldap_int_get_controls(ber.get(), &got), c.rc) << c.name;
        // Takes the list before rendering, so it is freed at the end of the pass whatever the
        // comparison says.
        Controls owned(got);
        EXPECT_EQ(render(got), c.controls) << c.name;
    }
}

TEST_F(ControlsDecoder, NothingLeftOrNoOutputMeansNoControls)
{
    // A NULL element of two bytes, which is used first as unread input and then, once read, as an
    // element with nothing left.
    auto ber = testsupport::element({0x05, 0x00});
    ASSERT_TRUE(ber);
    LDAPControl **got = reinterpret_cast<LDAPControl **>(1);
    EXPECT_EQ(ldap_int_get_controls(ber.get(), nullptr), 0);
    EXPECT_EQ(testsupport::remaining(ber.get()), 2u) << "nothing read without an output";
    // Consumes the two bytes, so the next call starts at the end of the input.
    ASSERT_NE(ber_scanf(ber.get(), "n"), BER_NOTAG);
    EXPECT_EQ(ldap_int_get_controls(ber.get(), &got), 0);
    EXPECT_EQ(got, nullptr);
}

TEST_F(ControlsDecoder, ValuesCarryATerminatingZeroByte)
{
    auto ber = testsupport::element(
        cat({{0xa0, 0x0a, 0x30, 0x08, 0x04, 0x01}, text("7"), {0x04, 0x03}, text("abc")}));
    LDAPControl **got = nullptr;
    ASSERT_EQ(ldap_int_get_controls(ber.get(), &got), 0);
    Controls owned(got);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got[0]->ldctl_value.bv_len, 3u);
    // The extra byte is not counted in bv_len, so a value can be read as a C string when it holds
    // no zero bytes of its own.
    EXPECT_EQ(got[0]->ldctl_value.bv_val[3], '\0');
    EXPECT_EQ(got[1], nullptr);
}

TEST_F(ControlsDecoder, FailsCleanlyAtEveryAllocation)
{
    // The outer length 0x13 is 19: the first control takes 10 bytes with its header and the second
    // 9. Between them they have a criticality, a value and two OIDs, so a failure can strike after
    // one control is already complete.
    const Bytes bytes = cat({{0xa0, 0x13, 0x30, 0x08, 0x04, 0x03}, text("1.4"), {0x01, 0x01, 0xff},
                             {0x30, 0x07, 0x04, 0x01}, text("5"), {0x04, 0x02}, text("vv")});
    auto ber = testsupport::element(bytes);
    ASSERT_TRUE(ber);
    BerElement *b = ber.get();
    // Decoding moves this pointer forward. Keeping the start allows the same element to be read
    // again without allocating a new one during the sweep.
    char *const start = b->ber_ptr;
    testsupport::sweep_allocations([&](long k) {
        b->ber_ptr = start;
        LDAPControl **got = reinterpret_cast<LDAPControl **>(1);
        const int rc = ldap_int_get_controls(b, &got);
        // Lack of memory has its own code, and must not be reported as the 84 that malformed input
        // gives.
        EXPECT_EQ(rc, k == 0 ? 0 : LDAP_NO_MEMORY) << k;
        if (k == 0) {
            EXPECT_EQ(render(got), "1.4|1|-;5|0|vv;");
        } else {
            EXPECT_EQ(got, nullptr) << k;
        }
        // Runs on each pass: it frees the list when decoding succeeded and gets NULL when it
        // failed.
        ldap_controls_free(got);
    });
}

TEST(ControlsCopy, DuplicatesListsDeeply)
{
    LDAPControl a = control("1.1", nullptr, 0);
    LDAPControl b = control("1.2", "val", 1);
    LDAPControl c = control("1.3", "", 0);
    LDAPControl *list[] = {&a, &b, &c, nullptr};
    Controls copy(ldap_controls_dup(list));
    ASSERT_TRUE(copy);
    EXPECT_EQ(render(copy.get()), "1.1|0|-;1.2|1|val;1.3|0|;");
    for (int i = 0; i < 3; ++i) {
        // The records and their OIDs must both be new. Equal rendering alone would also be given
        // by a copy that shares them.
        EXPECT_NE(copy.get()[i], list[i]);
        EXPECT_NE(copy.get()[i]->ldctl_oid, list[i]->ldctl_oid);
    }
    // The copier adds a zero byte behind the three bytes of "val", as the decoder does.
    EXPECT_EQ(copy.get()[1]->ldctl_value.bv_val[3], '\0');
    EXPECT_NE(copy.get()[2]->ldctl_value.bv_val, nullptr) << "an empty value is still a value";
    EXPECT_EQ(copy.get()[3], nullptr);

    LDAPControl *empty[] = {nullptr};
    // An empty list is copied as NULL, so a caller cannot take a NULL result as proof that memory
    // ran out.
    EXPECT_EQ(ldap_controls_dup(empty), nullptr);
    EXPECT_EQ(ldap_controls_dup(nullptr), nullptr);
    EXPECT_EQ(ldap_control_dup(nullptr), nullptr);

    // A missing OID is kept as NULL in the copy and does not make it fail.
    LDAPControl no_oid = control(nullptr, "x", 0);
    LDAPControl *one = ldap_control_dup(&no_oid);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->ldctl_oid, nullptr);
    EXPECT_STREQ(one->ldctl_value.bv_val, "x");
    ldap_control_free(one);
    ldap_control_free(nullptr);
    ldap_controls_free(nullptr);
}

TEST(ControlsCopy, FailsCleanlyAtEveryAllocation)
{
    LDAPControl a = control("1.1", nullptr, 0);
    LDAPControl b = control("1.2", "val", 1);
    LDAPControl c = control("1.3", "x", 0);
    LDAPControl *list[] = {&a, &b, &c, nullptr};
    const long n = testsupport::sweep_allocations([&](long k) {
        LDAPControl **copy = ldap_controls_dup(list);
        // After any failure there must be no list at all, and what had been copied up to then has
        // to be released by the copier itself.
        EXPECT_EQ(copy == nullptr, k != 0) << k;
        ldap_controls_free(copy);
    });
    // The first control has no value, hence two values for three controls, and 1 + 3 + 3 + 2 makes
    // 9 allocations.
    EXPECT_EQ(n, 1 + 3 + 3 + 2) << "array, records, OIDs and values";
}

TEST(ControlsCreate, BuildsFromAnElementAndRefusesMissingArguments)
{
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ASSERT_NE(ber, nullptr);
    // Encodes a sequence with the integer 5, which takes the bytes 30 03 02 01 05 that are
    // compared below.
    ASSERT_NE(ber_printf(ber, "{i}", 5), -1);
    LDAPControl *c = nullptr;
    // 256 is chosen because its low eight bits are zero. Stored directly in a char field it would
    // turn into 0, so the number has to be reduced to 0 or 1 first.
    ASSERT_EQ(ldap_create_control("1.2.840", ber, 256, &c), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->ldctl_oid, "1.2.840");
    EXPECT_EQ(c->ldctl_iscritical, 1) << "any non-zero int is critical";
    EXPECT_EQ(Bytes(c->ldctl_value.bv_val, c->ldctl_value.bv_val + c->ldctl_value.bv_len),
              (Bytes{0x30, 0x03, 0x02, 0x01, 0x05}));
    EXPECT_EQ(testsupport::written(ber).size(), 5u) << "the element stays the caller's, unchanged";
    ldap_control_free(c);

    // The first control has been freed, so c can take the next one.
    ASSERT_EQ(ldap_create_control("1.1", nullptr, 0, &c), 0);
    EXPECT_EQ(c->ldctl_value.bv_val, nullptr) << "no element, no value";
    EXPECT_EQ(c->ldctl_iscritical, 0);
    ldap_control_free(c);

    // Both calls below must be refused before a control is built: one lacks the OID, the other a
    // place for the result.
    c = reinterpret_cast<LDAPControl *>(1);
    EXPECT_EQ(ldap_create_control(nullptr, ber, 0, &c), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_control("1.1", ber, 0, nullptr), LDAP_PARAM_ERROR);

    // The element was filled before the sweep, so the failures fall on the allocations made for
    // the control.
    testsupport::sweep_allocations([&](long k) {
        LDAPControl *made = reinterpret_cast<LDAPControl *>(1);
        const int rc = ldap_create_control("1.2.840", ber, 1, &made);
        EXPECT_EQ(rc, k == 0 ? 0 : LDAP_NO_MEMORY) << k;
        // Freed just on success, because after a failure the variable may still hold the marker 1.
        if (rc == 0) ldap_control_free(made);
    });
    // The element stayed with the caller through all the calls above, so it is freed here, once,
    // after its last use.
    ber_free(ber, 1);
}
