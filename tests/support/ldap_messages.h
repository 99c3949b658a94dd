// Received messages built in memory, the way the result reader files them:
// an LDAPMessage record whose element holds the contents of the LDAPMessage
// (message id, protocol operation, controls) with the cursor after the id,
// in a buffer that ends exactly where the data ends (ber_input.h), so the
// address sanitizer sees any read past it. Records and elements come from
// the library's allocator and are released with ldap_msgfree.
//
//   LDAPMessage *m = testsupport::message(2, LDAP_RES_SEARCH_RESULT,
//       [](BerElement *b) { return ber_printf(b, "t{ess}", LDAP_RES_SEARCH_RESULT, 0, "", ""); });
//   LDAPMessage *chain = testsupport::chain({entry, m});
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "ber_input.h"
#include "ldap-int.h"

namespace testsupport {

// write(ber) appends the operation (and any controls) after the message id
// and returns ber_printf's result; NULL (with a test failure) if it fails.
template <typename Write>
LDAPMessage *message(ber_int_t msgid, ber_tag_t msgtype, Write &&write)
{
    BerElement *out = ber_alloc_t(0);
    if (out == nullptr) return nullptr;
    const bool wrote = ber_printf(out, "i", msgid) != -1 && write(out) != -1;
    berval *bv = nullptr;
    const bool flat = wrote && ber_flatten(out, &bv) == 0;
    ber_free(out, 1);
    EXPECT_TRUE(flat) << "could not encode the message";
    if (!flat) return nullptr;
    BerElement *ber =
        element_of(reinterpret_cast<const unsigned char *>(bv->bv_val), bv->bv_len);
    ber_bvfree(bv);
    if (ber == nullptr) return nullptr;
    ber_int_t id = 0;
    EXPECT_NE(ber_scanf(ber, "i", &id), BER_NOTAG);
    auto *lm = static_cast<LDAPMessage *>(ber_memcalloc(1, sizeof(LDAPMessage)));
    if (lm == nullptr) {
        ber_free(ber, 1);
        return nullptr;
    }
    lm->lm_msgid = msgid;
    lm->lm_msgtype = msgtype;
    lm->lm_ber = ber;
    return lm;
}

// An LDAPResult (RFC 2251 4.1.10) of type msgtype and nothing else.
inline LDAPMessage *result(ber_int_t msgid, ber_tag_t msgtype, int code, const char *matched,
                           const char *text)
{
    return message(msgid, msgtype, [&](BerElement *b) {
        return ber_printf(b, "t{ess}", msgtype, code, matched, text);
    });
}

// A search entry with a DN and no attributes.
inline LDAPMessage *entry(ber_int_t msgid, const char *dn)
{
    return message(msgid, LDAP_RES_SEARCH_ENTRY, [&](BerElement *b) {
        return ber_printf(b, "t{s{}}", LDAP_RES_SEARCH_ENTRY, dn);
    });
}

// Links the messages through lm_chain in the order given; the first.
inline LDAPMessage *chain(std::initializer_list<LDAPMessage *> messages)
{
    LDAPMessage *first = nullptr;
    LDAPMessage **tail = &first;
    for (LDAPMessage *m : messages) {
        *tail = m;
        if (m != nullptr) tail = &m->lm_chain;
    }
    return first;
}

}  // namespace testsupport
