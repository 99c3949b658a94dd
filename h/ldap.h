/* The LDAP client interface. It grows with the library: what is declared
 * here is implemented and exported by both deliverables. */
#ifndef LDAP_H
#define LDAP_H

#include "lber.h"
#include "ldap_features.h"

LDAP_BEGIN_DECL

#define LDAP_VERSION1 1
#define LDAP_VERSION2 2
#define LDAP_VERSION3 3
#define LDAP_VERSION_MIN LDAP_VERSION2
#define LDAP_VERSION_MAX LDAP_VERSION3

#define LDAP_PORT 389
#define LDAPS_PORT 636

/* Result codes: sent by servers (0 to 80) or produced by the library (81 on). */
#define LDAP_SUCCESS 0x00
#define LDAP_OPERATIONS_ERROR 0x01
#define LDAP_PROTOCOL_ERROR 0x02
#define LDAP_TIMELIMIT_EXCEEDED 0x03
#define LDAP_SIZELIMIT_EXCEEDED 0x04
#define LDAP_COMPARE_FALSE 0x05
#define LDAP_COMPARE_TRUE 0x06
#define LDAP_AUTH_METHOD_NOT_SUPPORTED 0x07
#define LDAP_STRONG_AUTH_NOT_SUPPORTED LDAP_AUTH_METHOD_NOT_SUPPORTED
#define LDAP_STRONG_AUTH_REQUIRED 0x08
#define LDAP_PARTIAL_RESULTS 0x09
#define LDAP_REFERRAL 0x0a
#define LDAP_ADMINLIMIT_EXCEEDED 0x0b
#define LDAP_UNAVAILABLE_CRITICAL_EXTENSION 0x0c
#define LDAP_CONFIDENTIALITY_REQUIRED 0x0d
#define LDAP_SASL_BIND_IN_PROGRESS 0x0e
#define LDAP_NO_SUCH_ATTRIBUTE 0x10
#define LDAP_UNDEFINED_TYPE 0x11
#define LDAP_INAPPROPRIATE_MATCHING 0x12
#define LDAP_CONSTRAINT_VIOLATION 0x13
#define LDAP_TYPE_OR_VALUE_EXISTS 0x14
#define LDAP_INVALID_SYNTAX 0x15
#define LDAP_NO_SUCH_OBJECT 0x20
#define LDAP_ALIAS_PROBLEM 0x21
#define LDAP_INVALID_DN_SYNTAX 0x22
#define LDAP_IS_LEAF 0x23
#define LDAP_ALIAS_DEREF_PROBLEM 0x24
#define LDAP_INAPPROPRIATE_AUTH 0x30
#define LDAP_INVALID_CREDENTIALS 0x31
#define LDAP_INSUFFICIENT_ACCESS 0x32
#define LDAP_BUSY 0x33
#define LDAP_UNAVAILABLE 0x34
#define LDAP_UNWILLING_TO_PERFORM 0x35
#define LDAP_LOOP_DETECT 0x36
#define LDAP_NAMING_VIOLATION 0x40
#define LDAP_OBJECT_CLASS_VIOLATION 0x41
#define LDAP_NOT_ALLOWED_ON_NONLEAF 0x42
#define LDAP_NOT_ALLOWED_ON_RDN 0x43
#define LDAP_ALREADY_EXISTS 0x44
#define LDAP_NO_OBJECT_CLASS_MODS 0x45
#define LDAP_RESULTS_TOO_LARGE 0x46
#define LDAP_AFFECTS_MULTIPLE_DSAS 0x47
#define LDAP_OTHER 0x50
#define LDAP_SERVER_DOWN 0x51
#define LDAP_LOCAL_ERROR 0x52
#define LDAP_ENCODING_ERROR 0x53
#define LDAP_DECODING_ERROR 0x54
#define LDAP_TIMEOUT 0x55
#define LDAP_AUTH_UNKNOWN 0x56
#define LDAP_FILTER_ERROR 0x57
#define LDAP_USER_CANCELLED 0x58
#define LDAP_PARAM_ERROR 0x59
#define LDAP_NO_MEMORY 0x5a
#define LDAP_CONNECT_ERROR 0x5b
#define LDAP_NOT_SUPPORTED 0x5c
#define LDAP_CONTROL_NOT_FOUND 0x5d
#define LDAP_NO_RESULTS_RETURNED 0x5e
#define LDAP_MORE_RESULTS_TO_RETURN 0x5f
#define LDAP_CLIENT_LOOP 0x60
#define LDAP_REFERRAL_LIMIT_EXCEEDED 0x61

/* Options of ldap_get_option / ldap_set_option. */
#define LDAP_OPT_SUCCESS 0
#define LDAP_OPT_ERROR (-1)
#define LDAP_OPT_API_INFO 0x00
#define LDAP_OPT_DESC 0x01
#define LDAP_OPT_DEREF 0x02
#define LDAP_OPT_SIZELIMIT 0x03
#define LDAP_OPT_TIMELIMIT 0x04
#define LDAP_OPT_REFERRALS 0x08
#define LDAP_OPT_RESTART 0x09
#define LDAP_OPT_PROTOCOL_VERSION 0x11
#define LDAP_OPT_SERVER_CONTROLS 0x12
#define LDAP_OPT_CLIENT_CONTROLS 0x13
#define LDAP_OPT_API_FEATURE_INFO 0x15
#define LDAP_OPT_HOST_NAME 0x30
#define LDAP_OPT_ERROR_NUMBER 0x31
#define LDAP_OPT_ERROR_STRING 0x32
#define LDAP_OPT_MATCHED_DN 0x33
#define LDAP_OPT_DEBUG_LEVEL 0x5001
/* A struct timeval (NULL: none, the default). Every synchronous call
 * (binds, searches without a time-out of their own, add, modify, delete,
 * rename, compare, extended) waits at most this long for its answer, then
 * abandons the request and returns LDAP_TIMEOUT; a request that cannot be
 * written whole within it fails with LDAP_TIMEOUT and closes its connection. */
#define LDAP_OPT_TIMEOUT 0x5002
/* A struct timeval (NULL: none): the limit of each connect, and of writing
 * a request when LDAP_OPT_TIMEOUT is not set. */
#define LDAP_OPT_NETWORK_TIMEOUT 0x5005
#define LDAP_OPT_URI 0x5006
/* Longest incoming message accepted, in bytes (a ber_len_t; 0: no limit;
 * default 256 MiB). A longer one fails with LDAP_LOCAL_ERROR and closes its
 * connection. Set on a handle, it applies to every connection it has. */
#define LDAP_OPT_X_MAX_INCOMING 0x5010
#define LDAP_OPT_REBIND_PROC 0x4E814D
/* TLS settings, of a handle or (NULL handle) library-wide; they apply to
 * connections opened, and StartTLS run, after they are set. Texts are
 * passed as the pointer itself on set (NULL clears) and come back as a new
 * copy (ldap_memfree) or NULL on get; numbers through an int. */
/* Text: PEM file of trusted CA certificates (NULL: OpenSSL's default
 * verify paths, which SSL_CERT_FILE / SSL_CERT_DIR redirect). */
