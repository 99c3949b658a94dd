// Referral chasing: following version 3 referrals and search continuation
// references, and version 2 referrals named in a result's error text.
//
// A referral is followed by re-encoding the root request (the one the
// caller sent) under a new message id, with the URL's DN and, for a search,
// its scope where the URL has them, and sending that as a child request to
// the referred server; the request layer opens and binds a connection when
// none serves that server yet. The result reader merges the children's
// outcomes into the root's, so the caller sees one answer under its id.
//
// Version 3 children hang directly below the root (their outcomes merge
// there), but their depth counts along the path that led to them: the
// request the referral arrived for, plus one. Were every such child given
// the depth of a child of the root, two servers referring to each other
// would make the library send requests without end; counted along the path
// the hop limit stops the loop.
//
// References that arrive for a server whose new connection is still binding
// (the bind waits for its answer and meanwhile reads everything else) wait
// on that connection, each with the request it arrived for, and are sent in
// arrival order once the bind is done.
//
// A bind is never sent on (its credentials are for the server the caller
// chose; the rebind callback decides what a referred server gets), nor an
// extended request, which has no DN to replace and may carry credentials.
//
// URLs that could not be followed are collected as "Referral:\n" followed
// by one URL per line; that text ends in the request's error text, and
// through the merge in the caller's result.
#include <strings.h>

#include <cstring>

#include "ldap-int.h"
#include "ldap_log.h"
#include "session/trace.h"
#include "ldap_pvt.h"

