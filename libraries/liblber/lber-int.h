/* Private declarations of the BER codec, shared by its files and by the
 * socket-interface pieces under src/. Never installed. */
#ifndef LBER_INT_H
#define LBER_INT_H

#include <cstdarg>
#include <cstddef>

#include "lber.h"
#include "lber_pvt.h"

/* Library-wide state: process-wide, unguarded, meant to be set at start-up. */
extern lber_options ber_int_options;
extern BerMemoryFunctions *ber_int_memory_fns;
extern int ber_int_errno;
extern BER_LOG_PRINT_FN ber_pvt_log_print;
extern FILE *ber_pvt_err_file;

/* Address of the codec's error number, which holds the latest failure. */
int *ber_errno_addr(void);

/* The per-thread cache of freed small blocks in front of the runtime's
 * allocator (block_cache.h), used when the application installed no memory
 * functions; every block stays the runtime's own, which plain free()
 * releases. What follows controls it, for the tests.
 *
 * Hands the calling thread's cached blocks back to the runtime. */
void ber_int_block_cache_release(void);
/* Turns the cache on or off for the whole process (off also releases the
 * calling thread's blocks); returns whether it was on. It starts off under
 * AddressSanitizer, so that a use after free stays visible. */
int ber_int_block_cache_enable(int on);
/* Blocks the calling thread's cache holds. */
std::size_t ber_int_block_cache_held(void);

/* Marks the library as used; from then on memory functions are fixed. */
inline void ber_int_mark_initialised() noexcept { ber_int_options.lbo_valid = 1; }

inline bool ber_int_valid_element(const BerElement *ber) noexcept
{
    return ber != nullptr && ber->ber_opts.lbo_valid == 2;
}

/* Grows ber's buffer in 1024-byte blocks so that len more bytes fit at the
 * pending write position; 0, or -1 with everything unchanged. */
int ber_realloc(BerElement *ber, ber_len_t len);
/* The same for a write of len bytes at target, which may be ber_ptr even
 * while a sequence is open (the outermost header is written there). */
int ber_int_grow(BerElement *ber, const char *target, ber_len_t len);

/* Encoder building blocks. */
int ber_calc_taglen(ber_tag_t tag);
int ber_put_tag(BerElement *ber, ber_tag_t tag, int nosos);
int ber_calc_lenlen(ber_len_t len);
int ber_put_len(BerElement *ber, ber_len_t len, int nosos);

/* Diagnostics: each returns 1 when the two levels share a bit and the text
 * was passed on, else 0. */
int ber_log_check(int errlvl, int loglvl);
int ber_pvt_log_printf(int errlvl, int loglvl, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int ber_pvt_log_vprintf(int errlvl, int loglvl, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int ber_log_bprint(int errlvl, int loglvl, const char *data, ber_len_t len);
int ber_log_dump(int errlvl, int loglvl, BerElement *ber, int inout);

/* The library's own dumps (ber_log_bprint, ber_log_dump and the packet dump
 * of ber_flush) never show the credentials of an LDAP bind request: those
 * bytes print as "**". The exported ber_bprint and ber_dump print exactly
 * what an application hands them. */
struct ber_pvt_span {
    std::size_t off; /* from the start of the data */
    std::size_t len; /* 0: nothing */
};
/* Where the credentials lie in data when it holds a BindRequest (RFC 2251
 * 4.2): a whole LDAPMessage, its contents after the outer header, or the
 * operation alone. The simple password or the SASL credentials; for a bind
 * request that cannot be walked, everything after the part that could. */
ber_pvt_span ber_pvt_bind_secret(const char *data, std::size_t len);
/* ber_log_bprint of the window [from, from + len) of a message that starts
 * at base and has total bytes, masking what ber_pvt_bind_secret finds in the
 * whole message. */
int ber_pvt_log_bprint_masked(int errlvl, int loglvl, const char *base, ber_len_t total,
                              const char *from, ber_len_t len);

/* ---- Socket buffers ----------------------------------------------------
 * A Sockbuf carries lbo_valid 3 in its option block, an element 2. */

inline bool ber_int_valid_sockbuf(const Sockbuf *sb) noexcept
{
    return sb != nullptr && sb->sb_opts.lbo_valid == 3;
}

/* The two layers of a connection: the stream layer on the socket (built per
 * socket interface, src/sockbuf.cpp) and the read-ahead layer above it. */
extern Sockbuf_IO ber_sockbuf_io_tcp;
extern Sockbuf_IO ber_sockbuf_io_readahead;

/* Reads/writes through the top layer, repeating a call that failed with
 * lber::kErrRetry; any other result as the layer gave it, -1 without layers. */
ber_slen_t ber_int_sb_read(Sockbuf *sb, void *buf, ber_len_t len);
ber_slen_t ber_int_sb_write(Sockbuf *sb, void *buf, ber_len_t len);
/* Closes every layer top down, stopping at the first failure (-1, sb_fd
 * kept); 0 and sb_fd -1 when all closed. */
int ber_int_sb_close(Sockbuf *sb);
/* Removes every layer (one that refuses is closed and dropped) and
 * re-initialises sb, keeping sb_max_incoming. Always 0. */
int ber_int_sb_destroy(Sockbuf *sb);
/* Switches sd to non-blocking (nb != 0) or blocking mode: 0, or nonzero
 * with errno set. */
int ber_pvt_socket_set_nonblock(ber_socket_t sd, int nb);

/* Grows the read-ahead buffer to the smallest power of two from 4096 up
 * that holds minsize (at most 131072); never shrinks. 0, or -1 unchanged. */
int ber_pvt_sb_grow_buffer(Sockbuf_Buf *buf, ber_len_t minsize);
/* Moves up to len buffered bytes to buf; returns the count (0 when empty). */
ber_len_t ber_pvt_sb_copy_out(Sockbuf_Buf *sbb, char *buf, ber_len_t len);

/* The unread bytes that the top layer, when it is the read-ahead layer,
 * holds: their count, with *data at the first (0 and NULL otherwise). They
 * stay valid until the next read through sb. */
ber_len_t ber_int_sb_buffered(Sockbuf *sb, const char **data);
/* With the read-ahead layer on top: the count of bytes it holds, or when it
 * holds none, the result of one read from the layer below into its buffer
 * (as its read would make it: 0 at end of stream, negative with errno).
 * -1 with errno EINVAL without that layer. */
ber_slen_t ber_int_sb_fill(Sockbuf *sb);
/* Takes n of those bytes as read; n must not exceed their count. */
void ber_int_sb_consume(Sockbuf *sb, ber_len_t n);
/* The header of the next element when those bytes hold all of it and its
 * tag is one octet: the bytes (from the tag on), with the tag, the contents
 * length and the header's size; NULL otherwise (nothing is taken). The
 * indefinite form and lengths over four octets give NULL, for the codec's
 * own reading to refuse. */
const char *ber_int_sb_peek_header(Sockbuf *sb, ber_tag_t *tag, ber_len_t *len, ber_len_t *used);

/* Reads until len bytes arrived or a read returned 0 or failed: the count
 * if positive, else the last read's result; 0 for len 0. */
ber_slen_t BerRead(Sockbuf *sb, char *buf, ber_len_t len);

#endif /* LBER_INT_H */
