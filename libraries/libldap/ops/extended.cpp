// Extended operations (RFC 2251 4.12): the ExtendedRequest named by an OID
// with an optional value, its synchronous form, and the decoding of the
// ExtendedResponse and of the partial responses that may come before it.
//
// Both parsers read the operation through a window that ends where the
// operation ends, so the optional fields at its end are never taken from
// what follows it (the controls), and the message itself is not moved: it
// can be parsed again. A parser that fails hands out nothing.
#include "ldap-int.h"
#include "ldap_log.h"
#include "lber_pvt.h"

namespace {

// Enters the operation at ber's cursor: *op becomes a window on its
// contents and ber steps over it to what follows. False when its header or
// length is broken.
bool enter_operation(BerElement *ber, BerElement *op) noexcept
{
    *op = *ber;
    ber_len_t len;
    if (ber_skip_tag(op, &len) == BER_NOTAG) return false;
    op->ber_end = lber::ptr_add(op->ber_ptr, len);
    return ber_scanf(ber, "x") != BER_NOTAG;
}

// The response's optional responseName [10] and response [11], in that
// order, from the rest of the window op: true with each one found in *oid
// and *value (NULL where absent), false with neither. Fields that follow
// them are passed over, but each must be a whole element: a field cut
// short means the response is broken, not that the field is absent.
bool read_name_and_value(BerElement *op, char **oid, berval **value) noexcept
{
    *oid = nullptr;
    *value = nullptr;
    ber_len_t len;
    bool ok = true;
    if (ber_peek_tag(op, &len) == LDAP_TAG_EXOP_RES_OID) ok = ber_scanf(op, "a", oid) != BER_NOTAG;
    if (ok && ber_peek_tag(op, &len) == LDAP_TAG_EXOP_RES_VALUE)
        ok = ber_scanf(op, "O", value) != BER_NOTAG;
    while (ok && op->ber_ptr < op->ber_end) ok = ber_scanf(op, "x") != BER_NOTAG;
    if (!ok) {
        ber_memfree(*oid);
        *oid = nullptr;
        ber_bvfree(*value);
        *value = nullptr;
    }
    return ok;
}

// Gives oid and value to the outputs that want them and releases the rest.
void hand_out(char *oid, berval *value, char **retoidp, berval **retdatap) noexcept
{
    if (retoidp != nullptr)
        *retoidp = oid;
    else
        ber_memfree(oid);
    if (retdatap != nullptr)
        *retdatap = value;
    else
        ber_bvfree(value);
}

// The checks both parsers make first: 92 below version 3, 89 for a NULL
// or wrong message (both also in ld_errno), else 0 with the outputs NULL.
int refuse_response(LDAP *ld, LDAPMessage *res, ber_tag_t type, char **retoidp,
                    berval **retdatap) noexcept
{
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    if (ld->ld_options.ldo_version < LDAP_VERSION3)
        return ldap_int_local_error(ld, LDAP_NOT_SUPPORTED);
    if (res == nullptr || res->lm_msgtype != type || res->lm_ber == nullptr)
        return ldap_int_local_error(ld, LDAP_PARAM_ERROR);
    if (retoidp != nullptr) *retoidp = nullptr;
    if (retdatap != nullptr) *retdatap = nullptr;
    return LDAP_SUCCESS;
}

}  // namespace

int ldap_extended_operation(LDAP *ld, const char *reqoid, struct berval *reqdata,
                            LDAPControl **sctrls, LDAPControl **, int *msgidp)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_extended_operation\n");
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    if (ld->ld_options.ldo_version < LDAP_VERSION3)
        return ldap_int_local_error(ld, LDAP_NOT_SUPPORTED);
    if (reqoid == nullptr || *reqoid == '\0' || msgidp == nullptr)
        return ldap_int_local_error(ld, LDAP_PARAM_ERROR);
    // Client controls are accepted and not looked at, critical ones
    // included: unlike the other requests, this one never refused them.

    BerElement *ber = ldap_int_build_request(ld, sctrls, [&](BerElement *b, ber_int_t msgid) {
        if (reqdata != nullptr)
            return ber_printf(b, "{it{tstON}", msgid, LDAP_REQ_EXTENDED, LDAP_TAG_EXOP_REQ_OID,
                              reqoid, LDAP_TAG_EXOP_REQ_VALUE, reqdata);
        return ber_printf(b, "{it{tsN}", msgid, LDAP_REQ_EXTENDED, LDAP_TAG_EXOP_REQ_OID, reqoid);
    });
    return ldap_int_send_request(ld, LDAP_REQ_EXTENDED, nullptr, ber, msgidp);
}

