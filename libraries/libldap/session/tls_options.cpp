// The TLS settings of an option block: their defaults, the copies a new
// handle takes, and their options.
//
// A handle builds its TLS context from these settings once, at its first
// TLS connection; setting any of them on the handle drops that context so
// the next connection sees the change. Nothing here reads a file: the
// names are only stored, and the key file in particular is never opened
// or handed out, only its name.
#include <cstring>

#include "ldap-int.h"

namespace {

char *ldapoptions::*text_field(int option)
{
    switch (option) {
    case LDAP_OPT_X_TLS_CACERTFILE:
        return &ldapoptions::ldo_tls_cacertfile;
    case LDAP_OPT_X_TLS_CACERTDIR:
        return &ldapoptions::ldo_tls_cacertdir;
    case LDAP_OPT_X_TLS_CERTFILE:
        return &ldapoptions::ldo_tls_certfile;
    case LDAP_OPT_X_TLS_KEYFILE:
        return &ldapoptions::ldo_tls_keyfile;
    case LDAP_OPT_X_TLS_CIPHER_SUITE:
        return &ldapoptions::ldo_tls_ciphers;
    default:
        return nullptr;
    }
}

char *copy_text(const char *s) { return s == nullptr ? nullptr : lber::dup_bytes(s, std::strlen(s)); }

bool valid_verify(int v)
{
    return v == LDAP_OPT_X_TLS_VERIFY_FULL || v == LDAP_OPT_X_TLS_VERIFY_CHAIN_ONLY ||
           v == LDAP_OPT_X_TLS_VERIFY_NONE_INSECURE;
}

bool valid_protocol(int v)
{
    return v == LDAP_OPT_X_TLS_PROTOCOL_TLS1_2 || v == LDAP_OPT_X_TLS_PROTOCOL_TLS1_3;
}

constexpr char *ldapoptions::*kTexts[] = {
    &ldapoptions::ldo_tls_cacertfile, &ldapoptions::ldo_tls_cacertdir,
    &ldapoptions::ldo_tls_certfile,   &ldapoptions::ldo_tls_keyfile,
    &ldapoptions::ldo_tls_ciphers,
};

}  // namespace

void ldap_int_tls_default_options(struct ldapoptions *lo)
{
    for (char *ldapoptions::*f : kTexts) lo->*f = nullptr;
    lo->ldo_tls_verify = LDAP_OPT_X_TLS_VERIFY_FULL;
    lo->ldo_tls_protocol_min = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
}

int ldap_int_tls_copy_options(struct ldapoptions *to, const struct ldapoptions *from)
{
    for (char *ldapoptions::*f : kTexts) to->*f = nullptr;
    for (char *ldapoptions::*f : kTexts) {
        if (from->*f == nullptr) continue;
        to->*f = copy_text(from->*f);
        if (to->*f == nullptr) {
            ldap_int_tls_free_options(to);
            return -1;
        }
    }
    return 0;
}

void ldap_int_tls_free_options(struct ldapoptions *lo)
{
    for (char *ldapoptions::*f : kTexts) {
        ber_memfree(lo->*f);
        lo->*f = nullptr;
    }
}

int ldap_int_tls_is_option(int option)
{
    return option >= LDAP_OPT_X_TLS_CACERTFILE && option <= LDAP_OPT_X_TLS_ACTIVE ? 1 : 0;
}

int ldap_int_tls_get_option(LDAP *ld, struct ldapoptions *lo, int option, void *outvalue)
{
    if (outvalue == nullptr) return -1;
    if (char *ldapoptions::*f = text_field(option)) {
        char *copy = nullptr;
        if (lo->*f != nullptr) {
            copy = copy_text(lo->*f);
            if (copy == nullptr) return -1;
        }
        *static_cast<char **>(outvalue) = copy;
        return 0;
    }
    int *const num = static_cast<int *>(outvalue);
    switch (option) {
    case LDAP_OPT_X_TLS_VERIFY:
        *num = lo->ldo_tls_verify;
        return 0;
    case LDAP_OPT_X_TLS_PROTOCOL_MIN:
        *num = lo->ldo_tls_protocol_min;
        return 0;
    case LDAP_OPT_X_TLS_ACTIVE:
        if (ld == nullptr) return -1;
        *num = ld->ld_defconn != nullptr && ldap_int_tls_active(ld->ld_defconn->lconn_sb) ? 1 : 0;
        return 0;
    default:
        return -1;
    }
}

int ldap_int_tls_set_option(LDAP *ld, struct ldapoptions *lo, int option, const void *invalue)
{
    if (char *ldapoptions::*f = text_field(option)) {
        char *copy = nullptr;
        if (invalue != nullptr) {
            copy = copy_text(static_cast<const char *>(invalue));
            if (copy == nullptr) return -1;
        }
        ber_memfree(lo->*f);
        lo->*f = copy;
        if (ld != nullptr) ldap_int_tls_drop_ctx(ld);
        return 0;
    }
    if (invalue == nullptr) return -1;
    const int v = *static_cast<const int *>(invalue);
    switch (option) {
    case LDAP_OPT_X_TLS_VERIFY:
        if (!valid_verify(v)) return -1;
        lo->ldo_tls_verify = v;
        break;
    case LDAP_OPT_X_TLS_PROTOCOL_MIN:
        if (!valid_protocol(v)) return -1;
        lo->ldo_tls_protocol_min = v;
        break;
    default:
        // Including the read-only state of the connection.
        return -1;
    }
    if (ld != nullptr) ldap_int_tls_drop_ctx(ld);
    return 0;
}
