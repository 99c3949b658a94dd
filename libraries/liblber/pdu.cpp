// Whole protocol messages between an element and a socket buffer.
//
// Sending: ber_flush writes from ber_rwptr (the first unsent byte) up to
// ber_ptr and may be called again to finish what a non-blocking socket left
// unsent.
//
// Receiving: ber_get_next assembles one message across as many calls as the
// socket needs, keeping its progress in the element alone, so that a caller
// polling many connections needs no bookkeeping of its own. ber_rwptr says
// where the reader stands, by pointing into the element's own fields:
//
//   NULL                          idle: nothing read yet
//   &ber_tag + k   (k = 0..3)     tag: k identifier octets read so far
//   &ber_usertag                  the first length octet is next
//   &ber_len + 4 - r (r = 1..4)   long-form length: r octets still to come
//   &ber_len + 4                  length complete, no buffer yet
//   &ber_usertag + 1              framing refused; every further call fails
//   ber_buf .. ber_end            contents
//
// The tag and length octets arrive one read at a time (the read-ahead layer
// makes that cheap), unless the read-ahead buffer holds them all already:
// then they are read from it in place. The contents go straight into a
// buffer that then is the decoding buffer. The outer tag and length are not
// kept in the buffer: they are in ber_tag and ber_len.
//
// A message of up to kExactUpTo bytes gets a buffer of exactly its length at
// once. A longer one starts with kExactUpTo bytes and the buffer doubles
// (up to the announced length) only as the bytes arrive, so that what a peer
// announces costs memory only once it is sent: six bytes announcing 4 GiB
// would otherwise take 4 GiB before the first byte of contents. While such a
// buffer grows, ber_end is the end of what has been allocated so far, and
// ber_rwptr may stand at ber_end when the buffer is full and the message is
// not.
#include <cerrno>
#include <cstdint>

#include "lber-int.h"