int ldap_extended_operation_s(LDAP *ld, const char *reqoid, struct berval *reqdata,
                              LDAPControl **sctrls, LDAPControl **cctrls, char **retoidp,
                              struct berval **retdatap)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_extended_operation_s\n");
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    if (retoidp == nullptr || retdatap == nullptr)
        return ldap_int_local_error(ld, LDAP_PARAM_ERROR);
    // Set before anything can fail, so that a caller may always release them.
    *retoidp = nullptr;
    *retdatap = nullptr;

    int msgid = -1;
    int rc = ldap_extended_operation(ld, reqoid, reqdata, sctrls, cctrls, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPMessage *res = nullptr;
    rc = ldap_int_wait_result(ld, msgid, &res);
    if (rc != LDAP_SUCCESS) return rc;

    rc = ldap_parse_extended_result(ld, res, retoidp, retdatap, 0);
    if (rc != LDAP_SUCCESS) {
        ldap_msgfree(res);
        return rc;
    }
    // The name and value stay the caller's whatever the server's code.
    return ldap_result2error(ld, res, 1);
}

int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **retoidp,
                               struct berval **retdatap, int freeit)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_parse_extended_result\n");
    const int refused = refuse_response(ld, res, LDAP_RES_EXTENDED, retoidp, retdatap);
    if (refused != LDAP_SUCCESS) return refused;

    ber_memfree(ld->ld_error);
    ld->ld_error = nullptr;
    ber_memfree(ld->ld_matched);
    ld->ld_matched = nullptr;

    BerElement ber = *res->lm_ber;
    BerElement op;
    ber_int_t code = 0;
    char *oid = nullptr;
    berval *value = nullptr;
    ber_len_t len;
    bool ok = enter_operation(&ber, &op) &&
              ber_scanf(&op, "iaa", &code, &ld->ld_matched, &ld->ld_error) != BER_NOTAG;
    if (ok && ber_peek_tag(&op, &len) == LDAP_TAG_REFERRAL) ok = ber_scanf(&op, "x") != BER_NOTAG;
    if (ok) ok = read_name_and_value(&op, &oid, &value);
    // What was read of this response stays in the handle as it came.
    if (!ok) return ld->ld_errno = LDAP_DECODING_ERROR;

    hand_out(oid, value, retoidp, retdatap);
    // The server's code is the handle's error, not the return value.
    ld->ld_errno = code;
    if (freeit) ldap_msgfree(res);
    return LDAP_SUCCESS;
}

int ldap_parse_extended_partial(LDAP *ld, LDAPMessage *res, char **retoidp,
                                struct berval **retdatap, LDAPControl ***serverctrls, int freeit)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_parse_extended_result\n");
    const int refused = refuse_response(ld, res, LDAP_RES_EXTENDED_PARTIAL, retoidp, retdatap);
    if (refused != LDAP_SUCCESS) return refused;
    if (serverctrls != nullptr) *serverctrls = nullptr;

    BerElement ber = *res->lm_ber;
    BerElement op;
    char *oid = nullptr;
    berval *value = nullptr;
    if (!enter_operation(&ber, &op) || !read_name_and_value(&op, &oid, &value))
        return ldap_int_local_error(ld, LDAP_DECODING_ERROR);

    // From here on the handle's error stays as it is: a partial response
    // carries no result code to put there.
    const int rc = ldap_int_get_controls(&ber, serverctrls);
    if (rc == LDAP_SUCCESS) {
        hand_out(oid, value, retoidp, retdatap);
    } else {
        // The caller sees a failure and would not release them.
        ber_memfree(oid);
        ber_bvfree(value);
    }
    if (freeit) ldap_msgfree(res);
    return rc;
}