#define LDAP_OPT_X_TLS_CACERTFILE 0x6000
/* Text: directory of hashed CA certificates (c_rehash layout), used
 * instead of the default verify paths as the CA file is. */
#define LDAP_OPT_X_TLS_CACERTDIR 0x6001
/* Text: PEM file of the client certificate (chain) presented when a server
 * asks for one; needs LDAP_OPT_X_TLS_KEYFILE. */
#define LDAP_OPT_X_TLS_CERTFILE 0x6002
/* Text: PEM file of the client certificate's private key. Get hands out the
 * file name only, never key material. */
#define LDAP_OPT_X_TLS_KEYFILE 0x6003
/* int: how the server's certificate is checked, one of the
 * LDAP_OPT_X_TLS_VERIFY_* values (default FULL); others are refused. */
#define LDAP_OPT_X_TLS_VERIFY 0x6004
/* int: lowest protocol version accepted, LDAP_OPT_X_TLS_PROTOCOL_TLS1_2
 * (default) or LDAP_OPT_X_TLS_PROTOCOL_TLS1_3; older ones are refused. */
#define LDAP_OPT_X_TLS_PROTOCOL_MIN 0x6005
/* Text: OpenSSL cipher list for TLS 1.2 (NULL: OpenSSL's default). A list
 * OpenSSL rejects makes the next TLS connection fail with its text. */
#define LDAP_OPT_X_TLS_CIPHER_SUITE 0x6006
/* int, get only, handle only: 1 when the default connection runs TLS,
 * else 0. */
#define LDAP_OPT_X_TLS_ACTIVE 0x6007
/* Values of LDAP_OPT_X_TLS_VERIFY: chain and host name (the default); the
 * chain only; nothing at all (the connection is encrypted but the server
 * unauthenticated, open to anyone in the middle). */
#define LDAP_OPT_X_TLS_VERIFY_FULL 2
#define LDAP_OPT_X_TLS_VERIFY_CHAIN_ONLY 1
#define LDAP_OPT_X_TLS_VERIFY_NONE_INSECURE 0
/* Values of LDAP_OPT_X_TLS_PROTOCOL_MIN: the protocol version numbers. */
#define LDAP_OPT_X_TLS_PROTOCOL_TLS1_2 0x0303
#define LDAP_OPT_X_TLS_PROTOCOL_TLS1_3 0x0304
/* Values of the two flag options, for ldap_set_option. */
#define LDAP_OPT_ON ((void *)1)
#define LDAP_OPT_OFF ((void *)0)

/* Alias dereferencing (LDAP_OPT_DEREF). */
#define LDAP_DEREF_NEVER 0
#define LDAP_DEREF_SEARCHING 1
#define LDAP_DEREF_FINDING 2
#define LDAP_DEREF_ALWAYS 3

#define LDAP_NO_LIMIT 0

/* Version of this interface and of its information records. */
#define LDAP_API_VERSION 2004
#define LDAP_API_INFO_VERSION 1
#define LDAP_FEATURE_INFO_VERSION 1
#define LDAP_VENDOR_NAME "Marlevin"

/* Search scopes (RFC 2251, SearchRequest.scope). */
#define LDAP_SCOPE_BASE 0
#define LDAP_SCOPE_ONELEVEL 1
#define LDAP_SCOPE_SUBTREE 2

/* Protocol operation tags of requests and responses (RFC 2251, 4.1.1). */
#define LDAP_REQ_BIND ((ber_tag_t)0x60U)
#define LDAP_REQ_UNBIND ((ber_tag_t)0x42U)
#define LDAP_REQ_SEARCH ((ber_tag_t)0x63U)
#define LDAP_REQ_MODIFY ((ber_tag_t)0x66U)
#define LDAP_REQ_ADD ((ber_tag_t)0x68U)
#define LDAP_REQ_DELETE ((ber_tag_t)0x4aU)
#define LDAP_REQ_MODRDN ((ber_tag_t)0x6cU)
#define LDAP_REQ_COMPARE ((ber_tag_t)0x6eU)
#define LDAP_REQ_ABANDON ((ber_tag_t)0x50U)
#define LDAP_REQ_EXTENDED ((ber_tag_t)0x77U)
#define LDAP_RES_BIND ((ber_tag_t)0x61U)
#define LDAP_RES_SEARCH_ENTRY ((ber_tag_t)0x64U)
#define LDAP_RES_SEARCH_RESULT ((ber_tag_t)0x65U)
#define LDAP_RES_MODIFY ((ber_tag_t)0x67U)
#define LDAP_RES_ADD ((ber_tag_t)0x69U)
#define LDAP_RES_DELETE ((ber_tag_t)0x6bU)
#define LDAP_RES_MODRDN ((ber_tag_t)0x6dU)
#define LDAP_RES_COMPARE ((ber_tag_t)0x6fU)
#define LDAP_RES_SEARCH_REFERENCE ((ber_tag_t)0x73U)
#define LDAP_RES_EXTENDED ((ber_tag_t)0x78U)
#define LDAP_RES_EXTENDED_PARTIAL ((ber_tag_t)0x79U)
/* Message ids ldap_result accepts beside those of requests. */
#define LDAP_RES_ANY (-1)
#define LDAP_RES_UNSOLICITED 0
/* The all argument of ldap_result: one message, or a search's whole chain. */
#define LDAP_MSG_ONE 0
#define LDAP_MSG_ALL 1
#define LDAP_MSG_RECEIVED 2
/* The referral field of an LDAPResult ([3] constructed). */
#define LDAP_TAG_REFERRAL ((ber_tag_t)0xa3U)

/* A session; opaque. */
typedef struct ldap LDAP;
/* A received message or a chain of them; opaque. */
typedef struct ldapmsg LDAPMessage;

/* A control: server controls travel with a request, client controls steer
 * the library. Lists of them are NULL-terminated arrays of pointers. */
typedef struct ldapcontrol {
    char *ldctl_oid;             /* dotted OID */
    struct berval ldctl_value;   /* bv_val NULL: no value */
    char ldctl_iscritical;       /* non-zero: critical */
} LDAPControl;

/* Binds on a connection opened to follow a referral; 0 on success. */
typedef int LDAP_REBIND_PROC(LDAP *ld, const char *url, int request, ber_int_t msgid);

/* LDAP_OPT_API_INFO: set ldapai_info_version to LDAP_API_INFO_VERSION; the
 * caller frees the extension texts, the array and the vendor name. */
typedef struct ldapapiinfo {
    int ldapai_info_version;
    int ldapai_api_version;
    int ldapai_protocol_version;
    char **ldapai_extensions;
    char *ldapai_vendor_name;
    int ldapai_vendor_version;
} LDAPAPIInfo;

/* LDAP_OPT_API_FEATURE_INFO: set the info version and the name to look up. */
typedef struct ldap_apifeature_info {
    int ldapaif_info_version;
    char *ldapaif_name;
    int ldapaif_version;
} LDAPAPIFeatureInfo;

/* One parsed LDAP URL (RFC 2255); a list is a chain through lud_next.
 * Everything it points to is owned by the descriptor. */
