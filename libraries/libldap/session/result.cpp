// Result retrieval: ldap_result and the response queue.
//
// Responses reach the caller only through ldap_result. Those not yet asked
// for wait in the handle's queue ld_responses: a list (lm_next) of chains
// (lm_chain), one chain per message id, its intermediate messages (search
// entries and references, extended partial responses) in arrival order and
// the final result last. Answers that arrive for referrals followed on a
// request's behalf are filed under the id the caller got (lr_origid).
//
// The procedure of one call:
//  1. Look in the queue (chkResponseList). Chains of abandoned ids found on
//     the way are released. A chain matches by id (or any, for -1); with
//     all 0 its first message is handed out and the rest stays queued; with
//     all set only a chain holding its final result is handed out, and a
//     matching chain still waiting for it ends the search.
//  2. Nothing there: wait (wait4msg). Input that a connection's read-ahead
//     layer already holds is read first, without waiting, so no message
//     waits for new network input behind bytes already received.
//  3. Otherwise wait in select on all connections and read at most one
//     message from each readable connection (try_read1msg) before looking
//     in the queue again, so that one busy server cannot starve the others.
//  4. A message read is matched to its request by id. Answers for abandoned
//     ids and for ids with no request are dropped (RFC 2251 4.11: the server
//     may still answer an abandoned request). Referrals and continuation
//     references go to the referral chaser when chasing is on.
//  5. A final result completes its request. A child's outcome is merged into
//     its parent's; when a root and everything sent on its behalf are done,
//     the caller gets one result built from the merged outcome, and the
//     root with its chain is released. The completed request's reference on
//     the connection is dropped, which closes a referral connection that no
//     longer serves any request.
//  6. The message is handed out when it is the one asked for (a search
//     result asked for with all set brings its whole chain), else queued.
//
// A time limit is a deadline on a monotonic clock, kept to the microsecond:
// every wake-up that brings nothing for the caller waits only for what is
// left of it. Counting whole seconds of the wall clock instead would end a
// limit below one second at the first message that does not complete the
// answer (the entries of a search), and any limit early when the clock's
// second turns over just after the wait began.
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "ldap-int.h"
#include "ldap_log.h"
#include "session/deadline.h"
#include "session/trace.h"
#include "ldap_pvt.h"

