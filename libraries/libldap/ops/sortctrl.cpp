// Server-side sorting (RFC 2891): the textual key list an application gives,
// the request control built from it and the response control's parser.
//
//   SortKeyList ::= SEQUENCE OF SEQUENCE {
//       attributeType   AttributeDescription,
//       orderingRule    [0] MatchingRuleId OPTIONAL,
//       reverseOrder    [1] BOOLEAN DEFAULT FALSE }
//
//   SortResult ::= SEQUENCE {
//       sortResult      ENUMERATED,
//       attributeType   [0] AttributeDescription OPTIONAL }
//
// reverseOrder FALSE is the default, so an ascending key carries no boolean.
#include <cstring>
#include <string_view>

#include "ldap-int.h"
#include "ldap_log.h"
#include "ldap_pvt.h"

namespace {

constexpr ber_tag_t kRuleTag = 0x80;     // [0] primitive
constexpr ber_tag_t kReverseTag = 0x81;  // [1] primitive
constexpr ber_tag_t kAttrTag = 0x80;     // [0] primitive, in the response

using OwnedKeyList = ldapint::Holder<LDAPSortKey *, ldap_free_sort_keylist>;

// Newline separates keys just as space and tab do, everywhere in the text:
// a key list typed over several lines parses as it reads.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

const char *skip_blanks(const char *p)
{
    while (*p != '\0' && is_blank(*p)) ++p;
    return p;
}

std::size_t count_keys(const char *p)
{
    std::size_t n = 0;
    for (p = skip_blanks(p); *p != '\0'; p = skip_blanks(p)) {
        ++n;
        while (*p != '\0' && !is_blank(*p)) ++p;
    }
    return n;
}

char *copy_of(std::string_view s)
{
    return static_cast<char *>(lber::dup_bytes(s.data(), s.size()));
}

// Reads one key starting at *pp (which is on a non-blank) into a new record
// in *slot and moves *pp past it. A key without an attribute type is
// malformed; an empty rule ("cn:") means the default ordering.
int read_key(const char **pp, LDAPSortKey **slot)
{
    const char *p = *pp;
    bool reverse = false;
    if (*p == '-') {
        reverse = true;
        ++p;
    }
    const char *const type = p;
    while (*p != '\0' && !is_blank(*p) && *p != ':') ++p;
    const std::string_view attr(type, static_cast<std::size_t>(p - type));
    std::string_view rule;
    if (*p == ':') {
        const char *const start = ++p;
        while (*p != '\0' && !is_blank(*p)) ++p;
        rule = std::string_view(start, static_cast<std::size_t>(p - start));
    }
    *pp = p;
    if (attr.empty()) return LDAP_PARAM_ERROR;

    lber::Owned<LDAPSortKey> key(lber::alloc_array<LDAPSortKey>(1));
    if (!key) return LDAP_NO_MEMORY;
    key->attributeType = copy_of(attr);
    if (key->attributeType == nullptr) return LDAP_NO_MEMORY;
    if (!rule.empty()) {
        key->orderingRule = copy_of(rule);
        if (key->orderingRule == nullptr) {
            ber_memfree(key->attributeType);
            return LDAP_NO_MEMORY;
        }
    }
    key->reverseOrder = reverse ? 1 : 0;
    *slot = key.release();
    return LDAP_SUCCESS;
}

int fail(LDAP *ld, int rc)
{
    if (ld != nullptr) ld->ld_errno = rc;
    return rc;
}

bool put_key(BerElement *ber, const LDAPSortKey *key)
{
    if (ber_printf(ber, "{s", key->attributeType) == -1) return false;
    if (key->orderingRule != nullptr && ber_printf(ber, "ts", kRuleTag, key->orderingRule) == -1)
        return false;
    if (key->reverseOrder != 0 && ber_printf(ber, "tb", kReverseTag, key->reverseOrder) == -1)
        return false;
    return ber_printf(ber, "N}") != -1;
}

}  // namespace

