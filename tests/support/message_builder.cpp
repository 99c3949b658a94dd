/*
 * Encodes LDAP operations as DER bytes and wraps them in message records like those a client
 * receives. The *_bytes functions each produce one piece through encode, cat joins the pieces, and
 * raw_message puts the message id in front and has message_over build the record. link then
 * strings records together and free_chain releases them. Encoding problems are reported as test
 * failures and give empty bytes, while a failed allocation of the record, its element or its
 * buffer gives a null message.
 */
#include "message_builder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace testsupport {

namespace {

Octets flatten(BerElement *ber)
{
    berval *bv = nullptr;
    Octets out;
    if (ber_flatten(ber, &bv) == 0 && bv != nullptr) {
        out.assign(bv->bv_val, bv->bv_val + bv->bv_len);
    } else {
        ADD_FAILURE() << "ber_flatten failed";
    }
    // The octets were copied into out, so the library's block can go before returning.
    ber_bvfree(bv);
    return out;
}

// Runs write on a DER element and returns the bytes.
template <typename Write>
Octets encode(Write &&write)
{
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    if (ber == nullptr) {
        ADD_FAILURE() << "ber_alloc_t failed";
        return {};
    }
    const bool ok = write(ber);
    EXPECT_TRUE(ok) << "encoding failed";
    // A failed write yields no bytes at all, never a half-built element.
    Octets out = ok ? flatten(ber) : Octets();
    ber_free(ber, 1);
    return out;
}

}  // namespace

