/* Private declarations of the BER codec, shared by its files and by the
 * socket-interface pieces under src/. Never installed. */
#ifndef LBER_INT_H
#define LBER_INT_H

#include <cstdarg>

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

#endif /* LBER_INT_H */
