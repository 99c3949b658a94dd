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

int ber_log_bprint(int errlvl, int loglvl, const char *data, ber_len_t len)
{
    if (!ber_log_check(errlvl, loglvl)) return 0;
    ber_bprint(data, len);
    return 1;
}

int ber_log_dump(int errlvl, int loglvl, BerElement *ber, int inout)
{
    if (!ber_log_check(errlvl, loglvl)) return 0;
    ber_dump(ber, inout);
    return 1;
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

}  // namespace

void ber_bprint(const char *data, ber_len_t len)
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
        const auto byte = static_cast<unsigned char>(data[i]);
        const unsigned col = k < 8 ? 9 + 3 * k : 10 + 3 * k;
        line[col] = kHex[byte >> 4];
        line[col + 1] = kHex[byte & 0xf];
        line[60 + k] = std::isprint(byte) ? static_cast<char>(byte) : '.';
    }
    ber_pvt_log_print(line);
}

void ber_dump(BerElement *ber, int inout)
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
    ber_bprint(from, static_cast<ber_len_t>(len));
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
