// Search requests (RFC 4511 4.5.1) in their asynchronous and synchronous
// forms, and searches described by an LDAP URL (RFC 4516).
//
// Every form builds its request with ldap_build_search_req; the filter text
// is written into the request by the string-filter encoder (filter.cpp)
// without an intermediate tree. Searches started from a URL go out on the
// session's default connection and bypass the client cache.
#include "ldap-int.h"
#include "ldap_log.h"
#include "ldap_pvt.h"

namespace {

constexpr const char kDefaultFilter[] = "(objectclass=*)";

// Fails the request under construction: the element is dropped and the
// code is left in the handle.
BerElement *fail(LDAP *ld, BerElement *ber, int code) noexcept
{
    ber_free(ber, 1);
    ldap_int_local_error(ld, code);
    return nullptr;
}

// Waits for the whole answer to msgid and turns it into the search's code.
// The chain stays the caller's in *res whatever happens. Without a time-out
// of its own the wait ends with the handle's LDAP_OPT_TIMEOUT, if set, and
// abandons the search then; one of its own abandons it when
// abandon_on_timeout says so.
int wait_for_search(LDAP *ld, int msgid, struct timeval *timeout, bool abandon_on_timeout,
                    LDAPMessage **res) noexcept
{
    const int got = ldap_int_result_within(ld, msgid, timeout, abandon_on_timeout, res);
    if (got == -1) return ld->ld_errno;
    if (got == 0) return ld->ld_errno;
    return ldap_result2error(ld, *res, 0);
}

// A search started from an LDAP URL: its message id, or -1 with ld_errno.
int url_search(LDAP *ld, const char *url, int attrsonly) noexcept
{
    LDAPURLDesc *lud = nullptr;
    if (ldap_url_parse(url, &lud) != 0) {
        ldap_int_local_error(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    lber::Holder<LDAPURLDesc, ldap_free_urldesc> owned(lud);
    // A critical extension this library does not know changes what the
    // search means; it must not be run without it.
    if (lud->lud_crit_exts > 0) {
        ldap_int_local_error(ld, LDAP_NOT_SUPPORTED);
        return -1;
    }
    BerElement *ber = ldap_build_search_req(ld, lud->lud_dn, lud->lud_scope, lud->lud_filter,
                                            lud->lud_attrs, attrsonly, nullptr, nullptr, -1, -1);
    if (ber == nullptr) return -1;

    LDAPreqinfo info{};
    info.ri_msgid = static_cast<ber_int_t>(ld->ld_msgid);
    info.ri_request = static_cast<int>(LDAP_REQ_SEARCH);
    info.ri_url = const_cast<char *>(url);
    const int msgid =
        ldap_send_server_request(ld, ber, info.ri_msgid, nullptr, nullptr, nullptr, &info);
    if (msgid < 0) ldap_int_local_error(ld, ld->ld_errno);
    return msgid;
}

int url_search_wait(LDAP *ld, const char *url, int attrsonly, struct timeval *timeout,
                    LDAPMessage **res) noexcept
{
    if (ld == nullptr || res == nullptr) return LDAP_PARAM_ERROR;
    *res = nullptr;
    const int msgid = url_search(ld, url, attrsonly);
    if (msgid == -1) return ld->ld_errno;
    return wait_for_search(ld, msgid, timeout, timeout != nullptr, res);
}

}  // namespace

BerElement *ldap_build_search_req(LDAP *ld, const char *base, ber_int_t scope,
                                  const char *filter_in, char **attrs, ber_int_t attrsonly,
                                  LDAPControl **sctrls, LDAPControl **, ber_int_t timelimit,
                                  ber_int_t sizelimit)
{
    BerElement *ber = ldap_alloc_ber_with_options(ld);
    if (ber == nullptr) {
        ldap_int_local_error(ld, LDAP_NO_MEMORY);
        return nullptr;
    }

    if (base == nullptr) base = ld->ld_options.ldo_defbase;
    if (base == nullptr) base = "";
    const auto msgid = static_cast<ber_int_t>(++ld->ld_msgid);
    if (sizelimit < 0) sizelimit = ld->ld_options.ldo_sizelimit;
    if (timelimit < 0) timelimit = ld->ld_options.ldo_timelimit;

    if (ber_printf(ber, "{it{seeiib", msgid, LDAP_REQ_SEARCH, base, scope,
                   ld->ld_options.ldo_deref, sizelimit, timelimit, attrsonly) == -1)
        return fail(ld, ber, LDAP_ENCODING_ERROR);
    if (ldap_int_put_filter(ber, filter_in != nullptr ? filter_in : kDefaultFilter) == -1)
        return fail(ld, ber, LDAP_FILTER_ERROR);
    if (ber_printf(ber, "{v}N}", attrs) == -1) return fail(ld, ber, LDAP_ENCODING_ERROR);
    return ldap_int_finish_request(ld, ber, sctrls);
}

int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                    int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                    struct timeval *timeout, int sizelimit, int *msgidp)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_search_ext\n");
    const int rc = ldap_int_request_checks(ld, cctrls, msgidp != nullptr);
    if (rc != LDAP_SUCCESS) return rc;

