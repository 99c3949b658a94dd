// Reading and changing options, of one handle or, without a handle, of the
// library-wide block that new handles copy.
//
// Values cross as pointers: numbers and flags are read from and written to
// an int; texts, lists, time values and the callback are passed as the
// pointer itself on set and come back through the caller's pointer variable
// on get. Everything get hands out is a new copy that the caller releases.
// A refused value leaves the option as it was; so does running out of
// memory, since every copy is made before the old value is released.
#include <cstring>
#include <iterator>

#include "ldap-int.h"
#include "ldap_pvt.h"

namespace {

struct Feature {
    int info_version;
    const char *name;
    int version;
};

constexpr Feature features[] = {
    {LDAP_FEATURE_INFO_VERSION, "X_MARLEVIN", 20015},
    {LDAP_FEATURE_INFO_VERSION, "X_MARLEVIN_V2_REFERRALS", 20015},
};
constexpr int kVendorVersion = 20015;

// The block that the call works on, or NULL when the handle is not live.
ldapoptions *options_of(LDAP *ld)
{
    ldap_int_ensure_initialized();
    if (ld == nullptr) return &ldap_int_global_options;
    if (ld->ld_options.ldo_valid != LDAP_INT_VALID_SESSION) return nullptr;
    return &ld->ld_options;
}

char *dup_text(const char *s) { return lber::dup_bytes(s, std::strlen(s)); }

int get_api_info(LDAPAPIInfo *info)
{
    if (info->ldapai_info_version != LDAP_API_INFO_VERSION) {
        // Tells the caller which version of the record to pass.
        info->ldapai_info_version = LDAP_API_INFO_VERSION;
        return -1;
    }
    constexpr std::size_t n = std::size(features);
    ldapint::OwnedCharray ext(lber::alloc_array<char *>(n + 1));
    if (!ext) return -1;
    for (std::size_t i = 0; i < n; ++i) {
        ext.get()[i] = dup_text(features[i].name);
        if (ext.get()[i] == nullptr) return -1;
    }
    char *vendor = dup_text(LDAP_VENDOR_NAME);
    if (vendor == nullptr) return -1;
    info->ldapai_api_version = LDAP_API_VERSION;
    info->ldapai_protocol_version = LDAP_VERSION3;
    info->ldapai_extensions = ext.release();
    info->ldapai_vendor_name = vendor;
    info->ldapai_vendor_version = kVendorVersion;
    return 0;
}

int get_feature_info(LDAPAPIFeatureInfo *fi)
{
    if (fi->ldapaif_info_version != LDAP_FEATURE_INFO_VERSION) {
        fi->ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
        return -1;
    }
    if (fi->ldapaif_name == nullptr) return -1;
    for (const Feature &f : features) {
        if (std::strcmp(fi->ldapaif_name, f.name) == 0) {
            fi->ldapaif_version = f.version;
            return 0;
        }
    }
    return -1;
}

// Hands out a rendering of the server list; a list that exists but could
// not be rendered is out of memory, not an empty list.
int get_list_text(const LDAPURLDesc *list, char *(*render)(const LDAPURLDesc *), void *out)
{
    char *text = render(list);
    if (text == nullptr && list != nullptr) return -1;
    *static_cast<char **>(out) = text;
    return 0;
}

int get_text(const char *text, void *out)
{
    char *copy = nullptr;
    if (text != nullptr) {
        copy = dup_text(text);
        if (copy == nullptr) return -1;
    }
    *static_cast<char **>(out) = copy;
    return 0;
}

int get_controls(LDAPControl *const *list, void *out)
{
    LDAPControl **copy = ldap_controls_dup(list);
    if (copy == nullptr && list != nullptr && list[0] != nullptr) return -1;
    *static_cast<LDAPControl ***>(out) = copy;
    return 0;
}

int get_timeval(const struct timeval *tv, void *out)
{
    return ldap_int_timeval_dup(static_cast<struct timeval **>(out), tv) == 0 ? 0 : -1;
}

int set_controls(LDAPControl ***field, const void *invalue)
{
    auto *list = static_cast<LDAPControl *const *>(invalue);
    LDAPControl **copy = nullptr;
    if (list != nullptr && list[0] != nullptr) {
        copy = ldap_controls_dup(list);
        if (copy == nullptr) return -1;
    }
    ldap_controls_free(*field);
    *field = copy;
    return 0;
}

int set_timeval(struct timeval **field, const void *invalue)
{
    struct timeval *copy;
    if (ldap_int_timeval_dup(&copy, static_cast<const struct timeval *>(invalue)) != 0) return -1;
    ber_memfree(*field);
    *field = copy;
    return 0;
}

int set_text(char **field, const void *invalue)
{
    char *copy = dup_text(static_cast<const char *>(invalue));
    if (copy == nullptr) return -1;
    ber_memfree(*field);
    *field = copy;
    return 0;
}

// Parses a new server list; a text that does not parse returns the
// parser's code and keeps the list in force.
int set_list(LDAPURLDesc **field, int rc, LDAPURLDesc *parsed)
{
    if (rc != 0) return rc;
    ldap_free_urllist(*field);
    *field = parsed;
    return 0;
}

}  // namespace