namespace {

constexpr int kKeepLooking = -2;

bool is_intermediate(ber_tag_t tag)
{
    return tag == LDAP_RES_SEARCH_ENTRY || tag == LDAP_RES_SEARCH_REFERENCE ||
           tag == LDAP_RES_EXTENDED_PARTIAL;
}

// The message being read, until it is released or handed to a record. A
// message taken whole from the read-ahead buffer comes in one block with
// its record (session/intake.cpp); releasing the element then releases
// the block, and the record is the one the message is filed in.
class HeldElement {
public:
    HeldElement(BerElement *ber, LDAPMessage *record) noexcept : ber_(ber), record_(record) {}
    HeldElement(const HeldElement &) = delete;
    HeldElement &operator=(const HeldElement &) = delete;
    ~HeldElement() { reset(); }
    explicit operator bool() const noexcept { return ber_ != nullptr; }
    BerElement *get() const noexcept { return ber_; }
    void reset(BerElement *ber = nullptr) noexcept
    {
        if (record_ != nullptr) {
            ber_memfree(record_);
            record_ = nullptr;
        } else {
            ber_free(ber_, 1);
        }
        ber_ = ber;
    }
    // The record for the message: the one it came with, or a new one (NULL
    // when memory ran out, the message still held). Either way the record
    // owns the element from then on.
    LDAPMessage *into_record() noexcept
    {
        LDAPMessage *lm = record_;
        if (lm == nullptr) {
            lm = lber::alloc_array<LDAPMessage>(1);
            if (lm == nullptr) return nullptr;
            lm->lm_ber = ber_;
        }
        ber_ = nullptr;
        record_ = nullptr;
        return lm;
    }

private:
    BerElement *ber_;
    LDAPMessage *record_;  // the block holding ber_, or NULL
};

const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

void replace_text(char **field, char *value)
{
    ber_memfree(*field);
    *field = value;
}

// Where the next intermediate message of a queued chain goes: behind the
// run of intermediate messages that follows the chain's first message.
// Whatever comes after that run (final results) stays behind the new one.
LDAPMessage *append_point(LDAPMessage *chain)
{
    if (chain->lm_append != nullptr) return chain->lm_append;
    LDAPMessage *tail = chain;
    while (tail->lm_chain != nullptr && is_intermediate(tail->lm_chain->lm_msgtype))
        tail = tail->lm_chain;
    return tail;
}

// Whether a queued chain holds a message that ends it. Behind the append
// point there is nothing or a final result, and before it nothing but
// intermediate messages after the first, so the answer needs no walk.
bool chain_complete(LDAPMessage *chain)
{
    if (!is_intermediate(chain->lm_msgtype)) return true;
    return append_point(chain)->lm_chain != nullptr;
}

// Takes a chain's first message off when the rest stays queued: the rest
// keeps the append point unless that was the message taken, in which case
// the rest's is found again when needed.
LDAPMessage *split_first(LDAPMessage *chain)
{
    LDAPMessage *rest = chain->lm_chain;
    rest->lm_append = chain->lm_append != chain ? chain->lm_append : nullptr;
    chain->lm_chain = nullptr;
    chain->lm_append = nullptr;
    return rest;
}

LDAPMessage *chkResponseList(LDAP *ld, int msgid, int all)
{
    LDAP_INT_TRACE("ldap_chkResponseList for msgid=%d, all=%d\n", msgid, all);
    LDAPMessage **link = &ld->ld_responses;
    LDAPMessage *lm;
    while ((lm = *link) != nullptr) {
        if (ldap_abandoned(ld, lm->lm_msgid)) {
            LDAP_INT_TRACE("ldap_chkResponseList msg abandoned, msgid %d\n", msgid);
            ldap_mark_abandoned(ld, lm->lm_msgid);
            *link = lm->lm_next;
            ldap_msgfree(lm);
            continue;
        }
        if (msgid == LDAP_RES_ANY || lm->lm_msgid == msgid) {
            if (all == LDAP_MSG_ONE || msgid == LDAP_RES_UNSOLICITED || chain_complete(lm)) break;
            return nullptr;
        }
        link = &lm->lm_next;
    }
    if (lm == nullptr) return nullptr;

    if (all == LDAP_MSG_ONE && lm->lm_chain != nullptr) {
        LDAPMessage *rest = split_first(lm);
        rest->lm_next = lm->lm_next;
        *link = rest;
    } else {
        *link = lm->lm_next;
        lm->lm_append = nullptr;
    }
    lm->lm_next = nullptr;
    return lm;
}

// Walks up from lr, which has just completed, merging each outcome into the
// parent and counting the child off. Returns the root when it and every
// request sent on its behalf are done, else NULL.
LDAPRequest *complete_upwards(LDAP *ld, LDAPRequest *lr)
{
    while (lr->lr_parent != nullptr) {
        ldap_int_merge_error_info(ld, lr->lr_parent, lr);
        lr = lr->lr_parent;
        if (--lr->lr_outrefcnt > 0) break;
    }
    if (lr->lr_outrefcnt > 0 || lr->lr_parent != nullptr || lr->lr_status != LDAP_REQST_COMPLETED)
        return nullptr;
    for (const LDAPRequest *c = lr->lr_refnext; c != nullptr; c = c->lr_refnext)
        if (c->lr_status != LDAP_REQST_COMPLETED) return nullptr;
    return lr;
}

constexpr std::string_view kNoticeOfDisconnection = "1.3.6.1.4.1.1466.20036";

// The result code, text and response name of an ExtendedResponse in ber
// (positioned at its tag), read from a copy; false when it is none.
bool read_extended(const BerElement *ber, ber_int_t *code, char **text, std::string_view *name)
{
    BerElement tmp = *ber;
    ber_len_t len;
    char *matched = nullptr;
    if (ber_peek_tag(&tmp, &len) != LDAP_RES_EXTENDED ||
        ber_scanf(&tmp, "{iaa", code, &matched, text) == BER_NOTAG)
        return false;
    ber_memfree(matched);
    ber_tag_t tag = ber_peek_tag(&tmp, &len);
    if (tag == LDAP_TAG_REFERRAL) {
        if (ber_scanf(&tmp, "x") == BER_NOTAG) return false;
        tag = ber_peek_tag(&tmp, &len);
    }
    *name = {};
    if (tag == LDAP_TAG_EXOP_RES_OID && ber_skip_tag(&tmp, &len) != BER_NOTAG &&
        len <= static_cast<ber_len_t>(tmp.ber_end - tmp.ber_ptr))
        *name = std::string_view(tmp.ber_ptr, len);
    return true;
}

// A message under id 0. The one that matters is the Notice of
// Disconnection (RFC 4511 4.4.1): the server is about to close the
// connection, so it is closed here, what is pending on it fails with the
// server's code and text in ld_error, and the notice goes to a caller who
// asks for unsolicited messages or for any message. Anything else under
// id 0 is dropped.
int unsolicited(LDAP *ld, int msgid, LDAPConn *lc, HeldElement &msg, LDAPMessage **result)
{
    ber_int_t code = 0;
    char *text = nullptr;
    std::string_view name;
    const bool extended = read_extended(msg.get(), &code, &text, &name);
    lber::Owned<char> own_text(text);
    if (!extended || name != kNoticeOfDisconnection) {
        ldap_log_printf(nullptr, LDAP_DEBUG_ANY,
                        "no request for response with msgid 0 (tossing)\n");
        return kKeepLooking;
    }
    LDAPMessage *lm = msg.into_record();
    if (lm == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        ldap_int_connection_lost(ld, lc, nullptr);
        return -1;
    }
    char why[512];
    const char *reason = ldap_err2string(code);
    std::snprintf(why, sizeof why, "Notice of Disconnection: %d (%s)%s%s", static_cast<int>(code),
                  reason != nullptr ? reason : "unknown", text != nullptr && *text != '\0' ? ": " : "",
                  text != nullptr ? text : "");
    ldap_int_connection_lost(ld, lc, why);
    lm->lm_msgid = LDAP_RES_UNSOLICITED;
    lm->lm_msgtype = LDAP_RES_EXTENDED;
    if (msgid == LDAP_RES_ANY || msgid == LDAP_RES_UNSOLICITED) {
        *result = lm;
        ld->ld_errno = LDAP_SUCCESS;
        return static_cast<int>(LDAP_RES_EXTENDED);
    }
    lm->lm_next = ld->ld_responses;
    ld->ld_responses = lm;
    return kKeepLooking;
}

// Reads on in the message pending on lc. Returns a tag with *result set,
// kKeepLooking, or -1 with ld_errno set.
int try_read1msg(LDAP *ld, int msgid, int all, Sockbuf *sb, LDAPConn *lc, LDAPMessage **result)
{
    LDAP_INT_TRACE("read1msg: msgid %d, all %d\n", msgid, all);
    // A message that the read-ahead layer holds whole is taken from there
    // in one block with its record; anything else is read by the codec.
    LDAPMessage *record = nullptr;
    if (lc->lconn_ber == nullptr) {
        record = ldap_int_take_buffered_message(ld, sb);
        const char *data;
        if (record == nullptr && ber_int_sb_buffered(sb, &data) == 0) {
            // Nothing buffered: the read the codec would start with, made
            // here, so that the message it brings can be taken whole.
            errno = 0;
            const ber_slen_t n = ber_int_sb_fill(sb);
            if (n < 0 && lber::is_would_block(errno)) return kKeepLooking;
            if (n > 0) record = ldap_int_take_buffered_message(ld, sb);
        }
    }
    BerElement *ber = record != nullptr ? record->lm_ber : nullptr;
    ber_len_t len;
    if (record == nullptr) {
        if (lc->lconn_ber == nullptr) {
            lc->lconn_ber = ldap_alloc_ber_with_options(ld);
            if (lc->lconn_ber == nullptr) return -1;
        }
        ber = lc->lconn_ber;
        errno = 0;
        ber_int_errno = 0;
        const ber_tag_t outer = ber_get_next(sb, &len, ber);
        if (outer != LBER_SEQUENCE) {
            if (outer == BER_NOTAG) {
                if (lber::is_would_block(errno)) return kKeepLooking;
                // Out of memory keeps what was read, for a later call to go on.
                if (ber_int_errno == BER_ERR_NO_MEMORY && errno != lber::kErrRange) {
                    ld->ld_errno = LDAP_NO_MEMORY;
                    return -1;
                }
                // The codec refused the framing (nothing after it can be told
                // apart from garbage), or the connection is gone: either way
                // nothing more can come on it.
                ld->ld_errno = errno == lber::kErrRange ? LDAP_LOCAL_ERROR : LDAP_SERVER_DOWN;
                ldap_int_connection_lost(ld, lc, nullptr);
                return -1;
            }
            // A whole element that is no LDAPMessage: dropped, so that the next
            // read starts with the element after it.
            lc->lconn_ber = nullptr;
            ber_free(ber, 1);
            ld->ld_errno = LDAP_LOCAL_ERROR;
            return -1;
        }
        lc->lconn_ber = nullptr;
    }
    HeldElement msg(ber, record);

    ber_int_t id;
    if (ber_get_int(ber, &id) == BER_NOTAG) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return -1;
    }
    if (id == LDAP_RES_UNSOLICITED) return unsolicited(ld, msgid, lc, msg, result);
    if (ldap_abandoned(ld, id)) {
        ldap_log_printf(nullptr, LDAP_DEBUG_ANY, "abandoned\n");
        return kKeepLooking;
    }
    LDAPRequest *lr = ldap_find_request_by_msgid(ld, id);
    if (lr == nullptr) {
        ldap_log_printf(nullptr, LDAP_DEBUG_ANY,
                        "no request for response with msgid %ld (tossing)\n",
                        static_cast<long>(id));
        return kKeepLooking;
    }
    const ber_tag_t tag = ber_peek_tag(ber, &len);
    // The tag is what ldap_result returns: one that reads as 0 (time out)
    // or below (failure) would hand a message over as no message.
    if (tag == BER_NOTAG || static_cast<int>(tag) <= 0) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return -1;
    }
    LDAP_INT_TRACE("ldap_read: message type %s msgid %ld, original id %ld\n",
                   ldap_int_msgtype2str(tag), static_cast<long>(id),
                   static_cast<long>(lr->lr_origid));
    id = lr->lr_origid;
    ber_tag_t msgtype = tag;
    lr->lr_res_msgtype = tag;

    const ldapoptions &lo = ld->ld_options;
    const bool chase = ldap_int_bool_get(&lo, LDAP_BOOL_REFERRALS) || lr->lr_parent != nullptr;
    int refer_cnt = 0;
    int hadref = 0;
    bool simple_request = false;
    int rc = kKeepLooking;
    // What became of a version 3 referral or reference in the message.
    enum class V3Ref { None, Passed, Chased } v3ref = V3Ref::None;
    ber_int_t v3code = LDAP_SUCCESS;

    if (tag != LDAP_RES_SEARCH_ENTRY && tag != LDAP_RES_EXTENDED_PARTIAL && lo.ldo_version > 2) {
        BerElement tmp = *ber;
        if (tag == LDAP_RES_SEARCH_REFERENCE) {
            v3ref = V3Ref::Passed;
            char **refs = nullptr;
            if (chase && ber_scanf(&tmp, "{v}", &refs) != BER_NOTAG) {
                refer_cnt = ldap_chase_v3referrals(ld, lr, refs, 1, &lr->lr_res_error, &hadref);
                if (refer_cnt > 0) {
                    if (lr->lr_status != LDAP_REQST_COMPLETED) {
                        lr->lr_status = LDAP_REQST_CHASINGREFS;
                        LDAP_INT_TRACE("read1msg:  search ref chased, mark request chasing refs, "
                                       "id = %d\n",
                                       lr->lr_msgid);
                    }
                    v3ref = V3Ref::Chased;
                }
            }
        } else {
            char *matched = nullptr;
            char *error = nullptr;
            // The texts are wanted only when a referral follows them: looked
            // at without copying first.
            BerElement peek = tmp;
            const bool referral = ber_scanf(&peek, "{ixx", &v3code) != BER_NOTAG &&
                                  ber_peek_tag(&peek, &len) == LDAP_TAG_REFERRAL;
            if (referral && ber_scanf(&tmp, "{iaa", &v3code, &matched, &error) != BER_NOTAG) {
                // Only a referral needs them here; an outcome merged from
                // children earlier is not to be overwritten by anything else.
                lber::Owned<char> own_matched(matched);
                lber::Owned<char> own_error(error);
                if (ber_peek_tag(&tmp, &len) == LDAP_TAG_REFERRAL) {
                    replace_text(&lr->lr_res_matched, own_matched.release());
                    replace_text(&lr->lr_res_error, own_error.release());
                    v3ref = V3Ref::Passed;
                    if (chase) {
                        char **refs = nullptr;
                        if (ber_scanf(&tmp, "{v}", &refs) == BER_NOTAG) {
                            lr->lr_status = LDAP_REQST_COMPLETED;
                            LDAP_INT_TRACE("read1msg: referral decode error, mark request "
                                           "completed, id = %d\n",
                                           lr->lr_msgid);
                        } else {
                            refer_cnt = ldap_chase_v3referrals(ld, lr, refs, 0, &lr->lr_res_error,
                                                               &hadref);
                            lr->lr_status = LDAP_REQST_COMPLETED;
                            LDAP_INT_TRACE("read1msg:  referral chased, mark request completed, "
                                           "id = %d\n",
                                           lr->lr_msgid);
                            if (refer_cnt > 0) v3ref = V3Ref::Chased;
                        }
                    }
                    replace_text(&lr->lr_res_matched, nullptr);
                    // What could not be followed stays, for the outcome
                    // merged from this request; the server's text goes.
                    if (refer_cnt >= 0 || v3ref == V3Ref::Chased)
                        replace_text(&lr->lr_res_error, nullptr);
                }
            }
        }
    }

    // Search entries, extended partial responses and continuation
    // references not followed go to the caller as they are; the request
    // runs on.
    const bool intermediate = tag == LDAP_RES_SEARCH_ENTRY || tag == LDAP_RES_EXTENDED_PARTIAL ||
                              (tag == LDAP_RES_SEARCH_REFERENCE && v3ref != V3Ref::Chased);
    if (!intermediate) {
        if (v3ref == V3Ref::Passed) {
            // A referral result not followed is still the request's final
            // answer: the request completes like any other, and a root
            // without children hands the message on unchanged, whatever
            // the chaser made of it.
            lr->lr_res_errno = v3code;
            refer_cnt = 0;
        } else if (v3ref == V3Ref::None && lo.ldo_version >= 2 && chase &&
                   (lr->lr_refnext == nullptr || lr->lr_res_errno == LDAP_SUCCESS)) {
            // (A failure merged from a child that answered first stands, as
            // it would had this answer come first: the first failure wins.)
            BerElement tmp = *ber;
            ber_int_t lderr;
            char *matched = nullptr;
            char *error = nullptr;
            if (ber_scanf(&tmp, "{iaa}", &lderr, &matched, &error) != BER_NOTAG) {
                replace_text(&lr->lr_res_matched, matched);
                replace_text(&lr->lr_res_error, error);
                if (lderr != LDAP_SUCCESS) {
                    // A version 2 server names referrals in its error text.
                    refer_cnt = ldap_chase_referrals(ld, lr, &lr->lr_res_error, -1, &hadref);
                    lr->lr_status = LDAP_REQST_COMPLETED;
                    LDAP_INT_TRACE("read1msg:  V2 referral chased, mark request completed, id = "
                                   "%d\n",
                                   lr->lr_msgid);
                }
                if (!hadref || lr->lr_res_error == nullptr)
                    lr->lr_res_errno = lderr == LDAP_PARTIAL_RESULTS ? LDAP_SUCCESS : lderr;
                else if (ld->ld_errno != LDAP_SUCCESS)
                    lr->lr_res_errno = ld->ld_errno;
                else
                    lr->lr_res_errno = LDAP_PARTIAL_RESULTS;
                LDAP_INT_TRACE("new result:  res_errno: %d, res_error: <%s>, res_matched: <%s>\n",
                               lr->lr_res_errno, text_or_empty(lr->lr_res_error),
                               text_or_empty(lr->lr_res_matched));
            }
        }
        LDAP_INT_TRACE("read1msg:  %d new referrals\n", refer_cnt);

        LDAPRequest *done = nullptr;
        if (refer_cnt != 0) {
            // The answer will come from the requests that followed.
            msg.reset();
            if (refer_cnt < 0) return -1;
            // A continuation reference followed changes nothing else: the
            // request runs on (or completed meanwhile, while a new
            // connection bound, and holds the outcome gathered so far).
            if (tag == LDAP_RES_SEARCH_REFERENCE) return rc;
            lr->lr_res_errno = LDAP_SUCCESS;
            if (lr->lr_status == LDAP_REQST_COMPLETED) {
                // This was the request's final answer. A child whose
                // followers were sent for the root no longer holds its
                // parent back.
                if (lr->lr_parent != nullptr && lr->lr_outrefcnt <= 0)
                    done = complete_upwards(ld, lr);
                ldap_free_connection(ld, lc, 0, 1);
            }
        } else {
            // A root whose children have all answered already still owes
            // the caller their merged outcome, not its own message.
            if (lr->lr_outrefcnt <= 0 && lr->lr_parent == nullptr && lr->lr_refnext == nullptr)
                simple_request = hadref == 0;
            else
                msg.reset();  // the caller gets the merged result instead
            lr->lr_status = LDAP_REQST_COMPLETED;
            LDAP_INT_TRACE("read1msg:  mark request completed, id = %d\n", lr->lr_msgid);
            done = complete_upwards(ld, lr);
            ldap_free_connection(ld, lc, 0, 1);
        }

        if (done != nullptr) {
            id = done->lr_msgid;
            msgtype = done->lr_res_msgtype;
            ldap_log_printf(nullptr, LDAP_DEBUG_ANY, "request %ld done\n", static_cast<long>(id));
            LDAP_INT_TRACE("res_errno: %d, res_error: <%s>, res_matched: <%s>\n",
                           done->lr_res_errno, text_or_empty(done->lr_res_error),
                           text_or_empty(done->lr_res_matched));
            if (!simple_request) {
                msg.reset();
                BerElement *merged = nullptr;
                if (ldap_int_build_result_ber(ld, &merged, done) == BER_NOTAG) rc = -1;
                msg.reset(merged);
            }
            ldap_free_request(ld, done);
        }
    }

    if (!msg) return rc;

    LDAPMessage *lm = msg.into_record();
    if (lm == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
    lm->lm_msgid = id;
    lm->lm_msgtype = msgtype;
    if (ld->ld_cache != nullptr) ldap_add_result_to_cache(ld, lm);

    bool hand_chain = false;
    if (msgid == LDAP_RES_ANY || msgid == lm->lm_msgid) {
        if (all == LDAP_MSG_ONE ||
            (msgtype != LDAP_RES_SEARCH_ENTRY && msgtype != LDAP_RES_SEARCH_REFERENCE &&
             msgtype != LDAP_RES_SEARCH_RESULT)) {
            *result = lm;
            ld->ld_errno = LDAP_SUCCESS;
            return static_cast<int>(msgtype);
        }
        hand_chain = msgtype == LDAP_RES_SEARCH_RESULT;
    }

    LDAPMessage **link = &ld->ld_responses;
    while (*link != nullptr && (*link)->lm_msgid != lm->lm_msgid) link = &(*link)->lm_next;
    LDAPMessage *chain = *link;
    if (chain == nullptr) {
        if (hand_chain) {
            *result = lm;
            ld->ld_errno = LDAP_SUCCESS;
            return static_cast<int>(msgtype);
        }
        lm->lm_next = ld->ld_responses;
        lm->lm_append = lm;
        ld->ld_responses = lm;
        return kKeepLooking;
    }

    LDAP_INT_TRACE("adding response id %ld type %ld:\n",
                   static_cast<long>(lm->lm_msgid), static_cast<long>(msgtype));
    LDAPMessage *tail = append_point(chain);
    lm->lm_chain = tail->lm_chain;
    tail->lm_chain = lm;
    chain->lm_append = is_intermediate(msgtype) ? lm : tail;
    if (hand_chain) {
        *link = chain->lm_next;
        chain->lm_next = nullptr;
        chain->lm_append = nullptr;
        *result = chain;
        ld->ld_errno = LDAP_SUCCESS;
        return static_cast<int>(msgtype);
    }
    return kKeepLooking;
}