namespace {

using lber::kErrRange;
using lber::kErrWouldBlock;

constexpr int kMaxTagOctets = 4;
constexpr int kMaxLenOctets = 4;
constexpr ber_len_t kExactUpTo = 64 * 1024;

std::uintptr_t addr(const void *p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }

char *field(ber_tag_t &f) noexcept { return reinterpret_cast<char *>(&f); }

char *tag_at(BerElement *ber, int k) noexcept { return field(ber->ber_tag) + k; }
char *lenbyte_mark(BerElement *ber) noexcept { return field(ber->ber_usertag); }
char *refused_mark(BerElement *ber) noexcept { return field(ber->ber_usertag) + 1; }
char *len_end(BerElement *ber) noexcept { return field(ber->ber_len) + sizeof ber->ber_len; }

enum class Phase { Idle, Tag, LengthOctet, LongLength, LengthDone, Contents, Refused, Unknown };

ber_len_t allocated(const BerElement *ber) noexcept
{
    return static_cast<ber_len_t>(addr(ber->ber_end) - addr(ber->ber_buf));
}

Phase phase_of(BerElement *ber) noexcept
{
    const std::uintptr_t p = addr(ber->ber_rwptr);
    if (ber->ber_rwptr == nullptr) return Phase::Idle;
    if (ber->ber_buf != nullptr && p >= addr(ber->ber_buf) &&
        (p < addr(ber->ber_end) || (p == addr(ber->ber_end) && allocated(ber) < ber->ber_len)))
        return Phase::Contents;
    if (p >= addr(tag_at(ber, 0)) && p < addr(tag_at(ber, kMaxTagOctets))) return Phase::Tag;
    if (p == addr(lenbyte_mark(ber))) return Phase::LengthOctet;
    if (p == addr(refused_mark(ber))) return Phase::Refused;
    if (p >= addr(len_end(ber)) - kMaxLenOctets && p < addr(len_end(ber))) return Phase::LongLength;
    if (p == addr(len_end(ber))) return Phase::LengthDone;
    return Phase::Unknown;
}

// The framing cannot be accepted; the element stays refused.
bool refuse(BerElement *ber) noexcept
{
    ber->ber_rwptr = refused_mark(ber);
    errno = kErrRange;
    return false;
}

bool misuse() noexcept
{
    ber_int_errno = BER_ERR_BAD_PARAM;
    errno = EINVAL;
    return false;
}

// One identifier octet. Low five bits all ones announce further octets, each
// with the top bit set except the last (X.690 8.1.2.4).
bool read_tag_octet(Sockbuf *sb, BerElement *ber) noexcept
{
    unsigned char c;
    if (ber_int_sb_read(sb, &c, 1) <= 0) return false;
    const int k = static_cast<int>(addr(ber->ber_rwptr) - addr(tag_at(ber, 0)));
    if (k == 0) {
        ber->ber_tag = c;
        if ((c & LBER_BIG_TAG_MASK) != LBER_BIG_TAG_MASK) {
            ber->ber_rwptr = lenbyte_mark(ber);
            return true;
        }
    } else {
        ber->ber_tag = (ber->ber_tag << 8) | c;
        if ((c & LBER_MORE_TAG_MASK) == 0) {
            ber->ber_rwptr = lenbyte_mark(ber);
            return true;
        }
        if (k + 1 == kMaxTagOctets) return refuse(ber);
    }
    ber->ber_rwptr = tag_at(ber, k + 1);
    return true;
}

// A header that the read-ahead layer already holds whole, of a one-octet
// tag, is taken from its buffer in place; the element is then where the
// octet-by-octet reading below would have left it. Anything else (a
// header still arriving, a long tag, a length form to be refused) is left
// to that reading.
void header_in_place(Sockbuf *sb, BerElement *ber) noexcept
{
    ber_tag_t tag;
    ber_len_t len;
    ber_len_t used;
    if (ber_int_sb_peek_header(sb, &tag, &len, &used) == nullptr) return;
    ber_int_sb_consume(sb, used);
    ber->ber_tag = tag;
    ber->ber_len = len;
    ber->ber_rwptr = len_end(ber);
}

// The first length octet: the length itself (short form) or the number of
// octets that follow (long form, X.690 8.1.3.5). The indefinite form is not
// used by LDAP (RFC 2251 5.1) and is refused, as are lengths over 32 bits.
bool read_length_octet(Sockbuf *sb, BerElement *ber) noexcept
{
    unsigned char c;
    if (ber_int_sb_read(sb, &c, 1) <= 0) return false;
    if ((c & 0x80U) == 0) {
        ber->ber_len = c;
        ber->ber_rwptr = len_end(ber);
        return true;
    }
    const int n = c & 0x7f;
    if (n == 0 || n > kMaxLenOctets) return refuse(ber);
    ber->ber_len = 0;
    ber->ber_rwptr = len_end(ber) - n;
    return true;
}

bool read_long_length(Sockbuf *sb, BerElement *ber) noexcept
{
    const auto missing = static_cast<ber_len_t>(addr(len_end(ber)) - addr(ber->ber_rwptr));
    unsigned char octets[kMaxLenOctets];
    const ber_slen_t got = BerRead(sb, reinterpret_cast<char *>(octets), missing);
    if (got <= 0) return false;
    for (ber_slen_t i = 0; i < got; ++i) ber->ber_len = (ber->ber_len << 8) | octets[i];
    ber->ber_rwptr += got;
    // Short: errno is what the read that came up short left.
    return static_cast<ber_len_t>(got) == missing;
}

bool start_contents(Sockbuf *sb, BerElement *ber) noexcept
{
    if (ber->ber_len == 0) return refuse(ber);
    if (sb->sb_max_incoming != 0 && ber->ber_len > sb->sb_max_incoming) return refuse(ber);
    if (ber->ber_buf != nullptr) return misuse();
    // A failed allocation leaves the element where it was, so a later call
    // tries again; the codec's error number says why (errno is left alone).
    const ber_len_t size = ber->ber_len <= kExactUpTo ? ber->ber_len : kExactUpTo;
    auto *buf = static_cast<char *>(ber_memalloc(size));
    if (buf == nullptr) return false;
    ber->ber_buf = buf;
    ber->ber_ptr = buf;
    ber->ber_end = buf + size;
    ber->ber_rwptr = buf;
    return true;
}

// A full buffer of a message not yet complete doubles, at most to the
// message's length. Failure leaves the element as it was, to be tried again.
bool grow_contents(BerElement *ber) noexcept
{
    const ber_len_t have = allocated(ber);
    const ber_len_t size = have > ber->ber_len / 2 ? ber->ber_len : have * 2;
    auto *buf = static_cast<char *>(ber_memrealloc(ber->ber_buf, size));
    if (buf == nullptr) return false;
    ber->ber_buf = buf;
    ber->ber_ptr = buf;
    ber->ber_rwptr = buf + have;
    ber->ber_end = buf + size;
    return true;
}

bool read_contents(Sockbuf *sb, BerElement *ber) noexcept
{
    for (;;) {
        if (ber->ber_rwptr == ber->ber_end && !grow_contents(ber)) return false;
        const auto missing = static_cast<ber_len_t>(addr(ber->ber_end) - addr(ber->ber_rwptr));
        const ber_slen_t n = ber_int_sb_read(sb, ber->ber_rwptr, missing);
        if (n <= 0) return false;
        ber->ber_rwptr += n;
        if (static_cast<ber_len_t>(n) < missing) {
            errno = kErrWouldBlock;
            return false;
        }
        // A buffer filled up: the message is complete unless it is still
        // growing, in which case more may be waiting already.
        if (allocated(ber) == ber->ber_len) return true;
    }
}

}  // namespace

const char *ber_int_sb_peek_header(Sockbuf *sb, ber_tag_t *tag, ber_len_t *len, ber_len_t *used)
{
    const char *data;
    const ber_len_t have = ber_int_sb_buffered(sb, &data);
    if (have < 2) return nullptr;
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    if ((p[0] & LBER_BIG_TAG_MASK) == LBER_BIG_TAG_MASK) return nullptr;
    ber_len_t n = p[1];
    ber_len_t head = 2;
    if ((p[1] & 0x80U) != 0) {
        const ber_len_t octets = p[1] & 0x7fU;
        if (octets == 0 || octets > kMaxLenOctets || have < 2 + octets) return nullptr;
        n = 0;
        for (ber_len_t i = 0; i < octets; ++i) n = (n << 8) | p[2 + i];
        head = 2 + octets;
    }
    *tag = p[0];
    *len = n;
    *used = head;
    return data;
}

