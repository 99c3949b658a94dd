/* Private records of the LDAP layers: the session handle and its option
 * block, requests, connections and queued messages. Shared by the files of
 * libraries/libldap and src/; never installed. */
#ifndef LDAP_INT_H
#define LDAP_INT_H

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string_view>

#include "lber-int.h"
#include "ldap.h"

/* ldapoptions.ldo_valid */
inline constexpr short LDAP_INT_UNINITIALIZED = 0;
inline constexpr short LDAP_INT_INITIALIZED = 1;  /* the library-wide block */
inline constexpr short LDAP_INT_VALID_SESSION = 2; /* the block of a live handle */

/* Bits of ldapoptions.ldo_booleans. */
inline constexpr unsigned LDAP_BOOL_REFERRALS = 0;
inline constexpr unsigned LDAP_BOOL_RESTART = 1;

/* Default of ldo_max_incoming: above the largest entries real directories
 * hold (groups of a million members), far below what a hostile length
 * could make the reader allocate. */
inline constexpr ber_len_t LDAP_INT_DEFAULT_MAX_INCOMING = 256u * 1024 * 1024;

/* The option block: embedded in every handle and once library-wide. */
struct ldapoptions {
    short ldo_valid;
    int ldo_debug;
    struct timeval *ldo_tm_api;
    struct timeval *ldo_tm_net;
    int ldo_version;
    int ldo_deref;
    int ldo_timelimit;
    int ldo_sizelimit;
    LDAPURLDesc *ldo_defludp;
    int ldo_defport;
    char *ldo_defbase;
    char *ldo_defbinddn;
    int ldo_refhoplimit;
    LDAPControl **ldo_sctrls;
    LDAPControl **ldo_cctrls;
    LDAP_REBIND_PROC *ldo_rebindproc;
    unsigned ldo_booleans;
    ber_len_t ldo_max_incoming; /* longest message accepted; 0: no limit */
    /* TLS settings (LDAP_OPT_X_TLS_*): texts owned by the block, each
     * handle holding its own copies. */
    char *ldo_tls_cacertfile;
    char *ldo_tls_cacertdir;
    char *ldo_tls_certfile;
    char *ldo_tls_keyfile;
    char *ldo_tls_ciphers;
    int ldo_tls_verify;
    int ldo_tls_protocol_min;
};

inline bool ldap_int_bool_get(const ldapoptions *lo, unsigned bit) noexcept
{
    return (lo->ldo_booleans & (1u << bit)) != 0;
}
inline void ldap_int_bool_set(ldapoptions *lo, unsigned bit, bool on) noexcept
{
    if (on)
        lo->ldo_booleans |= 1u << bit;
    else
        lo->ldo_booleans &= ~(1u << bit);
}

struct ldapmsg;
struct ldapreq;
struct ldap_conn;
struct ldapcache;

/* The session handle. */
/* How far the handle's latest walk over an entry's attribute names has come
 * (ops/entry.cpp), so that the values of the attribute just walked to are
 * found without searching the list from its start. Offsets count from the
 * buffer of the element it was recorded on. It belongs to the message whose
 * lm_serial is aw_serial; 0 means nothing is known. */
struct ldap_int_attr_walk {
    std::uint64_t aw_serial;     /* the walked message's lm_serial */
    const char *aw_buf;          /* lm_ber->ber_buf when recorded */
    ber_len_t aw_origin;         /* lm_ber->ber_ptr then */
    ber_len_t aw_limit;          /* lm_ber->ber_end then */
    ber_len_t aw_attr;           /* the attribute handed out last */
    ber_len_t aw_name;           /* its type's contents */
    ber_len_t aw_name_len;
    ber_len_t aw_values;         /* its value set */
    ber_len_t aw_values_end;
    ber_len_t aw_next;           /* just past it: where the walk goes on */
    ber_len_t aw_list_end;       /* end of the attribute list */
    ber_len_t aw_covered;        /* aw_before covers the names before this */
    ber_len_t aw_pending;        /* the attribute of aw_pending_sig, or all ones */
    ber_len_t aw_pending_end;    /* its end */
    std::uint32_t aw_pending_sig;
    std::uint64_t aw_before[2];  /* two bits per name before aw_covered */
};

struct ldap {
    Sockbuf *ld_sb;
    struct ldapoptions ld_options;
    unsigned short ld_lberoptions;
    int ld_errno;
    char *ld_error;
    char *ld_matched;
    ber_uint_t ld_msgid;
    struct ldapreq *ld_requests;
    struct ldapmsg *ld_responses;
    ber_int_t *ld_abandoned;
    struct ldapcache *ld_cache;
    struct ldap_conn *ld_defconn;
    struct ldap_conn *ld_conns;
    void *ld_selectinfo;
    /* The TLS context built from the handle's TLS settings at its first TLS
     * connection (an SSL_CTX); NULL until then and after a setting changed. */
    void *ld_tls_ctx;
    /* The latest walk over an entry's attribute names. A walk lives with the
     * handle rather than with each of a chain's messages, which stay small. */
    struct ldap_int_attr_walk ld_walk;
};