bool is_connection(const LDAP *ld, const LDAPConn *lc)
{
    for (const LDAPConn *c = ld->ld_conns; c != nullptr; c = c->lconn_next)
        if (c == lc) return true;
    return false;
}

// First connection whose read-ahead layer holds input.
LDAPConn *buffered_connection(LDAP *ld)
{
    for (LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next)
        if (ber_sockbuf_ctrl(lc->lconn_sb, SBCTL_DATA_READY, nullptr) > 0) return lc;
    return nullptr;
}

// What a read left in the read-ahead buffer of a bulk stream: the socket
// is then likely to hold more already.
constexpr ber_len_t kBulkLeft = 16384;

// A connection whose latest read left a good part of a full read-ahead
// buffer behind: a stream of answers is flowing, and once the buffer is
// used up the next bytes are usually waiting in the socket already. A
// read is then tried before waiting (the connections are non-blocking, so
// it returns at once when nothing is there); a wait costs a system call of
// its own and is left for when a read would block.
LDAPConn *eager_connection(LDAP *ld)
{
    for (LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next)
        if (lc->lconn_eager != 0 && lc->lconn_status == LDAP_CONNST_CONNECTED) return lc;
    return nullptr;
}

// Reads on lc and notes whether the stream on it is a bulk one.
int read_on(LDAP *ld, int msgid, int all, LDAPConn *lc, LDAPMessage **result)
{
    const int rc = try_read1msg(ld, msgid, all, lc->lconn_sb, lc, result);
    // The read may have closed the connection (a referral connection that
    // served its last request); lc is then gone, and a connection found at
    // its place is one whose buffer tells the same.
    const char *data;
    if (is_connection(ld, lc) && lc->lconn_sb != nullptr &&
        ber_int_sb_buffered(lc->lconn_sb, &data) >= kBulkLeft)
        lc->lconn_eager = 1;
    return rc;
}

