/* The BER codec: elements, memory functions, encoding, decoding, socket
 * buffers, whole-message transfer and diagnostics.
 *
 * Conventions of this interface:
 *  1. Tag-returning functions return BER_NOTAG on failure; other functions
 *     return -1 (or NULL). The reason is left at ber_errno_addr():
 *     BER_ERR_BAD_PARAM or BER_ERR_NO_MEMORY. Nothing clears it.
 *  2. Everything the codec hands out is allocated with ber_memalloc and
 *     friends and is released by the caller with the matching ber_ free
 *     function; an application may replace the allocator once, before the
 *     first use of the library (BER_OPTION_MEMORY_FNS).
 *  3. Values produced by the codec carry one zero byte after their data that
 *     bv_len does not count.
 *  4. Nothing is printed unless a debug level is set; all text goes through
 *     one replaceable print function (BER_OPTION_LOG_FN).
 */
#ifndef LBER_H
#define LBER_H

#include <stddef.h>
#include <stdio.h>

#include "ldap_cdefs.h"
#include "lber_types.h"

LDAP_BEGIN_DECL

/* Returned by decoders on failure; passed to encoders for the universal tag. */
#define BER_NOTAG ((ber_tag_t)0xffffffffU)
#define LBER_DEFAULT BER_NOTAG
#define LBER_ERROR BER_NOTAG

/* Universal tags. */
#define LBER_BOOLEAN ((ber_tag_t)0x01U)
#define LBER_INTEGER ((ber_tag_t)0x02U)
#define LBER_BITSTRING ((ber_tag_t)0x03U)
#define LBER_OCTETSTRING ((ber_tag_t)0x04U)
#define LBER_NULL ((ber_tag_t)0x05U)
#define LBER_ENUMERATED ((ber_tag_t)0x0aU)
#define LBER_SEQUENCE ((ber_tag_t)0x30U)
#define LBER_SET ((ber_tag_t)0x31U)

/* Identifier octet parts. */
#define LBER_CLASS_UNIVERSAL ((ber_tag_t)0x00U)
#define LBER_CLASS_APPLICATION ((ber_tag_t)0x40U)
#define LBER_CLASS_CONTEXT ((ber_tag_t)0x80U)
#define LBER_CLASS_PRIVATE ((ber_tag_t)0xc0U)
#define LBER_PRIMITIVE ((ber_tag_t)0x00U)
#define LBER_CONSTRUCTED ((ber_tag_t)0x20U)
#define LBER_BIG_TAG_MASK ((ber_tag_t)0x1fU)
#define LBER_MORE_TAG_MASK ((ber_tag_t)0x80U)

/* Element flag: sequence and set lengths in minimal form. */
#define BER_DER_MODE 0x01
#define LBER_USE_DER BER_DER_MODE

/* Error numbers at ber_errno_addr(). */
#define BER_ERR_BAD_PARAM 0x1
#define BER_ERR_NO_MEMORY 0x2

/* Options of ber_get_option / ber_set_option. */
#define BER_OPTION_FLAGS 0x01
#define BER_OPTION_DEBUG 0x02
#define BER_OPTION_REMAINING 0x03
#define BER_OPTION_TOTAL 0x04
#define BER_OPTION_WRITTEN 0x05
#define BER_OPTION_LOG_FN 0x8001
#define BER_OPTION_MEMORY_FNS 0x8002
#define BER_OPTION_ERROR_FILE 0x8004
#define BER_OPTION_MEMORY_INUSE 0x8005
#define LBER_OPT_BER_OPTIONS BER_OPTION_FLAGS
#define LBER_OPT_BER_DEBUG BER_OPTION_DEBUG
#define LBER_OPT_DEBUG_LEVEL BER_OPTION_DEBUG

/* Debug level bits: a message prints when its level and the receiver's share a bit. */
#define BER_LOG_TRACE 0x0001
#define BER_LOG_PACKETS 0x0002
#define BER_LOG_BER 0x0010
#define BER_LOG_ANY (-1)