Octets cat(std::initializer_list<Octets> parts)
{
    Octets out;
    for (const Octets &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

LDAPMessage *message_over(ber_tag_t msgtype, const unsigned char *data, std::size_t size)
{
    BerElement *ber = ber_alloc_t(0);
    if (ber == nullptr) return nullptr;
    // With size 0 no buffer is attached and the element stays as ber_alloc_t made it.
    if (size != 0) {
        // Taken from the library's allocator because ber_free, called with 1, releases the buffer
        // along with the element.
        auto *buf = static_cast<char *>(ber_memalloc(static_cast<ber_len_t>(size)));
        if (buf == nullptr) {
            ber_free(ber, 1);
            return nullptr;
        }
        // The bytes are copied, so the caller's data may go away afterwards; raw_message relies on
        // this, since its contents vector is local.
        std::memcpy(buf, data, size);
        ber->ber_buf = buf;
        ber->ber_ptr = buf;
        ber->ber_end = buf + size;
    }
    // Zeroed memory leaves lm_chain null, so a record is a complete chain of one until link
    // changes it.
    auto *lm = static_cast<LDAPMessage *>(ber_memcalloc(1, sizeof(LDAPMessage)));
    if (lm == nullptr) {
        ber_free(ber, 1);
        return nullptr;
    }
    lm->lm_msgid = 1;
    lm->lm_msgtype = msgtype;
    lm->lm_ber = ber;
    return lm;
}

LDAPMessage *raw_message(ber_int_t msgid, ber_tag_t msgtype, const Octets &op)
{
    const Octets id = encode([&](BerElement *b) { return ber_printf(b, "i", msgid) != -1; });
    const Octets contents = cat({id, op});
    LDAPMessage *lm = message_over(msgtype, contents.data(), contents.size());
    if (lm == nullptr) return nullptr;
    ber_int_t got = 0;
    // Reading the id moves the cursor to the operation. For msgid 2 the contents start 02 01 02,
    // so the cursor ends up at offset 3.
    EXPECT_NE(ber_get_int(lm->lm_ber, &got), BER_NOTAG);
    EXPECT_EQ(got, msgid);
    // Replaces the fixed id of 1 that message_over stored.
    lm->lm_msgid = msgid;
    return lm;
}

Octets entry_bytes(const std::string &dn, const std::vector<Attr> &attrs)
{
    return encode([&](BerElement *b) {
        // The DN goes in as a C string and ends at its first zero byte, whereas attribute names
        // and values carry an explicit length. The two braces opened here stay open across the
        // loop and are closed by the final "}}".
        if (ber_printf(b, "t{s{", kEntryTag, dn.c_str()) == -1) return false;
        for (const Attr &a : attrs) {
            // Names as bytes, so that a test can give one a zero byte.
            if (ber_printf(b, "{o[", a.first.data(), static_cast<ber_len_t>(a.first.size())) == -1)
                return false;
            // An attribute without values still gets its set, which is then empty.
            for (const std::string &v : a.second) {
                if (ber_printf(b, "o", v.data(), static_cast<ber_len_t>(v.size())) == -1)
                    return false;
            }
            if (ber_printf(b, "]}") == -1) return false;
        }
        return ber_printf(b, "}}") != -1;
    });
}

Octets reference_bytes(const std::vector<std::string> &urls)
{
    return encode([&](BerElement *b) {
        if (ber_printf(b, "t{", kReferenceTag) == -1) return false;
        for (const std::string &u : urls) {
            if (ber_printf(b, "s", u.c_str()) == -1) return false;
        }
        return ber_printf(b, "}") != -1;
    });
}

Octets result_bytes(ber_tag_t tag, int code)
{
    // Code 0 with tag 0x65 gives 65 07 0a 01 00 04 00 04 00: the enumerated code, then an empty
    // matched DN and an empty message.
    return encode([&](BerElement *b) { return ber_printf(b, "t{ess}", tag, code, "", "") != -1; });
}

Octets controls_bytes(const std::vector<Ctrl> &ctrls)
{
    // No controls means no octets, not an empty sequence, so the message ends right after its
    // operation.
    if (ctrls.empty()) return {};
    return encode([&](BerElement *b) {
        if (ber_printf(b, "t{", static_cast<ber_tag_t>(0xa0)) == -1) return false;
        for (const Ctrl &c : ctrls) {
            if (ber_printf(b, "{s", c.oid.c_str()) == -1) return false;
            // Criticality is written only when true, since DER omits a field that has its default
            // value.
            if (c.critical && ber_printf(b, "b", 1) == -1) return false;
            // A null value leaves the field out, while "" writes an octet string of length zero.
            // The length comes from strlen, so a value cannot contain a zero byte.
            if (c.value != nullptr &&
                ber_printf(b, "o", c.value, static_cast<ber_len_t>(std::strlen(c.value))) == -1)
                return false;
            if (ber_printf(b, "}") == -1) return false;
        }
        return ber_printf(b, "}") != -1;
    });
}

LDAPMessage *entry(ber_int_t msgid, const std::string &dn, const std::vector<Attr> &attrs,
                   const std::vector<Ctrl> &ctrls)
{
    return raw_message(msgid, kEntryTag, cat({entry_bytes(dn, attrs), controls_bytes(ctrls)}));
}

LDAPMessage *reference(ber_int_t msgid, const std::vector<std::string> &urls,
                       const std::vector<Ctrl> &ctrls)
{
    return raw_message(msgid, kReferenceTag, cat({reference_bytes(urls), controls_bytes(ctrls)}));
}

LDAPMessage *result(ber_int_t msgid, ber_tag_t tag, int code)
{
    return raw_message(msgid, tag, result_bytes(tag, code));
}

LDAPMessage *link(std::initializer_list<LDAPMessage *> messages)
{
    LDAPMessage *head = nullptr;
    LDAPMessage **tail = &head;
    for (LDAPMessage *m : messages) {
        EXPECT_NE(m, nullptr) << "a message could not be built";
        // A null message is reported and skipped, and its neighbours are joined: {a, null, b}
        // gives a followed by b.
        if (m == nullptr) continue;
        *tail = m;
        // tail is the slot the next message goes into, first head itself and then the last
        // record's lm_chain, so the first message needs no special case.
        tail = &m->lm_chain;
    }
    return head;
}

void free_chain(LDAPMessage *chain)
{
    while (chain != nullptr) {
        // Read before the record is freed, because the link lives inside it.
        LDAPMessage *next = chain->lm_chain;
        ber_free(chain->lm_ber, 1);
        ber_memfree(chain);
        chain = next;
    }
}

}  // namespace testsupport