bool has_live_connection(const LDAP *ld)
{
    for (const LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next)
        if (lc->lconn_status == LDAP_CONNST_CONNECTED) return true;
    return false;
}

// Waits for what ldap_result asks for, once ld_responses has been looked
// at and holds nothing that answers.
int wait4msg(LDAP *ld, int msgid, int all, const struct timeval *timeout, LDAPMessage **result)
{
    const ldapint::Deadline deadline(timeout);
    struct timeval remaining {};
    if (timeout != nullptr) remaining = *timeout;

    int rc = kKeepLooking;
    // The caller has just looked at what is queued; each later round looks
    // again, since a read may have queued what was asked for.
    bool looked = true;
    while (rc == kKeepLooking) {
        if (!looked) {
            if (LDAPMessage *lm = chkResponseList(ld, msgid, all)) {
                *result = lm;
                ld->ld_errno = LDAP_SUCCESS;
                return static_cast<int>(lm->lm_msgtype);
            }
        }
        looked = false;
        // An answer due on a connection that is gone can never come; and
        // with no connection left nothing at all can, so waiting without a
        // limit would never end.
        if (ldap_int_request_lost(ld, msgid)) return -1;
        if (!has_live_connection(ld) && timeout == nullptr) {
            ld->ld_errno = LDAP_SERVER_DOWN;
            return -1;
        }

        if (LDAPConn *lc = buffered_connection(ld)) {
            rc = read_on(ld, msgid, all, lc, result);
        } else if (LDAPConn *eager = eager_connection(ld)) {
            // Tried once: when nothing was there, the next round waits.
            eager->lconn_eager = 0;
            rc = read_on(ld, msgid, all, eager, result);
        } else {
            // select may change the time value it is given.
            struct timeval tv = remaining;
            const int n = do_ldap_select(ld, timeout != nullptr ? &tv : nullptr);
            if (n == 0) {
                ld->ld_errno = LDAP_TIMEOUT;
                return 0;
            }
            if (n < 0) {
                if (!ldap_int_bool_get(&ld->ld_options, LDAP_BOOL_RESTART) ||
                    errno != lber::kErrRetry) {
                    ld->ld_errno = LDAP_SERVER_DOWN;
                    return -1;
                }
            } else {
                // A read may close the connection it read from (a referral
                // connection that served its last request), and one that
                // follows a referral may bind a new connection, reading on
                // the others meanwhile and closing any of them: the walk
                // goes on only while the next connection is still there.
                LDAPConn *next;
                for (LDAPConn *c = ld->ld_conns; c != nullptr && rc == kKeepLooking; c = next) {
                    next = c->lconn_next;
                    if (c->lconn_status == LDAP_CONNST_CONNECTED && ldap_is_read_ready(ld, c->lconn_sb))
                        rc = read_on(ld, msgid, all, c, result);
                    if (next != nullptr && !is_connection(ld, next)) break;
                }
            }
        }

        if (rc == kKeepLooking && timeout != nullptr) {
            if (deadline.passed()) {
                ld->ld_errno = LDAP_TIMEOUT;
                return 0;
            }
            deadline.remaining(&remaining);
            LDAP_INT_TRACE("wait4msg:  %ld secs to go\n", static_cast<long>(remaining.tv_sec));
        }
    }
    return rc;
}

}  // namespace

