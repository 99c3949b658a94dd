/* Scalar types of the BER codec. Every one of them is 32 bits wide on
 * every platform, so encodings and option values mean the same everywhere. */
#ifndef LBER_TYPES_H
#define LBER_TYPES_H

#include <stdint.h>

typedef uint32_t ber_tag_t;    /* identifier octets, big-endian, right-aligned */
typedef uint32_t ber_len_t;    /* unsigned length */
typedef int32_t ber_slen_t;    /* signed length; negative means failure */
typedef int32_t ber_int_t;     /* signed integer value */
typedef uint32_t ber_uint_t;   /* unsigned integer value */
typedef int32_t ber_socket_t;  /* socket descriptor; -1 means none */

#define LBER_INT_T ber_int_t
#define LBER_TAG_T ber_tag_t
#define LBER_SOCKET_T ber_socket_t
#define LBER_LEN_T ber_len_t

#endif /* LBER_TYPES_H */
