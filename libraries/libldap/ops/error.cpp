// Result codes and the decoding of an operation's result.
//
// Every operation ends in a result code: the resultCode of an LDAPResult
// (RFC 2251 4.1.10, codes 0 to 80) or one of the library's own codes (81 on)
// for what went wrong on the client side. The handle keeps the outcome of
// the last parsed result in ld_errno, ld_matched and ld_error; the functions
// here fill them from a received chain and hand copies to the caller.
#include <cstdio>
#include <cstring>

#include "ldap-int.h"
#include "ldap_log.h"
#include "ldap_pvt.h"

// Texts as applications have seen them for decades, spelling included:
// programs compare them, so they are not corrected.
const struct ldaperror ldap_errlist[] = {
    {LDAP_SUCCESS, "Success"},
    {LDAP_OPERATIONS_ERROR, "Operations error"},
    {LDAP_PROTOCOL_ERROR, "Protocol error"},
    {LDAP_TIMELIMIT_EXCEEDED, "Time limit exceeded"},
    {LDAP_SIZELIMIT_EXCEEDED, "Size limit exceeded"},
    {LDAP_COMPARE_FALSE, "Compare false"},
    {LDAP_COMPARE_TRUE, "Compare true"},
    {LDAP_AUTH_METHOD_NOT_SUPPORTED, "Authentication method not supported"},
    {LDAP_STRONG_AUTH_REQUIRED, "Strong authentication required"},
    {LDAP_PARTIAL_RESULTS, "Partial results and referral received"},
    {LDAP_REFERRAL, "Referral"},
    {LDAP_ADMINLIMIT_EXCEEDED, "Administrative limit exceeded"},
    {LDAP_UNAVAILABLE_CRITICAL_EXTENSION, "Criticial extension is unavailable"},
    {LDAP_CONFIDENTIALITY_REQUIRED, "Confidentiality required"},
    {LDAP_SASL_BIND_IN_PROGRESS, "SASL bind in progress"},
    {LDAP_NO_SUCH_ATTRIBUTE, "No such attribute"},
    {LDAP_UNDEFINED_TYPE, "Undefined attribute type"},
    {LDAP_INAPPROPRIATE_MATCHING, "Inappropriate matching"},
    {LDAP_CONSTRAINT_VIOLATION, "Constraint violation"},
    {LDAP_TYPE_OR_VALUE_EXISTS, "Type or value exists"},
    {LDAP_INVALID_SYNTAX, "Invalid syntax"},
    {LDAP_NO_SUCH_OBJECT, "No such object"},
    {LDAP_ALIAS_PROBLEM, "Alias problem"},
    {LDAP_INVALID_DN_SYNTAX, "Invalid DN syntax"},
    {LDAP_IS_LEAF, "Entry is a leaf"},
    {LDAP_ALIAS_DEREF_PROBLEM, "Alias dereferencing problem"},
    {LDAP_INAPPROPRIATE_AUTH, "Inappropriate authentication"},
    {LDAP_INVALID_CREDENTIALS, "Invalid credentials"},
    {LDAP_INSUFFICIENT_ACCESS, "Insufficient access"},
    {LDAP_BUSY, "DSA is busy"},
    {LDAP_UNAVAILABLE, "DSA is unavailable"},
    {LDAP_UNWILLING_TO_PERFORM, "DSA is unwilling to perform"},
    {LDAP_LOOP_DETECT, "Loop detected"},
    {LDAP_NAMING_VIOLATION, "Naming violation"},
    {LDAP_OBJECT_CLASS_VIOLATION, "Object class violation"},
    {LDAP_NOT_ALLOWED_ON_NONLEAF, "Operation not allowed on nonleaf"},
    {LDAP_NOT_ALLOWED_ON_RDN, "Operation not allowed on RDN"},
    {LDAP_ALREADY_EXISTS, "Already exists"},
    {LDAP_NO_OBJECT_CLASS_MODS, "Cannot modify object class"},
    {LDAP_RESULTS_TOO_LARGE, "Results too large"},
    {LDAP_AFFECTS_MULTIPLE_DSAS, "Operation affects multiple DSAs"},
    {LDAP_OTHER, "Unknown error"},
    {LDAP_SERVER_DOWN, "Can't contact LDAP server"},
    {LDAP_LOCAL_ERROR, "Local error"},
    {LDAP_ENCODING_ERROR, "Encoding error"},
    {LDAP_DECODING_ERROR, "Decoding error"},
    {LDAP_TIMEOUT, "Timed out"},
    {LDAP_AUTH_UNKNOWN, "Unknown authentication method"},
    {LDAP_FILTER_ERROR, "Bad search filter"},
    {LDAP_USER_CANCELLED, "User cancelled operation"},
    {LDAP_PARAM_ERROR, "Bad parameter to an ldap routine"},
    {LDAP_NO_MEMORY, "Out of memory"},
    {LDAP_CONNECT_ERROR, "Connect error"},
    {LDAP_NOT_SUPPORTED, "Not Supported"},
    {LDAP_CONTROL_NOT_FOUND, "Control not found"},
    {LDAP_NO_RESULTS_RETURNED, "No results returned"},
    {LDAP_MORE_RESULTS_TO_RETURN, "More results to return"},
    {LDAP_CLIENT_LOOP, "Client Loop"},
    {LDAP_REFERRAL_LIMIT_EXCEEDED, "Referral Limit Exceeded"},
    {-1, nullptr},
};

