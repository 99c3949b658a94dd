// Socket buffers: one connection's descriptor with its stack of I/O layers,
// and the read-ahead layer. Nothing here touches a socket; the stream layer
// at the bottom of a real connection belongs to the socket interface of the
// deliverable (src/sockbuf.cpp).
//
// The stack is a singly linked list from the top (nearest the caller) down,
// ordered by level, highest first. A layer reaches the one below through
// sbiod_next; every read and write of the codec enters at the top.
//
// The read-ahead layer exists because the message reader takes a message's
// tag and length one octet at a time: it turns those many one-byte reads into
// one socket read of as much as the buffer holds.
#include <cstring>

#include "lber-int.h"

namespace {

constexpr ber_len_t kDrainChunk = 4096;
constexpr ber_len_t kReadaheadDefault = 16384;
constexpr ber_len_t kMinBuffer = 4096;
// The doubling search stops once it passed this, so 131072 is the largest
// read-ahead buffer there can be.
constexpr ber_len_t kLastDoubling = 65536;
// A lower read that fills the whole buffer means a stream of more than it
// holds: the buffer then grows to this, so that bulk answers take a quarter
// of the socket reads.
constexpr ber_len_t kReadaheadBulk = 65536;

void init_sockbuf(Sockbuf *sb, ber_len_t max_incoming) noexcept
{
    std::memset(sb, 0, sizeof *sb);
    sb->sb_opts.lbo_valid = 3;
    sb->sb_opts.lbo_options = 0;
    sb->sb_opts.lbo_debug = ber_int_options.lbo_debug;
    sb->sb_fd = -1;
    sb->sb_iod = nullptr;
    sb->sb_trans_needs_read = 0;
    sb->sb_trans_needs_write = 0;
    sb->sb_max_incoming = max_incoming;
}

// A length that a layer can report back in a ber_slen_t.
ber_len_t clamp_len(ber_len_t len) noexcept { return len > INT32_MAX ? INT32_MAX : len; }

void unlink_desc(Sockbuf *sb, Sockbuf_IO_Desc *d) noexcept
{
    for (Sockbuf_IO_Desc **q = &sb->sb_iod; *q != nullptr; q = &(*q)->sbiod_next) {
        if (*q == d) {
            *q = d->sbiod_next;
            return;
        }
    }
}

// ---- Read-ahead layer ------------------------------------------------

Sockbuf_Buf *rdahead_buf(Sockbuf_IO_Desc *sbiod) noexcept
{
    return static_cast<Sockbuf_Buf *>(sbiod->sbiod_pvt);
}

ber_slen_t lower_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len) noexcept
{
    Sockbuf_IO_Desc *next = sbiod->sbiod_next;
    if (next == nullptr) {
        errno = EBADF;
        return -1;
    }
    return next->sbiod_io->sbi_read(next, buf, len);
}

int sb_rdahead_setup(Sockbuf_IO_Desc *sbiod, void *arg)
{
    auto *sbb = static_cast<Sockbuf_Buf *>(ber_memcalloc(1, sizeof(Sockbuf_Buf)));
    if (sbb == nullptr) return -1;
    const ber_len_t size = arg != nullptr ? *static_cast<const ber_len_t *>(arg) : kReadaheadDefault;
    // A layer without storage would read as a closed connection; refuse to
    // install it instead, and the connection keeps working without it.
    if (ber_pvt_sb_grow_buffer(sbb, size) != 0) {
        ber_memfree(sbb);
        return -1;
    }
    sbiod->sbiod_pvt = sbb;
    return 0;
}

int sb_rdahead_remove(Sockbuf_IO_Desc *sbiod)
{
    Sockbuf_Buf *sbb = rdahead_buf(sbiod);
    if (sbb == nullptr) return 0;
    // Bytes that were read from the socket but not yet consumed would be
    // lost with the layer.
    if (sbb->buf_ptr < sbb->buf_end) return -1;
    ber_memfree(sbb->buf_base);
    ber_memfree(sbb);
    sbiod->sbiod_pvt = nullptr;
    return 0;
}

int sb_rdahead_ctrl(Sockbuf_IO_Desc *sbiod, int opt, void *arg)
{
    Sockbuf_Buf *sbb = rdahead_buf(sbiod);
    if (opt == SBCTL_DATA_READY) {
        if (sbb->buf_ptr < sbb->buf_end) return 1;
    } else if (opt == SBCTL_SET_READAHEAD) {
        if (arg == nullptr) return -1;
        const ber_len_t want = *static_cast<const ber_len_t *>(arg);
        if (sbb->buf_size >= want) return 0;
        return ber_pvt_sb_grow_buffer(sbb, want) == 0 ? 1 : -1;
    }
    Sockbuf_IO_Desc *next = sbiod->sbiod_next;
    return next != nullptr ? next->sbiod_io->sbi_ctrl(next, opt, arg) : 0;
}

