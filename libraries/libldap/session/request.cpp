// Outstanding requests and the connections they travel on.
//
// Every request sent and not yet answered has an LDAPRequest in the handle's
// list ld_requests, newest first; every open connection an LDAPConn in
// ld_conns, newest first. A connection counts its references: one per
// request outstanding on it, one held by the handle for the default
// connection (so that request completions never close it) and one while a
// rebind runs on it. A referral connection whose last reference goes is
// closed, with an unbind request sent first.
//
// Requests sent to follow referrals are children: each counts in its
// parent's lr_outrefcnt until it completes, and all of them hang on the
// root's referral chain (lr_refnext), right behind the request they were
// sent for. The root owns the chain and releases it with itself.
#include <strings.h>

#include <cstring>
#include <ctime>

#include "ldap-int.h"
#include "ldap_log.h"
#include "session/trace.h"
#include "ldap_pvt.h"

namespace {

bool has_descriptor(Sockbuf *sb)
{
    ber_socket_t fd = -1;
    return ber_sockbuf_ctrl(sb, SBCTL_GET_FD, &fd) == 1 && fd != -1;
}

// Unlinks lr from ld_requests and releases it with what it owns; its
// referral links are the caller's business.
void release_request(LDAP *ld, LDAPRequest *lr)
{
    if (lr->lr_prev != nullptr)
        lr->lr_prev->lr_next = lr->lr_next;
    else
        ld->ld_requests = lr->lr_next;
    if (lr->lr_next != nullptr) lr->lr_next->lr_prev = lr->lr_prev;
    ber_free(lr->lr_ber, 1);
    ber_memfree(lr->lr_res_error);
    ber_memfree(lr->lr_res_matched);
    ber_memfree(lr);
}

// A server given without a host (the loopback default) matches nothing, so
// such a connection is never shared with a referral. The schemes must agree
// too: a referral to "ldaps" must never travel over a plain connection that
// happens to go to the same host and port.
bool same_server(const LDAPURLDesc *a, const LDAPURLDesc *b)
{
    return a != nullptr && b != nullptr && a->lud_host != nullptr && a->lud_host[0] != '\0' &&
           b->lud_host != nullptr && b->lud_host[0] != '\0' &&
           strcasecmp(a->lud_host, b->lud_host) == 0 && a->lud_port == b->lud_port &&
           a->lud_scheme != nullptr && b->lud_scheme != nullptr &&
           strcasecmp(a->lud_scheme, b->lud_scheme) == 0;
}

void unlink_connection(LDAP *ld, LDAPConn *lc)
{
    for (LDAPConn **p = &ld->ld_conns; *p != nullptr; p = &(*p)->lconn_next) {
        if (*p == lc) {
            *p = lc->lconn_next;
            return;
        }
    }
}

// Takes the socket out of a socket buffer that outlives the connection (the
// handle's own): the socket is closed and the layers go, the record stays.
void reset_sockbuf(Sockbuf *sb)
{
    ber_int_sb_close(sb);
    ber_int_sb_destroy(sb);
}

// Binds on lc, a connection opened to follow a referral. For the time of the
// bind lc is the default connection, since the bind operations send there.
int rebind(LDAP *ld, LDAPConn *lc, const LDAPreqinfo *bind)
{
    LDAPConn *saved = ld->ld_defconn;
    ++lc->lconn_refcnt;
    ld->ld_defconn = lc;
    int rc;
    if (ld->ld_options.ldo_rebindproc != nullptr) {
        LDAP_INT_TRACE("Call application rebindproc\n");
        rc = ld->ld_options.ldo_rebindproc(ld, bind->ri_url, bind->ri_request,
                                           static_cast<ber_int_t>(bind->ri_msgid));
    } else {
        LDAP_INT_TRACE("anonymous rebind via ldap_bind_s\n");
        rc = ldap_int_rebind_anonymous(ld);
    }
    ld->ld_defconn = saved;
    --lc->lconn_refcnt;
    return rc;
}

}  // namespace

int (*ldap_int_test_open_connection)(LDAP *, LDAPConn *, LDAPURLDesc *, int) = nullptr;

BerElement *ldap_alloc_ber_with_options(LDAP *ld)
{
    BerElement *ber = ber_alloc_t(ld->ld_lberoptions);
    if (ber == nullptr) ld->ld_errno = LDAP_NO_MEMORY;
    return ber;
}

