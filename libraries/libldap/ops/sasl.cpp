// Bind requests in the form of RFC 2251 4.2, their synchronous wrapper, the
// decoding of a bind response with the server's SASL credentials, and the
// SASL layer's hooks.
//
// Every bind of the library, simple ones included, is sent by
// ldap_sasl_bind: a NULL mechanism means a simple bind. The library drives
// no SASL mechanism itself; a caller runs a multi-step exchange by calling
// ldap_sasl_bind again with the next credentials while the server answers
// LDAP_SASL_BIND_IN_PROGRESS, and the interactive bind ends in
// LDAP_NOT_SUPPORTED.
//
// The credentials end up in the request's bytes, which the codec dumps at
// some debug levels; the codec masks them there (see ber_pvt_bind_secret),
// and nothing here writes them anywhere else.
#include "ldap-int.h"
#include "ldap_log.h"
#include "ldap_pvt.h"

namespace {

constexpr const char kMechsAttr[] = "supportedSASLMechanisms";

// The root DSE (RFC 2251 3.4) read with a base-object search for one
// attribute with the handle's default server controls and limits: the
// chain of the search in *res (NULL when nothing came back) and the
// search's result code.
int read_root_dse(LDAP *ld, const char *attr, LDAPMessage **res) noexcept
{
    char *attrs[] = {const_cast<char *>(attr), nullptr};
    return ldap_search_s(ld, "", LDAP_SCOPE_BASE, nullptr, attrs, 0, res);
}

}  // namespace

BerElement *ldap_int_bind_request(LDAP *ld, const char *dn, const char *mechanism,
                                  struct berval *cred, LDAPControl *const *sctrls)
{
    if (mechanism == LDAP_SASL_SIMPLE) {
        // A simple bind with a password but no name authenticates as the
        // configured default identity.
        if (dn == nullptr && cred != nullptr) dn = ld->ld_options.ldo_defbinddn;
    } else if (ld->ld_options.ldo_version < LDAP_VERSION3) {
        ldap_int_local_error(ld, LDAP_NOT_SUPPORTED);
        return nullptr;
    }
    if (dn == nullptr) dn = "";

    const ber_int_t version = ld->ld_options.ldo_version;
    return ldap_int_build_request(ld, sctrls, [&](BerElement *ber, ber_int_t msgid) {
        if (mechanism == LDAP_SASL_SIMPLE) {
            // The authentication choice is not optional (RFC 2251 4.2):
            // without credentials the request is an anonymous bind with an
            // empty password. Left out, servers take the request for
            // garbage and drop the connection.
            berval none{0, const_cast<char *>("")};
            return ber_printf(ber, "{it{istON}", msgid, LDAP_REQ_BIND, version, dn,
                              LDAP_AUTH_SIMPLE, cred != nullptr ? cred : &none);
        }
        if (cred == nullptr || cred->bv_len == 0)
            return ber_printf(ber, "{it{ist{sN}N}", msgid, LDAP_REQ_BIND, version, dn,
                              LDAP_AUTH_SASL, mechanism);
        return ber_printf(ber, "{it{ist{sON}N}", msgid, LDAP_REQ_BIND, version, dn,
                          LDAP_AUTH_SASL, mechanism, cred);
    });
}

int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                   LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_sasl_bind\n");
    const int rc = ldap_int_request_checks(ld, cctrls, msgidp != nullptr);
    if (rc != LDAP_SUCCESS) return rc;
    BerElement *ber = ldap_int_bind_request(ld, dn, mechanism, cred, sctrls);
    // A new identity may see other entries: nothing cached before may answer
    // for it.
    if (ber != nullptr && ld->ld_cache != nullptr) ldap_flush_cache(ld);
    return ldap_int_send_request(ld, LDAP_REQ_BIND, dn, ber, msgidp);
}

int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                     LDAPControl **sctrls, LDAPControl **cctrls, struct berval **servercredp)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_sasl_bind_s\n");
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    if (servercredp != nullptr) {
        // Server credentials exist only in version 3 (RFC 2251 4.2.3).
        if (ld->ld_options.ldo_version < LDAP_VERSION3)
            return ldap_int_local_error(ld, LDAP_NOT_SUPPORTED);
        *servercredp = nullptr;
    }

    int msgid = -1;
    int rc = ldap_sasl_bind(ld, dn, mechanism, cred, sctrls, cctrls, &msgid);
    if (rc != LDAP_SUCCESS) return rc;

    LDAPMessage *result = nullptr;
    const int got = ldap_int_result_within(ld, msgid, nullptr, false, &result);
    if (got == -1) return ld->ld_errno;
    if (got == 0 || result == nullptr) return ld->ld_errno = LDAP_TIMEOUT;

    berval *scred = nullptr;
    if (servercredp != nullptr) {
        rc = ldap_parse_sasl_bind_result(ld, result, &scred, 0);
        if (rc != LDAP_SUCCESS && rc != LDAP_SASL_BIND_IN_PROGRESS) {
            // A server may send credentials with any result; they are only
            // handed out for success and "in progress", so drop them here.
            ber_bvfree(scred);
            ldap_msgfree(result);
            return rc;
        }
    }

    rc = ldap_result2error(ld, result, 1);
    if ((rc == LDAP_SUCCESS || rc == LDAP_SASL_BIND_IN_PROGRESS) && servercredp != nullptr)
        *servercredp = scred;
    else
        ber_bvfree(scred);
    return rc;
}

