// Where searches, compares and the result reader meet the client cache.
//
// A search or compare just encoded is looked up first; a stored answer to
// the same operation is queued under the new message id and nothing is
// sent. Otherwise the request is noted as pending, and every message the
// result reader builds from the wire is offered here: answers to pending
// requests are copied into their record until the final result decides
// whether the whole answer is kept.
//
// Nothing here may make an operation fail or change what is sent: a
// failure of any kind (memory, a message that cannot be read) only means
// that an answer is not stored or not found.
#include "cache/cache-int.h"
#include "ldap_log.h"
#include "session/trace.h"

namespace {

bool cache_active(const LDAP *ld) { return ld->ld_cache != nullptr && ld->ld_cache->lc_enabled != 0; }

// The result code of a final answer, read without allocating anything:
// false when the message is not a readable LDAPResult.
bool result_code(const LDAPMessage *msg, ber_int_t *code)
{
    const BerElement *ber = msg->lm_ber;
    if (ber == nullptr) return false;
    const char *p = ber->ber_ptr;
    ber_tag_t tag;
    ber_len_t len;
    if (!lber::read_header(p, ber->ber_end, &tag, &len) || tag != msg->lm_msgtype) return false;
    const char *end = p + len;
    if (!lber::read_header(p, end, &tag, &len) || tag != LBER_ENUMERATED || len == 0 || len > 4)
        return false;
    ber_int_t v = static_cast<signed char>(*p) < 0 ? -1 : 0;
    for (ber_len_t i = 0; i < len; ++i)
        v = static_cast<ber_int_t>((static_cast<ber_uint_t>(v) << 8) | static_cast<unsigned char>(p[i]));
    *code = v;
    return true;
}

bool worth_storing(const LDAPCache *lc, ber_tag_t msgtype, ber_int_t code)
{
    if (code == LDAP_SUCCESS) return true;
    if (msgtype == LDAP_RES_COMPARE &&
        (code == LDAP_COMPARE_FALSE || code == LDAP_COMPARE_TRUE || code == LDAP_NO_SUCH_ATTRIBUTE))
        return true;
    if (lc->lc_options == 0 && code == LDAP_SIZELIMIT_EXCEEDED) return true;
    return (lc->lc_options & LDAP_CACHE_ALL_ERRORS) != 0;
}

// Takes the pending record of msgid out of lc_requests; NULL when none.
LDAPMessage *take_pending(LDAPCache *lc, LDAPMessage *record)
{
    for (LDAPMessage **link = &lc->lc_requests; *link != nullptr; link = &(*link)->lm_next) {
        if (*link == record) {
            *link = record->lm_next;
            record->lm_next = nullptr;
            return record;
        }
    }
    return nullptr;
}

LDAPMessage *find_pending(LDAPCache *lc, ber_int_t msgid)
{
    for (LDAPMessage *r = lc->lc_requests; r != nullptr; r = r->lm_next)
        if (r->lm_msgid == msgid) return r;
    return nullptr;
}

}  // namespace

int ldap_check_cache(LDAP *ld, ber_tag_t msgtype, BerElement *request)
{
    LDAP_INT_TRACE("ldap_check_cache\n");
    if (!cache_active(ld)) return -1;
    LDAPCache *lc = ld->ld_cache;

    std::string_view key;
    const bool readable = ldap_int_cache_key_of_sent(request, &key);
    const int bucket = ldap_int_cache_bucket(readable ? key.size() : 0);

    const std::time_t now = ldap_int_cache_now();
    LDAPMessage **link = &lc->lc_buckets[bucket];
    LDAPMessage *found = nullptr;
    while (*link != nullptr) {
        LDAPMessage *r = *link;
        LDAP_INT_TRACE("cc: examining id %ld,type %ld\n", static_cast<long>(r->lm_msgid),
                       static_cast<long>(r->lm_msgtype));
        const long long age = static_cast<long long>(now) - static_cast<long long>(r->lm_time);
        if (age > lc->lc_timeout) {
            LDAP_INT_TRACE("cc: expired id %d\n", r->lm_msgid);
            ldap_int_cache_drop_stored(lc, link);
            continue;
        }
        std::string_view stored;
        if (readable && r->lm_msgtype == msgtype && ldap_int_cache_key_of_stored(r, &stored) &&
            stored == key) {
            found = r;
            break;
        }
        link = &r->lm_next;
    }
    if (found == nullptr) return -1;

    // The caller gets copies of its own under the new id: the stored answer
    // must outlive whatever the caller does with them.
    const auto msgid = static_cast<ber_int_t>(ld->ld_msgid);
    LDAPMessage *chain = nullptr;
    LDAPMessage **tail = &chain;
    for (const LDAPMessage *m = found->lm_chain; m != nullptr; m = m->lm_chain) {
        LDAPMessage *copy = ldap_int_cache_msg_dup(m);
        if (copy == nullptr) {
            ldap_msgfree(chain);
            return -1;
        }
        copy->lm_msgid = msgid;
        *tail = copy;
        tail = &copy->lm_chain;
        LDAP_INT_TRACE("cc: added type %ld\n", static_cast<long>(copy->lm_msgtype));
    }
    if (chain == nullptr) return -1;  // a stored record always has its answer
    chain->lm_next = ld->ld_responses;
    ld->ld_responses = chain;
    LDAP_INT_TRACE("cc: result returned from cache\n");
    return 0;
}