/* One message sent that still expects an answer. */
typedef struct ldapreq {
    ber_int_t lr_msgid;
    int lr_status;
    int lr_outrefcnt;
    ber_int_t lr_origid;
    int lr_parentcnt;
    ber_tag_t lr_res_msgtype;
    int lr_res_errno;
    char *lr_res_error;
    char *lr_res_matched;
    BerElement *lr_ber;
    struct ldap_conn *lr_conn;
    struct ldapreq *lr_parent;
    struct ldapreq *lr_refnext;
    struct ldapreq *lr_prev;
    struct ldapreq *lr_next;
} LDAPRequest;

/* lr_status */
inline constexpr int LDAP_REQST_COMPLETED = 0;
inline constexpr int LDAP_REQST_INPROGRESS = 1;
inline constexpr int LDAP_REQST_CHASINGREFS = 2;

/* A referral list that arrived for a server while the bind on a new
 * connection to it ran: the URLs and the request they arrived for (its
 * lr_msgid), so that each list is followed for its own request once the bind
 * is done. A queue ends with an entry whose re_refs is NULL. */
typedef struct ldap_rebind_entry {
    char **re_refs;
    ber_int_t re_msgid;
    int re_sref;
} LDAPRebindEntry;

/* One connection to a server. */
typedef struct ldap_conn {
    Sockbuf *lconn_sb;
    int lconn_refcnt;
    std::time_t lconn_lastused;
    int lconn_rebind_inprogress;
    LDAPRebindEntry *lconn_rebind_queue;
    int lconn_status;
    LDAPURLDesc *lconn_server;
    BerElement *lconn_ber;
    struct ldap_conn *lconn_next;
    char *lconn_lost_error; /* why a closed connection went, or NULL */
    int lconn_eager;        /* a bulk stream: read before waiting (result.cpp) */
} LDAPConn;

/* lconn_status */
inline constexpr int LDAP_CONNST_CONNECTED = 3;
/* The connection is gone (the peer closed it, a message could not be sent
 * or read whole, or the server gave notice of disconnection): its socket is
 * closed, nothing is sent on it any more and what is pending on it fails
 * with LDAP_SERVER_DOWN. The record stays until its last reference goes. */
inline constexpr int LDAP_CONNST_CLOSED = 4;

/* Bind information for a request sent to follow a referral. */
typedef struct ldapreqinfo {
    ber_uint_t ri_msgid;
    int ri_request;
    char *ri_url;
} LDAPreqinfo;

/* A received message; chains hold the messages of one id in arrival order. */
struct ldapmsg {
    ber_int_t lm_msgid;
    ber_tag_t lm_msgtype;
    BerElement *lm_ber;
    struct ldapmsg *lm_chain;
    struct ldapmsg *lm_next;
    std::time_t lm_time;
    /* Tells this message from any other to the handle's record of an
     * attribute walk (ld_walk); 0 until a walk starts on it, zeroed with
     * the record, and never reused while the process runs. */
    std::uint64_t lm_serial;
    /* Only on the first message of a chain in ld_responses: the message
     * after which the next intermediate answer of the chain goes (the last
     * of the intermediate messages that follow the first, or the first
     * itself), so that filing an answer and asking whether the final
     * result is there cost the same however long the chain has grown.
     * NULL when not known; it is then found by walking the chain. */
    struct ldapmsg *lm_append;
    /* Nonzero when the record, its element and the element's contents are
     * one block (session/intake.cpp), released as one by ldap_msgfree. */
    int lm_inline;
};

/* The library-wide option block, initialised lazily on first use. */
extern struct ldapoptions ldap_int_global_options;

/* ---- Initialisation and configuration (session/init.cpp, config.cpp) ---- */

/* Fills the library-wide block once per process: built-in defaults, then
 * (unless LDAPNOINIT is set) the configuration files and the environment.
 * A no-op once gopts->ldo_valid is LDAP_INT_INITIALIZED; dbglvl is unused. */
void ldap_int_initialize(struct ldapoptions *gopts, int *dbglvl);
/* Writes the built-in defaults into gopts and marks it initialised; the
 * debug level is *dbglvl, or 0 for NULL. gopts must own nothing yet. */
void ldap_int_initialize_global_options(struct ldapoptions *gopts, int *dbglvl);

/* Initialises the library-wide block if that has not happened yet. */
inline void ldap_int_ensure_initialized() noexcept
{
    if (ldap_int_global_options.ldo_valid != LDAP_INT_INITIALIZED)
        ldap_int_initialize(&ldap_int_global_options, nullptr);
}

