// Diagnostics of the codec. All text, the LDAP layer's log included, passes
// through the one print function ber_pvt_log_print, which an application can
// replace, so nothing is ever written behind its back.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lber-int.h"

BER_LOG_PRINT_FN ber_pvt_log_print = ber_error_print;
FILE *ber_pvt_err_file = nullptr;

void ber_error_print(const char *data)
{
    if (data == nullptr) return;
    if (ber_pvt_err_file == nullptr) ber_pvt_err_file = stderr;
    std::fputs(data, ber_pvt_err_file);
    if (ber_pvt_err_file != stderr) {
        std::fputs(data, stderr);
        std::fflush(stderr);
    }
    std::fflush(ber_pvt_err_file);
}

int ber_log_check(int errlvl, int loglvl) { return (errlvl & loglvl) != 0 ? 1 : 0; }

int ber_pvt_log_vprintf(int errlvl, int loglvl, const char *fmt, va_list ap)
{
    if (!ber_log_check(errlvl, loglvl)) return 0;
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    ber_pvt_log_print(buf);
    return 1;
}

int ber_pvt_log_printf(int errlvl, int loglvl, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = ber_pvt_log_vprintf(errlvl, loglvl, fmt, ap);
    va_end(ap);
    return r;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr int kLineWidth = 78;

void blank_line(char (&line)[kLineWidth + 2]) noexcept
{
    std::memset(line, ' ', kLineWidth);
    line[kLineWidth] = '\n';
    line[kLineWidth + 1] = '\0';
}

// The hex dump of [data, data + len), with the bytes at offsets inside
// [mask.off, mask.off + mask.len) shown as "**" and '*'.
void bprint(const char *data, ber_len_t len, ber_pvt_span mask) noexcept
{
    char line[kLineWidth + 2];
    if (len == 0 || data == nullptr) {
        ber_pvt_log_print("\n");
        return;
    }
    blank_line(line);
    for (ber_len_t i = 0; i < len; ++i) {
        const unsigned k = i % 16;
        if (k == 0) {
            if (i != 0) {
                ber_pvt_log_print(line);
                blank_line(line);
            }
            const unsigned off = i & 0xffff;
            line[2] = kHex[(off >> 12) & 0xf];
            line[3] = kHex[(off >> 8) & 0xf];
            line[4] = kHex[(off >> 4) & 0xf];
            line[5] = kHex[off & 0xf];
            line[6] = ':';
        }
        const unsigned col = k < 8 ? 9 + 3 * k : 10 + 3 * k;
        if (i >= mask.off && i - mask.off < mask.len) {
            line[col] = '*';
            line[col + 1] = '*';
            line[60 + k] = '*';
            continue;
        }
        const auto byte = static_cast<unsigned char>(data[i]);
        line[col] = kHex[byte >> 4];
        line[col + 1] = kHex[byte & 0xf];
        line[60 + k] = std::isprint(byte) ? static_cast<char>(byte) : '.';
    }
    ber_pvt_log_print(line);
}

// The part of span s of a buffer that falls into the window
// [from, from + len) of the same buffer, as offsets into the window.
ber_pvt_span window_of(ber_pvt_span s, std::size_t from, std::size_t len) noexcept
{
    const std::size_t lo = s.off > from ? s.off : from;
    const std::size_t end = s.off + s.len;
    const std::size_t hi = end < from + len ? end : from + len;
    if (s.len == 0 || hi <= lo) return {0, 0};
    return {lo - from, hi - lo};
}

// A read-only walk over raw bytes. Unlike the decoder it believes no length:
// each is cut to the bytes that are there, so a walk over a message that
// lies about its lengths still ends inside the data.
class Walk {
public:
    Walk(const char *data, std::size_t len) noexcept
        : p_(reinterpret_cast<const unsigned char *>(data)), n_(len)
    {
    }
    std::size_t at() const noexcept { return at_; }
    std::size_t size() const noexcept { return n_; }

    // Reads the next identifier and length octets; the contents follow at
    // at(). BER_NOTAG when they are cut short.
    ber_tag_t header(std::size_t *len) noexcept
    {
        unsigned char c;
        if (!octet(&c)) return BER_NOTAG;
        ber_tag_t tag = c;
        if ((c & LBER_BIG_TAG_MASK) == LBER_BIG_TAG_MASK) {
            unsigned i = 1;
            do {
                if (++i > 4 || !octet(&c)) return BER_NOTAG;
                tag = (tag << 8) | c;
            } while ((c & LBER_MORE_TAG_MASK) != 0);
        }
        if (!octet(&c)) return BER_NOTAG;
        std::size_t l = c;
        if ((c & 0x80U) != 0) {
            const unsigned k = c & 0x7fU;
            if (k > 4) return BER_NOTAG;
            l = 0;
            for (unsigned i = 0; i < k; ++i) {
                if (!octet(&c)) return BER_NOTAG;
                l = (l << 8) | c;
            }
        }
        *len = l < n_ - at_ ? l : n_ - at_;
        return tag;
    }
    ber_tag_t peek() noexcept
    {
        const std::size_t saved = at_;
        std::size_t len;
        const ber_tag_t tag = header(&len);
        at_ = saved;
        return tag;
    }
    bool skip() noexcept
    {
        std::size_t len;
        if (header(&len) == BER_NOTAG) return false;
        at_ += len;
        return true;
    }

private:
    bool octet(unsigned char *c) noexcept
    {
        if (at_ >= n_) return false;
        *c = p_[at_++];
        return true;
    }

    const unsigned char *p_;
    std::size_t n_;
    std::size_t at_ = 0;
};

constexpr ber_tag_t kBindRequest = 0x60;  // [APPLICATION 0], RFC 2251 4.2
constexpr ber_tag_t kSaslCreds = 0xa3;    // AuthenticationChoice sasl [3]

}  // namespace