// One lower read into the free space of the buffer, repeated at once while
// it fails with the retry error: its result (what was added, 0 at end of
// stream, negative with errno from below). A read that filled the whole
// buffer means a stream of more than it holds: the buffer then grows for
// the reads that follow, keeping what it holds (if growing fails it stays
// as it was).
ber_slen_t fill(Sockbuf_IO_Desc *sbiod, Sockbuf_Buf *sbb) noexcept
{
    const ber_len_t room = sbb->buf_size - sbb->buf_end;
    ber_slen_t n;
    do {
        n = lower_read(sbiod, sbb->buf_base + sbb->buf_end, clamp_len(room));
    } while (n < 0 && errno == lber::kErrRetry);
    if (n < 0) return n;
    const bool filled = static_cast<ber_len_t>(n) >= room;
    sbb->buf_end += filled ? room : static_cast<ber_len_t>(n);
    if (filled && sbb->buf_size < kReadaheadBulk) static_cast<void>(ber_pvt_sb_grow_buffer(sbb, kReadaheadBulk));
    return n;
}

ber_slen_t sb_rdahead_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
    Sockbuf_Buf *sbb = rdahead_buf(sbiod);
    char *out = static_cast<char *>(buf);
    ber_len_t copied = ber_pvt_sb_copy_out(sbb, out, len);
    if (copied == len) return static_cast<ber_slen_t>(copied);

    // The buffer is empty now (copy-out rewinds it): one lower read into all
    // of it, however little the caller still wants, so that the next many
    // small reads are served from memory.
    if (sbb->buf_size == sbb->buf_end) return static_cast<ber_slen_t>(copied);
    const int saved = errno;
    const ber_slen_t n = fill(sbiod, sbb);
    if (n < 0) {
        if (copied == 0) return n;
        // A successful read: the lower failure is not the caller's news.
        errno = saved;
        return static_cast<ber_slen_t>(copied);
    }
    errno = saved;
    copied += ber_pvt_sb_copy_out(sbb, out + copied, len - copied);
    return static_cast<ber_slen_t>(copied);
}

ber_slen_t sb_rdahead_write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
    Sockbuf_IO_Desc *next = sbiod->sbiod_next;
    if (next == nullptr) {
        errno = EBADF;
        return -1;
    }
    return next->sbiod_io->sbi_write(next, buf, len);
}

// Closing the connection makes whatever is still buffered meaningless; it is
// discarded with the storage, so the layer can always be removed afterwards.
int sb_rdahead_close(Sockbuf_IO_Desc *sbiod)
{
    Sockbuf_Buf *sbb = rdahead_buf(sbiod);
    if (sbb == nullptr) return 0;
    ber_memfree(sbb->buf_base);
    sbb->buf_base = nullptr;
    sbb->buf_size = 0;
    sbb->buf_ptr = 0;
    sbb->buf_end = 0;
    return 0;
}

}  // namespace

Sockbuf_IO ber_sockbuf_io_readahead = {
    sb_rdahead_setup, sb_rdahead_remove, sb_rdahead_ctrl,
    sb_rdahead_read,  sb_rdahead_write,  sb_rdahead_close,
};

int ber_pvt_sb_grow_buffer(Sockbuf_Buf *buf, ber_len_t minsize)
{
    ber_len_t size = kMinBuffer;
    while (size < minsize) {
        if (size > kLastDoubling) return -1;
        size <<= 1;
    }
    if (buf->buf_size >= size) return 0;
    auto *p = static_cast<char *>(ber_memrealloc(buf->buf_base, size));
    if (p == nullptr) return -1;
    buf->buf_base = p;
    buf->buf_size = size;
    return 0;
}

ber_len_t ber_pvt_sb_copy_out(Sockbuf_Buf *sbb, char *buf, ber_len_t len)
{
    const ber_len_t avail = sbb->buf_end - sbb->buf_ptr;
    const ber_len_t n = len < avail ? len : avail;
    if (n != 0) {
        std::memcpy(buf, sbb->buf_base + sbb->buf_ptr, n);
        sbb->buf_ptr += n;
    }
    if (sbb->buf_ptr == sbb->buf_end) {
        sbb->buf_ptr = 0;
        sbb->buf_end = 0;
    }
    return n;
}