/* Configuration readers; each applies what it finds to the library-wide
 * block. A missing or unreadable file is skipped silently. */
void ldap_int_init_w_conf(const char *file, int userconf);
/* file read as a system file: rows accepted only from users are ignored. */
void ldap_int_init_w_sysconf(const char *file);
/* HOME/file, HOME/.file and file (relative to the current directory). */
void ldap_int_init_w_userconf(const char *file);
/* The variables prefix + keyword (prefix NULL: "LDAP") applied to gopts. */
void ldap_int_init_w_env(struct ldapoptions *gopts, const char *prefix);
/* Path of the system configuration file in force. */
const char *ldap_int_sysconf_path();

/* ---- Handles and options (session/handle.cpp, options.cpp) ---- */

/* Releases a handle and everything it owns in the order of an unbind; sends
 * nothing. For handles that never connected (creation and init failures).
 * NULL is ignored. */
void ldap_int_destroy_handle(LDAP *ld);
/* *dest = a new copy of *src, or NULL for a NULL src: 0. Out of memory:
 * *dest = NULL and 1. Release the copy with ber_memfree. */
int ldap_int_timeval_dup(struct timeval **dest, const struct timeval *src);

/* ---- Controls (ops/controls.cpp) ---- */

/* Deep copy of c (OID, value with a terminating zero byte, criticality);
 * NULL for a NULL c or no memory. Release with ldap_control_free. */
LDAPControl *ldap_control_dup(const LDAPControl *c);
/* Deep copy of a NULL-terminated list; NULL for a NULL or empty list and
 * for no memory. Release with ldap_controls_free. */
LDAPControl **ldap_controls_dup(LDAPControl *const *controls);
/* Appends the server controls ctrls (NULL: the handle's defaults) under
 * [0] to ber. Protocol version 2 drops them, or refuses a critical one with
 * LDAP_NOT_SUPPORTED. 0 or the code, which is also left in ld_errno. */
int ldap_int_put_controls(LDAP *ld, LDAPControl *const *ctrls, BerElement *ber);
/* Reads the controls that may follow an operation in ber into a new list at
 * *ctrls (NULL when there are none): 0, LDAP_DECODING_ERROR or
 * LDAP_NO_MEMORY, with *ctrls NULL after a failure. */
int ldap_int_get_controls(BerElement *ber, LDAPControl ***ctrls);
/* Checks the client controls ctrls (NULL: the handle's defaults): none is
 * implemented, so a critical one gives LDAP_NOT_SUPPORTED (also in
 * ld_errno); otherwise 0. */
int ldap_int_client_controls(LDAP *ld, LDAPControl *const *ctrls);
/* The first control of ctrls whose OID is exactly oid; NULL when none. */
const LDAPControl *ldap_int_find_control(LDAPControl *const *ctrls, const char *oid);

/* ---- For tests only: never called by the library itself ---- */

/* Releases everything the library-wide block owns and returns it to its
 * state at load, so the next call initialises it again from the sources in
 * force then. No handle may be alive. */
void ldap_int_test_reset_globals();
/* Reads the system configuration from path instead of the built-in one;
 * NULL restores the built-in path. The text is not copied. */
void ldap_int_set_sysconf_path(const char *path);
/* When set, ldap_new_connection opens its connections through this instead
 * of ldap_int_open_connection (same contract), so that referral chases can
 * run over in-memory I/O layers. NULL (the default) uses the transport. */
extern int (*ldap_int_test_open_connection)(LDAP *ld, LDAPConn *conn, LDAPURLDesc *srv,
                                            int async);

/* ---- Requests and connections (session/request.cpp, open.cpp) ----
 * The handle owns its requests and connections. A request owns its BER
 * element and texts; a root request owns every request on its referral
 * chain. A BER element handed to a send function is the session's from then
 * on, whether the send succeeds or not. */

/* A new element with the handle's BER options, or NULL with ld_errno
 * LDAP_NO_MEMORY. */
BerElement *ldap_alloc_ber_with_options(LDAP *ld);
/* The next message on sb when the read-ahead layer holds all of it: one
 * block with the record (lm_inline set, nothing else filled in), its
 * element as ber_get_next leaves a message, and the contents; the bytes
 * are taken from the layer. NULL when it is not all there, when the codec
 * is to trace what it reads or to refuse the framing, or when memory ran
 * out: ber_get_next then reads the message as usual. */
LDAPMessage *ldap_int_take_buffered_message(LDAP *ld, Sockbuf *sb);
/* One block holding a zeroed message record (lm_inline set, lm_ber set), an
 * element that is a copy of *model (zeroed for a NULL model) and a copy of
 * the len bytes at contents, which become the element's buffer, positioned
 * at its start. Released only with ldap_msgfree. NULL when memory runs out. */