/* ber_sockbuf_ctrl codes. */
#define SBCTL_GET_FD 1
#define SBCTL_SET_FD 2
#define SBCTL_HAS_IO 3
#define SBCTL_SET_NONBLOCK 4
#define SBCTL_DATA_READY 8
#define SBCTL_SET_READAHEAD 9
#define SBCTL_DRAIN 10
#define SBCTL_NEEDS_READ 11
#define SBCTL_NEEDS_WRITE 12
#define SBCTL_GET_MAX_INCOMING 13
#define SBCTL_SET_MAX_INCOMING 14
#define LBER_SB_OPT_GET_FD SBCTL_GET_FD
#define LBER_SB_OPT_SET_FD SBCTL_SET_FD
#define LBER_SB_OPT_HAS_IO SBCTL_HAS_IO
#define LBER_SB_OPT_SET_NONBLOCK SBCTL_SET_NONBLOCK
#define LBER_SB_OPT_DATA_READY SBCTL_DATA_READY
#define LBER_SB_OPT_SET_READAHEAD SBCTL_SET_READAHEAD
#define LBER_SB_OPT_DRAIN SBCTL_DRAIN
#define LBER_SB_OPT_NEEDS_READ SBCTL_NEEDS_READ
#define LBER_SB_OPT_NEEDS_WRITE SBCTL_NEEDS_WRITE
#define LBER_SB_OPT_GET_MAX_INCOMING SBCTL_GET_MAX_INCOMING
#define LBER_SB_OPT_SET_MAX_INCOMING SBCTL_SET_MAX_INCOMING

/* Levels of socket-buffer layers; higher sits nearer the caller. */
#define SB_LEVEL_PROVIDER 10
#define SB_LEVEL_TRANSPORT 20
#define SB_LEVEL_APPLICATION 30
#define LBER_SBIOD_LEVEL_PROVIDER SB_LEVEL_PROVIDER
#define LBER_SBIOD_LEVEL_TRANSPORT SB_LEVEL_TRANSPORT
#define LBER_SBIOD_LEVEL_APPLICATION SB_LEVEL_APPLICATION

/* An octet string; may hold zero bytes. */
struct berval {
    ber_len_t bv_len;
    char *bv_val;
};
typedef struct berval BerValue;

/* The option block at the start of every element and socket buffer. */
typedef struct lber_options {
    short lbo_valid;              /* 0 unset, 1 library, 2 element, 3 socket buffer */
    unsigned short lbo_options;   /* flag bits; BER_DER_MODE */
    int lbo_debug;                /* debug level mask */
    int lbo_meminuse;             /* reserved, always 0 */
} lber_options;

typedef struct berelement BerElement;

/* One open sequence or set while encoding. */
typedef struct seqorset {
    BerElement *sos_ber;
    ber_len_t sos_clen;
    ber_tag_t sos_tag;
    char *sos_first;
    char *sos_ptr;
    struct seqorset *sos_next;
} Seqorset;

/* A growable buffer that values are encoded into and decoded from. Callers
 * may embed one (ber_init_w_nullc) but should treat the fields as private. */
struct berelement {
    lber_options ber_opts;
    ber_tag_t ber_usertag;
    ber_tag_t ber_tag;
    ber_len_t ber_len;
    char *ber_buf;
    char *ber_ptr;
    char *ber_end;
    Seqorset *ber_sos;
    char *ber_rwptr;
};

typedef struct sockbuf Sockbuf;
typedef struct sockbuf_io Sockbuf_IO;
typedef struct sockbuf_io_desc Sockbuf_IO_Desc;

/* One installed I/O layer. */
struct sockbuf_io_desc {
    int sbiod_level;
    Sockbuf *sbiod_sb;
    Sockbuf_IO *sbiod_io;
    void *sbiod_pvt;
    Sockbuf_IO_Desc *sbiod_next;
};