ber_pvt_span ber_pvt_bind_secret(const char *data, std::size_t len)
{
    if (data == nullptr || len == 0) return {0, 0};
    Walk in(data, len);
    std::size_t l = 0;
    // A whole LDAPMessage, its contents (as a received element holds them),
    // or the protocol operation alone.
    ber_tag_t tag = in.peek();
    if (tag == LBER_SEQUENCE) {
        in.header(&l);
        tag = in.peek();
    }
    if (tag == LBER_INTEGER) {
        in.skip();
        tag = in.peek();
    }
    if (tag != kBindRequest) return {0, 0};
    in.header(&l);
    const std::size_t bind_end = in.at() + l;
    // Whatever cannot be walked from here on is hidden up to the end: a bind
    // request cut short must not show its credentials either.
    if (!in.skip() || !in.skip()) return {in.at(), in.size() - in.at()};  // version, name
    const std::size_t choice = in.at();
    // An anonymous simple bind may carry no credentials at all; what
    // follows the operation then is the message's controls.
    if (choice >= bind_end) return {0, 0};
    tag = in.header(&l);
    if (tag == BER_NOTAG) return {choice, in.size() - choice};
    if (tag != kSaslCreds) return {in.at(), l};  // simple [0], or any other choice whole
    const std::size_t mech = in.at();
    const std::size_t sasl_end = mech + l;
    if (!in.skip()) return {mech, in.size() - mech};
    // Without credentials the [3] ends after the mechanism (controls may follow).
    if (in.at() >= sasl_end) return {0, 0};
    const std::size_t cred = in.at();
    if (in.header(&l) == BER_NOTAG) return {cred, in.size() - cred};
    return {in.at(), l};
}

int ber_pvt_log_bprint_masked(int errlvl, int loglvl, const char *base, ber_len_t total,
                              const char *from, ber_len_t len)
{
    if (!ber_log_check(errlvl, loglvl)) return 0;
    const std::size_t at = lber::ptr_diff(from, base);
    bprint(from, len, window_of(ber_pvt_bind_secret(base, total), at, len));
    return 1;
}

void ber_bprint(const char *data, ber_len_t len) { bprint(data, len, {0, 0}); }

int ber_log_bprint(int errlvl, int loglvl, const char *data, ber_len_t len)
{
    return ber_pvt_log_bprint_masked(errlvl, loglvl, data, len, data, len);
}

namespace {

// The library's own dumps (masked) hide the credentials of a bind request;
// an application's explicit ber_dump shows what it asked for.
void dump(BerElement *ber, int inout, bool masked) noexcept
{
    if (ber == nullptr) return;
    const char *from = inout == 1 ? ber->ber_ptr : ber->ber_buf;
    const char *to = inout == 1 ? ber->ber_end : ber->ber_ptr;
    const std::size_t len = to >= from ? lber::ptr_diff(to, from) : 0;
    char buf[132];
    std::snprintf(buf, sizeof buf, "ber_dump: buf=0x%08lx ptr=0x%08lx end=0x%08lx len=%ld\n",
                  reinterpret_cast<unsigned long>(ber->ber_buf),
                  reinterpret_cast<unsigned long>(ber->ber_ptr),
                  reinterpret_cast<unsigned long>(ber->ber_end), static_cast<long>(len));
    ber_pvt_log_print(buf);
    ber_pvt_span mask{0, 0};
    // The whole message is walked from the start of the buffer, so the
    // credentials are found wherever the dumped range begins.
    if (masked && len != 0 && ber->ber_buf != nullptr && from >= ber->ber_buf)
        mask = window_of(ber_pvt_bind_secret(ber->ber_buf, lber::ptr_diff(to, ber->ber_buf)),
                         lber::ptr_diff(from, ber->ber_buf), len);
    bprint(from, static_cast<ber_len_t>(len), mask);
}

}  // namespace

void ber_dump(BerElement *ber, int inout) { dump(ber, inout, false); }

int ber_log_dump(int errlvl, int loglvl, BerElement *ber, int inout)
{
    if (!ber_log_check(errlvl, loglvl)) return 0;
    dump(ber, inout, true);
    return 1;
}

void ber_sos_dump(Seqorset *sos)
{
    char buf[132];
    ber_pvt_log_print("*** sos dump ***\n");
    for (; sos != nullptr; sos = sos->sos_next) {
        std::snprintf(buf, sizeof buf, "ber_sos_dump: clen %ld first 0x%lx ptr 0x%lx\n",
                      static_cast<long>(sos->sos_clen),
                      reinterpret_cast<unsigned long>(sos->sos_first),
                      reinterpret_cast<unsigned long>(sos->sos_ptr));
        ber_pvt_log_print(buf);
        const std::size_t cur = lber::ptr_diff(sos->sos_ptr, sos->sos_first);
        std::snprintf(buf, sizeof buf, "              current len %ld contents:\n",
                      static_cast<long>(cur));
        ber_pvt_log_print(buf);
        // A sequence's reserved header may not be in the buffer yet; dump
        // only what the buffer really holds.
        std::size_t shown = 0;
        const BerElement *ber = sos->sos_ber;
        if (ber != nullptr && ber->ber_buf != nullptr && sos->sos_first >= ber->ber_buf &&
            sos->sos_first < ber->ber_end) {
            const std::size_t room = lber::ptr_diff(ber->ber_end, sos->sos_first);
            shown = cur < room ? cur : room;
        }
        ber_bprint(sos->sos_first, static_cast<ber_len_t>(shown));
    }
    ber_pvt_log_print("*** end dump ***\n");
}