LDAPMessage *ldap_int_message_block(const BerElement *model, const char *contents, ber_len_t len);
/* Sends the request in ber (encoded with id ld_msgid) on the default
 * connection, opening it first if needed. The message id, or -1 with
 * ld_errno set. msgtype and dn are not used. */
ber_int_t ldap_send_initial_request(LDAP *ld, ber_tag_t msgtype, const char *dn,
                                    BerElement *ber);
/* Sends ber as request msgid on lc, else on a connection to a server of
 * srvlist (opened, and bound when bind is given, if there is none), else on
 * the default connection; parentreq makes it a child request. msgid, or -1
 * with ld_errno set. */
ber_int_t ldap_send_server_request(LDAP *ld, BerElement *ber, ber_int_t msgid,
                                   LDAPRequest *parentreq, LDAPURLDesc *srvlist, LDAPConn *lc,
                                   LDAPreqinfo *bind);
/* A new connection (on the handle's own socket buffer with use_ldsb) to the
 * first server of srvlist that accepts (with connect), bound through the
 * rebind callback or anonymously when bind is given; NULL with ld_errno set. */
LDAPConn *ldap_new_connection(LDAP *ld, LDAPURLDesc *srvlist, int use_ldsb, int connect,
                              LDAPreqinfo *bind);
/* An open connection to the server of srv (with any: to any server of the
 * list srv), hosts compared ignoring case; NULL when there is none. */
LDAPConn *ldap_int_find_connection(LDAP *ld, LDAPURLDesc *srv, int any);
/* One more reference on lc; lconn_lastused becomes now. */
void ldap_int_use_connection(LDAP *ld, LDAPConn *lc);
/* Drops a reference on lc, closing it when none is left; force closes at
 * once, unbind sends an unbind request first. The default connection's
 * socket buffer is the handle's and stays. */
void ldap_free_connection(LDAP *ld, LDAPConn *lc, int force, int unbind);
/* Marks lc closed (see LDAP_CONNST_CLOSED): takes it out of the descriptor
 * sets and closes its socket; why (copied, may be NULL) is what requests
 * pending on it report in ld_error. Idempotent. */
void ldap_int_connection_lost(LDAP *ld, LDAPConn *lc, const char *why);
/* True when the answer to msgid (a request or anything sent on its behalf)
 * waits on a closed connection, so it can never come; ld_errno is then
 * LDAP_SERVER_DOWN, ld_matched NULL and ld_error the connection's reason
 * (NULL when it has none). */
bool ldap_int_request_lost(LDAP *ld, ber_int_t msgid);
/* Writes the rest of ber (from ber_rwptr) on lc, waiting for the socket
 * within LDAP_OPT_TIMEOUT, else the network time-out, else without limit:
 * 0, or -1 with ld_errno LDAP_TIMEOUT (the limit ran out) or
 * LDAP_SERVER_DOWN. Any failure closes lc; a closed lc gets nothing
 * written. ber stays the caller's. */
int ldap_int_flush_request(LDAP *ld, LDAPConn *lc, BerElement *ber);
/* ldap_int_flush_request on the connection of ld whose socket buffer is
 * sb; for a socket buffer of no connection, one ber_flush (0, or -1 with
 * ld_errno LDAP_SERVER_DOWN). */
int ldap_int_flush_sockbuf(LDAP *ld, Sockbuf *sb, BerElement *ber);
/* Releases lr; for a root also every request on its referral chain. */
void ldap_free_request(LDAP *ld, LDAPRequest *lr);
/* The newest request with that id that is not completed, or NULL. */
LDAPRequest *ldap_find_request_by_msgid(LDAP *ld, ber_int_t msgid);
/* Opens the default connection to the first reachable server of
 * ldo_defludp and holds a reference on it for the handle: 0, or -1 with
 * ld_errno LDAP_SERVER_DOWN. */
int ldap_open_defconn(LDAP *ld);

/* ---- Result retrieval (session/result.cpp) ---- */

/* 1 when msgid is in the abandoned list, else 0. */
int ldap_abandoned(LDAP *ld, ber_int_t msgid);
/* Removes the first occurrence of msgid from the abandoned list: 0, or -1
 * when the list is empty or lacks it. */
int ldap_mark_abandoned(LDAP *ld, ber_int_t msgid);
/* Trace name of a message type ("search-entry", ...; "unknown"). */
const char *ldap_int_msgtype2str(ber_tag_t tag);
/* Encodes the outcome gathered in lr (code, matched DN, text) as an
 * LDAPResult under lr_msgid and lr_res_msgtype into a new element at *bp,
 * positioned after the message id: the tag, or BER_NOTAG (-1) with ld_errno
 * LDAP_NO_MEMORY, LDAP_ENCODING_ERROR or LDAP_DECODING_ERROR. */