namespace {

using ldapint::OwnedUrl;

constexpr char kReferralHead[] = "Referral:\n";
constexpr std::size_t kReferralHeadLen = sizeof kReferralHead - 1;

LDAPRequest *root_of(LDAPRequest *lr)
{
    while (lr->lr_parent != nullptr) lr = lr->lr_parent;
    return lr;
}

// Whether the root request may go to another server at all. A bind carries
// the caller's credentials, which must reach no server but the one the
// caller chose (a referred server gets only what the rebind callback sends);
// an extended request has no DN for a URL to replace and may carry
// credentials of its own (a password change).
bool may_follow(LDAPRequest *root)
{
    if (root->lr_ber == nullptr) return false;
    BerElement tmp = *root->lr_ber;
    ber_len_t len;
    ber_int_t id;
    if (ber_skip_tag(&tmp, &len) == BER_NOTAG || ber_get_int(&tmp, &id) == BER_NOTAG) return true;
    const ber_tag_t tag = ber_peek_tag(&tmp, &len);
    return tag != LDAP_REQ_BIND && tag != LDAP_REQ_EXTENDED;
}

// Whether referrals that arrived for lr may be followed: not beyond the hop
// limit, and not for a root request that is never sent on. When not, the
// reason goes to the log, under the name of the chaser that asks.
bool within_reach(LDAP *ld, LDAPRequest *lr, const char *chaser)
{
    if (lr->lr_parentcnt >= ld->ld_options.ldo_refhoplimit) {
        ldap_log_printf(nullptr, LDAP_DEBUG_ANY, "more than %d referral hops (dropping)\n",
                        ld->ld_options.ldo_refhoplimit);
        return false;
    }
    if (!may_follow(root_of(lr))) {
        LDAP_INT_TRACE("%s: a bind or extended request is not sent on\n", chaser);
        return false;
    }
    return true;
}

// An empty DN in a URL names no DN at all.
void drop_empty_dn(LDAPURLDesc *srv)
{
    if (srv->lud_dn != nullptr && srv->lud_dn[0] == '\0') {
        ber_memfree(srv->lud_dn);
        srv->lud_dn = nullptr;
    }
}

// The request with that id, whatever its state: a request that completed
// while references for it waited on a binding connection may still be
// waiting for its other children.
LDAPRequest *request_by_id(LDAP *ld, ber_int_t msgid)
{
    for (LDAPRequest *lr = ld->ld_requests; lr != nullptr; lr = lr->lr_next)
        if (lr->lr_msgid == msgid) return lr;
    return nullptr;
}

// Puts the list (taken over) at the end of lc's rebind queue, for request
// lr. 0, or -1 with ld_errno LDAP_NO_MEMORY and the list still the caller's.
int queue_referrals(LDAP *ld, LDAPConn *lc, char **refs, const LDAPRequest *lr, int sref)
{
    std::size_t n = 0;
    if (lc->lconn_rebind_queue != nullptr)
        while (lc->lconn_rebind_queue[n].re_refs != nullptr) ++n;
    ber_len_t bytes;
    if (!lber::mul_len(static_cast<ber_len_t>(n + 2), sizeof(LDAPRebindEntry), &bytes)) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
    auto *q = static_cast<LDAPRebindEntry *>(ber_memrealloc(lc->lconn_rebind_queue, bytes));
    if (q == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
    q[n] = LDAPRebindEntry{refs, lr->lr_msgid, sref};
    q[n + 1] = LDAPRebindEntry{nullptr, 0, 0};
    lc->lconn_rebind_queue = q;
    return 0;
}

// Takes the oldest list off lc's rebind queue; the queue goes when empty.
LDAPRebindEntry dequeue_referrals(LDAPConn *lc)
{
    LDAPRebindEntry *q = lc->lconn_rebind_queue;
    const LDAPRebindEntry first = q[0];
    std::size_t n = 1;
    while (q[n].re_refs != nullptr) {
        q[n - 1] = q[n];
        ++n;
    }
    q[n - 1] = LDAPRebindEntry{nullptr, 0, 0};
    if (q[0].re_refs == nullptr) {
        ber_memfree(q);
        lc->lconn_rebind_queue = nullptr;
    }
    return first;
}

// Sends, now that the bind on lc is done, what waited for it: each list for
// the request it arrived for, if that is still there. A list that cannot
// be followed now is only traced: its message is gone already.
void drain_rebind_queue(LDAP *ld, LDAPConn *lc)
{
    // Following a list may read answers, and an answer may release the
    // connection's last request: this reference keeps it until done.
    ldap_int_use_connection(ld, lc);
    while (lc->lconn_rebind_queue != nullptr && lc->lconn_rebind_inprogress == 0) {
        const LDAPRebindEntry e = dequeue_referrals(lc);
        LDAPRequest *lr = request_by_id(ld, e.re_msgid);
        if (lr == nullptr) {
            ldap_log_printf(nullptr, LDAP_DEBUG_ANY,
                            "ldap_chase_v3referrals: request %d gone, queued referral dropped\n",
                            e.re_msgid);
            ldap_charray_free(e.re_refs);
            continue;
        }
        char *unfollowed = nullptr;
        int hadref = 0;
        if (ldap_chase_v3referrals(ld, lr, e.re_refs, e.re_sref, &unfollowed, &hadref) < 0)
            ldap_log_printf(nullptr, LDAP_DEBUG_ANY,
                            "ldap_chase_v3referrals: queued referral for request %d not followed\n",
                            e.re_msgid);
        ber_memfree(unfollowed);
    }
    ldap_free_connection(ld, lc, 0, 1);
}

// Finds "Referral:\n" in text, in any case, at a place that leaves room for
// the whole word; NULL when there is none.
char *find_referral_head(char *text)
{
    const std::size_t len = std::strlen(text);
    for (std::size_t i = 0; i + kReferralHeadLen <= len; ++i)
        if (strncasecmp(text + i, kReferralHead, kReferralHeadLen) == 0) return text + i;
    return nullptr;
}

// Appends url to what could not be followed; false when memory ran out.
bool note_unfollowed(LDAP *ld, lber::Owned<char> &unfollowed, const char *url)
{
    char *grown = unfollowed.release();
    const bool ok = ldap_append_referral(ld, &grown, url) == 0;
    unfollowed.reset(grown);
    return ok;
}

}  // namespace

int ldap_chase_v3referrals(LDAP *ld, LDAPRequest *lr, char **refs, int sref, char **errstrp,
                           int *hadrefp)
{
    ld->ld_errno = LDAP_SUCCESS;
    *hadrefp = 0;
    LDAP_INT_TRACE("ldap_chase_v3referrals\n");
    ldapint::OwnedCharray list(refs);  // the list is the chaser's
    if (refs == nullptr || refs[0] == nullptr) return 0;

    lber::Owned<char> unfollowed;
    int count = 0;
    bool failed = false;
    auto note = [&](const char *url) { return note_unfollowed(ld, unfollowed, url); };

    if (!within_reach(ld, lr, "ldap_chase_v3referrals")) {
        for (char **r = list.get(); *r != nullptr && note(*r); ++r) {
        }
        failed = true;
    } else {
        LDAPRequest *root = root_of(lr);
        std::size_t i = 0;
        while (list.get()[i] != nullptr) {
            const char *url = list.get()[i];
            LDAPURLDesc *parsed = nullptr;
            if (ldap_url_parse_ext(url, &parsed) != LDAP_URLERR_NONE) {
                // The rest of a list that holds garbage is not trusted.
                note(url);
                failed = true;
                break;
            }
            OwnedUrl srv(parsed);
            if (srv->lud_crit_exts > 0) {
                // An extension the library does not know, marked critical:
                // following the URL anyway would ignore what it asks.
                note(url);
                failed = true;
                break;
            }
            drop_empty_dn(srv.get());

            LDAPConn *binding = ldap_int_find_connection(ld, srv.get(), 1);
            if (binding != nullptr && binding->lconn_rebind_inprogress) {
                LDAP_INT_TRACE("ldap_chase_v3referrals: queue referral \"%s\"\n", url);
                // The queue gets this URL and those after it.
                char **rest = list.get() + i;
                std::size_t n = 0;
                while (rest[n] != nullptr) ++n;
                char **queued = lber::alloc_array<char *>(n + 1);
                if (queued == nullptr) {
                    ld->ld_errno = LDAP_NO_MEMORY;
                    failed = true;
                    break;
                }
                std::memcpy(queued, rest, n * sizeof(char *));
                if (queue_referrals(ld, binding, queued, lr, sref) != 0) {
                    ber_memfree(queued);
                    failed = true;
                    break;
                }
                // Those strings are the queue's now; the ones before stay ours.
                rest[0] = nullptr;
                *hadrefp = 1;
                count = 1;
                break;
            }

            if (sref == 1 && srv->lud_dn == nullptr) {
                srv->lud_dn = ber_strdup("");
                if (srv->lud_dn == nullptr) {
                    ld->ld_errno = LDAP_NO_MEMORY;
                    failed = true;
                    break;
                }
            }

            const auto msgid = static_cast<ber_int_t>(++ld->ld_msgid);
            ber_tag_t type = 0;
            BerElement *ber =
                ldap_int_re_encode_request(ld, root->lr_ber, msgid, sref, srv.get(), &type);
            if (ber == nullptr) {
                failed = true;
                break;
            }
            LDAP_INT_TRACE("ldap_chase_v3referral: msgid %d, url \"%s\"\n", lr->lr_msgid, url);
            LDAPreqinfo info{static_cast<ber_uint_t>(root->lr_origid), static_cast<int>(type),
                             const_cast<char *>(url)};
            if (ldap_send_server_request(ld, ber, msgid, root, srv.get(), nullptr, &info) < 0) {
                ldap_log_printf(nullptr, LDAP_DEBUG_ANY, "Unable to chase referral \"%s\" (%s)\n",
                                url, ldap_err2string(ld->ld_errno));
                if (!note(url)) {
                    failed = true;
                    break;
                }
                ++i;
                continue;
            }
            ++count;
            *hadrefp = 1;
            // The child merges into the root, but is as deep as the path
            // that led to it.
            LDAPRequest *child = ldap_find_request_by_msgid(ld, msgid);
            if (child != nullptr) {
                child->lr_parentcnt = lr->lr_parentcnt + 1;
                LDAPConn *lc = child->lr_conn;
                if (lc->lconn_rebind_queue != nullptr) drain_rebind_queue(ld, lc);
            }
            break;
        }
        // Every URL was tried and none could be followed.
        if (!failed && count == 0) failed = true;
    }

    char *old = *errstrp;
    if (failed) {
        ld->ld_errno = LDAP_REFERRAL;
        *errstrp = unfollowed.release();
        ber_memfree(old);
        return -1;
    }
    *errstrp = nullptr;
    ber_memfree(old);
    return count;
}

int ldap_chase_referrals(LDAP *ld, LDAPRequest *lr, char **errstrp, int sref, int *hadrefp)
{
    LDAP_INT_TRACE("ldap_chase_referrals\n");
    ld->ld_errno = LDAP_SUCCESS;
    *hadrefp = 0;
    if (*errstrp == nullptr) return 0;
    char *head = find_referral_head(*errstrp);
    if (head == nullptr) return 0;
    // The text is cut before the referrals; the lines after them are the
    // URLs to follow. They stay with this call until it is done: answers
    // read while a new connection binds may merge other texts into
    // *errstrp meanwhile.
    *head = '\0';
    lber::Owned<char> original(*errstrp);
    *errstrp = nullptr;
    char *urls = head + kReferralHeadLen;

    lber::Owned<char> unfollowed;
    auto note = [&](const char *line) { return note_unfollowed(ld, unfollowed, line); };
    // Takes the next line out of urls (NUL-terminated in place); NULL at
    // the end. Empty lines name nothing.
    auto next_line = [&]() -> char * {
        while (*urls == '\n' || *urls == '\r') ++urls;
        if (*urls == '\0') return nullptr;
        char *line = urls;
        char *end = std::strchr(line, '\n');
        if (end != nullptr) {
            *end = '\0';
            urls = end + 1;
        } else {
            urls = line + std::strlen(line);
        }
        const std::size_t n = std::strlen(line);
        if (n > 0 && line[n - 1] == '\r') line[n - 1] = '\0';
        return line;
    };

    // The text left is what could not be followed, NULL when nothing.
    auto finish = [&](int rc) {
        ber_memfree(*errstrp);
        *errstrp = unfollowed.release();
        return rc;
    };

    if (!within_reach(ld, lr, "ldap_chase_referrals")) {
        // Left to the caller as referrals not followed, not as success.
        while (char *line = next_line()) {
            *hadrefp = 1;
            if (!note(line)) return finish(-1);
        }
        return finish(0);
    }

    LDAPRequest *root = root_of(lr);
    ber_int_t followed = 0;
    while (followed == 0) {
        char *line = next_line();
        if (line == nullptr) break;
        LDAPURLDesc *parsed = nullptr;
        if (ldap_url_parse_ext(line, &parsed) != LDAP_URLERR_NONE || parsed->lud_crit_exts > 0) {
            ldap_free_urldesc(parsed);
            LDAP_INT_TRACE("ignoring unknown referral <%s>\n", line);
            *hadrefp = 1;
            if (!note(line)) return finish(-1);
            continue;
        }
        OwnedUrl srv(parsed);
        drop_empty_dn(srv.get());
        LDAP_INT_TRACE("chasing LDAP referral: <%s>\n", line);
        *hadrefp = 1;
        const auto msgid = static_cast<ber_int_t>(++ld->ld_msgid);
        ber_tag_t type = 0;
        BerElement *ber = ldap_int_re_encode_request(ld, root->lr_ber, msgid, sref, srv.get(), &type);
        if (ber == nullptr) return finish(-1);
        LDAPreqinfo info{static_cast<ber_uint_t>(root->lr_origid), static_cast<int>(type), line};
        if (ldap_send_server_request(ld, ber, msgid, lr, srv.get(), nullptr, &info) < 0) {
            ldap_log_printf(nullptr, LDAP_DEBUG_ANY, "Unable to chase referral (%s)\n",
                            ldap_err2string(ld->ld_errno));
            if (!note(line)) return finish(-1);
            continue;
        }
        followed = msgid;
    }
    // Lines after the one followed are neither followed nor reported: the
    // first that worked answers for all of them.
    return finish(followed > 0 ? followed : 0);
}

BerElement *ldap_int_re_encode_request(LDAP *ld, BerElement *origber, ber_int_t msgid, int sref,
                                       LDAPURLDesc *srv, ber_tag_t *type)
{
    LDAP_INT_TRACE("re_encode_request: new msgid %ld, new dn <%s>\n", static_cast<long>(msgid),
                   srv->lud_dn != nullptr ? srv->lud_dn : "NONE");
    auto decoding_error = [&]() -> BerElement * {
        ld->ld_errno = LDAP_DECODING_ERROR;
        return nullptr;
    };
    // The root's element is read from a copy, so that it stays rewound for
    // the next referral.
    BerElement tmp = *origber;
    ber_len_t len;
    if (ber_skip_tag(&tmp, &len) != LBER_SEQUENCE) return decoding_error();
    char *const msg_end = lber::ptr_add(tmp.ber_ptr, len);
    if (lber::octets_left(tmp.ber_ptr, tmp.ber_end) < len) return decoding_error();
    tmp.ber_end = msg_end;
    ber_int_t oldid;
    if (ber_get_int(&tmp, &oldid) == BER_NOTAG) return decoding_error();
    const ber_tag_t tag = ber_skip_tag(&tmp, &len);
    if (tag == BER_NOTAG || lber::octets_left(tmp.ber_ptr, msg_end) < len) return decoding_error();
    char *const op_end = lber::ptr_add(tmp.ber_ptr, len);

    lber::Owned<char> dn;
    ber_int_t version = 0;
    ber_int_t scope = 0;
    if (tag == LDAP_REQ_DELETE) {
        // The whole operation is the DN.
        dn.reset(lber::dup_bytes(tmp.ber_ptr, len));
        if (!dn) {
            ld->ld_errno = LDAP_NO_MEMORY;
            return nullptr;
        }
    } else {
        BerElement op = tmp;
        op.ber_end = op_end;
        char *text = nullptr;
        if (tag == LDAP_REQ_BIND && ber_get_int(&op, &version) == BER_NOTAG) return decoding_error();
        if (ber_get_stringa(&op, &text) == BER_NOTAG) return decoding_error();
        dn.reset(text);
        if (tag == LDAP_REQ_SEARCH && ber_get_enum(&op, &scope) == BER_NOTAG) return decoding_error();
        tmp = op;
    }

    const char *newdn = srv->lud_dn != nullptr ? srv->lud_dn : dn.get();
    if (tag == LDAP_REQ_SEARCH) {
        if (srv->lud_scope != -1)
            scope = srv->lud_scope;
        else if (sref != 0 && scope != LDAP_SCOPE_SUBTREE)
            scope = LDAP_SCOPE_BASE;
    }

    lber::OwnedElement ber(ldap_alloc_ber_with_options(ld));
    if (!ber) return nullptr;
    auto encoding_error = [&]() -> BerElement * {
        ld->ld_errno = LDAP_ENCODING_ERROR;
        return nullptr;
    };
    int rc;
    if (tag == LDAP_REQ_BIND)
        rc = ber_printf(ber.get(), "{it{is", msgid, tag, version, newdn);
    else if (tag == LDAP_REQ_DELETE)
        rc = ber_printf(ber.get(), "{its}", msgid, tag, newdn);
    else if (tag == LDAP_REQ_SEARCH)
        rc = ber_printf(ber.get(), "{it{se", msgid, tag, newdn, scope);
    else
        rc = ber_printf(ber.get(), "{it{s", msgid, tag, newdn);
    if (rc == -1) return encoding_error();

    if (tag != LDAP_REQ_DELETE) {
        // The rest of the operation as it was, then the request's controls.
        const std::size_t rest = lber::octets_left(tmp.ber_ptr, op_end);
        if (rest != 0 && ber_write(ber.get(), tmp.ber_ptr, static_cast<ber_len_t>(rest), 0) !=
                             static_cast<ber_slen_t>(rest))
            return encoding_error();
        if (ber_printf(ber.get(), "}") == -1) return encoding_error();
        const std::size_t ctrls = lber::octets_left(op_end, msg_end);
        if (ctrls != 0 && ber_write(ber.get(), op_end, static_cast<ber_len_t>(ctrls), 0) !=
                              static_cast<ber_slen_t>(ctrls))
            return encoding_error();
        if (ber_printf(ber.get(), "}") == -1) return encoding_error();
    }
    *type = tag;
    return ber.release();
}

int ldap_int_rebind_anonymous(LDAP *ld)
{
    return ldap_bind_s(ld, "", "", static_cast<int>(LDAP_AUTH_SIMPLE));
}

int ldap_append_referral(LDAP *ld, char **referralsp, const char *s)
{
    const std::size_t slen = std::strlen(s);
    if (*referralsp == nullptr) {
        ber_len_t size;
        if (!lber::add_len(static_cast<ber_len_t>(slen), sizeof kReferralHead, &size)) {
            ld->ld_errno = LDAP_NO_MEMORY;
            return -1;
        }
        auto *text = static_cast<char *>(ber_memalloc(size));
        if (text == nullptr) {
            ld->ld_errno = LDAP_NO_MEMORY;
            return -1;
        }
        std::memcpy(text, kReferralHead, kReferralHeadLen);
        std::memcpy(text + kReferralHeadLen, s, slen + 1);
        *referralsp = text;
        return 0;
    }
    const std::size_t old = std::strlen(*referralsp);
    ber_len_t size;
    if (!lber::add_len(static_cast<ber_len_t>(old), static_cast<ber_len_t>(slen + 2), &size)) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
    auto *text = static_cast<char *>(ber_memrealloc(*referralsp, size));
    if (text == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
    }
    text[old] = '\n';
    std::memcpy(text + old + 1, s, slen + 1);
    *referralsp = text;
    return 0;
}

int ldap_int_append_referral_list(LDAP *ld, char **referralsp, const char *list)
{
    if (std::strncmp(list, kReferralHead, kReferralHeadLen) == 0) list += kReferralHeadLen;
    if (*list == '\0') return 0;
    return ldap_append_referral(ld, referralsp, list);
}
