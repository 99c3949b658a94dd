// Creation of session handles.
//
// A handle starts as a copy of the library-wide option block and then gets
// its own copies of everything it may later release or replace: the server
// list, the two time values, and empty control lists (default controls of
// the library-wide block are not inherited). The default base and bind DN
// stay shared with the library-wide block, which owns them. No connection
// is made here; the first request opens one.
//
// Every step that allocates can fail; the half-built handle is then taken
// apart by the same release that an unbind uses, which is why each field
// that is not yet the handle's own is cleared before anything can fail.
#include "ldap-int.h"
#include "ldap_log.h"
#include "ldap_pvt.h"

void ldap_int_destroy_handle(LDAP *ld)
{
    if (ld == nullptr) return;
    // A handle that never connected has no requests, connections or queued
    // responses; the rest goes in the order of an unbind, cache first.
    ldapoptions &lo = ld->ld_options;
    if (ld->ld_cache != nullptr) ldap_destroy_cache(ld);
    ber_memfree(ld->ld_error);
    ber_memfree(ld->ld_matched);
    ber_memfree(ld->ld_abandoned);
    ldap_free_select_info(ld->ld_selectinfo);
    ldap_free_urllist(lo.ldo_defludp);
    ber_memfree(lo.ldo_tm_api);
    ber_memfree(lo.ldo_tm_net);
    ldap_controls_free(lo.ldo_sctrls);
    ldap_controls_free(lo.ldo_cctrls);
    ldap_int_tls_free_options(&lo);
    if (ld->ld_sb != nullptr) ber_sockbuf_free(ld->ld_sb);
    ldap_int_tls_drop_ctx(ld);
    // The default base and bind DN belong to the library-wide block.
    lo.ldo_valid = LDAP_INT_UNINITIALIZED;
    ber_memfree(ld);
}

int ldap_create(LDAP **ldp)
{
    if (ldp == nullptr) return LDAP_PARAM_ERROR;
    *ldp = nullptr;
    ldap_int_ensure_initialized();
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_create\n");

    ldapint::Holder<LDAP, ldap_int_destroy_handle> ld(lber::alloc_array<LDAP>(1));
    if (!ld) return LDAP_NO_MEMORY;

    const ldapoptions &g = ldap_int_global_options;
    ldapoptions &lo = ld->ld_options;
    lo = g;
    lo.ldo_valid = LDAP_INT_VALID_SESSION;
    lo.ldo_sctrls = nullptr;
    lo.ldo_cctrls = nullptr;
    lo.ldo_tm_api = nullptr;
    lo.ldo_tm_net = nullptr;
    lo.ldo_defludp = nullptr;
    if (ldap_int_tls_copy_options(&lo, &g) != 0) return LDAP_NO_MEMORY;

    if (ldap_int_timeval_dup(&lo.ldo_tm_api, g.ldo_tm_api) != 0 ||
        ldap_int_timeval_dup(&lo.ldo_tm_net, g.ldo_tm_net) != 0)
        return LDAP_NO_MEMORY;
    if (g.ldo_defludp != nullptr) {
        lo.ldo_defludp = ldap_url_duplist(g.ldo_defludp);
        if (lo.ldo_defludp == nullptr) return LDAP_NO_MEMORY;
    }
    ld->ld_selectinfo = ldap_new_select_info();
    if (ld->ld_selectinfo == nullptr) return LDAP_NO_MEMORY;
    ld->ld_lberoptions = LBER_USE_DER;
    ld->ld_sb = ber_sockbuf_alloc();
    if (ld->ld_sb == nullptr) return LDAP_NO_MEMORY;
    ber_sockbuf_ctrl(ld->ld_sb, SBCTL_SET_MAX_INCOMING, &lo.ldo_max_incoming);

    *ldp = ld.release();
    return LDAP_SUCCESS;
}

LDAP *ldap_init(const char *defhost, int defport)
{
    LDAP *raw = nullptr;
    if (ldap_create(&raw) != LDAP_SUCCESS) return nullptr;
    ldapint::Holder<LDAP, ldap_int_destroy_handle> ld(raw);
    if (defport != 0) ld->ld_options.ldo_defport = defport;
    if (defhost != nullptr && ldap_set_option(ld.get(), LDAP_OPT_HOST_NAME, defhost) != 0)
        return nullptr;
    return ld.release();
}

int ldap_initialize(LDAP **ldp, const char *url)
{
    if (ldp == nullptr) return LDAP_PARAM_ERROR;
    *ldp = nullptr;
    LDAP *raw = nullptr;
    const int rc = ldap_create(&raw);
    if (rc != LDAP_SUCCESS) return rc;
    ldapint::Holder<LDAP, ldap_int_destroy_handle> ld(raw);
    if (url != nullptr) {
        const int set = ldap_set_option(ld.get(), LDAP_OPT_URI, url);
        if (set != 0) return set;
    }
    *ldp = ld.release();
    return LDAP_SUCCESS;
}