ber_tag_t ldap_int_build_result_ber(LDAP *ld, BerElement **bp, LDAPRequest *lr);
/* Merges the outcome of the child lr into parentr: partial results (9)
 * collect the child's referral text, any other first failure is taken over. */
void ldap_int_merge_error_info(LDAP *ld, LDAPRequest *parentr, LDAPRequest *lr);

/* ---- Referral chasing (session/referral.cpp) ---- */

/* Follows the version 3 referral URLs refs (taken over and released) for
 * lr: the number followed, or -1 with ld_errno set and the unfollowed
 * referrals in *errstrp; *hadrefp 1 when any was followed or queued. sref 1
 * for search continuation references. */
int ldap_chase_v3referrals(LDAP *ld, LDAPRequest *lr, char **refs, int sref, char **errstrp,
                           int *hadrefp);
/* Follows a version 2 referral in the error text *errstrp (replaced by the
 * unfollowed ones, or NULL): a positive id when one was followed, 0 when
 * none was, -1 on a fatal error. */
int ldap_chase_referrals(LDAP *ld, LDAPRequest *lr, char **errstrp, int sref, int *hadrefp);
/* The request re-encoded under msgid for the server of srv (its DN, and for
 * a search its scope, where srv has them; sref non-zero narrows a scope
 * other than subtree to base): a new element with the operation tag in
 * *type, or NULL with ld_errno set. origber is only read. */
BerElement *ldap_int_re_encode_request(LDAP *ld, BerElement *origber, ber_int_t msgid, int sref,
                                       LDAPURLDesc *srv, ber_tag_t *type);
/* Binds anonymously (simple bind, empty DN and password) on the default
 * connection, which is a new referral connection while this runs: the
 * server's result code, 0 for success. */
int ldap_int_rebind_anonymous(LDAP *ld);
/* Appends s to the unfollowed-referral text *referralsp ("Referral:\n"
 * before the first, "\n" between): 0, or -1 with ld_errno LDAP_NO_MEMORY. */
int ldap_append_referral(LDAP *ld, char **referralsp, const char *s);
/* Appends list, a text of unfollowed referrals of its own (a child's), to
 * *referralsp under the one head of the whole; an empty list adds nothing.
 * As ldap_append_referral. */
int ldap_int_append_referral_list(LDAP *ld, char **referralsp, const char *list);

/* ---- Abandon and unbind (session/abandon.cpp, unbind.cpp) ---- */

/* Sends an unbind request on sb with the server controls sctrls (NULL: the
 * handle's defaults): 0, or the result code (also in ld_errno). */
int ldap_send_unbind(LDAP *ld, Sockbuf *sb, LDAPControl **sctrls, LDAPControl **cctrls);
/* Releases ld and everything it owns; with close an unbind request goes out
 * on every connection first. Always 0. */
int ldap_ld_free(LDAP *ld, int close, LDAPControl **sctrls, LDAPControl **cctrls);

/* ---- Transport ----------------------------------------------------------
 * Connecting to a server, closing sockets, and the descriptor sets that a
 * handle waits on (src/os-ip.cpp, src/util-int.cpp): the only code of the
 * session that calls the socket interface. Failures return -1 and leave the
 * socket interface's error in errno (lber::kErrTimedOut when the connect
 * limit ran out); the callers turn them into LDAP_SERVER_DOWN. */

namespace sockif {
struct SocketAddress;
struct HostEntry;
}  // namespace sockif

/* errno of ldap_int_open_connection for a server that was reached but
 * whose TLS did not start. */
inline constexpr int LDAP_INT_TLS_FAILED_ERRNO = EPROTO;

/* Descriptors one set can hold (64 or 2048), the first argument of every
 * select; 0 until ldap_int_ip_init. */
extern int ldap_int_tblsize;
/* Sets ldap_int_tblsize for the deliverable's socket interface. */
void ldap_int_ip_init(void);

/* Connects conn->lconn_sb to the server of srv, non-blocking, and pushes
 * the stream and read-ahead layers, for "ldaps" with TLS beneath the
 * read-ahead layer: 0, or -1 with nothing left open ("ldapi" fails without
 * a socket; a failed TLS start leaves ld_errno LDAP_CONNECT_ERROR and the
 * reason in ld_error). */
int ldap_int_open_connection(LDAP *ld, LDAPConn *conn, LDAPURLDesc *srv, int async);
/* Connects a new TCP socket to host (a name, tried address by address, or a
 * dotted address), or to address when host is null, at port; address and
 * port in network order. 0 with the descriptor given to sb, or -1. proto and
 * async only show in the trace. */
int ldap_connect_to_host(LDAP *ld, Sockbuf *sb, int proto, const char *host, std::uint32_t address,
                         int port, int async);