/* The operations of an I/O layer. setup, remove and close may be NULL. */
struct sockbuf_io {
    int (*sbi_setup)(Sockbuf_IO_Desc *sbiod, void *arg);
    int (*sbi_remove)(Sockbuf_IO_Desc *sbiod);
    int (*sbi_ctrl)(Sockbuf_IO_Desc *sbiod, int opt, void *arg);
    ber_slen_t (*sbi_read)(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len);
    ber_slen_t (*sbi_write)(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len);
    int (*sbi_close)(Sockbuf_IO_Desc *sbiod);
};

/* One connection: a descriptor and its stack of I/O layers. */
struct sockbuf {
    lber_options sb_opts;
    Sockbuf_IO_Desc *sb_iod;
    ber_socket_t sb_fd;
    unsigned int sb_trans_needs_read : 1;
    unsigned int sb_trans_needs_write : 1;
    ber_len_t sb_max_incoming;
};

/* The read-ahead layer's buffer. */
typedef struct sockbuf_buf {
    ber_len_t buf_size;
    ber_len_t buf_ptr;
    ber_len_t buf_end;
    char *buf_base;
} Sockbuf_Buf;

/* Replaceable memory functions (BER_OPTION_MEMORY_FNS). */
typedef void *(BER_MEMALLOC_FN)(ber_len_t size);
typedef void *(BER_MEMCALLOC_FN)(ber_len_t n, ber_len_t size);
typedef void *(BER_MEMREALLOC_FN)(void *p, ber_len_t size);
typedef void(BER_MEMFREE_FN)(void *p);
typedef struct lber_memory_fns {
    BER_MEMALLOC_FN *bmf_malloc;
    BER_MEMCALLOC_FN *bmf_calloc;
    BER_MEMREALLOC_FN *bmf_realloc;
    BER_MEMFREE_FN *bmf_free;
} BerMemoryFunctions;

/* The print function all diagnostic text goes through (BER_OPTION_LOG_FN). */
typedef void (*BER_LOG_PRINT_FN)(const char *buf);

/* ber_printf '!': returns the item's result; -1 stops the format. */
typedef int BEREncodeCallback(BerElement *ber, void *data);
/* ber_scanf '!': decodes with mode 0, releases what it decoded with mode 1. */
typedef ber_tag_t BERDecodeCallback(BerElement *ber, void *data, int mode);

/* ---- Memory ---------------------------------------------------------- */

/* Allocates size bytes; NULL for size 0 or on failure. Free with ber_memfree. */
LBER_F(void *) ber_memalloc(ber_len_t size);
/* Allocates n zeroed items of size bytes; NULL if either is 0 or on failure. */
LBER_F(void *) ber_memcalloc(ber_len_t n, ber_len_t size);
/* Resizes p (NULL allocates, size 0 frees and returns NULL); on failure p stays valid. */
LBER_F(void *) ber_memrealloc(void *p, ber_len_t size);
/* Frees p; NULL is ignored. */
LBER_F(void) ber_memfree(void *p);
/* Frees each element of a NULL-terminated array, then the array. */
LBER_F(void) ber_memvfree(void **vec);
/* Frees a value and its octets. */
LBER_F(void) ber_bvfree(struct berval *bv);
/* Frees a NULL-terminated array of values and the array. */
LBER_F(void) ber_bvecfree(struct berval **bvec);
/* Appends bv (taking ownership) to *bvec; returns the new count, -1 on failure. */
LBER_F(int) ber_bvecadd(struct berval ***bvec, struct berval *bv);
/* Copies a value with a trailing zero byte; free with ber_bvfree. */
LBER_F(struct berval *) ber_bvdup(const struct berval *bv);
/* Wraps s (which the result then owns) without copying; free with ber_bvfree. */
LBER_F(struct berval *) ber_bvstr(const char *s);
/* Wraps a copy of s; an empty s gives length 0 and a NULL value. */
LBER_F(struct berval *) ber_bvstrdup(const char *s);
/* Copies s; free with ber_memfree. NULL on a NULL s or no memory. */
LBER_F(char *) ber_strdup(const char *s);