int ldap_int_timeval_dup(struct timeval **dest, const struct timeval *src)
{
    if (src == nullptr) {
        *dest = nullptr;
        return 0;
    }
    *dest = lber::alloc_array<struct timeval>(1);
    if (*dest == nullptr) return 1;
    **dest = *src;
    return 0;
}

int ldap_get_option(LDAP *ld, int option, void *outvalue)
{
    ldapoptions *lo = options_of(ld);
    if (lo == nullptr || outvalue == nullptr) return -1;
    if (ldap_int_tls_is_option(option)) return ldap_int_tls_get_option(ld, lo, option, outvalue);
    int *const num = static_cast<int *>(outvalue);

    switch (option) {
    case LDAP_OPT_API_INFO:
        return get_api_info(static_cast<LDAPAPIInfo *>(outvalue));
    case LDAP_OPT_DESC: {
        if (ld == nullptr) return -1;
        ber_socket_t fd = -1;
        if (ld->ld_sb != nullptr) (void)ber_sockbuf_ctrl(ld->ld_sb, LBER_SB_OPT_GET_FD, &fd);
        *num = fd;
        return 0;
    }
    case LDAP_OPT_DEREF:
        *num = lo->ldo_deref;
        return 0;
    case LDAP_OPT_SIZELIMIT:
        *num = lo->ldo_sizelimit;
        return 0;
    case LDAP_OPT_TIMELIMIT:
        *num = lo->ldo_timelimit;
        return 0;
    case LDAP_OPT_PROTOCOL_VERSION:
        *num = lo->ldo_version;
        return 0;
    case LDAP_OPT_DEBUG_LEVEL:
        *num = lo->ldo_debug;
        return 0;
    case LDAP_OPT_REFERRALS:
        *num = ldap_int_bool_get(lo, LDAP_BOOL_REFERRALS) ? -1 : 0;
        return 0;
    case LDAP_OPT_RESTART:
        *num = ldap_int_bool_get(lo, LDAP_BOOL_RESTART) ? -1 : 0;
        return 0;
    case LDAP_OPT_SERVER_CONTROLS:
        return get_controls(lo->ldo_sctrls, outvalue);
    case LDAP_OPT_CLIENT_CONTROLS:
        return get_controls(lo->ldo_cctrls, outvalue);
    case LDAP_OPT_API_FEATURE_INFO:
        return get_feature_info(static_cast<LDAPAPIFeatureInfo *>(outvalue));
    case LDAP_OPT_HOST_NAME:
        return get_list_text(lo->ldo_defludp, ldap_url_list2hosts, outvalue);
    case LDAP_OPT_URI:
        return get_list_text(lo->ldo_defludp, ldap_url_list2urls, outvalue);
    case LDAP_OPT_ERROR_NUMBER:
        if (ld == nullptr) return -1;
        *num = ld->ld_errno;
        return 0;
    case LDAP_OPT_ERROR_STRING:
        return ld == nullptr ? -1 : get_text(ld->ld_error, outvalue);
    case LDAP_OPT_MATCHED_DN:
        return ld == nullptr ? -1 : get_text(ld->ld_matched, outvalue);
    case LDAP_OPT_TIMEOUT:
        return get_timeval(lo->ldo_tm_api, outvalue);
    case LDAP_OPT_NETWORK_TIMEOUT:
        return get_timeval(lo->ldo_tm_net, outvalue);
    case LDAP_OPT_X_MAX_INCOMING:
        *static_cast<ber_len_t *>(outvalue) = lo->ldo_max_incoming;
        return 0;
    default:
        // Including the rebind callback, which can only be set.
        return -1;
    }
}