/* Connects s within ld's connect limit ldo_tm_net and leaves it non-blocking:
 * 0, or -1 (errno kErrTimedOut when the limit ran out). */
int ldap_pvt_connect(LDAP *ld, ber_socket_t s, const sockif::SocketAddress *sin, int addrlen, int async);
/* 0 when s, found writable, is really connected; -1 with the pending
 * connection error in errno. */
int ldap_pvt_is_socket_ready(LDAP *ld, ber_socket_t s);
/* socket(family, type, 0): a descriptor, or -1. */
ber_socket_t ldap_int_socket(LDAP *ld, int family, int type);
/* 0 when ld's descriptor sets will be able to hold s; -1 (errno EMFILE)
 * otherwise, before anything is sent on it. */
int ldap_int_prepare_socket(LDAP *ld, ber_socket_t s, int proto);
/* Closes s; 0, or -1 with errno. */
int ldap_pvt_close_socket(LDAP *ld, ber_socket_t s);
/* Switch fd to non-blocking / blocking mode; 0, or -1. */
int ldap_pvt_ndelay_on(LDAP *ld, ber_socket_t fd);
int ldap_pvt_ndelay_off(LDAP *ld, ber_socket_t fd);

/* 1 with the network-order address in *in when inet_addr takes host; 0
 * otherwise, also for "255.255.255.255", which is then taken for a name. */
int ldap_pvt_inet_aton(const char *host, std::uint32_t *in);
/* 0 with *result the interface's entry for name (valid until the next
 * lookup), or -1 with the resolver's error in *herrno_ptr. *buf is always
 * set to null (nothing to release); resbuf is not used. */
int ldap_pvt_gethostbyname_a(const char *name, sockif::HostEntry *resbuf, char **buf,
                             sockif::HostEntry **result, int *herrno_ptr);

/* A handle's descriptor sets, all empty, for ld_selectinfo (released with
 * ldap_free_select_info); null when memory runs out. */
void *ldap_new_select_info(void);
void ldap_free_select_info(void *sip);
/* Marks sb's descriptor as waiting for input: 0, or -1 with nothing
 * written when the set cannot hold it. */
int ldap_mark_select_read(LDAP *ld, Sockbuf *sb);
/* Takes sb's descriptor out of the sets it waits in. */
void ldap_mark_select_clear(LDAP *ld, Sockbuf *sb);
/* Non-zero when the last do_ldap_select found sb's descriptor readable. */
int ldap_is_read_ready(LDAP *ld, Sockbuf *sb);
/* Waits until sb's socket takes more output (timeout null: without limit):
 * 1 writable, 0 the time ran out, -1 with errno. */
int ldap_int_wait_writable(LDAP *ld, Sockbuf *sb, const struct timeval *timeout);
/* Waits for the marked descriptors (timeout null: without limit): the
 * result of the interface's select (ready count, 0 timed out, -1 errno). */
int do_ldap_select(LDAP *ld, struct timeval *timeout);

/* ---- TLS (src/tls.cpp, src/tls/, session/tls_options.cpp) ----
 * OpenSSL stays behind these functions: nothing else of the library sees it. */

/* Runs TLS on the connected sb: the TLS layer goes beneath the read-ahead
 * layer (which must hold no unread byte), the handshake runs within the
 * handle's network time-out (and LDAP_OPT_TIMEOUT, the earlier of the two),
 * and the server's certificate is checked against host as the handle's
 * settings ask. 0; or -1 with ld_errno LDAP_CONNECT_ERROR and the reason in
 * ld_error, the TLS layer removed again and nothing sent but the handshake
 * (the caller closes the connection). */
int ldap_int_tls_start(LDAP *ld, Sockbuf *sb, const char *host);
/* 1 when sb carries the TLS layer, else 0. */
int ldap_int_tls_active(Sockbuf *sb);
/* Releases the handle's TLS context, so that the next TLS connection builds
 * one from the settings in force. */
void ldap_int_tls_drop_ctx(LDAP *ld);
/* The built-in TLS settings into a block that owns nothing yet. */
void ldap_int_tls_default_options(struct ldapoptions *lo);
/* Gives to the copy of from own copies of its TLS texts: 0, or -1 (no
 * memory) with to's TLS texts NULL. */
int ldap_int_tls_copy_options(struct ldapoptions *to, const struct ldapoptions *from);
/* Releases the TLS texts of lo and sets them NULL. */
void ldap_int_tls_free_options(struct ldapoptions *lo);
/* 1 for the option numbers that the two functions below serve, else 0. */
int ldap_int_tls_is_option(int option);
/* ldap_get_option / ldap_set_option of a TLS option on lo (ld: the handle,
 * or NULL for the library-wide block). */
int ldap_int_tls_get_option(LDAP *ld, struct ldapoptions *lo, int option, void *outvalue);
int ldap_int_tls_set_option(LDAP *ld, struct ldapoptions *lo, int option, const void *invalue);