void ldap_add_request_to_cache(LDAP *ld, ber_tag_t msgtype, BerElement *request)
{
    LDAP_INT_TRACE("ldap_add_request_to_cache\n");
    ld->ld_errno = LDAP_SUCCESS;
    if (!cache_active(ld)) return;
    LDAPMessage *record = ldap_int_cache_new_record(
        ld, msgtype, static_cast<ber_int_t>(ld->ld_msgid), request);
    if (record == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return;
    }
    record->lm_next = ld->ld_cache->lc_requests;
    ld->ld_cache->lc_requests = record;
}

void ldap_add_result_to_cache(LDAP *ld, LDAPMessage *result)
{
    LDAP_INT_TRACE("ldap_add_result_to_cache: id %ld, type %ld\n",
                   static_cast<long>(result->lm_msgid), static_cast<long>(result->lm_msgtype));
    if (!cache_active(ld)) {
        LDAP_INT_TRACE("artc: cache disabled\n");
        return;
    }
    LDAPCache *lc = ld->ld_cache;
    const ber_tag_t type = result->lm_msgtype;
    if (type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE &&
        type != LDAP_RES_SEARCH_RESULT && type != LDAP_RES_COMPARE) {
        LDAP_INT_TRACE("artc: only caching search & compare operations\n");
        return;
    }
    LDAPMessage *record = find_pending(lc, result->lm_msgid);
    if (record == nullptr) {
        LDAP_INT_TRACE("artc: msgid not in request list\n");
        return;
    }

    LDAPMessage *copy = ldap_int_cache_msg_dup(result);
    if (copy == nullptr) {
        // An answer with a hole must never be handed out as the whole
        // answer: the record goes, and what still comes for it is not kept.
        ldap_int_cache_free_record(take_pending(lc, record));
        return;
    }
    record->lm_append->lm_chain = copy;
    record->lm_append = copy;
    LDAP_INT_TRACE("artc: result added to cache request chain\n");
    if (type != LDAP_RES_SEARCH_RESULT && type != LDAP_RES_COMPARE) return;

    // The session's error fields follow the final result, as they would
    // were the caller to read it.
    const int err = ldap_result2error(ld, result, 0);
    ber_int_t code = err;
    const bool readable = result_code(result, &code);
    take_pending(lc, record);
    record->lm_append = nullptr;
    if (!readable || !worth_storing(lc, type, code)) {
        LDAP_INT_TRACE("artc: not caching result with error %d\n", code);
        ldap_int_cache_free_record(record);
        return;
    }
    std::string_view key;
    const int bucket = ldap_int_cache_bucket(ldap_int_cache_key_of_stored(record, &key) ? key.size() : 0);
    record->lm_time = ldap_int_cache_now();
    record->lm_next = lc->lc_buckets[bucket];
    lc->lc_buckets[bucket] = record;
    lc->lc_memused += ldap_int_cache_record_size(record);
    ldap_int_cache_check_memused(lc);
    LDAP_INT_TRACE("artc: cached result with error %d\n", code);
}

bool ldap_int_answered_from_cache(LDAP *ld, ber_tag_t msgtype, BerElement *ber)
{
    if (ld->ld_cache == nullptr) return false;
    if (ldap_check_cache(ld, msgtype, ber) == 0) {
        ber_free(ber, 1);
        ld->ld_errno = LDAP_SUCCESS;
        return true;
    }
    ldap_add_request_to_cache(ld, msgtype, ber);
    return false;
}