ber_len_t ber_int_sb_buffered(Sockbuf *sb, const char **data)
{
    *data = nullptr;
    Sockbuf_IO_Desc *top = sb->sb_iod;
    if (top == nullptr || top->sbiod_io != &ber_sockbuf_io_readahead) return 0;
    const Sockbuf_Buf *sbb = rdahead_buf(top);
    if (sbb == nullptr || sbb->buf_ptr >= sbb->buf_end) return 0;
    *data = sbb->buf_base + sbb->buf_ptr;
    return sbb->buf_end - sbb->buf_ptr;
}

ber_slen_t ber_int_sb_fill(Sockbuf *sb)
{
    Sockbuf_IO_Desc *top = sb->sb_iod;
    if (top == nullptr || top->sbiod_io != &ber_sockbuf_io_readahead) {
        errno = EINVAL;
        return -1;
    }
    Sockbuf_Buf *sbb = rdahead_buf(top);
    if (sbb == nullptr || sbb->buf_size == 0) {
        errno = EINVAL;
        return -1;
    }
    if (sbb->buf_ptr < sbb->buf_end) return static_cast<ber_slen_t>(sbb->buf_end - sbb->buf_ptr);
    return fill(top, sbb);
}

void ber_int_sb_consume(Sockbuf *sb, ber_len_t n)
{
    Sockbuf_Buf *sbb = rdahead_buf(sb->sb_iod);
    sbb->buf_ptr += n;
    if (sbb->buf_ptr == sbb->buf_end) {
        sbb->buf_ptr = 0;
        sbb->buf_end = 0;
    }
}

// ---- The stack -------------------------------------------------------

Sockbuf *ber_sockbuf_alloc(void)
{
    ber_int_mark_initialised();
    auto *sb = static_cast<Sockbuf *>(ber_memcalloc(1, sizeof(Sockbuf)));
    if (sb == nullptr) return nullptr;
    init_sockbuf(sb, 0);
    return sb;
}

void ber_sockbuf_free(Sockbuf *sb)
{
    if (!ber_int_valid_sockbuf(sb)) return;
    // Every layer gets its close, even after one failed: stopping early
    // would leave the socket of the bottom layer open for ever.
    for (Sockbuf_IO_Desc *d = sb->sb_iod; d != nullptr; d = d->sbiod_next)
        if (d->sbiod_io->sbi_close != nullptr) d->sbiod_io->sbi_close(d);
    sb->sb_fd = -1;
    ber_int_sb_destroy(sb);
    sb->sb_opts.lbo_valid = 0;
    ber_memfree(sb);
}

int ber_sockbuf_add_io(Sockbuf *sb, Sockbuf_IO *sbio, int layer, void *arg)
{
    if (!ber_int_valid_sockbuf(sb) || sbio == nullptr) return -1;
    Sockbuf_IO_Desc **q = &sb->sb_iod;
    while (*q != nullptr && (*q)->sbiod_level > layer) q = &(*q)->sbiod_next;

    auto *d = static_cast<Sockbuf_IO_Desc *>(ber_memcalloc(1, sizeof(Sockbuf_IO_Desc)));
    if (d == nullptr) return -1;
    d->sbiod_level = layer;
    d->sbiod_sb = sb;
    d->sbiod_io = sbio;
    d->sbiod_pvt = nullptr;
    d->sbiod_next = *q;
    *q = d;

    if (sbio->sbi_setup != nullptr && sbio->sbi_setup(d, arg) < 0) {
        unlink_desc(sb, d);
        ber_memfree(d);
        return -1;
    }
    return 0;
}

int ber_sockbuf_remove_io(Sockbuf *sb, Sockbuf_IO *sbio, int layer)
{
    if (!ber_int_valid_sockbuf(sb) || sb->sb_iod == nullptr) return -1;
    for (Sockbuf_IO_Desc **q = &sb->sb_iod; *q != nullptr; q = &(*q)->sbiod_next) {
        Sockbuf_IO_Desc *d = *q;
        if (d->sbiod_io != sbio || d->sbiod_level != layer) continue;
        if (d->sbiod_io->sbi_remove != nullptr && d->sbiod_io->sbi_remove(d) < 0) return -1;
        *q = d->sbiod_next;
        ber_memfree(d);
        return 0;
    }
    return 0;
}