int ldap_set_option(LDAP *ld, int option, const void *invalue)
{
    ldapoptions *lo = options_of(ld);
    if (lo == nullptr) return -1;
    if (ldap_int_tls_is_option(option)) return ldap_int_tls_set_option(ld, lo, option, invalue);

    // Options for which NULL is a value.
    switch (option) {
    case LDAP_OPT_REFERRALS:
        // The pointer itself is the flag; it is never dereferenced.
        ldap_int_bool_set(lo, LDAP_BOOL_REFERRALS, invalue != nullptr);
        return 0;
    case LDAP_OPT_RESTART:
        ldap_int_bool_set(lo, LDAP_BOOL_RESTART, invalue != nullptr);
        return 0;
    case LDAP_OPT_SERVER_CONTROLS:
        return set_controls(&lo->ldo_sctrls, invalue);
    case LDAP_OPT_CLIENT_CONTROLS:
        return set_controls(&lo->ldo_cctrls, invalue);
    case LDAP_OPT_TIMEOUT:
        return set_timeval(&lo->ldo_tm_api, invalue);
    case LDAP_OPT_NETWORK_TIMEOUT:
        return set_timeval(&lo->ldo_tm_net, invalue);
    case LDAP_OPT_REBIND_PROC:
        // The callback is passed as the pointer itself.
        lo->ldo_rebindproc = reinterpret_cast<LDAP_REBIND_PROC *>(const_cast<void *>(invalue));
        return 0;
    default:
        break;
    }

    if (invalue == nullptr) return -1;
    const int *const num = static_cast<const int *>(invalue);
    switch (option) {
    case LDAP_OPT_DEREF:
        lo->ldo_deref = *num;
        return 0;
    case LDAP_OPT_SIZELIMIT:
        lo->ldo_sizelimit = *num;
        return 0;
    case LDAP_OPT_TIMELIMIT:
        lo->ldo_timelimit = *num;
        return 0;
    case LDAP_OPT_DEBUG_LEVEL:
        lo->ldo_debug = *num;
        return 0;
    case LDAP_OPT_PROTOCOL_VERSION:
        if (*num < LDAP_VERSION_MIN || *num > LDAP_VERSION_MAX) return -1;
        lo->ldo_version = *num;
        return 0;
    case LDAP_OPT_HOST_NAME: {
        LDAPURLDesc *parsed = nullptr;
        const int port = lo->ldo_defport != 0 ? lo->ldo_defport : LDAP_PORT;
        const int rc =
            ldap_url_parsehosts(&parsed, static_cast<const char *>(invalue), port);
        return set_list(&lo->ldo_defludp, rc, parsed);
    }
    case LDAP_OPT_URI: {
        LDAPURLDesc *parsed = nullptr;
        int rc = ldap_url_parselist(&parsed, static_cast<const char *>(invalue));
        // The URL parser has its own numbers for running out of memory;
        // callers of the option get the library's one.
        if (rc == LDAP_URLERR_NOMEM || rc == LDAP_URLERR_ATTRS) rc = LDAP_NO_MEMORY;
        return set_list(&lo->ldo_defludp, rc, parsed);
    }
    case LDAP_OPT_X_MAX_INCOMING:
        lo->ldo_max_incoming = *static_cast<const ber_len_t *>(invalue);
        if (ld != nullptr) {
            // The handle's own buffer serves the default connection.
            ber_sockbuf_ctrl(ld->ld_sb, SBCTL_SET_MAX_INCOMING, &lo->ldo_max_incoming);
            for (LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next)
                ber_sockbuf_ctrl(lc->lconn_sb, SBCTL_SET_MAX_INCOMING, &lo->ldo_max_incoming);
        }
        return 0;
    case LDAP_OPT_ERROR_NUMBER:
        if (ld == nullptr) return -1;
        ld->ld_errno = *num;
        return 0;
    case LDAP_OPT_ERROR_STRING:
        return ld == nullptr ? -1 : set_text(&ld->ld_error, invalue);
    case LDAP_OPT_MATCHED_DN:
        return ld == nullptr ? -1 : set_text(&ld->ld_matched, invalue);
    default:
        // Including the read-only API information, feature information and
        // descriptor.
        return -1;
    }
}

int ldap_set_rebind_proc(LDAP *ld, LDAP_REBIND_PROC *rebind_proc)
{
    return ldap_set_option(ld, LDAP_OPT_REBIND_PROC, reinterpret_cast<void *>(rebind_proc));
}