namespace {

// Search entries, search references and intermediate extended responses
// come before the message that ends an operation's chain.
bool is_intermediate(ber_tag_t msgtype) noexcept
{
    return msgtype == LDAP_RES_SEARCH_ENTRY || msgtype == LDAP_RES_SEARCH_REFERENCE ||
           msgtype == LDAP_RES_EXTENDED_PARTIAL;
}

// Whether the element at ber's cursor has a definite length, as every
// element of an LDAP message must (RFC 4511 5.1). The codec reads the
// indefinite form as an empty element, which would make a referral so
// written vanish from the result.
bool definite_here(const BerElement *ber) noexcept
{
    const char *p = ber->ber_ptr;
    ber_tag_t tag;
    ber_len_t len;
    return lber::read_definite_header(p, ber->ber_end, &tag, &len);
}

// A new copy of s, or NULL for NULL (and when memory runs out: a copy that
// cannot be made is handed out as NULL without a failure code).
char *copy_text(const char *s) noexcept { return s != nullptr ? ber_strdup(s) : nullptr; }

// The elements of an LDAPResult after the matchedDN and errorMessage, up to
// and including the response controls; false when any of them is undecodable.
bool decode_tail(BerElement *ber, ber_tag_t msgtype, char ***referralsp,
                 LDAPControl ***serverctrls) noexcept
{
    ber_len_t len;
    // The referral of RFC 2251 4.1.11, [3] inside the LDAPResult.
    if (ber_peek_tag(ber, &len) == LDAP_TAG_REFERRAL) {
        if (!definite_here(ber)) return false;
        const ber_tag_t tag = referralsp != nullptr ? ber_scanf(ber, "v", referralsp)
                                                    : ber_scanf(ber, "x");
        if (tag == BER_NOTAG) return false;
    }
    // Fields that only some responses carry; parse_result hands out none of
    // them (the bind and extended parsers do), it only steps over them.
    if (msgtype == LDAP_RES_BIND) {
        if (ber_peek_tag(ber, &len) == LDAP_TAG_SASL_RES_CREDS && ber_scanf(ber, "x") == BER_NOTAG)
            return false;
    } else if (msgtype == LDAP_RES_EXTENDED) {
        if (ber_peek_tag(ber, &len) == LDAP_TAG_EXOP_RES_OID && ber_scanf(ber, "x") == BER_NOTAG)
            return false;
        if (ber_peek_tag(ber, &len) == LDAP_TAG_EXOP_RES_VALUE &&
            ber_scanf(ber, "x") == BER_NOTAG)
            return false;
    }
    if (ldap_int_get_controls(ber, serverctrls) != LDAP_SUCCESS) return false;
    return ber_scanf(ber, "}") != BER_NOTAG;
}

}  // namespace

const struct ldaperror *ldap_int_error(int err)
{
    for (const ldaperror *e = ldap_errlist; e->e_code != -1; ++e)
        if (e->e_code == err) return e;
    return nullptr;
}

int ldap_int_local_error(LDAP *ld, int code)
{
    ld->ld_errno = code;
    // A connect error brings its own text, written when the connection's
    // TLS failed: the reason of this very failure, not an earlier answer's.
    if (code != LDAP_CONNECT_ERROR) {
        ber_memfree(ld->ld_error);
        ld->ld_error = nullptr;
    }
    ber_memfree(ld->ld_matched);
    ld->ld_matched = nullptr;
    return code;
}

char *ldap_err2string(int err)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_err2string\n");
    const ldaperror *e = ldap_int_error(err);
    // The table is constant; the classic signature hands its texts out as
    // char * all the same, and callers never write through it.
    return const_cast<char *>(e != nullptr ? e->e_reason : "Unknown error");
}