typedef struct ldap_url_desc {
    struct ldap_url_desc *lud_next; /* next descriptor of a list, or NULL */
    char *lud_scheme;               /* "ldap", "ldaps" or "ldapi" */
    char *lud_host;                 /* percent-decoded, no brackets; or NULL */
    int lud_port;                   /* 389 by default, 636 for "ldaps" */
    char *lud_dn;                   /* base DN, percent-decoded; or NULL */
    char **lud_attrs;               /* NULL-terminated attribute types, or NULL */
    int lud_scope;                  /* LDAP_SCOPE_* */
    char *lud_filter;               /* percent-decoded filter text, or NULL */
    char **lud_exts;                /* extensions, critical ones start with '!' */
    int lud_crit_exts;              /* how many of lud_exts are critical */
} LDAPURLDesc;

/* Results of ldap_url_parse. */
#define LDAP_URLERR_NONE 0x00      /* parsed */
#define LDAP_URLERR_NOMEM 0x01     /* out of memory */
#define LDAP_URLERR_PARAM 0x02     /* NULL text or result location */
#define LDAP_URLERR_SCHEME 0x03    /* no ldap://, ldaps:// or ldapi:// prefix */
#define LDAP_URLERR_ENCLOSURE 0x04 /* "<" without the closing ">" */
#define LDAP_URLERR_SYNTAX 0x05    /* "[" without "]", empty port, "?" among extensions */
#define LDAP_URLERR_ATTRS 0x07     /* out of memory splitting the attributes */
#define LDAP_URLERR_SCOPE 0x08     /* unknown scope word */
#define LDAP_URLERR_FILTER 0x09    /* empty filter */
#define LDAP_URLERR_EXTS 0x0a      /* no extension, or out of memory splitting them */

/* 1 if url starts with "ldap://", "ldaps://" or "ldapi://" (any case, optionally
 * after "<" and "URL:"), else 0; NULL gives 0. */
LDAP_F(int) ldap_is_ldap_url(const char *url);
/* 1 if url has such a prefix and its scheme is "ldaps", else 0. */
LDAP_F(int) ldap_is_ldaps_url(const char *url);
/* 1 if url has such a prefix and its scheme is "ldapi", else 0. */
LDAP_F(int) ldap_is_ldapi_url(const char *url);
/* Parses url into a new descriptor at *ludpp (free with ldap_free_urldesc);
 * returns LDAP_URLERR_*. *ludpp is NULL after any failure but PARAM. */
LDAP_F(int) ldap_url_parse(const char *url, LDAPURLDesc **ludpp);
/* Releases one descriptor and everything it owns (not lud_next); NULL is ignored. */
LDAP_F(void) ldap_free_urldesc(LDAPURLDesc *ludp);

/* ---- Sessions ---- */

/* Creates a session that is not yet connected: 0 with the handle in *ldp, or
 * LDAP_NO_MEMORY with *ldp NULL. Release it with ldap_unbind. */
LDAP_F(int) ldap_create(LDAP **ldp);
/* A new session for the hosts of defhost ("host" or "host:port" items
 * separated by spaces or commas; NULL keeps the configured servers), hosts
 * without a port taking defport (0: the default port); NULL on failure. */
LDAP_F(LDAP *) ldap_init(const char *defhost, int defport);
/* A new session for the LDAP URLs of url (separated by spaces or commas;
 * NULL keeps the configured servers): 0 with the handle in *ldp, or the
 * creation's or URL parser's code with *ldp NULL. */
LDAP_F(int) ldap_initialize(LDAP **ldp, const char *url);

/* ---- Options ---- */

/* Reads option of ld, or of the defaults for new sessions when ld is NULL,
 * into *outvalue; texts, lists and time values are new copies the caller
 * frees (ldap_memfree, ldap_controls_free). 0, or -1 when refused. */
LDAP_F(int) ldap_get_option(LDAP *ld, int option, void *outvalue);
/* Changes option of ld, or of the defaults for new sessions when ld is NULL;
 * the value is copied. 0; -1 when refused; for the host and URL lists also
 * the list parser's code (the old list stays). */
LDAP_F(int) ldap_set_option(LDAP *ld, int option, const void *invalue);
/* Sets the callback that binds on connections opened for referrals (NULL
 * removes it): ldap_set_option with LDAP_OPT_REBIND_PROC. The library never
 * sends the session's credentials to a referred server itself: only what
 * the callback binds with goes there; without a callback the new connection
 * binds anonymously. The callback gets the referral URL, the operation tag
 * and the caller's message id, binds synchronously on ld (which then sends
 * on the new connection) and returns 0; anything else leaves the referral
 * unfollowed. */
LDAP_F(int) ldap_set_rebind_proc(LDAP *ld, LDAP_REBIND_PROC *rebind_proc);

/* ---- Controls ---- */

/* A new control of type requestOID whose value is what ber holds (NULL: no
 * value); ber stays the caller's. 0 with the control in *ctrlp (free with
 * ldap_control_free), LDAP_PARAM_ERROR or LDAP_NO_MEMORY. */
LDAP_F(int) ldap_create_control(const char *requestOID, BerElement *ber, int iscritical,
                                LDAPControl **ctrlp);
/* Releases one control with its OID and value; NULL is ignored. */
LDAP_F(void) ldap_control_free(LDAPControl *c);
/* Releases a NULL-terminated list of controls and the array; NULL is ignored. */
LDAP_F(void) ldap_controls_free(LDAPControl **controls);

/* ---- Requests, results, abandon and unbind ---- */

struct timeval;

/* A new session for defhost and defport (as ldap_init) with its default
 * connection already open; NULL when it cannot be created or connected.
 * Release it with ldap_unbind. */
LDAP_F(LDAP *) ldap_open(const char *host, int port);
/* Waits up to timeout (NULL: no limit) for the message msgid (LDAP_RES_ANY:
 * any); with all non-zero for a search's whole chain. Returns the tag of what
 * it stores in *result (free with ldap_msgfree), 0 on time-out (ld_errno
 * LDAP_TIMEOUT), or -1 with ld_errno set. */
LDAP_F(int) ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout,
                        LDAPMessage **result);
/* The message's type tag, or -1 for NULL. */
LDAP_F(int) ldap_msgtype(LDAPMessage *lm);
/* The message's id, or -1 for NULL. */
LDAP_F(int) ldap_msgid(LDAPMessage *lm);
/* Releases lm and every message chained to it: the tag of the last one
 * released, 0 for NULL. */
LDAP_F(int) ldap_msgfree(LDAPMessage *lm);
/* Releases the first queued chain of id msgid: 0, or -1 when there is none
 * or its last message was a search entry. */
LDAP_F(int) ldap_msgdelete(LDAP *ld, int msgid);
/* Abandons request msgid with its referral children (the server is told
 * unless its answer is complete); what still arrives for it is dropped.
 * Returns a result code, 0 on success. */
LDAP_F(int) ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **sctrls, LDAPControl **cctrls);
/* ldap_abandon_ext without controls: 0, or -1 (the code is in ld_errno). */
LDAP_F(int) ldap_abandon(LDAP *ld, int msgid);
/* Ends the session: an unbind request on every connection, then ld and all
 * it owns are released. A refused client control returns its code and keeps
 * ld; otherwise 0 and ld is gone. */