int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result)
{
    LDAP_INT_TRACE("ldap_result msgid %d\n", msgid);
    if (ld == nullptr) return -1;
    if (result == nullptr) {
        ld->ld_errno = LDAP_PARAM_ERROR;
        return -1;
    }
    *result = nullptr;
    if (LDAPMessage *lm = chkResponseList(ld, msgid, all)) {
        *result = lm;
        ld->ld_errno = LDAP_SUCCESS;
        return static_cast<int>(lm->lm_msgtype);
    }
    return wait4msg(ld, msgid, all, timeout, result);
}

ber_tag_t ldap_int_build_result_ber(LDAP *ld, BerElement **bp, LDAPRequest *lr)
{
    *bp = nullptr;
    lber::OwnedElement ber(ldap_alloc_ber_with_options(ld));
    if (!ber) return BER_NOTAG;
    if (ber_printf(ber.get(), "{it{ess}}", lr->lr_msgid, lr->lr_res_msgtype, lr->lr_res_errno,
                   text_or_empty(lr->lr_res_matched), text_or_empty(lr->lr_res_error)) == -1) {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        return BER_NOTAG;
    }
    // Positioned as a received message is: after the message id.
    ber_reset(ber.get(), 1);
    ber_len_t len;
    ber_int_t along;
    ber_tag_t tag = BER_NOTAG;
    if (ber_skip_tag(ber.get(), &len) == BER_NOTAG || ber_get_int(ber.get(), &along) == BER_NOTAG ||
        (tag = ber_peek_tag(ber.get(), &len)) == BER_NOTAG) {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return BER_NOTAG;
    }
    *bp = ber.release();
    return tag;
}

