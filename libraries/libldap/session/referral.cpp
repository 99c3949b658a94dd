// Referral chasing: where the result reader hands over referrals and search
// continuation references, and the text in which referrals that could not
// be followed are collected.
//
// Following referrals is not built yet: both chasers follow nothing and say
// so (0 followed), which makes the reader hand every referral and reference
// to the caller unchanged. The referral chaser replaces the two chasers
// below, with these signatures, when it lands. Until then no referral
// connection is ever opened.
#include <cstring>

#include "ldap-int.h"
#include "ldap_log.h"
#include "session/trace.h"

int ldap_chase_v3referrals(LDAP *ld, LDAPRequest *, char **refs, int, char **, int *hadrefp)
{
    LDAP_INT_TRACE("ldap_chase_v3referrals\n");
    ld->ld_errno = LDAP_SUCCESS;
    *hadrefp = 0;
    ber_memvfree(reinterpret_cast<void **>(refs));  // the list is the chaser's
    return 0;
}

int ldap_chase_referrals(LDAP *ld, LDAPRequest *, char **, int, int *hadrefp)
{
    LDAP_INT_TRACE("ldap_chase_referrals\n");
    ld->ld_errno = LDAP_SUCCESS;
    *hadrefp = 0;
    return 0;
}

int ldap_int_rebind_anonymous(LDAP *ld)
{
    return ldap_bind_s(ld, "", "", static_cast<int>(LDAP_AUTH_SIMPLE));
}

int ldap_append_referral(LDAP *ld, char **referralsp, const char *s)
{
    static constexpr char kHead[] = "Referral:\n";
    const std::size_t slen = std::strlen(s);
    if (*referralsp == nullptr) {
        ber_len_t size;
        if (!lber::add_len(static_cast<ber_len_t>(slen), sizeof kHead, &size)) {
            ld->ld_errno = LDAP_NO_MEMORY;
            return -1;
        }
        auto *text = static_cast<char *>(ber_memalloc(size));
        if (text == nullptr) {
            ld->ld_errno = LDAP_NO_MEMORY;
            return -1;
        }
        std::memcpy(text, kHead, sizeof kHead - 1);
        std::memcpy(text + sizeof kHead - 1, s, slen + 1);
        *referralsp = text;
        return 0;
    }
    const std::size_t old = std::strlen(*referralsp);
    ber_len_t size;
    if (!lber::add_len(static_cast<ber_len_t>(old), static_cast<ber_len_t>(slen + 2), &size)) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
    auto *text = static_cast<char *>(ber_memrealloc(*referralsp, size));
    if (text == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
    text[old] = '\n';
    std::memcpy(text + old + 1, s, slen + 1);
    *referralsp = text;
    return 0;
}