ber_int_t ldap_send_initial_request(LDAP *ld, ber_tag_t, const char *, BerElement *ber)
{
    LDAP_INT_TRACE("ldap_send_initial_request\n");
    // A default connection that was lost stays lost: opening a new one
    // behind the caller's back would lose the bind and the state the
    // caller set up on the old one.
    if (ld->ld_defconn != nullptr && ld->ld_defconn->lconn_status == LDAP_CONNST_CLOSED) {
        ber_free(ber, 1);
        ld->ld_errno = LDAP_SERVER_DOWN;
        return -1;
    }
    if (!has_descriptor(ld->ld_sb)) {
        if (ldap_open_defconn(ld) < 0) {
            ber_free(ber, 1);
            return -1;
        }
        LDAP_INT_TRACE("ldap_open_defconn: successful\n");
    }
    return ldap_send_server_request(ld, ber, static_cast<ber_int_t>(ld->ld_msgid), nullptr,
                                    nullptr, nullptr, nullptr);
}

ber_int_t ldap_send_server_request(LDAP *ld, BerElement *ber, ber_int_t msgid,
                                   LDAPRequest *parentreq, LDAPURLDesc *srvlist, LDAPConn *lc,
                                   LDAPreqinfo *bind)
{
    LDAP_INT_TRACE("ldap_send_server_request\n");
    ld->ld_errno = LDAP_SUCCESS;

    // The bind on a new referral connection reads results; the parent must
    // not look finished to it while this child is not yet counted.
    bool counted = false;
    if (lc == nullptr) {
        if (srvlist == nullptr) {
            lc = ld->ld_defconn;
        } else {
            lc = ldap_int_find_connection(ld, srvlist, 1);
            if (lc == nullptr) {
                if (bind != nullptr && parentreq != nullptr) {
                    ++parentreq->lr_outrefcnt;
                    counted = true;
                }
                lc = ldap_new_connection(ld, srvlist, 0, 1, bind);
            }
        }
    }
    auto uncount = [&] {
        if (counted) --parentreq->lr_outrefcnt;
    };

    if (lc == nullptr || lc->lconn_status != LDAP_CONNST_CONNECTED) {
        ber_free(ber, 1);
        if (ld->ld_errno == LDAP_SUCCESS) ld->ld_errno = LDAP_SERVER_DOWN;
        uncount();
        return -1;
    }
    ldap_int_use_connection(ld, lc);

    LDAPRequest *lr = lber::alloc_array<LDAPRequest>(1);
    if (lr == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        ldap_free_connection(ld, lc, 0, 0);
        ber_free(ber, 1);
        uncount();
        return -1;
    }
    lr->lr_msgid = msgid;
    lr->lr_status = LDAP_REQST_INPROGRESS;
    lr->lr_res_errno = LDAP_SUCCESS;
    lr->lr_ber = ber;
    lr->lr_conn = lc;
    if (parentreq != nullptr) {
        if (!counted) ++parentreq->lr_outrefcnt;
        lr->lr_origid = parentreq->lr_origid;
        lr->lr_parentcnt = parentreq->lr_parentcnt + 1;
        lr->lr_parent = parentreq;
        lr->lr_refnext = parentreq->lr_refnext;
        parentreq->lr_refnext = lr;
    } else {
        lr->lr_origid = msgid;
    }
    lr->lr_next = ld->ld_requests;
    if (lr->lr_next != nullptr) lr->lr_next->lr_prev = lr;
    ld->ld_requests = lr;

    if (ldap_int_flush_request(ld, lc, ber) != 0) {
        ldap_free_request(ld, lr);
        ldap_free_connection(ld, lc, 0, 0);
        return -1;
    }
    // A root keeps its request, rewound, for re-encoding when a referral
    // names another server.
    if (parentreq == nullptr) ber_reset(ber, 1);

    // Without a place in the descriptor sets no answer could be waited for.
    if (ldap_mark_select_read(ld, lc->lconn_sb) != 0) {
        ld->ld_errno = LDAP_SERVER_DOWN;
        ldap_free_request(ld, lr);
        ldap_free_connection(ld, lc, 0, 0);
        return -1;
    }
    ld->ld_errno = LDAP_SUCCESS;
    return msgid;
}

