/* The client cache of one session: its record and what its files share.
 *
 * A cache record is an LDAPMessage: lm_msgid is the id the request went
 * out under, lm_msgtype its operation tag (search or compare), lm_ber a
 * private copy of the whole encoded request, lm_chain the private copies
 * of the answers received for it in arrival order, lm_next the link in
 * lc_requests or in a bucket, lm_time the second the answer was stored.
 * While a record is pending, lm_append points at the last message of its
 * chain (the record itself while the chain is empty), so that appending to
 * an answer of many entries does not walk it. Never installed. */
#ifndef LDAP_CACHE_INT_H
#define LDAP_CACHE_INT_H

#include <cstddef>
#include <ctime>
#include <string_view>

#include "ldap-int.h"

inline constexpr int LDAP_INT_CACHE_BUCKETS = 31;

typedef struct ldapcache {
    LDAPMessage *lc_buckets[LDAP_INT_CACHE_BUCKETS]; /* stored answers */
    LDAPMessage *lc_requests;                        /* sent, not yet answered */
    ber_int_t lc_timeout;                            /* seconds an answer lives */
    ber_len_t lc_maxmem;                             /* bytes; 0: no limit */
    ber_len_t lc_memused;                            /* bytes counted in use */
    ber_int_t lc_enabled;                            /* 1: answers and records */
    ber_uint_t lc_options;                           /* LDAP_CACHE_ALL_ERRORS, ... */
} LDAPCache;

/* What lc_memused holds for an empty cache. */
inline constexpr ber_len_t LDAP_INT_CACHE_BASE = static_cast<ber_len_t>(sizeof(LDAPCache));

/* The cache's clock: wall-clock seconds. Tests may point it elsewhere; the
 * library only reads it through ldap_int_cache_now. */
extern std::time_t (*ldap_int_cache_clock)(void);
inline std::time_t ldap_int_cache_now() noexcept { return ldap_int_cache_clock(); }

/* The bytes of the operation in an encoded LDAPMessage data[0, len), past
 * the outer sequence header and the message id, up to the message's end
 * (controls included). False when the message cannot be read that far. */
bool ldap_int_cache_request_key(const char *data, std::size_t len, std::string_view *key);
/* The key of a request element as the encoder left it (its bytes run from
 * ber_buf to ber_ptr) or as the cache stores it (ber_buf to ber_end). */
bool ldap_int_cache_key_of_sent(const BerElement *ber, std::string_view *key);
bool ldap_int_cache_key_of_stored(const LDAPMessage *record, std::string_view *key);
/* The bucket of a key's length (0 for a request that has none). */
int ldap_int_cache_bucket(std::size_t keylen);

/* A copy of msg for the cache or for the caller: same id, type and time; a
 * fresh buffer holding msg's from its start to its end, read position at
 * the same offset; links cleared. NULL when memory runs out, leaving
 * nothing behind. */
LDAPMessage *ldap_int_cache_msg_dup(const LDAPMessage *msg);
/* A new record for the request in ber (bytes ber_buf to ber_ptr) sent
 * under msgid: NULL when memory runs out. */
LDAPMessage *ldap_int_cache_new_record(LDAP *ld, ber_tag_t msgtype, ber_int_t msgid,
                                       const BerElement *ber);
/* Bytes a stored record counts for: over the record and its chain, each
 * message's buffer from start to end plus one message record. */
ber_len_t ldap_int_cache_record_size(const LDAPMessage *record);
/* Releases a record with its chain. */
void ldap_int_cache_free_record(LDAPMessage *record);

/* Unlinks *link (a stored record), takes its size off lc_memused and
 * releases it; *link then holds the record that followed. */
void ldap_int_cache_drop_stored(LDAPCache *lc, LDAPMessage **link);
/* The memory check: evicts stored answers while lc_memused is above two
 * thirds of a limit, oldest first by the age passes. */
void ldap_int_cache_check_memused(LDAPCache *lc);

#endif /* LDAP_CACHE_INT_H */
