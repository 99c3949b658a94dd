// ber_scanf, the format-driven decoder that every parser of the LDAP layer
// is written with.
//
// The contract that makes it usable for messages from the network: a call
// either hands out every output it allocated or none of them. Each letter
// sets its outputs before it can fail (NULL pointers, zero lengths), so when
// a letter fails the format is walked a second time, from its start up to
// and including the failing letter, taking the same arguments in the same
// order, and whatever those letters produced is released again. Letters
// after the failing one are never reached, so their arguments are not
// touched.
#include <cstdarg>
#include <cstdint>

#include "lber-int.h"
#include "lber-reader.h"

namespace {

bool before(const char *a, const char *b) noexcept
{
    return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
}

ber_tag_t skip_element(BerElement *ber) noexcept
{
    ber_len_t len;
    const ber_tag_t tag = ber_skip_tag(ber, &len);
    if (tag == BER_NOTAG || !lber::Reader(ber).skip(len)) return BER_NOTAG;
    return tag;
}

// A SEQUENCE OF strings into a NULL-terminated array, letters 'v' and 'V'.
// A sequence that is empty, or absent because the data has ended, yields a
// NULL array and leaves the running result alone: LDAP encodes optional
// lists either way. A sequence that is there but whose elements cannot be
// read is truncated or corrupt, and fails the letter.
template <typename T>
ber_tag_t get_vector(BerElement *ber, T ***out, ber_tag_t running,
                     ber_tag_t (*get)(BerElement *, T **)) noexcept
{
    if (out == nullptr) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return BER_NOTAG;
    }
    *out = nullptr;
    const bool data_left = lber::Reader(ber).left() != 0;
    ber_len_t len;
    char *last;
    ber_tag_t tag = ber_first_element(ber, &len, &last);
    if (tag == BER_NOTAG) {
        if (last == nullptr) return data_left ? BER_NOTAG : running;
        return before(ber->ber_ptr, last) ? BER_NOTAG : running;
    }

    // Count the members first, so the array is allocated once at its final
    // size: growing it by one slot per member would copy it over and over,
    // making long value lists quadratic.
    ber_len_t members = 0;
    for (BerElement probe = *ber; before(probe.ber_ptr, last) && skip_element(&probe) != BER_NOTAG;)
        ++members;

    ber_tag_t rc = running;
    T **array = nullptr;
    ber_len_t count = 0;
    ber_len_t capacity = 0;  // slots, the terminator's included
    while (tag != BER_NOTAG && rc != BER_NOTAG) {
        if (count + 1 >= capacity) {
            ber_len_t slots = count < members ? members + 1 : count + 2;
            ber_len_t bytes;
            if (!lber::mul_len(slots, sizeof(T *), &bytes)) {
                rc = BER_NOTAG;
                break;
            }
            auto *grown = static_cast<T **>(ber_memrealloc(array, bytes));
            if (grown == nullptr) {
                rc = BER_NOTAG;
                break;
            }
            array = grown;
            capacity = slots;
            *out = array;
        }
        rc = get(ber, &array[count]);
        ++count;
        tag = ber_next_element(ber, &len, last);
    }
    // Every allocation left room for this terminator.
    if (count > 0) array[count] = nullptr;
    if (rc != BER_NOTAG && before(ber->ber_ptr, last)) rc = BER_NOTAG;
    return rc;
}

ber_tag_t get_berval_into(BerElement *ber, berval *bv) noexcept
{
    if (bv == nullptr) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return BER_NOTAG;
    }
    bv->bv_val = nullptr;
    if (ber_peek_tag(ber, &bv->bv_len) == BER_NOTAG) return BER_NOTAG;
    const ber_tag_t tag = ber_get_stringa(ber, &bv->bv_val);
    if (tag == BER_NOTAG) bv->bv_len = 0;
    return tag;
}


template <typename Out>
ber_tag_t store(Out *out, ber_tag_t tag) noexcept
{
    if (out == nullptr) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return BER_NOTAG;
    }
    *out = tag;
    return tag;
}