void ldap_perror(LDAP *ld, const char *str)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_perror\n");
    const char *prefix = str != nullptr ? str : "ldap_perror";
    if (ld == nullptr) {
        // No handle, no LDAP error state: report the system's last error.
        std::perror(prefix);
        return;
    }
    const ldaperror *e = ldap_int_error(ld->ld_errno);
    if (e != nullptr)
        std::fprintf(stderr, "%s: %s\n", prefix, e->e_reason);
    else
        std::fprintf(stderr, "%s: unknown LDAP error number %d\n", prefix, ld->ld_errno);
    if (ld->ld_matched != nullptr && *ld->ld_matched != '\0')
        std::fprintf(stderr, "\tmatched DN: \"%s\"\n", ld->ld_matched);
    if (ld->ld_error != nullptr && *ld->ld_error != '\0')
        std::fprintf(stderr, "\tadditional info: %s\n", ld->ld_error);
    std::fflush(stderr);
}

int ldap_result2error(LDAP *ld, LDAPMessage *r, int freeit)
{
    int err = LDAP_SUCCESS;
    const int rc = ldap_parse_result(ld, r, &err, nullptr, nullptr, nullptr, nullptr, freeit);
    // The server's own code says more than "more results follow".
    return err != LDAP_SUCCESS ? err : rc;
}

int ldap_parse_result(LDAP *ld, LDAPMessage *r, int *errcodep, char **matcheddnp, char **errmsgp,
                      char ***referralsp, LDAPControl ***serverctrls, int freeit)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_parse_result\n");
    if (ld == nullptr || r == nullptr) return LDAP_PARAM_ERROR;

    if (errcodep != nullptr) *errcodep = LDAP_SUCCESS;
    if (matcheddnp != nullptr) *matcheddnp = nullptr;
    if (errmsgp != nullptr) *errmsgp = nullptr;
    if (referralsp != nullptr) *referralsp = nullptr;
    if (serverctrls != nullptr) *serverctrls = nullptr;

    LDAPMessage *lm = r;
    while (lm != nullptr && is_intermediate(lm->lm_msgtype)) lm = lm->lm_chain;
    if (lm == nullptr) {
        // Nothing is released: the caller still holds the entries it asked for.
        return ldap_int_local_error(ld, LDAP_NO_RESULTS_RETURNED);
    }

    ber_memfree(ld->ld_error);
    ld->ld_error = nullptr;
    ber_memfree(ld->ld_matched);
    ld->ld_matched = nullptr;

    int rc = LDAP_SUCCESS;
    // A second cursor on the message's buffer, so that the message itself
    // can still be read from the start by the caller.
    BerElement cursor;
    bool ok = lm->lm_ber != nullptr;
    BerElement *ber = ok ? &cursor : nullptr;
    if (ber == nullptr) {
        // (What a copy of the missing element always gave.)
        ber_int_errno = BER_ERR_BAD_PARAM;
        ld->ld_errno = LDAP_NO_MEMORY;
        rc = LDAP_NO_MEMORY;
    } else {
        cursor = *lm->lm_ber;
        ber_int_t code = 0;
        if (ld->ld_options.ldo_version < LDAP_VERSION2) {
            // Version 1 results have no matchedDN.
            ok = definite_here(ber) && ber_scanf(ber, "{ia}", &code, &ld->ld_error) != BER_NOTAG;
            ld->ld_errno = code;
        } else {
            ok = definite_here(ber) &&
                 ber_scanf(ber, "{iaa", &code, &ld->ld_matched, &ld->ld_error) != BER_NOTAG;
            ld->ld_errno = code;
            if (ok) ok = decode_tail(ber, lm->lm_msgtype, referralsp, serverctrls);
        }
    }
    if (!ok && rc == LDAP_SUCCESS) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        rc = LDAP_DECODING_ERROR;
        // What a failed decode managed to read is not an answer: the caller
        // gets no partial referral list (the control decoder leaves none).
        if (referralsp != nullptr && *referralsp != nullptr) {
            ldap_charray_free(*referralsp);
            *referralsp = nullptr;
        }
    }

    if (errcodep != nullptr) *errcodep = ld->ld_errno;
    if (ok) {
        if (matcheddnp != nullptr) *matcheddnp = copy_text(ld->ld_matched);
        if (errmsgp != nullptr) *errmsgp = copy_text(ld->ld_error);
        for (LDAPMessage *next = lm->lm_chain; next != nullptr; next = next->lm_chain) {
            if (!is_intermediate(next->lm_msgtype)) {
                rc = LDAP_MORE_RESULTS_TO_RETURN;
                break;
            }
        }
    }
    if (freeit) ldap_msgfree(r);
    return rc;
}
