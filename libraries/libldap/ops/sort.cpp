// Client-side ordering: entries of a search result by an attribute's values
// or by their DNs, and value arrays. Both lean on the runtime's qsort with
// the caller's comparison callback.
#include <strings.h>

#include <cstdlib>

#include "ldap-int.h"
#include "ldap_log.h"
#include "ldap_pvt.h"

int ldap_sort_values(LDAP * /*ld*/, char **vals, LDAP_SORT_AV_CMP_PROC *cmp)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_sort_values\n");
    if (vals == nullptr || cmp == nullptr) return 0;
    std::size_t n = 0;
    while (vals[n] != nullptr) ++n;
    if (n > 1) std::qsort(vals, n, sizeof *vals, cmp);
    return 0;
}

int ldap_sort_strcasecmp(const void *a, const void *b)
{
    return strcasecmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}