LDAP_F(int) ldap_unbind_ext(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls);
LDAP_F(int) ldap_unbind_ext_s(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls);
/* ldap_unbind_ext without controls. */
LDAP_F(int) ldap_unbind(LDAP *ld);
LDAP_F(int) ldap_unbind_s(LDAP *ld);

/* ---- Result codes and results ---- */

/* Optional fields of results beside the referral: the bind response's
 * serverSaslCreds [7], the extended response's name [10] and value [11]. */
#define LDAP_TAG_SASL_RES_CREDS ((ber_tag_t)0x87U)
#define LDAP_TAG_EXOP_RES_OID ((ber_tag_t)0x8aU)
#define LDAP_TAG_EXOP_RES_VALUE ((ber_tag_t)0x8bU)

/* The text of result code err (constant, not to be freed); "Unknown error"
 * for a code that has none. */
LDAP_F(char *) ldap_err2string(int err);
/* Writes str (NULL: "ldap_perror"), the text of ld's last result code, its
 * matched DN and additional text to stderr; a NULL ld reports errno (perror). */
LDAP_F(void) ldap_perror(LDAP *ld, const char *str);
/* The server's result code of the first result in chain r, or when that is
 * 0 the return of ldap_parse_result (95, 94, 89, ...). freeit releases r. */
LDAP_F(int) ldap_result2error(LDAP *ld, LDAPMessage *r, int freeit);
/* Decodes the first result in chain r into the non-NULL outputs: code, new
 * texts (ldap_memfree), referral URLs (ldap_value_free), response controls
 * (ldap_controls_free). Returns 0, 95 when further results follow, 94 (no
 * result; r kept), 84 (undecodable) or 89; freeit releases r otherwise. */
LDAP_F(int) ldap_parse_result(LDAP *ld, LDAPMessage *r, int *errcodep, char **matcheddnp,
                              char **errmsgp, char ***referralsp, LDAPControl ***serverctrls,
                              int freeit);

/* ---- Bind ---- */

/* Authentication methods of ldap_bind (RFC 2251 4.2 AuthenticationChoice). */
#define LDAP_AUTH_NONE ((ber_tag_t)0x00U)
#define LDAP_AUTH_SIMPLE ((ber_tag_t)0x80U)
#define LDAP_AUTH_SASL ((ber_tag_t)0xa3U)
/* Mechanism arguments of the SASL calls: none means a simple bind. */
#define LDAP_SASL_SIMPLE ((char *)0)
#define LDAP_SASL_NULL ("")
/* Flags of ldap_sasl_interactive_bind_s. */
#define LDAP_SASL_AUTOMATIC 0U
#define LDAP_SASL_INTERACTIVE 1U
#define LDAP_SASL_QUIET 2U

/* Answers the prompts of a SASL mechanism (interact) from defaults; 0 on success. */
typedef int LDAP_SASL_INTERACT_PROC(LDAP *ld, unsigned flags, void *defaults, void *interact);

/* Sends a bind as dn (NULL: "", or the default bind DN for a simple bind
 * with cred) with mechanism (LDAP_SASL_SIMPLE: a simple bind with password
 * cred, NULL sending an empty one) and controls: 0 with the message id in
 * *msgidp, or a result code. A mechanism needs protocol version 3 (else 92). */
LDAP_F(int) ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                           LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
/* ldap_sasl_bind, then waits for the result: its code. For 0 and 14 the
 * server's credentials go to *servercredp when it is not NULL (NULL when
 * none came; free with ber_bvfree); version 3 only. */
LDAP_F(int) ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism,
                             struct berval *cred, LDAPControl **sctrls, LDAPControl **cctrls,
                             struct berval **servercredp);
/* Decodes the bind response res: the server's code. For 0 and 14 its
 * credentials go to *servercredp when not NULL (free with ber_bvfree); for
 * any other code, or when absent, it is NULL. 89 when res is no bind
 * response, 84 when undecodable. freeit releases res after a decode. */
LDAP_F(int) ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                        int freeit);
/* A simple bind with the password passwd (NULL: empty): the message id, or
 * -1 with the code in ld_errno. */
LDAP_F(int) ldap_simple_bind(LDAP *ld, const char *dn, const char *passwd);
/* A simple bind that waits for its result: the result code. */
LDAP_F(int) ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd);
/* ldap_simple_bind for authmethod LDAP_AUTH_SIMPLE; any other method gives
 * -1 with ld_errno LDAP_AUTH_UNKNOWN. */
LDAP_F(int) ldap_bind(LDAP *ld, const char *dn, const char *passwd, int authmethod);
/* ldap_simple_bind_s for LDAP_AUTH_SIMPLE; LDAP_AUTH_UNKNOWN for any other. */
LDAP_F(int) ldap_bind_s(LDAP *ld, const char *dn, const char *passwd, int authmethod);
/* A SASL bind that negotiates by itself from mechs (NULL or "": the server's
 * list): no mechanism is built in, so LDAP_NOT_SUPPORTED, or the code of the
 * failed lookup of the server's mechanisms. */
LDAP_F(int) ldap_sasl_interactive_bind_s(LDAP *ld, const char *dn, const char *mechs,
                                         LDAPControl **serverControls,
                                         LDAPControl **clientControls, unsigned flags,
                                         LDAP_SASL_INTERACT_PROC *interact, void *defaults);
/* StartTLS (RFC 4511 4.14) on the default connection, opened if needed:
 * sends the request with the controls and, when the server accepts, runs
 * the TLS handshake verified as for "ldaps". 0 with TLS active; the
 * server's code when it refuses (the connection stays as it was);
 * LDAP_CONNECT_ERROR, with the reason in LDAP_OPT_ERROR_STRING, when the
 * handshake or verification fails (the connection is closed);
 * LDAP_LOCAL_ERROR when TLS is already active or other requests are
 * outstanding on the connection; 92 below protocol version 3. */
LDAP_F(int) ldap_start_tls_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls);

/* ---- Names, friendly names and filter generation ----
 * Local text services; none of them talks to a server. Strings and string
 * arrays handed out are the caller's: strings are released with
 * ldap_memfree (or ber_memfree), arrays with ldap_value_free (or
 * ber_memvfree). */

/* The RDNs of dn, in order, as a new string array (a NULL dn gives one empty
 * RDN); notypes non-zero keeps only the values. NULL for an unterminated
 * quotation mark or no memory. */
LDAP_F(char **) ldap_explode_dn(const char *dn, int notypes);
/* The attribute-value assertions of rdn (split at "+"), as ldap_explode_dn. */
LDAP_F(char **) ldap_explode_rdn(const char *rdn, int notypes);
/* dn as a user-friendly name ("Ann Lee + al, Widgets, GB") in a new string;
 * NULL for a NULL or malformed dn or no memory. */
LDAP_F(char *) ldap_dn2ufn(const char *dn);
/* dn in DCE syntax ("/c=us/o=b/cn=a") in a new string; NULL as ldap_dn2ufn. */
LDAP_F(char *) ldap_dn2dcedn(const char *dn);
/* A DCE name in LDAP syntax ("cn=a,o=b,c=us") in a new string; NULL for a
 * malformed name or no memory. */
