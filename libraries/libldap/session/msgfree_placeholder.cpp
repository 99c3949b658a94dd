// PLACEHOLDER until result retrieval lands (session/result.cpp): releases a
// chain of messages the way ldap_msgfree does, so that ldap_parse_reference
// with freeit links. Remove this file then.
#include "ldap-int.h"

int ldap_msgfree(LDAPMessage *lm)
{
    int type = 0;
    while (lm != nullptr) {
        LDAPMessage *next = lm->lm_chain;
        type = static_cast<int>(lm->lm_msgtype);
        ber_free(lm->lm_ber, 1);
        ber_memfree(lm);
        lm = next;
    }
    return type;
}
