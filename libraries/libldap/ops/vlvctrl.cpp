// Virtual list views: the request control that asks the server for a window
// of a sorted result, and the parser of the response control.
//
//   VirtualListViewRequest ::= SEQUENCE {
//       beforeCount    INTEGER,
//       afterCount     INTEGER,
//       target CHOICE {
//           byOffset            [0] SEQUENCE { offset INTEGER, contentCount INTEGER },
//           greaterThanOrEqual  [1] AssertionValue },
//       contextID      OCTET STRING OPTIONAL }
//
//   VirtualListViewResponse ::= SEQUENCE {
//       targetPosition INTEGER,
//       contentCount   INTEGER,
//       virtualListViewResult ENUMERATED,
//       contextID      OCTET STRING OPTIONAL }
//
// The server refuses a search whose view it cannot provide only when the
// control is critical, and a window the client cannot rely on is worse than
// a refusal, so the request is always critical.
#include <cstring>

#include "ldap-int.h"
#include "ldap_log.h"
#include "ldap_pvt.h"

namespace {

constexpr ber_tag_t kByOffsetTag = 0xa0;  // [0] constructed
constexpr ber_tag_t kByValueTag = 0x81;   // [1] primitive

int fail(LDAP *ld, int rc)
{
    if (ld != nullptr) ld->ld_errno = rc;
    return rc;
}

bool put_request(BerElement *ber, const LDAPVLVInfo *info)
{
    if (ber_printf(ber, "{ii", static_cast<ber_int_t>(info->ldvlv_before_count),
                   static_cast<ber_int_t>(info->ldvlv_after_count)) == -1)
        return false;
    if (info->ldvlv_attrvalue != nullptr) {
        if (ber_printf(ber, "tO", kByValueTag, info->ldvlv_attrvalue) == -1) return false;
    } else if (ber_printf(ber, "t{iiN}", kByOffsetTag, static_cast<ber_int_t>(info->ldvlv_offset),
                          static_cast<ber_int_t>(info->ldvlv_count)) == -1) {
        return false;
    }
    if (info->ldvlv_context != nullptr &&
        ber_printf(ber, "tO", static_cast<ber_tag_t>(LBER_OCTETSTRING), info->ldvlv_context) == -1)
        return false;
    return ber_printf(ber, "N}") != -1;
}

}  // namespace

int ldap_create_vlv_control(LDAP *ld, LDAPVLVInfo *vlvinfop, LDAPControl **ctrlp)
{
    ldap_log_printf(ld, LDAP_DEBUG_TRACE, "ldap_create_vlv_control\n");
    if (ld == nullptr || vlvinfop == nullptr || ctrlp == nullptr)
        return fail(ld, LDAP_PARAM_ERROR);

    lber::OwnedElement ber(ldap_alloc_ber_with_options(ld));
    if (!ber) return fail(ld, LDAP_NO_MEMORY);
    if (!put_request(ber.get(), vlvinfop)) return fail(ld, LDAP_ENCODING_ERROR);
    return fail(ld, ldap_create_control(LDAP_CONTROL_VLVREQUEST, ber.get(), 1, ctrlp));
}

int ldap_parse_vlv_control(LDAP *ld, LDAPControl **ctrls, unsigned long *target_posp,
                           unsigned long *list_countp, struct berval **contextp, int *errcodep)
{
    ldap_log_printf(ld, LDAP_DEBUG_TRACE, "ldap_parse_vlv_control\n");
    if (contextp != nullptr) *contextp = nullptr;
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    const LDAPControl *c = ldap_int_find_control(ctrls, LDAP_CONTROL_VLVRESPONSE);
    if (c == nullptr) return fail(ld, LDAP_CONTROL_NOT_FOUND);
    // A response control without a value carries no result to read.
    if (c->ldctl_value.bv_val == nullptr) return fail(ld, LDAP_DECODING_ERROR);

    lber::OwnedElement ber(ber_init(const_cast<berval *>(&c->ldctl_value)));
    if (!ber) return fail(ld, LDAP_NO_MEMORY);
    ber_int_t pos = 0;
    ber_int_t count = 0;
    ber_int_t code = 0;
    if (ber_scanf(ber.get(), "{iie", &pos, &count, &code) == BER_NOTAG)
        return fail(ld, LDAP_DECODING_ERROR);
    berval *context = nullptr;
    if (contextp != nullptr) {
        ber_len_t len;
        const ber_tag_t next = ber_peek_tag(ber.get(), &len);
        // What follows the result but cannot be read (a length past the
        // end) is a broken response, not an absent context.
        if (next == BER_NOTAG && ber->ber_ptr < ber->ber_end) return fail(ld, LDAP_DECODING_ERROR);
        ber_tag_t tag;
        if (next == LBER_OCTETSTRING && ber_scanf(ber.get(), "tO", &tag, &context) == BER_NOTAG)
            return fail(ld, LDAP_DECODING_ERROR);
    }
    // Positions and counts are 0..maxInt on the wire, so they fit unsigned.
    if (target_posp != nullptr) *target_posp = static_cast<unsigned long>(static_cast<ber_uint_t>(pos));
    if (list_countp != nullptr) *list_countp = static_cast<unsigned long>(static_cast<ber_uint_t>(count));
    if (errcodep != nullptr) *errcodep = code;
    if (contextp != nullptr) *contextp = context;
    return fail(ld, LDAP_SUCCESS);
}
