// ber_printf: the format-driven encoder every request of the library is
// written with. Each letter names one value kind and takes its arguments
// from the variable list; the letter t sets the tag of the next letter only,
// which is why the tag is reset after every letter unless t has just set it.
// Nothing is undone on failure: the caller discards the element.
#include <cstdarg>

#include "lber-int.h"

namespace {

// Writes each value of a NULL-terminated array with the same tag, stopping
// at the first failure. A NULL or empty array leaves rc as it was.
template <typename T, typename Put>
void put_each(BerElement *ber, T **values, int *rc, Put put)
{
    if (values == nullptr) return;
    for (T **v = values; *v != nullptr; ++v) {
        *rc = put(ber, *v, ber->ber_tag);
        if (*rc == -1) return;
    }
}

int put_item(BerElement *ber, char letter, int rc, va_list *ap)
{
    switch (letter) {
    case 'b':
        return ber_put_boolean(ber, va_arg(*ap, int), ber->ber_tag);
    case 'i':
        return ber_put_int(ber, va_arg(*ap, ber_int_t), ber->ber_tag);
    case 'e':
        return ber_put_enum(ber, va_arg(*ap, ber_int_t), ber->ber_tag);
    case 'n':
        return ber_put_null(ber, ber->ber_tag);
    case 'N':
        return 0;
    case 'o': {
        const char *s = va_arg(*ap, char *);
        const ber_len_t len = va_arg(*ap, ber_len_t);
        return ber_put_ostring(ber, s, len, ber->ber_tag);
    }
    case 'O': {
        berval *bv = va_arg(*ap, berval *);
        return bv == nullptr ? rc : ber_put_berval(ber, bv, ber->ber_tag);
    }
    case 's':
        return ber_put_string(ber, va_arg(*ap, char *), ber->ber_tag);
    case 'B':
    case 'X': {
        const char *s = va_arg(*ap, char *);
        const ber_len_t bits = va_arg(*ap, ber_len_t);
        return ber_put_bitstring(ber, s, bits, ber->ber_tag);
    }
    case 't':
        ber->ber_tag = va_arg(*ap, ber_tag_t);
        ber->ber_usertag = 1;
        return rc;
    case 'v':
        put_each(ber, va_arg(*ap, char **), &rc,
                 [](BerElement *b, char *s, ber_tag_t t) { return ber_put_string(b, s, t); });
        return rc;
    case 'V':
        put_each(ber, va_arg(*ap, berval **), &rc,
                 [](BerElement *b, berval *v, ber_tag_t t) { return ber_put_berval(b, v, t); });
        return rc;
    case '{':
        return ber_start_seq(ber, ber->ber_tag);
    case '[':
        return ber_start_set(ber, ber->ber_tag);
    case '}':
        return ber_put_seq(ber);
    case ']':
        return ber_put_set(ber);
    case '!': {
        BEREncodeCallback *f = va_arg(*ap, BEREncodeCallback *);
        void *p = va_arg(*ap, void *);
        if (f == nullptr) {
            ber_int_errno = BER_ERR_BAD_PARAM;
            return -1;
        }
        return f(ber, p);
    }
    default:
        if (ber->ber_opts.lbo_debug != 0)
            ber_pvt_log_printf(BER_LOG_ANY, ber->ber_opts.lbo_debug, "ber_printf: unknown fmt %c\n",
                               letter);
        return -1;
    }
}

}  // namespace

int ber_printf(BerElement *ber, const char *fmt, ...)
{
    if (ber == nullptr || fmt == nullptr) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return -1;
    }
    va_list ap;
    va_start(ap, fmt);
    int rc = 0;
    for (const char *p = fmt; *p != '\0' && rc != -1; ++p) {
        rc = put_item(ber, *p, rc, &ap);
        // A tag set by t survives into exactly one following letter.
        if (ber->ber_usertag != 0)
            ber->ber_usertag = 0;
        else
            ber->ber_tag = BER_NOTAG;
    }
    va_end(ap);
    return rc;
}