// Performs one letter; returns its result (the running result for letters
// that do not set one).
ber_tag_t scan_letter(BerElement *ber, const char *p, va_list *ap, ber_tag_t running) noexcept
{
    switch (*p) {
    case 'a':
        return ber_get_stringa(ber, va_arg(*ap, char **));
    case 's': {
        char *buf = va_arg(*ap, char *);
        return ber_get_stringb(ber, buf, va_arg(*ap, ber_len_t *));
    }
    case 'o':
        return get_berval_into(ber, va_arg(*ap, berval *));
    case 'O':
        return ber_get_stringal(ber, va_arg(*ap, berval **));
    case 'B': {
        char **buf = va_arg(*ap, char **);
        return ber_get_bitstringa(ber, buf, va_arg(*ap, ber_len_t *));
    }
    case 'b':
        return ber_get_boolean(ber, va_arg(*ap, ber_int_t *));
    case 'i':
    case 'e':
        return ber_get_int(ber, va_arg(*ap, ber_int_t *));
    case 'n':
        return ber_get_null(ber);
    case 'l':
        return ber_peek_tag(ber, va_arg(*ap, ber_len_t *));
    case 't': {
        auto *tag = va_arg(*ap, ber_tag_t *);
        ber_len_t len;
        return store(tag, ber_peek_tag(ber, &len));
    }
    case 'T': {
        auto *tag = va_arg(*ap, ber_tag_t *);
        ber_len_t len;
        return store(tag, ber_skip_tag(ber, &len));
    }
    case 'x':
        return skip_element(ber);
    case 'v':
        return get_vector<char>(ber, va_arg(*ap, char ***), running, ber_get_stringa);
    case 'V':
        return get_vector<berval>(ber, va_arg(*ap, berval ***), running, ber_get_stringal);
    case '{':
    case '[': {
        // 'v' and 'V' read the sequence header themselves.
        if (p[1] == 'v' || p[1] == 'V') return running;
        ber_len_t len;
        return ber_skip_tag(ber, &len);
    }
    case '}':
    case ']':
        return running;
    case '!': {
        auto *fn = va_arg(*ap, BERDecodeCallback *);
        void *data = va_arg(*ap, void *);
        if (fn == nullptr) {
            ber_int_errno = BER_ERR_BAD_PARAM;
            return BER_NOTAG;
        }
        return fn(ber, data, 0);
    }
    default:
        ber_pvt_log_printf(BER_LOG_ANY, ber->ber_opts.lbo_debug, "ber_scanf: unknown fmt %c\n", *p);
        return BER_NOTAG;
    }
}

// Releases what the letters fmt .. failed (inclusive) produced.
void release_outputs(BerElement *ber, const char *fmt, const char *failed, va_list *ap) noexcept
{
    for (const char *p = fmt; p <= failed; ++p) {
        switch (*p) {
        case 'a': {
            char **s = va_arg(*ap, char **);
            if (s != nullptr && *s != nullptr) {
                ber_memfree(*s);
                *s = nullptr;
            }
            break;
        }
        case 'o': {
            berval *bv = va_arg(*ap, berval *);
            if (bv != nullptr) {
                ber_memfree(bv->bv_val);
                bv->bv_val = nullptr;
                bv->bv_len = 0;
            }
            break;
        }
        case 'O': {
            berval **bv = va_arg(*ap, berval **);
            if (bv != nullptr && *bv != nullptr) {
                ber_bvfree(*bv);
                *bv = nullptr;
            }
            break;
        }
        case 'B': {
            char **buf = va_arg(*ap, char **);
            ber_len_t *bits = va_arg(*ap, ber_len_t *);
            if (buf != nullptr && *buf != nullptr) {
                ber_memfree(*buf);
                *buf = nullptr;
            }
            if (bits != nullptr) *bits = 0;
            break;
        }
        case 'v': {
            char ***vec = va_arg(*ap, char ***);
            if (vec != nullptr && *vec != nullptr) {
                for (char **s = *vec; *s != nullptr; ++s) ber_memfree(*s);
                ber_memfree(*vec);
                *vec = nullptr;
            }
            break;
        }
        case 'V': {
            berval ***vec = va_arg(*ap, berval ***);
            if (vec != nullptr && *vec != nullptr) {
                ber_bvecfree(*vec);
                *vec = nullptr;
            }
            break;
        }
        case '!': {
            auto *fn = va_arg(*ap, BERDecodeCallback *);
            void *data = va_arg(*ap, void *);
            if (fn != nullptr) fn(ber, data, 1);
            break;
        }
        case 's':
            (void)va_arg(*ap, char *);
            (void)va_arg(*ap, ber_len_t *);
            break;
        case 'b':
        case 'e':
        case 'i':
            (void)va_arg(*ap, ber_int_t *);
            break;
        case 'l':
            (void)va_arg(*ap, ber_len_t *);
            break;
        case 't':
        case 'T':
            (void)va_arg(*ap, ber_tag_t *);
            break;
        default:
            break;
        }
    }
}

}  // namespace

ber_tag_t ber_scanf(BerElement *ber, const char *fmt, ...)
{
    if (ber == nullptr || fmt == nullptr) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return BER_NOTAG;
    }
    ber_pvt_log_printf(BER_LOG_TRACE, ber->ber_opts.lbo_debug, "ber_scanf fmt (%s) ber:\n", fmt);
    ber_log_dump(BER_LOG_BER, ber->ber_opts.lbo_debug, ber, 1);

    va_list ap;
    va_list again;
    va_start(ap, fmt);
    va_copy(again, ap);
    ber_tag_t rc = 0;
    for (const char *p = fmt; *p != '\0'; ++p) {
        rc = scan_letter(ber, p, &ap, rc);
        if (rc == BER_NOTAG) {
            release_outputs(ber, fmt, p, &again);
            break;
        }
    }
    va_end(again);
    va_end(ap);
    return rc;
}