ber_slen_t BerRead(Sockbuf *sb, char *buf, ber_len_t len)
{
    if (len > INT32_MAX) len = INT32_MAX;
    ber_len_t got = 0;
    ber_slen_t n = 0;
    while (got < len) {
        n = ber_int_sb_read(sb, buf + got, len - got);
        if (n <= 0) break;
        got += static_cast<ber_len_t>(n);
    }
    return got > 0 ? static_cast<ber_slen_t>(got) : n;
}

int ber_flush(Sockbuf *sb, BerElement *ber, int freeit)
{
    if (sb == nullptr || ber == nullptr) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return -1;
    }
    if (ber->ber_rwptr == nullptr) ber->ber_rwptr = ber->ber_buf;
    // An element in the middle of being read has its cursor elsewhere.
    if (addr(ber->ber_rwptr) < addr(ber->ber_buf) || addr(ber->ber_rwptr) > addr(ber->ber_ptr)) {
        ber_int_errno = BER_ERR_BAD_PARAM;
        return -1;
    }
    std::size_t towrite = lber::ptr_diff(ber->ber_ptr, ber->ber_rwptr);

    const int level = sb->sb_opts.lbo_debug;
    if (level != 0) {
        ber_pvt_log_printf(level, BER_LOG_ANY, "ber_flush: %ld bytes to sd %ld%s\n",
                           static_cast<long>(towrite), static_cast<long>(sb->sb_fd),
                           ber->ber_rwptr != ber->ber_buf ? " (re-flush)" : "");
        // A re-flush shows only the unsent tail; the credentials of a bind
        // request are found by walking the message from its start.
        ber_pvt_log_bprint_masked(level, BER_LOG_PACKETS, ber->ber_buf,
                                  static_cast<ber_len_t>(lber::ptr_diff(ber->ber_ptr, ber->ber_buf)),
                                  ber->ber_rwptr, static_cast<ber_len_t>(towrite));
    }

    // At least one write, even of nothing: an element with nothing left to
    // send reports -1 like a socket that took nothing.
    do {
        const auto chunk = static_cast<ber_len_t>(towrite > INT32_MAX ? INT32_MAX : towrite);
        const ber_slen_t n = ber_int_sb_write(sb, ber->ber_rwptr, chunk);
        if (n <= 0) return -1;
        if (static_cast<ber_len_t>(n) > chunk) {
            errno = EIO;
            return -1;
        }
        ber->ber_rwptr += n;
        towrite -= static_cast<std::size_t>(n);
    } while (towrite > 0);

    if (freeit) ber_free(ber, 1);
    return 0;
}

ber_tag_t ber_get_next(Sockbuf *sb, ber_len_t *len, BerElement *ber)
{
    if (sb == nullptr || len == nullptr || ber == nullptr) {
        misuse();
        return BER_NOTAG;
    }
    ber_pvt_log_printf(ber->ber_opts.lbo_debug, BER_LOG_TRACE, "ber_get_next\n");

    for (;;) {
        bool ok = false;
        switch (phase_of(ber)) {
        case Phase::Idle:
            // One message per element. Refusing before reading anything
            // leaves the next message's octets in the stream.
            if (ber->ber_buf != nullptr) {
                ok = misuse();
                break;
            }
            ber->ber_tag = 0;
            ber->ber_rwptr = tag_at(ber, 0);
            header_in_place(sb, ber);
            ok = true;
            break;
        case Phase::Tag:
            ok = read_tag_octet(sb, ber);
            break;
        case Phase::LengthOctet:
            ok = read_length_octet(sb, ber);
            break;
        case Phase::LongLength:
            ok = read_long_length(sb, ber);
            break;
        case Phase::LengthDone:
            ok = start_contents(sb, ber);
            break;
        case Phase::Contents:
            if (!read_contents(sb, ber)) return BER_NOTAG;
            ber->ber_rwptr = nullptr;
            *len = ber->ber_len;
            if (ber->ber_opts.lbo_debug != 0) {
                ber_pvt_log_printf(ber->ber_opts.lbo_debug, BER_LOG_TRACE,
                                   "ber_get_next: tag 0x%lx len %ld contents:\n",
                                   static_cast<unsigned long>(ber->ber_tag),
                                   static_cast<long>(ber->ber_len));
                ber_log_dump(ber->ber_opts.lbo_debug, BER_LOG_BER, ber, 1);
            }
            return ber->ber_tag;
        case Phase::Refused:
            errno = kErrRange;
            break;
        case Phase::Unknown:
            ok = misuse();
            break;
        }
        if (!ok) return BER_NOTAG;
    }
}