int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                int freeit)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_parse_sasl_bind_result\n");
    if (ld == nullptr || res == nullptr) return LDAP_PARAM_ERROR;
    if (servercredp != nullptr) {
        if (ld->ld_options.ldo_version < LDAP_VERSION2) return LDAP_NOT_SUPPORTED;
        *servercredp = nullptr;
    }
    if (res->lm_msgtype != LDAP_RES_BIND) return ldap_int_local_error(ld, LDAP_PARAM_ERROR);

    ber_memfree(ld->ld_error);
    ld->ld_error = nullptr;
    ber_memfree(ld->ld_matched);
    ld->ld_matched = nullptr;

    BerElement *ber = ber_dup(res->lm_ber);
    if (ber == nullptr) return ldap_int_local_error(ld, LDAP_NO_MEMORY);

    ber_int_t code = 0;
    berval *scred = nullptr;
    bool ok;
    if (ld->ld_options.ldo_version < LDAP_VERSION2) {
        ok = ber_scanf(ber, "{ia}", &code, &ld->ld_error) != BER_NOTAG;
    } else {
        ok = ber_scanf(ber, "{iaa", &code, &ld->ld_matched, &ld->ld_error) != BER_NOTAG;
        ber_len_t len;
        if (ok && ber_peek_tag(ber, &len) == LDAP_TAG_REFERRAL)
            ok = ber_scanf(ber, "x") != BER_NOTAG;
        if (ok && ber_peek_tag(ber, &len) == LDAP_TAG_SASL_RES_CREDS)
            ok = ber_scanf(ber, "O", &scred) != BER_NOTAG;
    }
    ber_free(ber, 0);
    if (!ok) {
        ber_bvfree(scred);
        return ld->ld_errno = LDAP_DECODING_ERROR;
    }

    // Credentials mean something only while the exchange goes on or when
    // it has succeeded: with any other code they are dropped, so that a
    // caller who releases them only on those codes leaks nothing.
    const bool usable = code == LDAP_SUCCESS || code == LDAP_SASL_BIND_IN_PROGRESS;
    if (servercredp != nullptr && usable)
        *servercredp = scred;
    else
        ber_bvfree(scred);
    ld->ld_errno = code;
    if (freeit) ldap_msgfree(res);
    return ld->ld_errno;
}

int ldap_pvt_sasl_getmechs(LDAP *ld, char **pmechlist)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_pvt_sasl_getmech\n");
    LDAPMessage *res = nullptr;
    const int rc = read_root_dse(ld, kMechsAttr, &res);
    if (rc != LDAP_SUCCESS) {
        // The search's own code: ld_errno may still say 0 when the chain
        // held more than one result.
        ldap_msgfree(res);
        return rc;
    }
    LDAPMessage *entry = ldap_first_entry(ld, res);
    if (entry == nullptr) {
        ldap_msgfree(res);
        if (ld->ld_errno == LDAP_SUCCESS) ld->ld_errno = LDAP_NO_SUCH_OBJECT;
        return ld->ld_errno;
    }
    char **values = ldap_get_values(ld, entry, kMechsAttr);
    ldap_msgfree(res);
    if (values == nullptr) return ld->ld_errno = LDAP_NO_SUCH_ATTRIBUTE;
    char *list = ldap_charray2str(values, " ");
    ldap_value_free(values);
    if (list == nullptr) return ld->ld_errno = LDAP_NO_MEMORY;
    *pmechlist = list;
    return LDAP_SUCCESS;
}

int ldap_int_sasl_init(void) { return 0; }

int ldap_int_sasl_close(LDAP *, LDAPConn *) { return 0; }

int ldap_int_sasl_bind(LDAP *, const char *, const char *, LDAPControl **, LDAPControl **,
                       unsigned, LDAP_SASL_INTERACT_PROC *, void *)
{
    // No SASL mechanism is built into this library.
    return LDAP_NOT_SUPPORTED;
}

int ldap_sasl_interactive_bind_s(LDAP *ld, const char *dn, const char *mechs,
                                 LDAPControl **serverControls, LDAPControl **clientControls,
                                 unsigned flags, LDAP_SASL_INTERACT_PROC *interact,
                                 void *defaults)
{
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    char *fetched = nullptr;
    if (mechs == nullptr || *mechs == '\0') {
        const int rc = ldap_pvt_sasl_getmechs(ld, &fetched);
        if (rc != LDAP_SUCCESS) return rc;
        ldap_log_printf(nullptr, LDAP_DEBUG_TRACE,
                        "ldap_interactive_sasl_bind_s: server supports: %s\n", fetched);
        mechs = fetched;
    } else {
        ldap_log_printf(nullptr, LDAP_DEBUG_TRACE,
                        "ldap_interactive_sasl_bind_s: user selected: %s\n", mechs);
    }
    const int rc = ldap_int_sasl_bind(ld, dn, mechs, serverControls, clientControls, flags,
                                      interact, defaults);
    ber_memfree(fetched);
    return rc;
}
