// Server-side sort: key strings, the request control's bytes, and the
// response parser on responses built here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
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
using KeyList = lber::Holder<LDAPSortKey *, ldap_free_sort_keylist>;
using Control = lber::Holder<LDAPControl, ldap_control_free>;

// Takes the length from bv_len, since the encoded value is binary and may contain zero bytes.
Bytes value_of(const LDAPControl *c)
{
    const auto *p = reinterpret_cast<const unsigned char *>(c->ldctl_value.bv_val);
    return Bytes(p, p + c->ldctl_value.bv_len);
}

// "type:rule:r|" per key, "-" for no rule; "(null)" for no list.
std::string render(LDAPSortKey *const *keys)
{
    if (keys == nullptr) return "(null)";
    std::string out;
    for (; *keys != nullptr; ++keys) {
        out += std::string((*keys)->attributeType) + ":" +
               ((*keys)->orderingRule != nullptr ? (*keys)->orderingRule : "-") + ":" +
               std::to_string((*keys)->reverseOrder) + "|";
    }
    return out;
}

TEST(SortKeyList, ParsesKeyStrings)
{
    struct Case {
        const char *input;
        int rc;
        const char *keys;
    } const cases[] = {
        {"cn -sn:2.5.13.3 mail", LDAP_SUCCESS, "cn:-:0|sn:2.5.13.3:1|mail:-:0|"},
        {"  \tcn\t ", LDAP_SUCCESS, "cn:-:0|"},
        {"cn:", LDAP_SUCCESS, "cn:-:0|"},
        {"cn: sn", LDAP_SUCCESS, "cn:-:0|sn:-:0|"},
        {"-cn:1.2", LDAP_SUCCESS, "cn:1.2:1|"},
        // Newline separates keys like the other blanks, also right after a
        // type or a rule.
        {"cn\nsn:2.5.13.3\n-mail", LDAP_SUCCESS, "cn:-:0|sn:2.5.13.3:0|mail:-:1|"},
        {"", LDAP_PARAM_ERROR, "(null)"},
        {" \t\n ", LDAP_PARAM_ERROR, "(null)"},
        {"-", LDAP_PARAM_ERROR, "(null)"},
        {":2.5.13.3", LDAP_PARAM_ERROR, "(null)"},
        // A bad key after good ones releases the good ones (the leak check
        // of the test runner sees it otherwise).
        {"cn sn -", LDAP_PARAM_ERROR, "(null)"},
        {"cn -:1.2 sn", LDAP_PARAM_ERROR, "(null)"},
    };
    for (const Case &c : cases) {
        // The pointer starts out as its own address, an invalid list. A failing call has to
        // overwrite it with null, or render() and the holder would go on to use it.
        LDAPSortKey **raw = reinterpret_cast<LDAPSortKey **>(&raw);  // not NULL before
        const int rc = ldap_create_sort_keylist(&raw, c.input);
        // Takes over the list for release at the end of the round; raw remains usable for the
        // checks until then.
        KeyList keys(raw);
        EXPECT_EQ(rc, c.rc) << "'" << c.input << "'";
        EXPECT_EQ(render(raw), c.keys) << "'" << c.input << "'";
    }
}