/* ---- Entries and the string filter (ops/entry.cpp, values.cpp, filter.cpp) ---- */

/* ldap_int_find_values, the value lookup of ldap_get_values and
 * ldap_get_values_len, is inline in ops/attr_walk.h. */

/* Writes the Filter (RFC 4511 4.5.1) that the string form filter describes
 * into ber: 0, or -1 when the text is not exactly one filter, nests deeper
 * than the encoder follows, or memory runs out; ber is then to be
 * discarded. filter is not changed. */
int ldap_int_put_filter(BerElement *ber, const char *filter);
/* The first '*' of s that no backslash escapes, or NULL. */
const char *ldap_pvt_find_wildcard(std::string_view s);
/* Undoes the escapes of a filter value in place (\XX for a byte, \c for a
 * character c that is no hexadecimal digit): the new length, or -1 for an
 * escape cut short. The result may hold zero bytes. */
ber_slen_t ldap_pvt_filter_value_unescape(char *val, ber_len_t len);
/* 1 for a numeric OID (digits in dot-separated runs, none empty), else 0. */
int ldap_is_attr_oid(std::string_view s);
/* 1 for a non-empty run of ASCII letters, digits, '-', '.' and ';', else 0. */
int ldap_is_attr_desc(std::string_view s);

/* ---- Search (ops/search.cpp) ---- */

/* A complete SearchRequest under the next message id (ld_msgid after
 * incrementing it): base NULL takes ldo_defbase, else ""; filter_in NULL
 * takes "(objectclass=*)"; negative limits take the handle's; sctrls NULL
 * takes the handle's server controls. The element, or NULL with ld_errno
 * LDAP_NO_MEMORY, LDAP_ENCODING_ERROR, LDAP_FILTER_ERROR or a control's
 * code. */
BerElement *ldap_build_search_req(LDAP *ld, const char *base, ber_int_t scope,
                                  const char *filter_in, char **attrs, ber_int_t attrsonly,
                                  LDAPControl **sctrls, LDAPControl **cctrls, ber_int_t timelimit,
                                  ber_int_t sizelimit);

/* ---- Client cache hooks (cache/) ----
 * Called only when ld_cache is not NULL. */

/* Queues the stored answer to request (tag msgtype, encoded under ld_msgid)
 * under ld_msgid: 0 when it did, -1 when the cache has no answer. */
int ldap_check_cache(LDAP *ld, ber_tag_t msgtype, BerElement *request);
/* Remembers request (tag msgtype) as sent, to store its answer. */
void ldap_add_request_to_cache(LDAP *ld, ber_tag_t msgtype, BerElement *request);
/* Offers one complete received message to the cache. */
void ldap_add_result_to_cache(LDAP *ld, LDAPMessage *result);
/* For a search or compare just encoded in ber under ld_msgid: with a
 * cache, true when the cache has queued a stored answer under that id (ber
 * is then released and ld_errno is 0); otherwise the cache notes the
 * request, which the caller sends as usual. Always false without a cache. */
bool ldap_int_answered_from_cache(LDAP *ld, ber_tag_t msgtype, BerElement *ber);

/* ---- Result codes (ops/error.cpp) ---- */

/* One row of the result-code table. */
struct ldaperror {
    int e_code;
    const char *e_reason;
};
/* Every code that has a text, in order, ending with the row {-1, NULL}. */
extern const struct ldaperror ldap_errlist[];
/* The row of err, or NULL when it has none (-1 included). */
const struct ldaperror *ldap_int_error(int err);
/* Records a failure of the library's own (code in ld_errno) and drops the
 * matched DN and text of an earlier server answer, which say nothing about
 * this one (LDAP_CONNECT_ERROR keeps the text: the failed TLS start wrote
 * its reason there). Returns code. */
int ldap_int_local_error(LDAP *ld, int code);

/* ---- Bind and SASL (ops/sasl.cpp) ---- */

/* The BindRequest message for ldap_sasl_bind, encoded under the next
 * message id with the server controls sctrls (NULL: the handle's defaults);
 * NULL with ld_errno 92 (mechanism below version 3), 90, 83 or the control
 * encoder's code. */
BerElement *ldap_int_bind_request(LDAP *ld, const char *dn, const char *mechanism,
                                  struct berval *cred, LDAPControl *const *sctrls);
/* The server's SASL mechanisms (root DSE supportedSASLMechanisms) joined by
 * blanks into a new text at *pmechlist (ldap_memfree): 0, the search's
 * code, 32 (no root entry), 16 (no such values) or 90. */
int ldap_pvt_sasl_getmechs(LDAP *ld, char **pmechlist);
/* The SASL layer's hooks: nothing to set up or tear down in this library;
 * each returns 0. */