/* ---- Elements -------------------------------------------------------- */

/* Allocates an empty element with the given flags; free with ber_free. */
LBER_F(BerElement *) ber_alloc_t(int options);
/* ber_alloc_t(0). */
LBER_F(BerElement *) ber_alloc(void);
/* ber_alloc_t(BER_DER_MODE). */
LBER_F(BerElement *) der_alloc(void);
/* A second cursor sharing ber's buffer; free it with ber_free(copy, 0). */
LBER_F(BerElement *) ber_dup(BerElement *ber);
/* Initialises caller-provided storage as an empty element. */
LBER_F(void) ber_init_w_nullc(BerElement *ber, int options);
/* A new element holding a copy of bv, ready for decoding; NULL on failure. */
LBER_F(BerElement *) ber_init(struct berval *bv);
/* Copies what has been written into a new value (*bvPtr); 0, or -1 on failure. */
LBER_F(int) ber_flatten(BerElement *ber, struct berval **bvPtr);
/* Turns written data into data to decode (was_writing) or marks all consumed. */
LBER_F(void) ber_reset(BerElement *ber, int was_writing);
/* Frees the element, and with freebuf also its buffer and open sequences. */
LBER_F(void) ber_free(BerElement *ber, int freebuf);
/* Appends len bytes (to the innermost open sequence unless nosos); len or -1. */
LBER_F(ber_slen_t) ber_write(BerElement *ber, const void *buf, ber_len_t len, int nosos);
/* Copies up to len unread bytes into buf; returns the count copied. */
LBER_F(ber_slen_t) ber_read(BerElement *ber, void *buf, ber_len_t len);

/* ---- Options and errors ---------------------------------------------- */

/* Reads an option of an element, a socket buffer or (item NULL) the library; 0 or -1. */
LBER_F(int) ber_get_option(void *item, int option, void *outvalue);
/* Sets an option of an element, a socket buffer or (item NULL) the library; 0 or -1. */
LBER_F(int) ber_set_option(void *item, int option, const void *invalue);

/* ---- Encoding -------------------------------------------------------- */

/* Each returns the octets written (tag + length + contents), or -1. */
LBER_F(int) ber_put_int(BerElement *ber, ber_int_t num, ber_tag_t tag);
LBER_F(int) ber_put_enum(BerElement *ber, ber_int_t num, ber_tag_t tag);
LBER_F(int) ber_put_boolean(BerElement *ber, int boolval, ber_tag_t tag);
LBER_F(int) ber_put_null(BerElement *ber, ber_tag_t tag);
LBER_F(int) ber_put_ostring(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag);
LBER_F(int) ber_put_string(BerElement *ber, const char *str, ber_tag_t tag);
/* A NULL bv or an empty one writes an empty OCTET STRING. */
LBER_F(int) ber_put_berval(BerElement *ber, struct berval *bv, ber_tag_t tag);
/* blen is the number of bits. */
LBER_F(int) ber_put_bitstring(BerElement *ber, const char *str, ber_len_t blen, ber_tag_t tag);
/* Open a sequence or set: 0, or -1. */
LBER_F(int) ber_start_seq(BerElement *ber, ber_tag_t tag);
LBER_F(int) ber_start_set(BerElement *ber, ber_tag_t tag);
/* Close the innermost open sequence or set: its total length, or -1. */
LBER_F(int) ber_put_seq(BerElement *ber);
LBER_F(int) ber_put_set(BerElement *ber);
/* Format-driven encoder: result of the last item, or -1. */
LBER_F(int) ber_printf(BerElement *ber, const char *fmt, ...);

/* ---- Decoding -------------------------------------------------------- */

