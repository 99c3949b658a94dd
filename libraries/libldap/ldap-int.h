/* Private records of the LDAP layers: the session handle and its option
 * block, requests, connections and queued messages. Shared by the files of
 * libraries/libldap and src/; never installed. */
#ifndef LDAP_INT_H
#define LDAP_INT_H

#include <sys/time.h>

#include <ctime>

#include "lber-int.h"
#include "ldap.h"

/* ldapoptions.ldo_valid */
inline constexpr short LDAP_INT_UNINITIALIZED = 0;
inline constexpr short LDAP_INT_INITIALIZED = 1;  /* the library-wide block */
inline constexpr short LDAP_INT_VALID_SESSION = 2; /* the block of a live handle */

/* Bits of ldapoptions.ldo_booleans. */
inline constexpr unsigned LDAP_BOOL_REFERRALS = 0;
inline constexpr unsigned LDAP_BOOL_RESTART = 1;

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

/* One connection to a server. */
typedef struct ldap_conn {
    Sockbuf *lconn_sb;
    int lconn_refcnt;
    std::time_t lconn_lastused;
    int lconn_rebind_inprogress;
    char ***lconn_rebind_queue;
    int lconn_status;
    LDAPURLDesc *lconn_server;
    BerElement *lconn_ber;
    struct ldap_conn *lconn_next;
} LDAPConn;

/* lconn_status */
inline constexpr int LDAP_CONNST_CONNECTED = 3;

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
};

/* The library-wide option block, initialised lazily on first use. */
extern struct ldapoptions ldap_int_global_options;

#endif /* LDAP_INT_H */