TEST(SortKeyList, NullArgumentsAndNullListAreRefusedOrIgnored)
{
    LDAPSortKey **raw = nullptr;
    EXPECT_EQ(ldap_create_sort_keylist(nullptr, "cn"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_sort_keylist(&raw, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(raw, nullptr);
    // There is nothing to assert here: the call just has to return without touching the null list.
    ldap_free_sort_keylist(nullptr);
}

TEST(SortKeyList, EveryAllocationFailureLeavesNoListAndNoLeak)
{
    // Run 0 is the one that must succeed. In every other run an allocation fails, and the parser
    // must report exactly LDAP_NO_MEMORY and hand back no partial list.
    testsupport::sweep_allocations([](long k) {
        LDAPSortKey **raw = nullptr;
        // Three keys, two of them with rules, so that failures can also strike after earlier keys
        // have been stored.
        const int rc = ldap_create_sort_keylist(&raw, "cn -sn:2.5.13.3 mail:1.2");
        KeyList keys(raw);
        if (k == 0) {
            EXPECT_EQ(rc, LDAP_SUCCESS);
            EXPECT_EQ(render(raw), "cn:-:0|sn:2.5.13.3:1|mail:1.2:0|");
        } else {
            EXPECT_EQ(rc, LDAP_NO_MEMORY);
            EXPECT_EQ(raw, nullptr);
        }
    });
}

class SortControl : public testsupport::HandleTest {};

TEST_F(SortControl, EncodesKeysWithOptionalRuleAndReverseFlag)
{
    LDAPSortKey **raw = nullptr;
    ASSERT_EQ(ldap_create_sort_keylist(&raw, "cn -sn:2.5.13.3 mail"), LDAP_SUCCESS);
    KeyList keys(raw);
    LDAPControl *c = nullptr;
    ASSERT_EQ(ldap_create_sort_control(ld_.get(), raw, 1, &c), LDAP_SUCCESS);
    Control owned(c);
    EXPECT_STREQ(c->ldctl_oid, "1.2.840.113556.1.4.473");
    EXPECT_EQ(c->ldctl_iscritical, 1);
    // Optional parts are left out rather than sent with defaults. The cn key is just 30 04 04 02
    // and the name, while sn adds its rule under tag 0x80 and the reverse flag under 0x81. The
    // keys take 6, 19 and 8 bytes, 33 in all, so the value begins with 30 21.
    const Bytes expected = tlv(
        0x30, cat({tlv(0x30, tlv(0x04, text("cn"))),
                   tlv(0x30, cat({tlv(0x04, text("sn")), tlv(0x80, text("2.5.13.3")),
                                  tlv(0x81, {0xff})})),
                   tlv(0x30, tlv(0x04, text("mail")))}));
    EXPECT_EQ(value_of(c), expected);
    EXPECT_EQ(ld_->ld_errno, LDAP_SUCCESS);
}

TEST_F(SortControl, EmptyKeyListIsAnEmptySequenceAndCriticalityIsTheCallers)
{
    // A list holding only its terminator is valid and encodes to the two bytes 30 00; a null list
    // pointer is refused instead.
    LDAPSortKey *none[] = {nullptr};
    LDAPControl *c = nullptr;
    ASSERT_EQ(ldap_create_sort_control(ld_.get(), none, 0, &c), LDAP_SUCCESS);
    Control owned(c);
    EXPECT_EQ(value_of(c), (Bytes{0x30, 0x00}));
    EXPECT_EQ(c->ldctl_iscritical, 0);
}

TEST_F(SortControl, BadArgumentsAndUnencodableKeys)
{
    LDAPSortKey **raw = nullptr;
    ASSERT_EQ(ldap_create_sort_keylist(&raw, "cn"), LDAP_SUCCESS);
    KeyList keys(raw);
    LDAPControl *c = nullptr;
    // Without a handle there is nowhere to record the error, so only the return value can be
    // checked.
    EXPECT_EQ(ldap_create_sort_control(nullptr, raw, 0, &c), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_sort_control(ld_.get(), nullptr, 0, &c), LDAP_PARAM_ERROR);
    EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_sort_control(ld_.get(), raw, 0, nullptr), LDAP_PARAM_ERROR);

    // Passes the argument checks, because the list itself is not null, and fails only when the
    // missing attribute type is to be encoded. It lives on the stack and must not be given to
    // ldap_free_sort_keylist.
    LDAPSortKey typeless{nullptr, nullptr, 0};
    LDAPSortKey *bad[] = {&typeless, nullptr};
    EXPECT_EQ(ldap_create_sort_control(ld_.get(), bad, 0, &c), LDAP_ENCODING_ERROR);
    EXPECT_EQ(ld_->ld_errno, LDAP_ENCODING_ERROR);
    // c has been null since its declaration, and none of the failed calls may have stored anything
    // in it.
    EXPECT_EQ(c, nullptr);
}

TEST_F(SortControl, EveryAllocationFailureOfTheBuilderIsReported)
{
    LDAPSortKey **raw = nullptr;
    // The keys are parsed once, outside the sweep, and shared by all runs, so the builder must not
    // change or release them.
    ASSERT_EQ(ldap_create_sort_keylist(&raw, "cn -sn:2.5.13.3"), LDAP_SUCCESS);
    KeyList keys(raw);
    testsupport::sweep_allocations([&](long k) {
        LDAPControl *c = nullptr;
        const int rc = ldap_create_sort_control(ld_.get(), raw, 0, &c);
        Control owned(c);
        // The handle must agree with the return value in every run, including success, which has
        // to clear the code left by the failed run before it.
        EXPECT_EQ(ld_->ld_errno, rc);
        if (k == 0) {
            EXPECT_EQ(rc, LDAP_SUCCESS);
        } else {
            // Growing the element while encoding is an encoding failure.
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR) << rc;
            EXPECT_EQ(c, nullptr);
        }
    });
}

// Supplies response control lists built from the fixture's own members, so nothing in them may be
// passed to ldap_control_free. Each call to list() overwrites the previous list, and only the
// latest one is valid.
class SortResponse : public testsupport::HandleTest {
protected:
    // A control list of an unrelated control followed by oid with value.
    LDAPControl **list(const char *oid, const Bytes &value)
    {
        // Copied so that ldctl_value can point to writable bytes that live as long as the fixture;
        // the argument is often a temporary.
        value_ = value;
        // Comes first so that the parser has to search by OID instead of taking the head of the
        // list.
        other_ = LDAPControl{const_cast<char *>("1.2.3"), {0, nullptr}, 0};
        this_ = LDAPControl{const_cast<char *>(oid),
                            {static_cast<ber_len_t>(value_.size()),
                             reinterpret_cast<char *>(value_.data())},
                            0};
        ptrs_[0] = &other_;
        ptrs_[1] = &this_;
        ptrs_[2] = nullptr;
        return ptrs_;
    }

    Bytes value_;
    LDAPControl other_{}, this_{};
    // Room for the two controls and the terminating null.
    LDAPControl *ptrs_[3]{};
};

constexpr const char *kSortResponse = "1.2.840.113556.1.4.474";

TEST_F(SortResponse, ReadsResultCodeAndOptionalAttribute)
{
    // Tag 0x0a holds the result code, here 0x10, which is 16; tag 0x80 holds the optional
    // attribute name.
    const Bytes with_attr = tlv(0x30, cat({tlv(0x0a, {0x10}), tlv(0x80, text("sn"))}));
    ber_int_t code = -1;
    // Seeded with a pointer that is not null, so the later checks prove that the parser stored its
    // own value. The seed is never dereferenced.
    char *attr = reinterpret_cast<char *>(&code);
    ASSERT_EQ(ldap_parse_sort_control(ld_.get(), list(kSortResponse, with_attr), &code, &attr),
              LDAP_SUCCESS);
    EXPECT_EQ(code, 16);
    ASSERT_NE(attr, nullptr);
    EXPECT_STREQ(attr, "sn");
    // The attribute text is allocated for the caller, who releases it.
    ber_memfree(attr);

    // Not asked for: the attribute is not decoded.
    code = -1;
    ASSERT_EQ(ldap_parse_sort_control(ld_.get(), list(kSortResponse, with_attr), &code, nullptr),
              LDAP_SUCCESS);
    EXPECT_EQ(code, 16);

    attr = reinterpret_cast<char *>(&code);
    // With no attribute in the response the call still succeeds, and attr must be set to null
    // instead of keeping the seed.
    const Bytes without = tlv(0x30, tlv(0x0a, {0x00}));
    ASSERT_EQ(ldap_parse_sort_control(ld_.get(), list(kSortResponse, without), &code, &attr),
              LDAP_SUCCESS);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(ld_->ld_errno, LDAP_SUCCESS);
}

TEST_F(SortResponse, MissingControlOrMalformedValue)
{
    ber_int_t code = 7;
    char *attr = reinterpret_cast<char *>(&code);
    // The request OID, or a prefix of the response OID, is not the response.
    EXPECT_EQ(ldap_parse_sort_control(ld_.get(), list("1.2.840.113556.1.4.473",
                                                      tlv(0x30, tlv(0x0a, {0x00}))),
                                      &code, &attr),
              LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(ld_->ld_errno, LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(ldap_parse_sort_control(ld_.get(), nullptr, &code, &attr), LDAP_CONTROL_NOT_FOUND);
    attr = reinterpret_cast<char *>(&code);
    // Even with no handle to work on, the output pointer must be cleared.
    EXPECT_EQ(ldap_parse_sort_control(nullptr, list(kSortResponse, {0x30, 0x00}), &code, &attr),
              LDAP_PARAM_ERROR);
    EXPECT_EQ(attr, nullptr);

    // Each value breaks at a different depth. In the third the outer length 7 is right, but the
    // attribute claims five bytes and only two are left; in the fourth the sequence claims five
    // bytes and three follow.
    const Bytes bad[] = {
        {0x30, 0x00},                                            // no result code
        {0x30, 0x03, 0x0a, 0x02, 0x01},                          // result code cut short
        {0x30, 0x07, 0x0a, 0x01, 0x10, 0x80, 0x05, 's', 'n'},    // attribute runs past the end
        {0x30, 0x05, 0x0a, 0x01, 0x00},                          // sequence past the end
        {},                                                      // empty value
    };
    for (const Bytes &b : bad) {
        // Seeded again each round, since the previous failure has already cleared it.
        attr = reinterpret_cast<char *>(&code);
        EXPECT_EQ(ldap_parse_sort_control(ld_.get(), list(kSortResponse, b), &code, &attr),
                  LDAP_DECODING_ERROR)
            << b.size();
        EXPECT_EQ(attr, nullptr);
        EXPECT_EQ(ld_->ld_errno, LDAP_DECODING_ERROR);
    }
    // A response control that carries no value at all.
    LDAPControl empty{const_cast<char *>(kSortResponse), {0, nullptr}, 0};
    LDAPControl *only[] = {&empty, nullptr};
    EXPECT_EQ(ldap_parse_sort_control(ld_.get(), only, &code, &attr), LDAP_DECODING_ERROR);
}

TEST_F(SortResponse, EveryAllocationFailureOfTheParserIsReported)
{
    const Bytes value = tlv(0x30, cat({tlv(0x0a, {0x35}), tlv(0x80, text("cn"))}));
    // As in the other sweeps, run 0 must succeed. A failure on the attribute text comes after the
    // result code has been decoded, so attr is checked for null but code is left unchecked.
    testsupport::sweep_allocations([&](long k) {
        ber_int_t code = -1;
        char *attr = nullptr;
        const int rc = ldap_parse_sort_control(ld_.get(), list(kSortResponse, value), &code, &attr);
        if (k == 0) {
            EXPECT_EQ(rc, LDAP_SUCCESS);
            EXPECT_STREQ(attr, "cn");
        } else {
            // The element itself (no memory) or the attribute text, which
            // the decoder reports as a failed decode.
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_DECODING_ERROR) << rc;
            EXPECT_EQ(attr, nullptr);
        }
        // Releases the text in the successful run; after a failure attr is null and the call does
        // nothing.
        ber_memfree(attr);
    });
}

}  // namespace
