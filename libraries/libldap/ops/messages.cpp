// Walking a chain of received messages: all of them, the search entries
// only, or the search references only; and unlinking or linking one message.
// The chain runs through lm_chain; a first- function looks at the message
// it is given, a next- function starts after it, and counting includes the
// message given.
#include "ldap-int.h"

namespace {

constexpr ber_tag_t kSearchEntry = 0x64;      // [APPLICATION 4] SearchResultEntry
constexpr ber_tag_t kSearchReference = 0x73;  // [APPLICATION 19] SearchResultReference

LDAPMessage *first_of(LDAPMessage *m, ber_tag_t type)
{
    while (m != nullptr && m->lm_msgtype != type) m = m->lm_chain;
    return m;
}

int count_of(LDAPMessage *m, ber_tag_t type)
{
    int n = 0;
    for (m = first_of(m, type); m != nullptr; m = first_of(m->lm_chain, type)) ++n;
    return n;
}

}  // namespace

LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *chain)
{
    return ld != nullptr ? chain : nullptr;
}

LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg)
{
    return ld != nullptr && msg != nullptr ? msg->lm_chain : nullptr;
}

int ldap_count_messages(LDAP *ld, LDAPMessage *chain)
{
    if (ld == nullptr) return -1;
    int n = 0;
    for (; chain != nullptr; chain = chain->lm_chain) ++n;
    return n;
}

LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain)
{
    return ld != nullptr ? first_of(chain, kSearchEntry) : nullptr;
}

LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry)
{
    return ld != nullptr && entry != nullptr ? first_of(entry->lm_chain, kSearchEntry) : nullptr;
}

int ldap_count_entries(LDAP *ld, LDAPMessage *chain)
{
    return ld != nullptr ? count_of(chain, kSearchEntry) : -1;
}

LDAPMessage *ldap_first_reference(LDAP *ld, LDAPMessage *chain)
{
    return ld != nullptr ? first_of(chain, kSearchReference) : nullptr;
}

LDAPMessage *ldap_next_reference(LDAP *ld, LDAPMessage *ref)
{
    return ld != nullptr && ref != nullptr ? first_of(ref->lm_chain, kSearchReference) : nullptr;
}

int ldap_count_references(LDAP *ld, LDAPMessage *chain)
{
    return ld != nullptr ? count_of(chain, kSearchReference) : -1;
}

LDAPMessage *ldap_delete_result_entry(LDAPMessage **list, LDAPMessage *e)
{
    if (list == nullptr || e == nullptr) return nullptr;
    LDAPMessage **link = list;
    while (*link != nullptr && *link != e) link = &(*link)->lm_chain;
    if (*link == nullptr) return nullptr;
    *link = e->lm_chain;
    e->lm_chain = nullptr;
    return e;
}

void ldap_add_result_entry(LDAPMessage **list, LDAPMessage *e)
{
    if (list == nullptr || e == nullptr) return;
    e->lm_chain = *list;
    *list = e;
}
