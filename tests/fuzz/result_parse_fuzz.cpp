// Property: whatever bytes a server sends as the contents of a result,
// ldap_parse_result, ldap_parse_sasl_bind_result and the two extended
// response parsers neither crash, read out of bounds nor leak; they either decode (then every output that exists is
// well formed) or fail with a code and hand out nothing; and the message
// stays as it was, so parsing it twice gives the same answer. The same
// bytes taken as a request go through the codec's credential finder, whose
// span must lie inside them.
//
// Input layout:
//   byte 0      bits 0-1: message type (search result, bind, extended,
//               search entry); bit 2: protocol version 1 instead of 3;
//               bit 3: a second result follows in the chain; bit 4: an
//               extended partial response instead of the type of bits 0-1
//   the rest    the contents after the message id: operation and controls
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "ldap-int.h"
#include "ldap_pvt.h"

namespace {

constexpr ber_tag_t kTypes[] = {LDAP_RES_SEARCH_RESULT, LDAP_RES_BIND, LDAP_RES_EXTENDED,
                                LDAP_RES_SEARCH_ENTRY};

LDAPMessage *message_of(ber_tag_t type, const std::uint8_t *data, std::size_t size)
{
    berval bv{static_cast<ber_len_t>(size), const_cast<char *>(reinterpret_cast<const char *>(data))};
    BerElement *ber = ber_init(&bv);
    if (ber == nullptr) return nullptr;
    auto *lm = static_cast<LDAPMessage *>(ber_memcalloc(1, sizeof(LDAPMessage)));
    if (lm == nullptr) {
        ber_free(ber, 1);
        return nullptr;
    }
    lm->lm_msgid = 1;
    lm->lm_msgtype = type;
    lm->lm_ber = ber;
    return lm;
}

struct Outcome {
    int rc = 0;
    int code = 0;
    bool matched = false;
    std::size_t referrals = 0;
    std::size_t controls = 0;
};

Outcome parse(LDAP *ld, LDAPMessage *chain)
{
    Outcome o;
    char *matched = nullptr;
    char *text = nullptr;
    char **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    o.rc = ldap_parse_result(ld, chain, &o.code, &matched, &text, &refs, &ctrls, 0);
    if (o.rc != LDAP_SUCCESS && o.rc != LDAP_MORE_RESULTS_TO_RETURN) {
        CHECK(matched == nullptr && text == nullptr && refs == nullptr && ctrls == nullptr,
              "a failed parse handed something out");
    }
    o.matched = matched != nullptr;
    for (char **r = refs; r != nullptr && *r != nullptr; ++r) {
        CHECK(std::strlen(*r) < 1u << 20, "referral text");
        ++o.referrals;
    }
    for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; ++c) {
        CHECK((*c)->ldctl_oid != nullptr, "control without an OID");
        ++o.controls;
    }
    ber_memfree(matched);
    ber_memfree(text);
    ldap_charray_free(refs);
    ldap_controls_free(ctrls);
    return o;
}

// One run of an extended parser: its return, the handle's error after it,
// and what it handed out.
struct ExtendedOutcome {
    int rc = 0;
    int code = 0;
    bool oid = false;
    ber_len_t value = 0;
    bool has_value = false;
    std::size_t controls = 0;

    bool operator==(const ExtendedOutcome &o) const
    {
        return rc == o.rc && code == o.code && oid == o.oid && value == o.value &&
               has_value == o.has_value && controls == o.controls;
    }
};