LDAP_F(char *) ldap_dcedn2dn(const char *dce);
/* The DNS domain named by the trailing domain components of dn_in: 0 with a
 * new string, or NULL when there is none, in *domainp; -1 for a NULL
 * argument, -2 or -3 when dn_in does not split, -4 for an empty component,
 * -5 for no memory (*domainp untouched on every failure). */
LDAP_F(int) ldap_dn2domain(const char *dn_in, char **domainp);
/* "dc=" components for the labels of domain_in: 0 with a new string, or NULL
 * for a domain without labels, in *dnp; LDAP_NO_MEMORY for no memory or a
 * NULL argument (*dnp untouched). */
LDAP_F(int) ldap_domain2dn(const char *domain_in, char **dnp);
/* Looks nothing up: always LDAP_NOT_SUPPORTED, *list untouched. */
LDAP_F(int) ldap_domain2hostlist(const char *domain, char **list);

/* One entry of a friendly-name map; a map is an array of them ending with an
 * entry whose lf_unfriendly is NULL. */
typedef struct ldap_friendly {
    char *lf_unfriendly; /* the terse name */
    char *lf_friendly;   /* its display name */
} LDAPFriendlyMap;

/* The display name of uname from the tab-separated map file filename, which
 * the first call loads into *map; uname itself when there is none or the
 * file cannot be read. The result belongs to the map (or is uname). */
LDAP_F(char *) ldap_friendly_name(const char *filename, const char *uname,
                                  LDAPFriendlyMap **map);
/* Releases the map in *map and sets *map to NULL; NULL is ignored. */
LDAP_F(void) ldap_free_friendlymap(LDAPFriendlyMap **map);

/* One filter template of a list, or one generated filter. */
typedef struct ldap_filt_info {
    char *lfi_filter; /* template, or the generated filter text */
    char *lfi_desc;   /* description for the user */
    int lfi_scope;    /* LDAP_SCOPE_* */
    int lfi_isexact;  /* 1: no wildcard or approximate match */
    struct ldap_filt_info *lfi_next;
} LDAPFiltInfo;

/* One list of templates, selected by its tag and its value pattern. */
typedef struct ldap_filt_list {
    char *lfl_tag;
    char *lfl_pattern; /* POSIX regular expression for the value */
    char *lfl_delims;  /* characters that cut the value into words */
    LDAPFiltInfo *lfl_ilist;
    struct ldap_filt_list *lfl_next;
} LDAPFiltList;

#define LDAP_FILT_MAXSIZ 1024

/* A loaded filter configuration and the state of the current generation;
 * released with ldap_getfilter_free. */
typedef struct ldap_filt_desc {
    LDAPFiltList *lfd_filtlist;
    LDAPFiltInfo *lfd_curfip;          /* next template to hand out */
    LDAPFiltInfo lfd_retfi;            /* what getfirst/getnextfilter return */
    char lfd_filter[LDAP_FILT_MAXSIZ]; /* the filter built last */
    char *lfd_curval;                  /* the current value */
    char *lfd_curvalcopy;
    char **lfd_curvalwords;
    char *lfd_filtprefix;
    char *lfd_filtsuffix;
} LDAPFiltDesc;

/* Loads the filter configuration file fname: a new descriptor, or NULL when
 * the file cannot be read, is malformed (errno EINVAL) or memory runs out. */
LDAP_F(LDAPFiltDesc *) ldap_init_getfilter(const char *fname);
/* Loads a filter configuration from the buflen bytes at buf, as
 * ldap_init_getfilter. buf is not changed and need not end in NUL. */
LDAP_F(LDAPFiltDesc *) ldap_init_getfilter_buf(const char *buf, ber_len_t buflen);
/* Text put before and after every filter generated from now on (copied;
 * NULL for none). With no memory the old affixes stay. */
LDAP_F(void) ldap_setfilteraffixes(LDAPFiltDesc *lfdp, const char *prefix, const char *suffix);
/* Selects the first list whose tag matches the extended regular expression
 * tagpat and whose pattern matches value, and returns its first filter for
 * value; NULL when no list matches. The record lives in lfdp and is
 * overwritten by the next call. */
LDAP_F(LDAPFiltInfo *) ldap_getfirstfilter(LDAPFiltDesc *lfdp, const char *tagpat,
                                           const char *value);
/* The next filter for the value of ldap_getfirstfilter, or NULL. */
LDAP_F(LDAPFiltInfo *) ldap_getnextfilter(LDAPFiltDesc *lfdp);
/* Writes prefix, pattern with its %v, %v$, %vN, %vN-, %vN-M and %a codes
 * replaced, and suffix into filtbuf, cut to buflen bytes with the NUL.
 * In value and words "(", ")" and "\" are written as \28, \29, \5c. */
LDAP_F(void) ldap_build_filter(char *filtbuf, ber_len_t buflen, const char *pattern,
                               const char *prefix, const char *suffix, const char *attr,
                               const char *value, char **valwords);
/* Releases a descriptor with everything it holds; NULL is ignored. */
LDAP_F(void) ldap_getfilter_free(LDAPFiltDesc *lfdp);

/* ---- Messages, entries, attributes and values ----
 * Readers leave the message where it is, so each may be called again on
 * the same message; what they hand out is new and the caller's. A chain is
 * read by one thread at a time, as its handle is used. */

/* The first message of chain, which is chain itself; NULL when ld or chain
 * is NULL. */
LDAP_F(LDAPMessage *) ldap_first_message(LDAP *ld, LDAPMessage *chain);
/* The message after msg in its chain, or NULL (also for a NULL ld or msg). */
LDAP_F(LDAPMessage *) ldap_next_message(LDAP *ld, LDAPMessage *msg);
/* Messages in the chain from chain on (0 for NULL); -1 for a NULL ld. */
LDAP_F(int) ldap_count_messages(LDAP *ld, LDAPMessage *chain);
/* The first search entry from chain on (chain itself if it is one), or NULL. */
LDAP_F(LDAPMessage *) ldap_first_entry(LDAP *ld, LDAPMessage *chain);
/* The first search entry after entry in its chain, or NULL. */
LDAP_F(LDAPMessage *) ldap_next_entry(LDAP *ld, LDAPMessage *entry);
/* Search entries in the chain from chain on; -1 for a NULL ld. */
LDAP_F(int) ldap_count_entries(LDAP *ld, LDAPMessage *chain);
/* The first search reference from chain on (chain itself if it is one), or NULL. */
LDAP_F(LDAPMessage *) ldap_first_reference(LDAP *ld, LDAPMessage *chain);
/* The first search reference after ref in its chain, or NULL. */
LDAP_F(LDAPMessage *) ldap_next_reference(LDAP *ld, LDAPMessage *ref);
/* Search references in the chain from chain on; -1 for a NULL ld. */
LDAP_F(int) ldap_count_references(LDAP *ld, LDAPMessage *chain);

/* The URLs of a search reference into *referralsp (ldap_value_free) and its
 * controls into *serverctrls (ldap_controls_free), each if not NULL; frees
 * ref with ldap_msgfree when freeit is non-zero. A result code. */
