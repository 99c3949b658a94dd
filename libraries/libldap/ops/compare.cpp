// The CompareRequest of RFC 2251 4.10: the entry's DN and an attribute value
// assertion. The server answers the question with compareTrue (6) or
// compareFalse (5), which the synchronous forms return as they are. A
// client cache, when the handle has one, may answer at once.
#include <cstring>

#include "ldap-int.h"
#include "ldap_log.h"

int ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, struct berval *bvalue,
                     LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_compare\n");
    // Without a value the assertion would lack its second field and the
    // server would get a malformed request.
    const int rc = ldap_int_request_checks(
        ld, cctrls, dn != nullptr && attr != nullptr && bvalue != nullptr && msgidp != nullptr);
    if (rc != LDAP_SUCCESS) return rc;

    BerElement *ber = ldap_int_build_request(ld, sctrls, [&](BerElement *b, ber_int_t msgid) {
        return ber_printf(b, "{it{s{sON}N}", msgid, LDAP_REQ_COMPARE, dn, attr, bvalue);
    });
    if (ber == nullptr) return ld->ld_errno;

    if (ldap_int_answered_from_cache(ld, LDAP_REQ_COMPARE, ber)) {
        // The stored answer waits in the queue under this id.
        *msgidp = static_cast<int>(ld->ld_msgid);
        return LDAP_SUCCESS;
    }
    return ldap_int_send_request(ld, LDAP_REQ_COMPARE, dn, ber, msgidp);
}

int ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr, struct berval *bvalue,
                       LDAPControl **sctrl, LDAPControl **cctrl)
{
    return ldap_int_send_and_wait(ld, [&](int *msgidp) {
        return ldap_compare_ext(ld, dn, attr, bvalue, sctrl, cctrl, msgidp);
    });
}

namespace {

// The text form's value: its bytes without the terminating zero; no text
// asserts the empty value.
berval value_of(const char *value) noexcept
{
    if (value == nullptr) return berval{0, nullptr};
    return berval{static_cast<ber_len_t>(std::strlen(value)), const_cast<char *>(value)};
}

}  // namespace

int ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value)
{
    berval bv = value_of(value);
    return ldap_int_msgid_or_fail([&](int *msgidp) {
        return ldap_compare_ext(ld, dn, attr, &bv, nullptr, nullptr, msgidp);
    });
}

int ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value)
{
    berval bv = value_of(value);
    return ldap_compare_ext_s(ld, dn, attr, &bv, nullptr, nullptr);
}