int ber_sockbuf_ctrl(Sockbuf *sb, int opt, void *arg)
{
    if (!ber_int_valid_sockbuf(sb)) return -1;
    switch (opt) {
    case SBCTL_GET_FD:
        if (arg != nullptr) *static_cast<ber_socket_t *>(arg) = sb->sb_fd;
        return sb->sb_fd == -1 ? -1 : 1;
    case SBCTL_SET_FD:
        if (arg == nullptr) return -1;
        sb->sb_fd = *static_cast<const ber_socket_t *>(arg);
        return 1;
    case SBCTL_HAS_IO:
        for (Sockbuf_IO_Desc *d = sb->sb_iod; d != nullptr; d = d->sbiod_next)
            if (d->sbiod_io == static_cast<Sockbuf_IO *>(arg)) return 1;
        return 0;
    case SBCTL_SET_NONBLOCK:
        return ber_pvt_socket_set_nonblock(sb->sb_fd, arg != nullptr ? 1 : 0) == 0 ? 1 : -1;
    case SBCTL_DRAIN: {
        char buf[kDrainChunk];
        while (ber_int_sb_read(sb, buf, kDrainChunk) == static_cast<ber_slen_t>(kDrainChunk)) {
        }
        return 1;
    }
    case SBCTL_NEEDS_READ:
        return sb->sb_trans_needs_read ? 1 : 0;
    case SBCTL_NEEDS_WRITE:
        return sb->sb_trans_needs_write ? 1 : 0;
    case SBCTL_GET_MAX_INCOMING:
        if (arg != nullptr) *static_cast<ber_len_t *>(arg) = sb->sb_max_incoming;
        return 1;
    case SBCTL_SET_MAX_INCOMING:
        if (arg == nullptr) return -1;
        sb->sb_max_incoming = *static_cast<const ber_len_t *>(arg);
        return 1;
    default:
        if (sb->sb_iod == nullptr) return -1;
        return sb->sb_iod->sbiod_io->sbi_ctrl(sb->sb_iod, opt, arg);
    }
}

// ---- Internal operations ---------------------------------------------

// errno is the caller's unless the call fails: an interrupted attempt that
// was repeated successfully, or that ended in end of stream, leaves no trace
// (the message reader reports a closed connection with errno untouched).
ber_slen_t ber_int_sb_read(Sockbuf *sb, void *buf, ber_len_t len)
{
    if (sb == nullptr || sb->sb_iod == nullptr) return -1;
    Sockbuf_IO_Desc *top = sb->sb_iod;
    const int saved = errno;
    ber_slen_t n;
    do {
        n = top->sbiod_io->sbi_read(top, buf, clamp_len(len));
    } while (n < 0 && errno == lber::kErrRetry);
    if (n >= 0) errno = saved;
    return n;
}

ber_slen_t ber_int_sb_write(Sockbuf *sb, void *buf, ber_len_t len)
{
    if (sb == nullptr || sb->sb_iod == nullptr) return -1;
    Sockbuf_IO_Desc *top = sb->sb_iod;
    const int saved = errno;
    ber_slen_t n;
    do {
        n = top->sbiod_io->sbi_write(top, buf, clamp_len(len));
    } while (n < 0 && errno == lber::kErrRetry);
    if (n >= 0) errno = saved;
    return n;
}

int ber_int_sb_close(Sockbuf *sb)
{
    if (sb == nullptr) return -1;
    for (Sockbuf_IO_Desc *d = sb->sb_iod; d != nullptr; d = d->sbiod_next)
        if (d->sbiod_io->sbi_close != nullptr && d->sbiod_io->sbi_close(d) < 0) return -1;
    sb->sb_fd = -1;
    return 0;
}

int ber_int_sb_destroy(Sockbuf *sb)
{
    if (sb == nullptr) return 0;
    while (Sockbuf_IO_Desc *d = sb->sb_iod) {
        Sockbuf_IO *io = d->sbiod_io;
        // A layer refuses removal while it holds unread input. The stack is
        // going away regardless, so it is closed (which lets such a layer
        // discard what it holds and release it) and asked once more; one
        // that still refuses is dropped, its own state left to it.
        if (io->sbi_remove != nullptr && io->sbi_remove(d) < 0) {
            if (io->sbi_close != nullptr) io->sbi_close(d);
            io->sbi_remove(d);
        }
        sb->sb_iod = d->sbiod_next;
        ber_memfree(d);
    }
    init_sockbuf(sb, sb->sb_max_incoming);
    return 0;
}