/* Each returns the tag found, or BER_NOTAG. */
LBER_F(ber_tag_t) ber_get_tag(BerElement *ber);
LBER_F(ber_tag_t) ber_skip_tag(BerElement *ber, ber_len_t *len);
LBER_F(ber_tag_t) ber_peek_tag(BerElement *ber, ber_len_t *len);
LBER_F(ber_tag_t) ber_get_int(BerElement *ber, ber_int_t *num);
LBER_F(ber_tag_t) ber_get_enum(BerElement *ber, ber_int_t *num);
LBER_F(ber_tag_t) ber_get_boolean(BerElement *ber, ber_int_t *boolval);
LBER_F(ber_tag_t) ber_get_null(BerElement *ber);
/* Into the caller's buffer; *len is its capacity in, the string length out. */
LBER_F(ber_tag_t) ber_get_stringb(BerElement *ber, char *buf, ber_len_t *len);
/* Allocated string (free with ber_memfree); *buf NULL on failure. */
LBER_F(ber_tag_t) ber_get_stringa(BerElement *ber, char **buf);
/* Allocated value (free with ber_bvfree); *bv NULL on failure. */
LBER_F(ber_tag_t) ber_get_stringal(BerElement *ber, struct berval **bv);
/* Allocated bits (free with ber_memfree), *blen bits long. */
LBER_F(ber_tag_t) ber_get_bitstringa(BerElement *ber, char **buf, ber_len_t *blen);
/* Enter a sequence or set and peek its first element; *last marks its end. */
LBER_F(ber_tag_t) ber_first_element(BerElement *ber, ber_len_t *len, char **last);
/* Peek the next element before last; BER_NOTAG at the end. */
LBER_F(ber_tag_t) ber_next_element(BerElement *ber, ber_len_t *len, char *last);
/* Format-driven decoder: tag of the last item, or BER_NOTAG with every
 * output of the call released. */
LBER_F(ber_tag_t) ber_scanf(BerElement *ber, const char *fmt, ...);

/* ---- Socket buffers and transfer ------------------------------------- */

/* A socket buffer with no descriptor and no layers; free with ber_sockbuf_free. */
LBER_F(Sockbuf *) ber_sockbuf_alloc(void);
/* Closes and removes every layer, then frees sb. */
LBER_F(void) ber_sockbuf_free(Sockbuf *sb);
/* Installs a layer at the given level: 0, or -1. */
LBER_F(int) ber_sockbuf_add_io(Sockbuf *sb, Sockbuf_IO *sbio, int layer, void *arg);
/* Removes the topmost matching layer: 0 (also when absent), or -1. */
LBER_F(int) ber_sockbuf_remove_io(Sockbuf *sb, Sockbuf_IO *sbio, int layer);
/* SBCTL_ controls: 1 done/true, 0 false, -1 failure. */
LBER_F(int) ber_sockbuf_ctrl(Sockbuf *sb, int opt, void *arg);
/* Sends what is left of ber: 0 when all is sent, -1 to call again later. */
LBER_F(int) ber_flush(Sockbuf *sb, BerElement *ber, int freeit);
/* Reads on into one message: its tag once complete, else BER_NOTAG and errno. */
LBER_F(ber_tag_t) ber_get_next(Sockbuf *sb, ber_len_t *len, BerElement *ber);

/* ---- Diagnostics ----------------------------------------------------- */

/* The default print function: writes data to the error stream. */
LBER_F(void) ber_error_print(const char *data);
/* Hex dump of len bytes, one line per 16 bytes. */
LBER_F(void) ber_bprint(const char *data, ber_len_t len);
/* Dump of an element: what is left to read (inout 1) or what was written. */
LBER_F(void) ber_dump(BerElement *ber, int inout);
/* Dump of a chain of open sequences. */
LBER_F(void) ber_sos_dump(Seqorset *sos);

LDAP_END_DECL

#endif /* LBER_H */