LDAPConn *ldap_new_connection(LDAP *ld, LDAPURLDesc *srvlist, int use_ldsb, int connect,
                              LDAPreqinfo *bind)
{
    LDAP_INT_TRACE("ldap_new_connection\n");
    lber::Owned<LDAPConn> lc(lber::alloc_array<LDAPConn>(1));
    if (!lc) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return nullptr;
    }
    if (use_ldsb) {
        lc->lconn_sb = ld->ld_sb;
    } else {
        lc->lconn_sb = ber_sockbuf_alloc();
        if (lc->lconn_sb == nullptr) {
            ld->ld_errno = LDAP_NO_MEMORY;
            return nullptr;
        }
        ber_sockbuf_ctrl(lc->lconn_sb, SBCTL_SET_MAX_INCOMING, &ld->ld_options.ldo_max_incoming);
    }
    auto drop_sockbuf = [&] {
        if (use_ldsb)
            reset_sockbuf(lc->lconn_sb);
        else
            ber_sockbuf_free(lc->lconn_sb);
    };

    if (connect) {
        auto *open = ldap_int_test_open_connection != nullptr ? ldap_int_test_open_connection
                                                             : ldap_int_open_connection;
        LDAPURLDesc *srv = srvlist;
        while (srv != nullptr && open(ld, lc.get(), srv, 0) != 0)
            srv = srv->lud_next;
        if (srv == nullptr) {
            // A last server that was reached but whose TLS did not start
            // gives its own code; the reason is in ld_error.
            const bool tls_failed = errno == LDAP_INT_TLS_FAILED_ERRNO;
            if (!use_ldsb) ber_sockbuf_free(lc->lconn_sb);
            ld->ld_errno = tls_failed ? LDAP_CONNECT_ERROR : LDAP_SERVER_DOWN;
            return nullptr;
        }
        // Without the copy the connection could never be found again for
        // a referral, and its server could not be named: give it up.
        lc->lconn_server = ldap_url_dup(srv);
        if (lc->lconn_server == nullptr) {
            drop_sockbuf();
            ld->ld_errno = LDAP_NO_MEMORY;
            return nullptr;
        }
    }

    lc->lconn_status = LDAP_CONNST_CONNECTED;
    lc->lconn_next = ld->ld_conns;
    ld->ld_conns = lc.get();
    LDAPConn *conn = lc.release();

    if (bind != nullptr) {
        conn->lconn_rebind_inprogress = 1;
        if (rebind(ld, conn, bind) != 0) {
            ldap_free_connection(ld, conn, 1, 0);
            return nullptr;
        }
        conn->lconn_rebind_inprogress = 0;
    }
    return conn;
}

LDAPConn *ldap_int_find_connection(LDAP *ld, LDAPURLDesc *srv, int any)
{
    for (LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next) {
        // A lost connection serves nothing more; a referral to its server
        // opens a new one.
        if (lc->lconn_status != LDAP_CONNST_CONNECTED) continue;
        for (LDAPURLDesc *u = srv; u != nullptr; u = any ? u->lud_next : nullptr)
            if (same_server(lc->lconn_server, u)) return lc;
    }
    return nullptr;
}

void ldap_int_use_connection(LDAP *, LDAPConn *lc)
{
    ++lc->lconn_refcnt;
    lc->lconn_lastused = std::time(nullptr);
}

void ldap_free_connection(LDAP *ld, LDAPConn *lc, int force, int unbind)
{
    LDAP_INT_TRACE("ldap_free_connection\n");
    if (lc == nullptr) return;
    if (!force) {
        --lc->lconn_refcnt;
        // The default connection goes only with the handle: its record is
        // what ld_defconn points at.
        if (lc->lconn_refcnt > 0 || lc == ld->ld_defconn) {
            lc->lconn_lastused = std::time(nullptr);
            LDAP_INT_TRACE("ldap_free_connection: refcnt %d\n", lc->lconn_refcnt);
            return;
        }
    }

    if (lc->lconn_status == LDAP_CONNST_CONNECTED) {
        ldap_mark_select_clear(ld, lc->lconn_sb);
        if (unbind) ldap_send_unbind(ld, lc->lconn_sb, nullptr, nullptr);
    }
    ber_free(lc->lconn_ber, 1);
    ber_memfree(lc->lconn_lost_error);
    unlink_connection(ld, lc);
    ldap_free_urldesc(lc->lconn_server);
    if (lc->lconn_sb != ld->ld_sb) ber_sockbuf_free(lc->lconn_sb);
    if (lc->lconn_rebind_queue != nullptr) {
        for (LDAPRebindEntry *q = lc->lconn_rebind_queue; q->re_refs != nullptr; ++q)
            ber_memvfree(reinterpret_cast<void **>(q->re_refs));
        ber_memfree(lc->lconn_rebind_queue);
    }
    if (ld->ld_defconn == lc) ld->ld_defconn = nullptr;
    ber_memfree(lc);
    LDAP_INT_TRACE("ldap_free_connection: actually freed\n");
}

