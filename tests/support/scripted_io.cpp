/*
 * Stands in for the transport at the bottom of a socket buffer, working from memory. The static
 * callbacks recover the object that setup stored in sbiod_pvt, and do_read and do_write then act
 * on its queues, buffers and counters. Each call is counted and its length recorded before a step
 * is taken from the script, so failed calls show up in the records too.
 */
#include "scripted_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testsupport {

// The initialisers are positional: their order must match the members of Sockbuf_IO.
Sockbuf_IO ScriptedIO::io = {
    ScriptedIO::setup, ScriptedIO::remove, ScriptedIO::ctrl,
    ScriptedIO::read,  ScriptedIO::write,  ScriptedIO::close,
};

namespace {
ScriptedIO *self(Sockbuf_IO_Desc *sbiod) { return static_cast<ScriptedIO *>(sbiod->sbiod_pvt); }
}  // namespace

void ScriptedIO::feed(std::span<const std::uint8_t> bytes)
{
    input_.insert(input_.end(), bytes.begin(), bytes.end());
}

void ScriptedIO::feed(std::initializer_list<std::uint8_t> bytes)
{
    input_.insert(input_.end(), bytes.begin(), bytes.end());
}

void ScriptedIO::script_reads(std::initializer_list<Step> steps)
{
    reads_script_.insert(reads_script_.end(), steps.begin(), steps.end());
}

void ScriptedIO::script_read(Step step) { reads_script_.push_back(step); }

void ScriptedIO::script_writes(std::initializer_list<Step> steps)
{
    writes_script_.insert(writes_script_.end(), steps.begin(), steps.end());
}

int ScriptedIO::install(Sockbuf *sb, int level) { return ber_sockbuf_add_io(sb, &io, level, this); }

int ScriptedIO::install_as_connection(Sockbuf *sb)
{
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) return -1;
    if (install(sb) != 0) {
        ::close(fd);
        return -1;
    }
    // SBCTL_SET_FD is given a pointer, so the descriptor is first copied into a variable of the
    // library's own socket type.
    ber_socket_t sfd = fd;
    ber_sockbuf_ctrl(sb, SBCTL_SET_FD, &sfd);
    return fd;
}

int ScriptedIO::setup(Sockbuf_IO_Desc *sbiod, void *arg)
{
    auto *s = static_cast<ScriptedIO *>(arg);
    // Returns before sbiod_pvt is written, so a refused setup does not leave a pointer to this
    // object behind.
    if (s == nullptr || s->fail_setup_) return -1;
    sbiod->sbiod_pvt = s;
    return 0;
}

int ScriptedIO::remove(Sockbuf_IO_Desc *sbiod)
{
    ScriptedIO *s = self(sbiod);
    ++s->removes_;
    return s->refuse_remove_ ? -1 : 0;
}

int ScriptedIO::ctrl(Sockbuf_IO_Desc *sbiod, int opt, void *)
{
    ScriptedIO *s = self(sbiod);
    s->last_ctrl_ = opt;
    // With reporting off, SBCTL_DATA_READY gets ctrl_result_ like any other option.
    if (opt == SBCTL_DATA_READY && s->report_ready_) return s->pending() > 0 ? 1 : 0;
    return s->ctrl_result_;
}

ber_slen_t ScriptedIO::read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
    return self(sbiod)->do_read(buf, len);
}

ber_slen_t ScriptedIO::write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
    return self(sbiod)->do_write(buf, len);
}

int ScriptedIO::close(Sockbuf_IO_Desc *sbiod)
{
    ScriptedIO *s = self(sbiod);
    ++s->closes_;
    return s->fail_close_ ? -1 : 0;
}

ber_slen_t ScriptedIO::do_read(void *buf, ber_len_t len)
{
    ++reads_;
    read_requests_.push_back(len);
    std::size_t limit = fallback_.chunk;
    if (!reads_script_.empty()) {
        // The step is used up even if no input is left; a Bytes step then falls through to the
        // exhausted rule below. With 5 bytes fed, steps bytes(1), error, bytes(4) and requests of
        // 8, the calls return 1, -1, 4 and then, by default, 0.
        const Step step = reads_script_.front();
        reads_script_.pop_front();
        if (step.kind == Step::Kind::Error) {
            errno = step.err;
            return -1;
        }
        if (step.kind == Step::Kind::Close) return 0;
        limit = step.n;
    }
    if (pending() == 0) {
        if (fallback_.exhausted_errno != 0) {
            errno = fallback_.exhausted_errno;
            return -1;
        }
        return 0;
    }
    std::size_t n = std::min<std::size_t>(len, pending());
    if (limit != 0) n = std::min(n, limit);
    // Input remains here, so n is 0 only for a request of length 0, whose buf may be null and must
    // not reach memcpy.
    if (n != 0) std::memcpy(buf, input_.data() + consumed_, n);
    consumed_ += n;
    return static_cast<ber_slen_t>(n);
}

ber_slen_t ScriptedIO::do_write(const void *buf, ber_len_t len)
{
    ++writes_;
    write_requests_.push_back(len);
    std::size_t limit = write_cap_;
    if (!writes_script_.empty()) {
        const Step step = writes_script_.front();
        writes_script_.pop_front();
        if (step.kind == Step::Kind::Error) {
            errno = step.err;
            return -1;
        }
        if (step.kind == Step::Kind::Close) return 0;
        // A step replaces the cap instead of combining with it: with a cap of 3, bytes(5) accepts
        // 5 of 10 bytes, and bytes(0) accepts all 10.
        limit = step.n;
    }
    std::size_t n = len;
    if (limit != 0) n = std::min(n, limit);
    const auto *p = static_cast<const std::uint8_t *>(buf);
    written_.insert(written_.end(), p, p + n);
    return static_cast<ber_slen_t>(n);
}

}  // namespace testsupport