LDAP_F(int) ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referralsp,
                                 LDAPControl ***serverctrls, int freeit);
/* The DN of entry as a new text (ldap_memfree), or NULL with ld_errno set. */
LDAP_F(char *) ldap_get_dn(LDAP *ld, LDAPMessage *entry);
/* The controls of a search entry into *sctrls (NULL when it has none; free
 * with ldap_controls_free). A result code. */
LDAP_F(int) ldap_get_entry_controls(LDAP *ld, LDAPMessage *entry, LDAPControl ***sctrls);
/* The name of the entry's first attribute as a new text (ldap_memfree), and
 * in *berout a cursor for ldap_next_attribute that the caller releases with
 * ber_free(cursor, 0) while the entry still exists. NULL when the entry has
 * no attributes (*berout NULL, ld_errno unchanged) or on failure. */
LDAP_F(char *) ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **berout);
/* The name of the next attribute (ldap_memfree), or NULL at the end (ld_errno
 * unchanged) or on failure. The cursor stays the caller's. */
LDAP_F(char *) ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber);
/* The values of the attribute target (name compared without regard to case)
 * as texts, in a new NULL-terminated array (ldap_value_free); NULL when the
 * entry lacks it (ld_errno LDAP_DECODING_ERROR) or it has no values. */
LDAP_F(char **) ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *target);
/* The same as counted values (ldap_value_free_len), for values that are not
 * text. */
LDAP_F(struct berval **) ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *target);
/* Entries of a value array before its NULL; 0 for NULL. */
LDAP_F(int) ldap_count_values(char **vals);
/* Entries of a counted-value array before its NULL; 0 for NULL. */
LDAP_F(int) ldap_count_values_len(struct berval **vals);
/* Releases each text and the array; NULL is ignored. */
LDAP_F(void) ldap_value_free(char **vals);
/* Releases each value and the array; NULL is ignored. */
LDAP_F(void) ldap_value_free_len(struct berval **vals);

/* Unlinks e from the chain at *list: e (its lm_chain now NULL), or NULL when
 * e is not in the chain. */
LDAP_F(LDAPMessage *) ldap_delete_result_entry(LDAPMessage **list, LDAPMessage *e);
/* Puts e at the head of the chain at *list. */
LDAP_F(void) ldap_add_result_entry(LDAPMessage **list, LDAPMessage *e);

/* The library's memory functions (ber_memalloc and the rest), for releasing
 * what the library hands out and for memory given to it. */
LDAP_F(void *) ldap_memalloc(ber_len_t s);
LDAP_F(void *) ldap_memcalloc(ber_len_t n, ber_len_t s);
LDAP_F(void *) ldap_memrealloc(void *p, ber_len_t s);
LDAP_F(void) ldap_memfree(void *p);
/* Releases each block of a NULL-terminated array, then the array. */
LDAP_F(void) ldap_memvfree(void **v);
/* A new copy of s (ldap_memfree); NULL for NULL or no memory. */
LDAP_F(char *) ldap_strdup(const char *s);

/* ---- Search ----
 * A NULL base takes the handle's default base (LDAP_OPT_DEFBASE), else "";
 * a NULL filter means "(objectclass=*)"; NULL attrs asks for every user
 * attribute. A chain stored in *res is the caller's (ldap_msgfree), whatever
 * the result code. */

/* Starts a search; a negative sizelimit and a NULL timeout take the
 * handle's limits (a timeout sets the server's time limit in whole seconds,
 * at least 1). The result code; the message id in *msgidp. */
LDAP_F(int) ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter,
                            char **attrs, int attrsonly, LDAPControl **sctrls,
                            LDAPControl **cctrls, struct timeval *timeout, int sizelimit,
                            int *msgidp);
/* ldap_search_ext and a wait for the whole answer, bounded by timeout
 * (LDAP_TIMEOUT leaves the search outstanding), or when it is NULL by
 * LDAP_OPT_TIMEOUT (which abandons it). The search's code. */
LDAP_F(int) ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter,
                              char **attrs, int attrsonly, LDAPControl **sctrls,
                              LDAPControl **cctrls, struct timeval *timeout, int sizelimit,
                              LDAPMessage **res);
/* Starts a search with the handle's limits and controls: the message id, or
 * -1 with the code in LDAP_OPT_RESULT_CODE. */
LDAP_F(int) ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                        int attrsonly);
/* ldap_search and a wait of at most timeout for the whole answer; a search
 * that times out is abandoned (LDAP_TIMEOUT). The search's code. */
LDAP_F(int) ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter,
                           char **attrs, int attrsonly, struct timeval *timeout,
                           LDAPMessage **res);
/* ldap_search and a wait for the whole answer (within LDAP_OPT_TIMEOUT,
 * when set). The search's code. */
LDAP_F(int) ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter,
                          char **attrs, int attrsonly, LDAPMessage **res);

/* Starts the search an LDAP URL describes (base, attributes, scope, filter;
 * its host is not used) on the session's open default connection: the
 * message id, or -1 with LDAP_PARAM_ERROR for a bad URL, LDAP_NOT_SUPPORTED
 * for a critical extension, LDAP_SERVER_DOWN when no connection is open. */
LDAP_F(int) ldap_url_search(LDAP *ld, const char *url, int attrsonly);
/* ldap_url_search and a wait for the whole answer (within
 * LDAP_OPT_TIMEOUT, when set). The search's code. */
LDAP_F(int) ldap_url_search_s(LDAP *ld, const char *url, int attrsonly, LDAPMessage **res);
/* ldap_url_search and a wait of at most timeout; a search that times out
 * is abandoned (LDAP_TIMEOUT). The search's code. */
LDAP_F(int) ldap_url_search_st(LDAP *ld, const char *url, int attrsonly,
                               struct timeval *timeout, LDAPMessage **res);

/* ---- Client cache ----
 * A per-session cache of complete search and compare answers: a later
 * identical request (same bytes after the message id) is answered from it,
 * under its own new message id, without contacting the server. Off until
 * ldap_enable_cache; every bind flushes it, ldap_unbind releases it. */

/* ldap_set_cache_options: store every completed answer whatever its
 * result code (by default only successes, compare outcomes and, with
 * options 0, sizeLimitExceeded). */
#define LDAP_CACHE_ALL_ERRORS 0x2

/* Creates the session's cache if needed, sets the time to live of an answer
 * (seconds) and the memory limit (bytes, 0: none), and enables it: 0, or -1
 * with ld_errno LDAP_NO_MEMORY. */
LDAP_F(int) ldap_enable_cache(LDAP *ld, long timeout, long maxmem);
/* Stops answering from and recording into the cache; its contents stay. */
LDAP_F(void) ldap_disable_cache(LDAP *ld);
/* Sets the cache's options (0 or LDAP_CACHE_ALL_ERRORS); no cache: nothing. */
LDAP_F(void) ldap_set_cache_options(LDAP *ld, unsigned long opts);
/* Releases the cache and everything in it; the session has none afterwards. */
LDAP_F(void) ldap_destroy_cache(LDAP *ld);
/* Drops every stored and pending answer; the cache stays as it was set. */
LDAP_F(void) ldap_flush_cache(LDAP *ld);
/* Drops the answer, stored or pending, of the request sent as msgid. */
LDAP_F(void) ldap_uncache_request(LDAP *ld, int msgid);
/* Drops every answer whose request names dn (base of a search, entry of a
 * compare) or that holds an entry named dn, ignoring case; NULL: nothing. */