void ldap_int_merge_error_info(LDAP *ld, LDAPRequest *parentr, LDAPRequest *lr)
{
    if (lr->lr_res_errno == LDAP_PARTIAL_RESULTS) {
        parentr->lr_res_errno = LDAP_PARTIAL_RESULTS;
        // A child's list of referrals not followed joins the parent's
        // under one head.
        if (lr->lr_res_error != nullptr)
            ldap_int_append_referral_list(ld, &parentr->lr_res_error, lr->lr_res_error);
    } else if (lr->lr_res_errno != LDAP_SUCCESS && parentr->lr_res_errno == LDAP_SUCCESS) {
        parentr->lr_res_errno = lr->lr_res_errno;
        replace_text(&parentr->lr_res_error, lr->lr_res_error);
        lr->lr_res_error = nullptr;
        // Only the name-related codes say something with the matched DN.
        if (lr->lr_res_errno >= LDAP_NO_SUCH_OBJECT && lr->lr_res_errno <= LDAP_ALIAS_DEREF_PROBLEM) {
            replace_text(&parentr->lr_res_matched, lr->lr_res_matched);
            lr->lr_res_matched = nullptr;
        }
    }
    LDAP_INT_TRACE("merged parent (id %d) error info:  ", parentr->lr_msgid);
    LDAP_INT_TRACE("result errno %d, error <%s>, matched <%s>\n",
                   parentr->lr_res_errno, text_or_empty(parentr->lr_res_error),
                   text_or_empty(parentr->lr_res_matched));
}

