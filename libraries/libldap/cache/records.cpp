// Cache records: the key of a request, its bucket, private copies of
// requests and answers, and what a stored answer counts for.
//
// A request is known by its operation bytes alone: the message id differs
// between two sends of the same search, everything after it does not. The
// bucket is the length of those bytes, so a lookup needs no hash over them.
#include <cstring>

#include "cache/cache-int.h"
#include "ldap_log.h"
#include "session/trace.h"

namespace {

std::time_t wall_clock() { return std::time(nullptr); }

// A new buffer holding [from, to) for copy, with the read position pos
// carried over by offset. false when memory runs out (copy untouched).
bool give_buffer(BerElement *copy, const char *from, const char *to, const char *pos)
{
    const std::size_t len = lber::ptr_diff(to, from);
    char *buf = nullptr;
    if (len != 0) {
        if (len > UINT32_MAX) return false;
        buf = static_cast<char *>(ber_memalloc(static_cast<ber_len_t>(len)));
        if (buf == nullptr) return false;
        std::memcpy(buf, from, len);
    }
    copy->ber_buf = buf;
    copy->ber_end = lber::ptr_add(buf, len);
    copy->ber_ptr = lber::ptr_add(buf, lber::ptr_diff(pos, from));
    copy->ber_sos = nullptr;
    copy->ber_rwptr = nullptr;
    return true;
}

}  // namespace

std::time_t (*ldap_int_cache_clock)(void) = wall_clock;

bool ldap_int_cache_request_key(const char *data, std::size_t len, std::string_view *key)
{
    if (data == nullptr) return false;
    const char *p = data;
    const char *end = data + len;
    ber_tag_t tag;
    ber_len_t n;
    if (!lber::read_header(p, end, &tag, &n) || tag != LBER_SEQUENCE) return false;
    const char *msg_end = p + n;
    if (!lber::read_header(p, msg_end, &tag, &n) || tag != LBER_INTEGER) return false;
    p += n;
    *key = std::string_view(p, lber::ptr_diff(msg_end, p));
    return true;
}

bool ldap_int_cache_key_of_sent(const BerElement *ber, std::string_view *key)
{
    if (ber == nullptr || ber->ber_buf == nullptr) return false;
    if (reinterpret_cast<std::uintptr_t>(ber->ber_ptr) < reinterpret_cast<std::uintptr_t>(ber->ber_buf))
        return false;
    return ldap_int_cache_request_key(ber->ber_buf, lber::ptr_diff(ber->ber_ptr, ber->ber_buf), key);
}

bool ldap_int_cache_key_of_stored(const LDAPMessage *record, std::string_view *key)
{
    const BerElement *ber = record->lm_ber;
    if (ber == nullptr || ber->ber_buf == nullptr) return false;
    return ldap_int_cache_request_key(ber->ber_buf, lber::ptr_diff(ber->ber_end, ber->ber_buf), key);
}

int ldap_int_cache_bucket(std::size_t keylen)
{
    const int bucket = static_cast<int>(keylen % LDAP_INT_CACHE_BUCKETS);
    LDAP_INT_TRACE("cache_hash: len is %ld, returning %ld\n", static_cast<long>(keylen),
                   static_cast<long>(bucket));
    return bucket;
}

LDAPMessage *ldap_int_cache_msg_dup(const LDAPMessage *msg)
{
    // One block, as a received message is taken, so that a hit costs an
    // allocation and a copy per message.
    const BerElement *src = msg->lm_ber;
    if (src == nullptr) return nullptr;
    const std::size_t len = lber::ptr_diff(src->ber_end, src->ber_buf);
    if (len > UINT32_MAX) return nullptr;
    LDAPMessage *copy = ldap_int_message_block(src, src->ber_buf, static_cast<ber_len_t>(len));
    if (copy == nullptr) return nullptr;
    BerElement *ber = copy->lm_ber;
    ber->ber_ptr = lber::ptr_add(ber->ber_buf, lber::ptr_diff(src->ber_ptr, src->ber_buf));
    copy->lm_msgid = msg->lm_msgid;
    copy->lm_msgtype = msg->lm_msgtype;
    copy->lm_time = msg->lm_time;
    return copy;
}

LDAPMessage *ldap_int_cache_new_record(LDAP *ld, ber_tag_t msgtype, ber_int_t msgid,
                                       const BerElement *request)
{
    lber::Owned<LDAPMessage> record(lber::alloc_array<LDAPMessage>(1));
    if (!record) return nullptr;
    lber::OwnedElement ber(ldap_alloc_ber_with_options(ld));
    if (!ber) return nullptr;
    if (!give_buffer(ber.get(), request->ber_buf, request->ber_ptr, request->ber_buf))
        return nullptr;
    record->lm_msgid = msgid;
    record->lm_msgtype = msgtype;
    record->lm_ber = ber.release();
    record->lm_append = record.get();
    return record.release();
}

ber_len_t ldap_int_cache_record_size(const LDAPMessage *record)
{
    std::size_t size = 0;
    for (const LDAPMessage *m = record; m != nullptr; m = m->lm_chain) {
        if (m->lm_ber != nullptr) size += lber::ptr_diff(m->lm_ber->ber_end, m->lm_ber->ber_buf);
        size += sizeof(LDAPMessage);
    }
    return size > UINT32_MAX ? UINT32_MAX : static_cast<ber_len_t>(size);
}

void ldap_int_cache_free_record(LDAPMessage *record)
{
    if (record == nullptr) return;
    record->lm_next = nullptr;
    ldap_msgfree(record);
}