LDAP_F(void) ldap_uncache_entry(LDAP *ld, const char *dn);

/* ---- Sorting; server-side sort and virtual-list-view controls ----
 * Client-side ordering of entries and values, and the builders and parsers
 * of the sort (RFC 2891) and virtual-list-view request and response
 * controls. Controls built here are the caller's (ldap_control_free). */

#define LDAP_CONTROL_SORTREQUEST "1.2.840.113556.1.4.473"
#define LDAP_CONTROL_SORTRESPONSE "1.2.840.113556.1.4.474"
#define LDAP_CONTROL_VLVREQUEST "2.16.840.1.113730.3.4.9"
#define LDAP_CONTROL_VLVRESPONSE "2.16.840.1.113730.3.4.10"

/* One key of a server-side sort; a key list is a NULL-terminated array of
 * pointers to them. */
typedef struct ldapsortkey {
    char *attributeType; /* attribute to sort by */
    char *orderingRule;  /* matching rule OID, NULL for the default */
    int reverseOrder;    /* non-zero: descending */
} LDAPSortKey;

/* What a virtual-list-view request asks for. ldvlv_version and
 * ldvlv_extradata are not read. */
typedef struct ldapvlvinfo {
    int ldvlv_version;
    ber_uint_t ldvlv_before_count;
    ber_uint_t ldvlv_after_count;
    ber_uint_t ldvlv_offset;       /* target by position, when no attrvalue */
    ber_uint_t ldvlv_count;        /* the client's idea of the list size */
    struct berval *ldvlv_attrvalue; /* target: first entry >= this value */
    struct berval *ldvlv_context;   /* the server's context, NULL for none */
    void *ldvlv_extradata;
} LDAPVLVInfo;

/* Compares two elements of a text array (each argument points to a char *). */
typedef int LDAP_SORT_AV_CMP_PROC(const void *a, const void *b);
/* Compares two value texts for ldap_sort_entries. */
typedef int LDAP_SORT_VALUE_CMP_PROC(const char *a, const char *b);

/* Reorders the entries at the head of *chain by the values of attr, compared
 * one by one with cmp (NULL attr: by the RDN values of the DN, leftmost
 * first); entries lacking attr come first, and the other messages (the
 * result, references) follow the entries in their old order. 0, or -1 with
 * the code in ld_errno (the chain unchanged). */
LDAP_F(int) ldap_sort_entries(LDAP *ld, LDAPMessage **chain, const char *attr,
                              LDAP_SORT_VALUE_CMP_PROC *cmp);
/* Sorts the NULL-terminated array vals in place with cmp; ld is not used.
 * Returns 0. */
LDAP_F(int) ldap_sort_values(LDAP *ld, char **vals, LDAP_SORT_AV_CMP_PROC *cmp);
/* Case-insensitive comparison of the texts that a and b point to. */
LDAP_F(int) ldap_sort_strcasecmp(const void *a, const void *b);

/* Parses keyString ("cn -sn:2.5.13.3 mail": blank-separated keys, '-' for
 * descending, ":rule" for a matching rule) into a new key list in
 * *sortKeyList (free with ldap_free_sort_keylist). 0, LDAP_PARAM_ERROR or
 * LDAP_NO_MEMORY; *sortKeyList is NULL on failure. */
LDAP_F(int) ldap_create_sort_keylist(LDAPSortKey ***sortKeyList, const char *keyString);
/* Releases a key list with its keys; NULL is ignored. */
LDAP_F(void) ldap_free_sort_keylist(LDAPSortKey **keyList);
/* A new sort request control for keyList in *ctrlp. 0, LDAP_ENCODING_ERROR,
 * LDAP_PARAM_ERROR, LDAP_NO_MEMORY (also left in ld_errno). */
LDAP_F(int) ldap_create_sort_control(LDAP *ld, LDAPSortKey **keyList, int isCritical,
                                     LDAPControl **ctrlp);
/* Reads the sort response control of ctrls: its result code into
 * *returnCode and, when attribute is not NULL, the failing attribute type
 * into a new text in *attribute (NULL when absent; free with ldap_memfree).
 * 0, LDAP_DECODING_ERROR, LDAP_PARAM_ERROR, LDAP_NO_MEMORY or
 * LDAP_CONTROL_NOT_FOUND (also left in ld_errno). */
LDAP_F(int) ldap_parse_sort_control(LDAP *ld, LDAPControl **ctrls, ber_int_t *returnCode,
                                    char **attribute);
/* A new critical virtual-list-view request control for *vlvinfop in *ctrlp.
 * 0, LDAP_ENCODING_ERROR, LDAP_PARAM_ERROR, LDAP_NO_MEMORY (also in ld_errno). */
LDAP_F(int) ldap_create_vlv_control(LDAP *ld, LDAPVLVInfo *vlvinfop, LDAPControl **ctrlp);
/* Reads the virtual-list-view response control of ctrls into those of the
 * outputs that are not NULL; *contextp gets a new value (ber_bvfree) or NULL.
 * 0, LDAP_DECODING_ERROR, LDAP_PARAM_ERROR, LDAP_NO_MEMORY or
 * LDAP_CONTROL_NOT_FOUND (also in ld_errno); nothing is written on failure. */
LDAP_F(int) ldap_parse_vlv_control(LDAP *ld, LDAPControl **ctrls, unsigned long *target_posp,
                                   unsigned long *list_countp, struct berval **contextp,
                                   int *errcodep);

/* ---- Updates and compare ----
 * Add, modify, delete, rename and compare (RFC 2251 4.6 to 4.10). The _ext
 * forms return a result code and the message id through *msgidp; the older
 * asynchronous forms return the message id, or -1 with the code in the
 * handle's error; the synchronous forms wait and return the server's code
 * (or the library's own for a local failure). NULL controls mean the
 * handle's default controls; a NULL ld, dn, attribute or msgidp gives
 * LDAP_PARAM_ERROR. */

/* One attribute of an add, or one change of a modify; a list of them is a
 * NULL-terminated array of pointers. With LDAP_MOD_BVALUES in mod_op the
 * values are counted (mod_bvalues), otherwise texts (mod_values); a NULL
 * value array sends an empty set. */
typedef struct ldapmod {
    int mod_op;     /* LDAP_MOD_ADD, _DELETE or _REPLACE, maybe | LDAP_MOD_BVALUES */
    char *mod_type; /* attribute description */
    union mod_vals_u {
        char **modv_strvals;
        struct berval **modv_bvals;
    } mod_vals;
} LDAPMod;
#define mod_values mod_vals.modv_strvals
#define mod_bvalues mod_vals.modv_bvals

#define LDAP_MOD_ADD 0x00
#define LDAP_MOD_DELETE 0x01
#define LDAP_MOD_REPLACE 0x02
#define LDAP_MOD_BVALUES 0x80