int ldap_abandoned(LDAP *ld, ber_int_t msgid)
{
    if (ld->ld_abandoned == nullptr) return 0;
    for (const ber_int_t *p = ld->ld_abandoned; *p != -1; ++p)
        if (*p == msgid) return 1;
    return 0;
}

int ldap_mark_abandoned(LDAP *ld, ber_int_t msgid)
{
    if (ld->ld_abandoned == nullptr) return -1;
    ber_int_t *p = ld->ld_abandoned;
    while (*p != -1 && *p != msgid) ++p;
    if (*p == -1) return -1;
    for (; *p != -1; ++p) p[0] = p[1];
    return 0;
}

const char *ldap_int_msgtype2str(ber_tag_t tag)
{
    switch (tag) {
    case LDAP_RES_BIND:
        return "bind";
    case LDAP_RES_SEARCH_ENTRY:
        return "search-entry";
    case LDAP_RES_SEARCH_RESULT:
        return "search-result";
    case LDAP_RES_MODIFY:
        return "modify";
    case LDAP_RES_ADD:
        return "add";
    case LDAP_RES_DELETE:
        return "delete";
    case LDAP_RES_MODRDN:
        return "rename";
    case LDAP_RES_COMPARE:
        return "compare";
    case LDAP_RES_SEARCH_REFERENCE:
        return "search-reference";
    case LDAP_RES_EXTENDED:
        return "extended-result";
    case LDAP_RES_EXTENDED_PARTIAL:
        return "extended-partial";
    default:
        return "unknown";
    }
}

