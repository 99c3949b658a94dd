// Property: however the stream is cut into reads, and whatever would-block
// and retry errors interrupt it, ber_get_next yields exactly the messages a
// plain parse of the whole stream finds (same tags, lengths and contents),
// refuses exactly the framing that parse refuses, and never reads out of
// bounds or leaks.
//
// Input layout:
//   byte 0        bits 0-2: number k of schedule bytes that follow
//                 bit 3: read-ahead layer above the scripted one
//                 bit 4: small incoming limit (64) instead of 1 MiB
//   bytes 1..k    read schedule, used in a cycle: 0 = would-block,
//                 255 = retry error, n = deliver at most n bytes
//   the rest      the byte stream
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lber-int.h"
#include "scripted_io.h"

using testsupport::ScriptedIO;
using Step = testsupport::ScriptedIO::Step;

namespace {

constexpr int kSentinel = 4242;

enum class Ref { Ok, NeedMore, Bad };

struct RefMessage {
    ber_tag_t tag = 0;
    ber_len_t len = 0;
    std::size_t contents = 0;  // offset of the contents in the stream
    std::size_t next = 0;      // offset after the message
};

// The framing rules, applied to the whole stream at once.
Ref ref_parse(const std::uint8_t *p, std::size_t n, std::size_t off, ber_len_t limit, RefMessage *m)
{
    if (off >= n) return Ref::NeedMore;
    ber_tag_t tag = p[off++];
    if ((tag & 0x1f) == 0x1f) {
        for (int k = 1;; ++k) {
            if (off >= n) return Ref::NeedMore;
            const std::uint8_t c = p[off++];
            tag = (tag << 8) | c;
            if ((c & 0x80) == 0) break;
            if (k + 1 == 4) return Ref::Bad;
        }
    }
    if (off >= n) return Ref::NeedMore;
    const std::uint8_t first = p[off++];
    ber_len_t len = first;
    if (first & 0x80) {
        const int octets = first & 0x7f;
        if (octets == 0 || octets > 4) return Ref::Bad;
        len = 0;
        for (int i = 0; i < octets; ++i) {
            if (off >= n) return Ref::NeedMore;
            len = (len << 8) | p[off++];
        }
    }
    if (len == 0 || (limit != 0 && len > limit)) return Ref::Bad;
    if (n - off < len) return Ref::NeedMore;
    m->tag = tag;
    m->len = len;
    m->contents = off;
    m->next = off + len;
    return Ref::Ok;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "pdu_read_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const int k = data[0] & 7;
    const bool readahead = (data[0] & 0x08) != 0;
    const ber_len_t limit = (data[0] & 0x10) != 0 ? 64 : (1u << 20);
    if (size < 1 + static_cast<std::size_t>(k)) return 0;
    const std::uint8_t *schedule = data + 1;
    const std::uint8_t *stream = data + 1 + k;
    const std::size_t n = size - 1 - static_cast<std::size_t>(k);

    ScriptedIO io;
    io.feed(std::span<const std::uint8_t>(stream, n));
    // Enough steps to cover the stream several times over; then the rest
    // arrives at once and the stream ends.
    if (k > 0) {
        const std::size_t steps = 2 * n + 16;
        for (std::size_t i = 0; i < steps; ++i) {
            const std::uint8_t s = schedule[i % static_cast<std::size_t>(k)];
            io.script_read(s == 0     ? Step::error(lber::kErrWouldBlock)
                           : s == 255 ? Step::error(lber::kErrRetry)
                                      : Step::bytes(s));
        }
    }

    Sockbuf *sb = ber_sockbuf_alloc();
    if (sb == nullptr) return 0;
    if (io.install(sb) != 0) fail("install");
    if (readahead && ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER, nullptr) != 0)
        fail("read-ahead");
    ber_len_t max = limit;
    ber_sockbuf_ctrl(sb, SBCTL_SET_MAX_INCOMING, &max);

    std::size_t off = 0;
    BerElement *ber = ber_alloc();
    const std::size_t max_calls = 8 * (n + 2 * n + 16) + 64;
    for (std::size_t calls = 0; ber != nullptr; ++calls) {
        if (calls > max_calls) fail("no progress");
        ber_len_t len = 0;
        errno = kSentinel;
        const ber_tag_t tag = ber_get_next(sb, &len, ber);
        RefMessage m;
        const Ref ref = ref_parse(stream, n, off, limit, &m);
        if (tag != BER_NOTAG) {
            if (ref != Ref::Ok) fail("message the plain parse does not find");
            if (tag != m.tag || len != m.len || ber->ber_len != len) fail("tag or length differs");
            if (lber::ptr_diff(ber->ber_end, ber->ber_buf) != len || ber->ber_ptr != ber->ber_buf)
                fail("buffer is not the contents");
            if (std::memcmp(ber->ber_buf, stream + m.contents, len) != 0) fail("contents differ");
            off = m.next;
            ber_free(ber, 1);
            ber = ber_alloc();
            continue;
        }
        if (errno == lber::kErrWouldBlock) continue;
        if (errno == lber::kErrRange) {
            if (ref != Ref::Bad) fail("refused framing the plain parse accepts");
        } else if (errno == kSentinel) {
            // End of stream: nothing complete was left.
            if (ref == Ref::Ok) fail("stream ended before a complete message was read");
            if (ref == Ref::Bad) fail("bad framing not reported");
        } else {
            fail("unexpected errno");
        }
        break;
    }
    ber_free(ber, 1);
    ber_sockbuf_free(sb);
    return 0;
}