/* The newSuperior field of a ModifyDN request ([0]). */
#define LDAP_TAG_NEWSUPERIOR ((ber_tag_t)0x80U)

/* Adds the entry dn with the attributes attrs (mod_op other than
 * LDAP_MOD_BVALUES is ignored): 0 with the message id in *msgidp, or a code. */
LDAP_F(int) ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls,
                         LDAPControl **cctrls, int *msgidp);
/* ldap_add_ext, then waits: the result code. */
LDAP_F(int) ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls,
                           LDAPControl **cctrls);
/* ldap_add_ext with the default controls: the message id, or -1. */
LDAP_F(int) ldap_add(LDAP *ld, const char *dn, LDAPMod **attrs);
/* ldap_add_ext_s with the default controls: the result code. */
LDAP_F(int) ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs);

/* Applies the changes mods to the entry dn, in order; the operation is
 * mod_op without LDAP_MOD_BVALUES: 0 with the message id in *msgidp, or a code. */
LDAP_F(int) ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls,
                            LDAPControl **cctrls, int *msgidp);
/* ldap_modify_ext, then waits: the result code. */
LDAP_F(int) ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrl,
                              LDAPControl **cctrl);
/* ldap_modify_ext with the default controls: the message id, or -1. */
LDAP_F(int) ldap_modify(LDAP *ld, const char *dn, LDAPMod **mods);
/* ldap_modify_ext_s with the default controls: the result code. */
LDAP_F(int) ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods);

/* Deletes the entry dn: 0 with the message id in *msgidp, or a code. */
LDAP_F(int) ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **sctrls,
                            LDAPControl **cctrls, int *msgidp);
/* ldap_delete_ext, then waits: the result code. */
LDAP_F(int) ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **sctrls,
                              LDAPControl **cctrls);
/* ldap_delete_ext with the default controls: the message id, or -1. */
LDAP_F(int) ldap_delete(LDAP *ld, const char *dn);
/* ldap_delete_ext_s with the default controls: the result code. */
LDAP_F(int) ldap_delete_s(LDAP *ld, const char *dn);

/* Renames the entry dn to newrdn, moving it below newSuperior unless that
 * is NULL (version 3 only, else LDAP_NOT_SUPPORTED); deleteoldrdn non-zero
 * drops the old RDN's values. 0 with the message id in *msgidp, or a code. */
LDAP_F(int) ldap_rename(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                        int deleteoldrdn, LDAPControl **sctrls, LDAPControl **cctrls,
                        int *msgidp);
/* ldap_rename, then waits: the result code. */
LDAP_F(int) ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                          int deleteoldrdn, LDAPControl **sctrls, LDAPControl **cctrls);
/* ldap_rename with the default controls: the message id, or -1. */
LDAP_F(int) ldap_rename2(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                         int deleteoldrdn);
/* ldap_rename_s with the default controls: the result code. */
LDAP_F(int) ldap_rename2_s(LDAP *ld, const char *dn, const char *newrdn,
                           const char *newSuperior, int deleteoldrdn);
/* ldap_rename2 without a new superior: the message id, or -1. */
LDAP_F(int) ldap_modrdn2(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);
/* ldap_rename2_s without a new superior: the result code. */
LDAP_F(int) ldap_modrdn2_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);
/* ldap_modrdn2 dropping the old RDN: the message id, or -1. */
LDAP_F(int) ldap_modrdn(LDAP *ld, const char *dn, const char *newrdn);
/* ldap_modrdn2_s dropping the old RDN: the result code. */
LDAP_F(int) ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn);

/* Asks whether attribute attr of the entry dn holds the value bvalue: 0
 * with the message id in *msgidp, or a code. The answer's code is
 * LDAP_COMPARE_TRUE or LDAP_COMPARE_FALSE. */
LDAP_F(int) ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, struct berval *bvalue,
                             LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
/* ldap_compare_ext, then waits: LDAP_COMPARE_TRUE, LDAP_COMPARE_FALSE or
 * the code of a failure. */
LDAP_F(int) ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr,
                               struct berval *bvalue, LDAPControl **sctrl, LDAPControl **cctrl);
/* ldap_compare_ext with the text value (NULL: an empty value) and the
 * default controls: the message id, or -1. */
LDAP_F(int) ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value);
/* ldap_compare_ext_s with the text value (NULL: an empty value): as there. */
LDAP_F(int) ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value);

/* Releases each modification of mods with its type and values (ber_bvecfree
 * or ber_memvfree by LDAP_MOD_BVALUES), and the array itself when freemods
 * is non-zero; NULL is ignored. */
LDAP_F(void) ldap_mods_free(LDAPMod **mods, int freemods);

/* ---- Extended operations ----
 * Requests named by an OID with an optional value (RFC 2251 4.12), version
 * 3 only; the response's name and value are handed out to the caller. */

/* Fields of an ExtendedRequest: requestName [0] and requestValue [1]. */
#define LDAP_TAG_EXOP_REQ_OID ((ber_tag_t)0x80U)
#define LDAP_TAG_EXOP_REQ_VALUE ((ber_tag_t)0x81U)
/* Name of the StartTLS extended operation (ldap_start_tls_s). */
#define LDAP_EXOP_START_TLS "1.3.6.1.4.1.1466.20037"

/* Sends the extended request reqoid with the value reqdata (NULL: none):
 * 0 with the message id in *msgidp, or a code (92 below version 3, 89 for
 * no OID or msgidp). Client controls are not examined. */
LDAP_F(int) ldap_extended_operation(LDAP *ld, const char *reqoid, struct berval *reqdata,
                                    LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
/* ldap_extended_operation, then waits: the result code. The response's OID
 * (ldap_memfree) and value (ber_bvfree) go to *retoidp and *retdatap, NULL
 * when absent, whatever the code; both pointers are required. */
LDAP_F(int) ldap_extended_operation_s(LDAP *ld, const char *reqoid, struct berval *reqdata,
                                      LDAPControl **sctrls, LDAPControl **cctrls,
                                      char **retoidp, struct berval **retdatap);
/* Decodes the extended response res: 0 with the server's code in the
 * handle's error and the response's OID and value in the outputs that are
 * not NULL (NULL when absent; ldap_memfree, ber_bvfree). 92 below version
 * 3, 89 for no extended response, 84 when undecodable, with nothing handed
 * out; freeit releases res after a successful decode. */
LDAP_F(int) ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **retoidp,
                                       struct berval **retdatap, int freeit);
/* Decodes the extended partial response res: its OID and value as
 * ldap_parse_extended_result hands them out, and its controls into
 * *serverctrls (ldap_controls_free; NULL when none) when that is not NULL.
 * 0; 92, 89 or 84 (also in the handle's error) when refused or its OID and
 * value are undecodable; 84 or 90 from its controls (the handle's error
 * untouched). Nothing is handed out unless 0. freeit releases res once its
 * OID and value were read, whatever its controls. */
LDAP_F(int) ldap_parse_extended_partial(LDAP *ld, LDAPMessage *res, char **retoidp,
                                        struct berval **retdatap, LDAPControl ***serverctrls,
                                        int freeit);

LDAP_END_DECL

#endif /* LDAP_H */
