// Taking a received message that the read-ahead layer already holds whole.
//
// Read by the codec, a message costs three blocks: its element, the
// contents buffer, and the record it is filed in. When the read-ahead
// buffer holds the whole message (the usual case for the entries of a
// search, which arrive many to a socket read) its header is read in place
// and the message goes into one block: record, element and contents,
// released together by ldap_msgfree. What the element holds is exactly
// what ber_get_next leaves after a message, so everything that reads it
// sees no difference; only the release differs, and only ldap_msgfree and
// the result reader (session/result.cpp) release received messages.
#include <cstring>

#include "ldap-int.h"

namespace {

constexpr ber_tag_t kMessageTag = 0x30;  // LDAPMessage ::= SEQUENCE

// The parts of the block follow each other at the alignment the record and
// the element need.
constexpr std::size_t kAlign = alignof(LDAPMessage) > alignof(BerElement) ? alignof(LDAPMessage)
                                                                          : alignof(BerElement);
constexpr std::size_t aligned(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

LDAPMessage *ldap_int_take_buffered_message(LDAP *ld, Sockbuf *sb)
{
    // A traced read is left to the codec, which writes the trace.
    if (ber_int_options.lbo_debug != 0) return nullptr;
    ber_tag_t tag;
    ber_len_t len;
    ber_len_t used;
    const char *data = ber_int_sb_peek_header(sb, &tag, &len, &used);
    if (data == nullptr || tag != kMessageTag) return nullptr;
    // Framing that the codec refuses is refused there, with its codes.
    if (len == 0 || (sb->sb_max_incoming != 0 && len > sb->sb_max_incoming)) return nullptr;
    const char *rest;
    if (ber_int_sb_buffered(sb, &rest) - used < len) return nullptr;

    LDAPMessage *lm = ldap_int_message_block(nullptr, data + used, len);
    if (lm == nullptr) return nullptr;
    BerElement *ber = lm->lm_ber;
    char *buf = ber->ber_buf;
    ber_init_w_nullc(ber, ld->ld_lberoptions);
    ber->ber_tag = kMessageTag;
    ber->ber_len = len;
    ber->ber_buf = buf;
    ber->ber_ptr = buf;
    ber->ber_end = buf + len;
    ber->ber_rwptr = nullptr;
    ber_int_sb_consume(sb, used + len);
    return lm;
}

LDAPMessage *ldap_int_message_block(const BerElement *model, const char *contents, ber_len_t len)
{
    constexpr std::size_t kRecord = aligned(sizeof(LDAPMessage));
    constexpr std::size_t kElement = aligned(sizeof(BerElement));
    ber_len_t bytes;
    if (!lber::add_len(kRecord + kElement, len, &bytes)) return nullptr;
    auto *block = static_cast<char *>(ber_memalloc(bytes));
    if (block == nullptr) return nullptr;
    auto *lm = reinterpret_cast<LDAPMessage *>(block);
    std::memset(lm, 0, sizeof *lm);
    lm->lm_inline = 1;
    auto *ber = reinterpret_cast<BerElement *>(block + kRecord);
    if (model != nullptr)
        *ber = *model;
    else
        std::memset(ber, 0, sizeof *ber);
    char *buf = block + kRecord + kElement;
    if (len != 0) std::memcpy(buf, contents, len);
    ber->ber_buf = buf;
    ber->ber_ptr = buf;
    ber->ber_end = buf + len;
    ber->ber_sos = nullptr;
    ber->ber_rwptr = nullptr;
    lm->lm_ber = ber;
    return lm;
}