void ldap_free_request(LDAP *ld, LDAPRequest *lr)
{
    LDAP_INT_TRACE("ldap_free_request (origid %d, msgid %d)\n", lr->lr_origid, lr->lr_msgid);
    if (lr->lr_parent != nullptr) {
        --lr->lr_parent->lr_outrefcnt;
        LDAPRequest *root = lr->lr_parent;
        while (root->lr_parent != nullptr) root = root->lr_parent;
        for (LDAPRequest **p = &root->lr_refnext; *p != nullptr; p = &(*p)->lr_refnext) {
            if (*p == lr) {
                *p = lr->lr_refnext;
                break;
            }
        }
    } else {
        // Everything on a root's chain was sent on its behalf and goes with
        // it, whatever its own parent.
        for (LDAPRequest *c = lr->lr_refnext; c != nullptr;) {
            LDAPRequest *next = c->lr_refnext;
            release_request(ld, c);
            c = next;
        }
    }
    release_request(ld, lr);
}

LDAPRequest *ldap_find_request_by_msgid(LDAP *ld, ber_int_t msgid)
{
    for (LDAPRequest *lr = ld->ld_requests; lr != nullptr; lr = lr->lr_next) {
        if (lr->lr_status != LDAP_REQST_COMPLETED && lr->lr_msgid == msgid) return lr;
    }
    return nullptr;
}

int ldap_open_defconn(LDAP *ld)
{
    ld->ld_defconn = ldap_new_connection(ld, ld->ld_options.ldo_defludp, 1, 1, nullptr);
    if (ld->ld_defconn == nullptr) {
        if (ld->ld_errno != LDAP_CONNECT_ERROR) ld->ld_errno = LDAP_SERVER_DOWN;
        return -1;
    }
    ++ld->ld_defconn->lconn_refcnt;
    return 0;
}

void ldap_int_connection_lost(LDAP *ld, LDAPConn *lc, const char *why)
{
    if (lc->lconn_status == LDAP_CONNST_CLOSED) return;
    LDAP_INT_TRACE("ldap_int_connection_lost: %s\n", why != nullptr ? why : "");
    ldap_mark_select_clear(ld, lc->lconn_sb);
    // A message half read is lost with the stream it came on.
    ber_free(lc->lconn_ber, 1);
    lc->lconn_ber = nullptr;
    reset_sockbuf(lc->lconn_sb);
    lc->lconn_status = LDAP_CONNST_CLOSED;
    if (why != nullptr) lc->lconn_lost_error = lber::dup_bytes(why, std::strlen(why));
}

bool ldap_int_request_lost(LDAP *ld, ber_int_t msgid)
{
    if (msgid <= 0) return false;
    for (const LDAPRequest *lr = ld->ld_requests; lr != nullptr; lr = lr->lr_next) {
        if (lr->lr_origid != msgid || lr->lr_status == LDAP_REQST_COMPLETED) continue;
        const LDAPConn *lc = lr->lr_conn;
        if (lc == nullptr || lc->lconn_status != LDAP_CONNST_CLOSED) continue;
        // What an earlier answer said is no part of this failure; the
        // reason the connection went (a server's notice) is.
        ldap_int_local_error(ld, LDAP_SERVER_DOWN);
        if (lc->lconn_lost_error != nullptr)
            ld->ld_error = lber::dup_bytes(lc->lconn_lost_error, std::strlen(lc->lconn_lost_error));
        return true;
    }
    return false;
}