int ldap_msgtype(LDAPMessage *lm) { return lm != nullptr ? static_cast<int>(lm->lm_msgtype) : -1; }

int ldap_msgid(LDAPMessage *lm) { return lm != nullptr ? lm->lm_msgid : -1; }

int ldap_msgfree(LDAPMessage *lm)
{
    LDAP_INT_TRACE("ldap_msgfree\n");
    int type = 0;
    while (lm != nullptr) {
        LDAPMessage *next = lm->lm_chain;
        type = static_cast<int>(lm->lm_msgtype);
        // A message received whole is one block with its element.
        if (lm->lm_inline == 0) ber_free(lm->lm_ber, 1);
        ber_memfree(lm);
        lm = next;
    }
    return type;
}

int ldap_msgdelete(LDAP *ld, int msgid)
{
    LDAP_INT_TRACE("ldap_msgdelete\n");
    if (ld == nullptr) return -1;
    LDAPMessage **link = &ld->ld_responses;
    while (*link != nullptr && (*link)->lm_msgid != msgid) link = &(*link)->lm_next;
    LDAPMessage *lm = *link;
    if (lm == nullptr) return -1;
    *link = lm->lm_next;
    // Entries alone mean the search goes on: the caller (abandon) learns
    // that it has more to do than drop what was queued.
    return ldap_msgfree(lm) == static_cast<int>(LDAP_RES_SEARCH_ENTRY) ? -1 : 0;
}
