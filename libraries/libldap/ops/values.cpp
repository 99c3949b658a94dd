// The values of one attribute of a search entry, as texts or as counted
// octet strings, and the value arrays' counting and release. The attribute
// is found by ldap_int_find_values (entry.cpp), which reads only the
// headers of the attributes it passes; the values themselves are copied
// once, straight into the new array.
#include "ldap-int.h"
#include "ldap_log.h"

namespace {

// The values of target in entry, decoded with the vector letter of
// ber_scanf ('v' texts, 'V' counted values). An attribute with an empty
// value set gives NULL with ld_errno unchanged.
template <typename T>
T **get_values(LDAP *ld, LDAPMessage *entry, const char *target, const char *format)
{
    if (ld == nullptr) return nullptr;
    if (entry == nullptr || target == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return nullptr;
    }
    BerElement set;
    const int rc = ldap_int_find_values(entry, target, &set);
    if (rc != LDAP_SUCCESS) {
        ld->ld_errno = rc;
        return nullptr;
    }
    T **vals = nullptr;
    ber_int_errno = 0;
    if (ber_scanf(&set, format, &vals) == BER_NOTAG) {
        ld->ld_errno = ber_int_errno == BER_ERR_NO_MEMORY ? LDAP_NO_MEMORY : LDAP_DECODING_ERROR;
        return nullptr;
    }
    return vals;
}

template <typename T>
int count(T **vals)
{
    if (vals == nullptr) return 0;
    int n = 0;
    while (vals[n] != nullptr) ++n;
    return n;
}

}  // namespace

char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *target)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_get_values\n");
    return get_values<char>(ld, entry, target, "v");
}

struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *target)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_get_values_len\n");
    return get_values<berval>(ld, entry, target, "V");
}

int ldap_count_values(char **vals) { return count(vals); }

int ldap_count_values_len(struct berval **vals) { return count(vals); }

void ldap_value_free(char **vals) { ber_memvfree(reinterpret_cast<void **>(vals)); }

void ldap_value_free_len(struct berval **vals) { ber_bvecfree(vals); }