ExtendedOutcome parse_extended(LDAP *ld, LDAPMessage *msg)
{
    ExtendedOutcome o;
    char *oid = nullptr;
    berval *value = nullptr;
    LDAPControl **ctrls = nullptr;
    ld->ld_errno = -1;
    o.rc = msg->lm_msgtype == LDAP_RES_EXTENDED_PARTIAL
               ? ldap_parse_extended_partial(ld, msg, &oid, &value, &ctrls, 0)
               : ldap_parse_extended_result(ld, msg, &oid, &value, 0);
    o.code = ld->ld_errno;
    if (o.rc != LDAP_SUCCESS)
        CHECK(oid == nullptr && value == nullptr && ctrls == nullptr,
              "a failed extended parse handed something out");
    o.oid = oid != nullptr;
    if (oid != nullptr) CHECK(std::strlen(oid) < 1u << 20, "response name");
    o.has_value = value != nullptr;
    if (value != nullptr) {
        CHECK(value->bv_len == 0 || value->bv_val != nullptr, "value without octets");
        o.value = value->bv_len;
    }
    for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; ++c) {
        CHECK((*c)->ldctl_oid != nullptr, "control without an OID");
        ++o.controls;
    }
    ber_memfree(oid);
    ber_bvfree(value);
    ldap_controls_free(ctrls);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    ++data;
    --size;

    const ber_pvt_span s = ber_pvt_bind_secret(reinterpret_cast<const char *>(data), size);
    CHECK(s.len == 0 || (s.off <= size && s.len <= size - s.off), "secret span outside the data");

    LDAP *ld = nullptr;
    if (ldap_create(&ld) != LDAP_SUCCESS) return 0;
    ld->ld_options.ldo_version = (mode & 4) != 0 ? LDAP_VERSION1 : LDAP_VERSION3;
    const ber_tag_t type = (mode & 16) != 0 ? LDAP_RES_EXTENDED_PARTIAL : kTypes[mode & 3];
    LDAPMessage *chain = message_of(type, data, size);
    if (chain != nullptr && (mode & 8) != 0)
        chain->lm_chain = message_of(LDAP_RES_SEARCH_RESULT, data, size);
    if (chain != nullptr) {
        const Outcome first = parse(ld, chain);
        const Outcome again = parse(ld, chain);
        CHECK(first.rc == again.rc && first.code == again.code && first.matched == again.matched &&
                  first.referrals == again.referrals && first.controls == again.controls,
              "parsing changed the message");
        if ((type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_EXTENDED_PARTIAL) &&
            chain->lm_chain == nullptr)
            CHECK(first.rc == LDAP_NO_RESULTS_RETURNED, "an intermediate message alone is no result");
        berval *creds = nullptr;
        const int rc = ldap_parse_sasl_bind_result(ld, chain, &creds, 0);
        if ((mode & 4) != 0)
            CHECK(rc == LDAP_NOT_SUPPORTED, "version 1 has no server credentials");
        else if (type != LDAP_RES_BIND)
            CHECK(rc == LDAP_PARAM_ERROR, "not a bind response");
        if (rc == LDAP_DECODING_ERROR || rc == LDAP_PARAM_ERROR || rc == LDAP_NOT_SUPPORTED)
            CHECK(creds == nullptr, "credentials from a failed parse");
        // Whatever the server sent with them, credentials go out only with
        // success or "bind in progress".
        if (creds != nullptr)
            CHECK(rc == LDAP_SUCCESS || rc == LDAP_SASL_BIND_IN_PROGRESS,
                  "credentials handed out with code " + std::to_string(rc));
        ber_bvfree(creds);

        const ExtendedOutcome ext = parse_extended(ld, chain);
        CHECK(ext == parse_extended(ld, chain), "extended parsing changed the message");
        if ((mode & 4) != 0)
            CHECK(ext.rc == LDAP_NOT_SUPPORTED, "version 1 has no extended responses");
        else if (type != LDAP_RES_EXTENDED && type != LDAP_RES_EXTENDED_PARTIAL)
            CHECK(ext.rc == LDAP_PARAM_ERROR, "not an extended response");
        else if (type == LDAP_RES_EXTENDED)
            CHECK(ext.rc == LDAP_SUCCESS || ext.rc == LDAP_DECODING_ERROR, "extended result code");
        else
            CHECK(ext.rc == LDAP_SUCCESS || ext.rc == LDAP_DECODING_ERROR || ext.rc == LDAP_NO_MEMORY,
                  "partial response code");
        ldap_msgfree(chain);
    }
    ldap_int_destroy_handle(ld);
    return 0;
}