int ldap_int_sasl_init(void);
int ldap_int_sasl_close(LDAP *ld, LDAPConn *lc);
/* The SASL layer's bind: LDAP_NOT_SUPPORTED, sending nothing and leaving
 * ld_errno alone. */
int ldap_int_sasl_bind(LDAP *ld, const char *dn, const char *mechs, LDAPControl **sctrls,
                       LDAPControl **cctrls, unsigned flags, LDAP_SASL_INTERACT_PROC *interact,
                       void *defaults);

/* ---- Sending operations (ops/request_util.cpp) ----
 * The steps that every operation request shares: the checks before
 * anything is encoded, the message built under the next message id and
 * closed with the server controls, the send on the default connection and,
 * for the synchronous forms, the wait for the answer. */

/* 89 for a NULL ld, or when args_given is false (also in ld_errno); 92 for
 * a critical client control among cctrls (NULL: the handle's defaults);
 * otherwise 0. */
int ldap_int_request_checks(LDAP *ld, LDAPControl *const *cctrls, bool args_given);

/* Appends the server controls sctrls (NULL: the handle's defaults) to the
 * message in ber and closes it: ber, or NULL after releasing it with
 * ld_errno 83 or the control encoder's code. */
BerElement *ldap_int_finish_request(LDAP *ld, BerElement *ber, LDAPControl *const *sctrls);

/* A whole request message: a new element with the handle's BER options,
 * ld_msgid incremented, the operation written by encode(ber, msgid) (which
 * returns -1 on failure, as ber_printf does) inside the LDAPMessage
 * sequence, then the server controls. The element, or NULL with ld_errno 90,
 * 83 or the control encoder's code. */
template <typename Encode>
BerElement *ldap_int_build_request(LDAP *ld, LDAPControl *const *sctrls, Encode &&encode)
{
    BerElement *ber = ldap_alloc_ber_with_options(ld);
    if (ber == nullptr) {
        ldap_int_local_error(ld, LDAP_NO_MEMORY);
        return nullptr;
    }
    const auto msgid = static_cast<ber_int_t>(++ld->ld_msgid);
    if (encode(ber, msgid) == -1) {
        ber_free(ber, 1);
        ldap_int_local_error(ld, LDAP_ENCODING_ERROR);
        return nullptr;
    }
    return ldap_int_finish_request(ld, ber, sctrls);
}

/* Writes one attribute of mod as a type and its set of values, counted
 * ones with LDAP_MOD_BVALUES (a NULL array: an empty set). ber_printf's
 * result. */
int ldap_int_put_attribute(BerElement *ber, const LDAPMod *mod);

/* Sends ber, the request ldap_int_build_request returned, as an initial
 * request: 0 with the message id in *msgidp, or ld_errno with *msgidp -1.
 * ber is the session's either way; a NULL ber (a build that failed) returns
 * ld_errno at once and leaves *msgidp alone. */
int ldap_int_send_request(LDAP *ld, ber_tag_t msgtype, const char *dn, BerElement *ber,
                          int *msgidp);

/* ldap_result for the whole answer to msgid, waiting at most own, or, when
 * own is NULL, LDAP_OPT_TIMEOUT (unset: without limit). When the time runs
 * out (0, ld_errno LDAP_TIMEOUT) the request is abandoned if the handle's
 * limit was used or abandon_own is set. */
int ldap_int_result_within(LDAP *ld, int msgid, const struct timeval *own, bool abandon_own,
                           LDAPMessage **res);

/* Waits within LDAP_OPT_TIMEOUT (unset: without limit) for the whole
 * answer to msgid: its result code as ldap_result2error gives it (the
 * answer is released), or ld_errno when nothing came. */
int ldap_int_wait_code(LDAP *ld, int msgid);

/* Waits as ldap_int_wait_code for the whole answer to msgid: 0 with it in *res
 * (the caller's, ldap_msgfree), or ld_errno with *res NULL. */
int ldap_int_wait_result(LDAP *ld, int msgid, LDAPMessage **res);

/* A synchronous form: send(&msgid) is its _ext form; send's code when that
 * fails, otherwise the answer's code from ldap_int_wait_code. */
template <typename Send>
int ldap_int_send_and_wait(LDAP *ld, Send &&send)
{
    int msgid = -1;
    const int rc = send(&msgid);
    if (rc != LDAP_SUCCESS) return rc;
    return ldap_int_wait_code(ld, msgid);
}

/* An older asynchronous form: send(&msgid) is its _ext form; the message
 * id, or -1 with the code left in ld_errno (when there is a handle). */
template <typename Send>
int ldap_int_msgid_or_fail(Send &&send)
{
    int msgid = -1;
    return send(&msgid) == LDAP_SUCCESS ? msgid : -1;
}

#endif /* LDAP_INT_H */