int ldap_create_sort_keylist(LDAPSortKey ***sortKeyList, const char *keyString)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_create_sort_keylist\n");
    if (sortKeyList == nullptr || keyString == nullptr) return LDAP_PARAM_ERROR;
    *sortKeyList = nullptr;

    const std::size_t n = count_keys(keyString);
    if (n == 0) return LDAP_PARAM_ERROR;
    // Zeroed, so the list is terminated after the last key read so far and
    // can be released whatever step fails.
    OwnedKeyList list(lber::alloc_array<LDAPSortKey *>(n + 1));
    if (!list) return LDAP_NO_MEMORY;

    const char *p = keyString;
    for (std::size_t i = 0; i < n; ++i) {
        p = skip_blanks(p);
        const int rc = read_key(&p, &list.get()[i]);
        if (rc != LDAP_SUCCESS) return rc;
    }
    *sortKeyList = list.release();
    return LDAP_SUCCESS;
}

void ldap_free_sort_keylist(LDAPSortKey **keyList)
{
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_free_sort_keylist\n");
    if (keyList == nullptr) return;
    for (LDAPSortKey **k = keyList; *k != nullptr; ++k) {
        ber_memfree((*k)->attributeType);
        ber_memfree((*k)->orderingRule);
        ber_memfree(*k);
    }
    ber_memfree(keyList);
}

int ldap_create_sort_control(LDAP *ld, LDAPSortKey **keyList, int isCritical,
                             LDAPControl **ctrlp)
{
    ldap_log_printf(ld, LDAP_DEBUG_TRACE, "ldap_create_sort_control\n");
    if (ld == nullptr || keyList == nullptr || ctrlp == nullptr)
        return fail(ld, LDAP_PARAM_ERROR);

    lber::OwnedElement ber(ldap_alloc_ber_with_options(ld));
    if (!ber) return fail(ld, LDAP_NO_MEMORY);
    if (ber_printf(ber.get(), "{") == -1) return fail(ld, LDAP_ENCODING_ERROR);
    for (LDAPSortKey **k = keyList; *k != nullptr; ++k) {
        if (!put_key(ber.get(), *k)) return fail(ld, LDAP_ENCODING_ERROR);
    }
    if (ber_printf(ber.get(), "N}") == -1) return fail(ld, LDAP_ENCODING_ERROR);

    return fail(ld, ldap_create_control(LDAP_CONTROL_SORTREQUEST, ber.get(), isCritical, ctrlp));
}

int ldap_parse_sort_control(LDAP *ld, LDAPControl **ctrls, ber_int_t *returnCode,
                            char **attribute)
{
    ldap_log_printf(ld, LDAP_DEBUG_TRACE, "ldap_parse_sort_control\n");
    // Cleared first, so a caller never finds an old pointer there after any
    // failure, a missing handle included.
    if (attribute != nullptr) *attribute = nullptr;
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    const LDAPControl *c = ldap_int_find_control(ctrls, LDAP_CONTROL_SORTRESPONSE);
    if (c == nullptr) return fail(ld, LDAP_CONTROL_NOT_FOUND);
    // A response control without a value carries no result to read.
    if (c->ldctl_value.bv_val == nullptr) return fail(ld, LDAP_DECODING_ERROR);

    lber::OwnedElement ber(ber_init(const_cast<berval *>(&c->ldctl_value)));
    if (!ber) return fail(ld, LDAP_NO_MEMORY);
    ber_int_t code = 0;
    if (ber_scanf(ber.get(), "{e", &code) == BER_NOTAG) return fail(ld, LDAP_DECODING_ERROR);
    char *attr = nullptr;
    if (attribute != nullptr) {
        ber_len_t len;
        const ber_tag_t next = ber_peek_tag(ber.get(), &len);
        // What follows the code but cannot be read (a length past the end)
        // is a broken response, not an absent attribute.
        if (next == BER_NOTAG && ber->ber_ptr < ber->ber_end) return fail(ld, LDAP_DECODING_ERROR);
        ber_tag_t tag;
        if (next == kAttrTag && ber_scanf(ber.get(), "ta", &tag, &attr) == BER_NOTAG)
            return fail(ld, LDAP_DECODING_ERROR);
    }
    if (returnCode != nullptr) *returnCode = code;
    if (attribute != nullptr) *attribute = attr;
    return fail(ld, LDAP_SUCCESS);
}