    // The server counts its time limit in whole seconds; a wait shorter
    // than one still asks the server for one second rather than for none
    // (0 would mean "no limit").
    ber_int_t timelimit = -1;
    if (timeout != nullptr) {
        if (timeout->tv_sec == 0 && timeout->tv_usec == 0) return LDAP_PARAM_ERROR;
        timelimit = timeout->tv_sec != 0 ? static_cast<ber_int_t>(timeout->tv_sec) : 1;
    }

    BerElement *ber = ldap_build_search_req(ld, base, scope, filter, attrs, attrsonly, sctrls,
                                            cctrls, timelimit, sizelimit);
    if (ber == nullptr) return ld->ld_errno;
    if (ldap_int_answered_from_cache(ld, LDAP_REQ_SEARCH, ber)) {
        *msgidp = static_cast<int>(ld->ld_msgid);
        return LDAP_SUCCESS;
    }
    return ldap_int_send_request(ld, LDAP_REQ_SEARCH, base, ber, msgidp);
}

int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                      int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                      struct timeval *timeout, int sizelimit, LDAPMessage **res)
{
    if (ld == nullptr || res == nullptr) return LDAP_PARAM_ERROR;
    *res = nullptr;
    int msgid = -1;
    const int rc = ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, sctrls, cctrls,
                                   timeout, sizelimit, &msgid);
    if (rc != LDAP_SUCCESS) return rc;

    // A time-out of its own leaves the search outstanding when it runs
    // out (the caller may still collect it); the handle's abandons it.
    const int got = ldap_int_result_within(ld, msgid, timeout, false, res);
    if (got == -1) return ld->ld_errno;
    if (got == 0) return ld->ld_errno;
    if (static_cast<ber_tag_t>(got) == LDAP_RES_SEARCH_REFERENCE ||
        static_cast<ber_tag_t>(got) == LDAP_RES_EXTENDED_PARTIAL)
        return ld->ld_errno;
    return ldap_result2error(ld, *res, 0);
}

int ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                int attrsonly)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_search\n");
    if (ld == nullptr) return -1;
    BerElement *ber = ldap_build_search_req(ld, base, scope, filter, attrs, attrsonly, nullptr,
                                            nullptr, -1, -1);
    if (ber == nullptr) return -1;
    if (ldap_int_answered_from_cache(ld, LDAP_REQ_SEARCH, ber)) return static_cast<int>(ld->ld_msgid);
    int msgid = -1;
    const int rc = ldap_int_send_request(ld, LDAP_REQ_SEARCH, base, ber, &msgid);
    return rc == LDAP_SUCCESS ? msgid : -1;
}

int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                   int attrsonly, struct timeval *timeout, LDAPMessage **res)
{
    if (ld == nullptr || res == nullptr) return LDAP_PARAM_ERROR;
    *res = nullptr;
    const int msgid = ldap_search(ld, base, scope, filter, attrs, attrsonly);
    if (msgid == -1) return ld->ld_errno;
    return wait_for_search(ld, msgid, timeout, true, res);
}

int ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                  int attrsonly, LDAPMessage **res)
{
    if (ld == nullptr || res == nullptr) return LDAP_PARAM_ERROR;
    *res = nullptr;
    const int msgid = ldap_search(ld, base, scope, filter, attrs, attrsonly);
    if (msgid == -1) return ld->ld_errno;
    return wait_for_search(ld, msgid, nullptr, false, res);
}

int ldap_url_search(LDAP *ld, const char *url, int attrsonly)
{
    if (ld == nullptr) return -1;
    return url_search(ld, url, attrsonly);
}

int ldap_url_search_s(LDAP *ld, const char *url, int attrsonly, LDAPMessage **res)
{
    return url_search_wait(ld, url, attrsonly, nullptr, res);
}

int ldap_url_search_st(LDAP *ld, const char *url, int attrsonly, struct timeval *timeout,
                       LDAPMessage **res)
{
    return url_search_wait(ld, url, attrsonly, timeout, res);
}
