// Whole-message transfer: ber_get_next over every kind of connection the
// library meets (the scripted layer alone, the scripted layer under the
// read-ahead layer, and real non-blocking sockets with the stream and
// read-ahead layers), and ber_flush with partial writes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "lber-int.h"
#include "local_sockets.h"
#include "print_capture.h"
#include "scripted_io.h"

using testsupport::LocalSockets;
using testsupport::ScriptedIO;
using Step = testsupport::ScriptedIO::Step;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Put into errno before a call, so that finding it afterwards shows the call left errno alone.
constexpr int kSentinel = 4242;  // an errno value no call of ours sets

// ---- Connections -----------------------------------------------------

enum class WireKind { Scripted, ScriptedReadahead, UnixPair, TcpLoopback };

// Supplies the suffix of each parameterised test's name. Googletest wants these unique and made of
// letters, digits and underscores.
std::string wire_name(const testing::TestParamInfo<WireKind> &info)
{
    switch (info.param) {
    case WireKind::Scripted: return "Scripted";
    case WireKind::ScriptedReadahead: return "ScriptedReadahead";
    case WireKind::UnixPair: return "UnixPair";
    case WireKind::TcpLoopback: return "TcpLoopback";
    }
    return "Unknown";
}

// Waits at most two seconds. A timeout (0) and a poll error (-1) both come back as false, and the
// end of the stream counts as readable, which close_peer() relies on.
bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
}

// One connection as the message reader sees it, and the peer's side of it:
// send() makes bytes available, close_peer() ends the stream. Until then a
// read that finds nothing fails with the would-block error, as on a
// non-blocking socket.
class Wire {
public:
    // Builds the layers from the bottom up. A constructor cannot return a failure, so any step
    // that fails leaves ok_ false, and tests check ok() before using the connection.
    explicit Wire(WireKind kind) : kind_(kind)
    {
        sb_ = ber_sockbuf_alloc();
        if (is_scripted()) {
            // The answer once the fed bytes are used up: no bytes and a would-block error, like an
            // idle non-blocking socket.
            io_.set_fallback({0, lber::kErrWouldBlock});
            ok_ = io_.install(sb_) == 0;
            if (kind == WireKind::ScriptedReadahead) ok_ = ok_ && add_readahead();
            return;
        }
        sockets_ = std::make_unique<LocalSockets>(kind == WireKind::UnixPair
                                                      ? LocalSockets::Kind::UnixPair
                                                      : LocalSockets::Kind::TcpLoopback);
        if (!sockets_->ok()) return;
        // Takes the descriptor out of LocalSockets, because the stream layer closes it when the
        // sockbuf is freed. Two owners would close the same number twice.
        ber_socket_t fd = sockets_->release_ours();
        // The order matters: the descriptor is set first, then the stream layer goes on, then
        // read-ahead above it. The chain stops at the first step that fails.
        ok_ = ber_sockbuf_ctrl(sb_, SBCTL_SET_FD, &fd) == 1 &&
              ber_sockbuf_add_io(sb_, &ber_sockbuf_io_tcp, SB_LEVEL_PROVIDER, nullptr) == 0 &&
              add_readahead() && ber_sockbuf_ctrl(sb_, SBCTL_SET_NONBLOCK, sb_) == 1;
    }
    // The body runs before the members are destroyed, so io_ and sockets_ still exist while the
    // sockbuf takes its layers down.
    ~Wire() { ber_sockbuf_free(sb_); }
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;

    bool ok() const { return ok_; }
    Sockbuf *sb() const { return sb_; }
    bool is_scripted() const { return kind_ == WireKind::Scripted || kind_ == WireKind::ScriptedReadahead; }
    ScriptedIO &scripted() { return io_; }
    int peer() const { return sockets_ ? sockets_->peer() : -1; }

    // Returns only once the reader's side has something to read, so that a following ber_get_next
    // does not report would-block merely because delivery was slow.
    void send(std::span<const std::uint8_t> bytes)
    {
        if (is_scripted()) {
            io_.feed(bytes);
            return;
        }
        std::size_t off = 0;
        while (off < bytes.size()) {
            // The kernel may take only part, hence the loop with an offset. MSG_NOSIGNAL turns a
            // broken connection into an error return, where SIGPIPE would end the whole test
            // program.
            const ssize_t n = ::send(sockets_->peer(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            off += static_cast<std::size_t>(n);
        }
        // Shows that some bytes have arrived, not that all have; a test that sends much data still
        // has to retry its reads.
        ASSERT_TRUE(wait_readable(sb_->sb_fd));
    }
    // Lets callers write the octets in braces. The span points into the list's own storage, which
    // lives until the call ends.
    void send(std::initializer_list<std::uint8_t> bytes) { send(std::span<const std::uint8_t>(bytes.begin(), bytes.size())); }

    void close_peer()
    {
        if (is_scripted()) {
            // No bytes and no error stand for the end of the stream. Bytes fed earlier are still
            // delivered first.
            io_.set_fallback({0, 0});
            return;
        }
        sockets_->close_peer();
        ASSERT_TRUE(wait_readable(sb_->sb_fd));
    }

private:
    bool add_readahead()
    {
        return ber_sockbuf_add_io(sb_, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER, nullptr) == 0;
    }

    WireKind kind_;
    Sockbuf *sb_ = nullptr;
    ScriptedIO io_;
    std::unique_ptr<LocalSockets> sockets_;
    bool ok_ = false;
};

// Starts at ber_buf and not at ber_ptr, so the result does not depend on how far the element has
// been decoded. A null buffer gives an empty vector.
Bytes contents_of(const BerElement *ber)
{
    return Bytes(reinterpret_cast<const std::uint8_t *>(ber->ber_buf),
                 reinterpret_cast<const std::uint8_t *>(ber->ber_end));
}

// A complete message leaves the element ready for decoding its contents.
void expect_complete(BerElement *ber, ber_tag_t tag, ber_tag_t want_tag, ber_len_t len, const Bytes &contents)
{
    EXPECT_EQ(tag, want_tag);
    EXPECT_EQ(len, contents.size());
    EXPECT_EQ(ber->ber_tag, want_tag);
    EXPECT_EQ(ber->ber_len, contents.size());
    // The transfer position is cleared once the message is complete, which sets it apart from an
    // element still in the middle of a read.
    EXPECT_EQ(ber->ber_rwptr, nullptr);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);
    ber_len_t total = 0;
    EXPECT_EQ(ber_get_option(ber, BER_OPTION_TOTAL, &total), 0);
    EXPECT_EQ(total, contents.size()) << "the buffer is exactly the contents";
    EXPECT_EQ(contents_of(ber), contents);
}

// Reads on with ber_get_next and expects that call to complete the message.
void expect_next(Sockbuf *sb, BerElement *ber, ber_tag_t want_tag, const Bytes &contents)
{
    ber_len_t len = 0;
    const ber_tag_t tag = ber_get_next(sb, &len, ber);
    expect_complete(ber, tag, want_tag, len, contents);
}

// Ties the element to a scope, so it is freed with its buffer even when a failed ASSERT leaves the
// test early.
struct Element {
    BerElement *ber = ber_alloc();
    ~Element() { ber_free(ber, 1); }
};

// ---- Log capture -----------------------------------------------------

std::vector<std::string> *captured = nullptr;

// The log hook is a bare function pointer with no room for context, so the lines reach the current
// LogCapture through the global pointer, which must be set while this function is installed.
void capture(const char *text) { captured->emplace_back(text); }

// Redirects the library's log output into lines for one scope. The target is a single global, so
// two captures must not be alive together.
class LogCapture {
public:
    LogCapture()
    {
        captured = &lines;
        ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<const void *>(&capture));
    }
    ~LogCapture()
    {
        // The standard print function goes back in before the pointer is cleared, since capture()
        // follows the pointer without a test.
        ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<const void *>(&ber_error_print));
        captured = nullptr;
    }
    std::vector<std::string> lines;
};

// Tag 0x30, length 5, then five contents octets. kContents is the same message without its first
// two octets, which is what an element holds after a complete read.
const Bytes kPdu = {0x30, 0x05, 0x02, 0x01, 0x01, 0x0a, 0x00};
const Bytes kContents = {0x02, 0x01, 0x01, 0x0a, 0x00};

class GetNext : public testing::TestWithParam<WireKind> {};

INSTANTIATE_TEST_SUITE_P(Wires, GetNext,
                         testing::Values(WireKind::Scripted, WireKind::ScriptedReadahead,
                                         WireKind::UnixPair, WireKind::TcpLoopback),
                         wire_name);

}  // namespace

// ---- ber_get_next ----------------------------------------------------

TEST_P(GetNext, OneOctetPerCallResumesInEveryPhase)
{
    struct Case {
        const char *what;
        Bytes pdu;
        ber_tag_t tag;
        Bytes contents;
    };
    // The long form 0x84 announces four length octets, and 00 00 00 05 again means 5. A first tag
    // octet whose low five bits are all ones continues, and so does each later one with its high
    // bit set: 7f 81 02 ends at 02 and is packed into 0x7f8102.
    const Case cases[] = {
        {"short length", kPdu, 0x30, kContents},
        {"long length", {0x30, 0x84, 0x00, 0x00, 0x00, 0x05, 0x02, 0x01, 0x01, 0x0a, 0x00}, 0x30, kContents},
        {"three-octet tag", {0x7f, 0x81, 0x02, 0x01, 0xaa}, 0x7f8102, {0xaa}},
        {"four-octet tag", {0x5f, 0xff, 0x80, 0x01, 0x02, 0x01, 0x02}, 0x5fff8001, {0x01, 0x02}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Wire w(GetParam());
        ASSERT_TRUE(w.ok());
        Element e;
        // Every octet gets a call of its own, so the seven-octet message needs seven calls. The
        // first six must report would-block and keep what they have read in the element, which is
        // why the same element is passed each time.
        for (std::size_t i = 0; i < c.pdu.size(); ++i) {
            w.send({c.pdu[i]});
            ber_len_t len = 0;
            errno = 0;
            const ber_tag_t tag = ber_get_next(w.sb(), &len, e.ber);
            if (i + 1 < c.pdu.size()) {
                ASSERT_EQ(tag, BER_NOTAG) << "after octet " << i;
                ASSERT_EQ(errno, lber::kErrWouldBlock) << "after octet " << i;
            } else {
                expect_complete(e.ber, tag, c.tag, len, c.contents);
            }
        }
    }
}

TEST_P(GetNext, MessagesDeliveredTogetherAreReadOneByOne)
{
    Wire w(GetParam());
    ASSERT_TRUE(w.ok());
    const Bytes second = {0x61, 0x03, 0x0a, 0x01, 0x00};
    Bytes all = kPdu;
    all.insert(all.end(), second.begin(), second.end());
    // Sends 7 + 5 + 3 octets in one go: two whole messages and the start of a third, whose header
    // promises more contents than have come.
    all.insert(all.end(), kPdu.begin(), kPdu.begin() + 3);
    w.send(all);

    ber_len_t len = 0;
    Element a, b, c;
    // The separate elements show that a read stops at the message's end: octets taken too far
    // would be missing from the next one.
    expect_next(w.sb(), a.ber, 0x30, kContents);
    expect_next(w.sb(), b.ber, 0x61, {0x0a, 0x01, 0x00});
    errno = 0;
    EXPECT_EQ(ber_get_next(w.sb(), &len, c.ber), BER_NOTAG);
    EXPECT_EQ(errno, lber::kErrWouldBlock) << "the contents arrived only in part";
    // The remaining four octets complete the message; the contents octet read by the previous call
    // must still be in c.
    w.send(std::span<const std::uint8_t>(kPdu).subspan(3));
    expect_next(w.sb(), c.ber, 0x30, kContents);
}

TEST_P(GetNext, PeerCloseInAnyPhaseLeavesErrnoAlone)
{
    // The three prefixes stop right after the tag, inside a long length, and inside the contents.
    const Bytes prefixes[] = {{0x30}, {0x30, 0x84, 0x00}, {0x30, 0x05, 0x02, 0x01}};
    for (const Bytes &prefix : prefixes) {
        SCOPED_TRACE(prefix.size());
        Wire w(GetParam());
        ASSERT_TRUE(w.ok());
        Element e;
        ber_len_t len = 0;
        w.send(prefix);
        // This call uses up the prefix and meets would-block, so the close is found by a call that
        // resumes in the phase under test.
        EXPECT_EQ(ber_get_next(w.sb(), &len, e.ber), BER_NOTAG);
        EXPECT_EQ(errno, lber::kErrWouldBlock);
        w.close_peer();
        // An untouched errno is how a caller tells an orderly close from a read error, as both
        // return BER_NOTAG.
        errno = kSentinel;
        EXPECT_EQ(ber_get_next(w.sb(), &len, e.ber), BER_NOTAG);
        EXPECT_EQ(errno, kSentinel);
    }
}

TEST_P(GetNext, RefusedFramingFailsWithRangeErrorWithoutAllocating)
{
    struct Case {
        const char *what;
        Bytes bytes;
        ber_len_t limit;
    };
    // A limit of 0 means none, so the first four cases are refused for their framing alone. The
    // last two are well formed and fail on size: 0xffffffff against 1048576, and 5 against 4.
    const Case cases[] = {
        {"indefinite length", {0x30, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00}, 0},
        {"five length octets", {0x30, 0x85, 0x01, 0x01, 0x01, 0x01, 0x01}, 0},
        {"zero length", {0x30, 0x00}, 0},
        {"tag over four octets", {0x1f, 0x81, 0x81, 0x81, 0x01, 0x01, 0x00}, 0},
        {"hostile length over the limit", {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x00}, 1u << 20},
        {"one over the limit", kPdu, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Wire w(GetParam());
        ASSERT_TRUE(w.ok());
        ber_len_t limit = c.limit;
        ASSERT_EQ(ber_sockbuf_ctrl(w.sb(), SBCTL_SET_MAX_INCOMING, &limit), 1);
        w.send(c.bytes);
        Element e;
        ber_len_t len = 0;
        // Taken after the element and the fed bytes exist, since setting those up may allocate
        // too. The refusal has to come before a buffer is requested for the announced length.
        const long calls = testsupport::allocation_calls();
        errno = 0;
        EXPECT_EQ(ber_get_next(w.sb(), &len, e.ber), BER_NOTAG);
        EXPECT_EQ(errno, lber::kErrRange);
        // The element stays refused; it does not go on reading the stream.
        errno = 0;
        EXPECT_EQ(ber_get_next(w.sb(), &len, e.ber), BER_NOTAG);
        EXPECT_EQ(errno, lber::kErrRange);
        EXPECT_EQ(testsupport::allocation_calls(), calls);
        EXPECT_EQ(e.ber->ber_buf, nullptr);
    }
}

// Only the contents count towards the limit: kPdu is seven octets long in all but passes with a
// limit of 5.
TEST_P(GetNext, MaxIncomingBoundsTheContentsLength)
{
    const struct {
        ber_len_t limit;
        bool accepted;
    } cases[] = {{4, false}, {5, true}, {0, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        Wire w(GetParam());
        ASSERT_TRUE(w.ok());
        ber_len_t limit = c.limit;
        ber_sockbuf_ctrl(w.sb(), SBCTL_SET_MAX_INCOMING, &limit);
        w.send(kPdu);
        Element e;
        ber_len_t len = 0;
        errno = 0;
        const ber_tag_t tag = ber_get_next(w.sb(), &len, e.ber);
        if (c.accepted) {
            expect_complete(e.ber, tag, 0x30, len, kContents);
        } else {
            EXPECT_EQ(tag, BER_NOTAG);
            EXPECT_EQ(errno, lber::kErrRange);
        }
    }
}

// A long message gets its buffer as its bytes arrive, never much more than
// twice what came, and its contents come out whole across every growth.
TEST_P(GetNext, LongMessageBufferGrowsWithWhatArrives)
{
    Wire w(GetParam());
    ASSERT_TRUE(w.ok());
    Bytes contents(300000);
    // The i / 251 term shifts the pattern as it goes on. With i * 7 alone it would repeat every
    // 256 octets, and a block moved by that distance during a growth would go unnoticed.
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    // 0x83 announces three length octets, and 0x0493e0 is 300000.
    const Bytes head = {0x30, 0x83, 0x04, 0x93, 0xe0};  // 300000
    w.send(head);
    Element e;
    ber_len_t len = 0;
    std::size_t sent = 0;
    ber_tag_t tag = BER_NOTAG;
    constexpr std::size_t kPiece = 40000;
    while (sent < contents.size()) {
        const std::size_t n = std::min(kPiece, contents.size() - sent);
        w.send(std::span<const std::uint8_t>(contents.data() + sent, n));
        sent += n;
        // While pieces are still to be sent, one call is enough and would-block is the expected
        // result. After the last piece a socket may still be delivering, so the read is repeated
        // with a wait in between, up to 100 times.
        for (int tries = 0; tries < 100 && tag == BER_NOTAG; ++tries) {
            errno = 0;
            tag = ber_get_next(w.sb(), &len, e.ber);
            if (tag != BER_NOTAG || sent < contents.size()) break;
            ASSERT_TRUE(lber::is_would_block(errno));
            if (!w.is_scripted()) wait_readable(w.sb()->sb_fd);
        }
        if (tag == BER_NOTAG) {
            ASSERT_TRUE(lber::is_would_block(errno));
            // During the read, ber_end - ber_buf is the size of the buffer so far. After the first
            // piece the bound is 2 * 40000 + 65536 = 145536, which a buffer of the full 300000
            // octets would break.
            const auto have = static_cast<std::size_t>(e.ber->ber_end - e.ber->ber_buf);
            EXPECT_LE(have, 2 * sent + 64 * 1024) << "after " << sent << " bytes";
        }
    }
    expect_complete(e.ber, tag, 0x30, len, contents);
}

TEST_P(GetNext, ElementThatHoldsDataIsRefusedBeforeReading)
{
    Wire w(GetParam());
    ASSERT_TRUE(w.ok());
    w.send(kPdu);
    char raw[] = {0x05, 0x00};
    berval bv{2, raw};
    // Gives the element a buffer with contents, which a new read would otherwise have to overwrite
    // or lose.
    BerElement *used = ber_init(&bv);
    ASSERT_NE(used, nullptr);
    ber_len_t len = 0;
    ber_int_errno = 0;
    EXPECT_EQ(ber_get_next(w.sb(), &len, used), BER_NOTAG);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ber_int_errno, BER_ERR_BAD_PARAM);
    ber_free(used, 1);

    // A fresh element gets the message from its first octet, so the refused call took nothing off
    // the connection.
    Element fresh;
    expect_next(w.sb(), fresh.ber, 0x30, kContents);
}

TEST(GetNextClose, InterruptedReadBeforeTheCloseLeavesErrnoAlone)
{
    Wire w(WireKind::ScriptedReadahead);
    ASSERT_TRUE(w.ok());
    w.send({0x30});
    // The tag octet arrives, the next read is interrupted, and the one after finds the close. The
    // library repeats an interrupted read itself, so the error it saw on the way must not show in
    // errno when the close is reported.
    w.scripted().script_reads({Step::bytes(1), Step::error(lber::kErrRetry), Step::close()});
    Element e;
    ber_len_t len = 0;
    errno = kSentinel;
    EXPECT_EQ(ber_get_next(w.sb(), &len, e.ber), BER_NOTAG);
    EXPECT_EQ(errno, kSentinel) << "closed after the tag, errno untouched";
}

TEST(GetNextMisuse, MissingArgumentsFail)
{
    Wire w(WireKind::Scripted);
    Element e;
    ber_len_t len = 0;
    EXPECT_EQ(ber_get_next(nullptr, &len, e.ber), BER_NOTAG);
    EXPECT_EQ(ber_get_next(w.sb(), nullptr, e.ber), BER_NOTAG);
    EXPECT_EQ(ber_get_next(w.sb(), &len, nullptr), BER_NOTAG);
    // Missing arguments are noticed before the connection is read at all.
    EXPECT_EQ(w.scripted().reads(), 0);
}

TEST(GetNextMemory, HostileLengthWithoutLimitFailsCleanlyWhenMemoryRunsOut)
{
    Wire w(WireKind::ScriptedReadahead);
    ASSERT_TRUE(w.ok());
    w.send({0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x02});
    Element e;
    ber_len_t len = 0;
    ber_int_errno = 0;
    errno = kSentinel;
    // Armed after the connection, the fed bytes and the element are in place, so the next
    // allocation is the one for the contents.
    testsupport::fail_nth_allocation(1);
    EXPECT_EQ(ber_get_next(w.sb(), &len, e.ber), BER_NOTAG);
    EXPECT_TRUE(testsupport::failure_delivered()) << "with no limit the reader tries";
    testsupport::fail_nth_allocation(0);
    // Running out of memory is reported through ber_int_errno, while errno keeps its value, as it
    // describes only the connection.
    EXPECT_EQ(ber_int_errno, BER_ERR_NO_MEMORY);
    EXPECT_EQ(errno, kSentinel);
    EXPECT_EQ(e.ber->ber_buf, nullptr);
    // The decoded length stays in the element although no buffer could be had, so the header need
    // not be read again.
    EXPECT_EQ(e.ber->ber_len, 0xffffffffU);
}

TEST(GetNextMemory, AllocationFailureIsRetriedByTheNextCall)
{
    Wire w(WireKind::ScriptedReadahead);
    ASSERT_TRUE(w.ok());
    w.send(kPdu);
    Element e;
    ber_len_t len = 0;
    testsupport::fail_nth_allocation(1);
    errno = kSentinel;
    EXPECT_EQ(ber_get_next(w.sb(), &len, e.ber), BER_NOTAG);
    testsupport::fail_nth_allocation(0);
    EXPECT_EQ(errno, kSentinel);
    // Tag and length have already left the connection, so this succeeds only if the element
    // remembers them and goes on at the buffer allocation.
    expect_next(w.sb(), e.ber, 0x30, kContents);
}

// Everything a connection and one message need, failing each allocation in
// turn: every step reports its documented failure, nothing leaks, and a
// reader that ran out of memory finishes the message on the next call.
TEST(GetNextMemory, AllocationFailureSweepOverSetupAndOneMessage)
{
    const long total = testsupport::sweep_allocations([](long k) {
        SCOPED_TRACE(k);
        LocalSockets s(LocalSockets::Kind::UnixPair);
        ASSERT_TRUE(s.ok());
        // Sent before the first library call, so the whole message is waiting and the later reads
        // need no poll.
        ASSERT_EQ(::send(s.peer(), kPdu.data(), kPdu.size(), 0), static_cast<ssize_t>(kPdu.size()));

        ber_int_errno = 0;
        Sockbuf *sb = ber_sockbuf_alloc();
        if (sb == nullptr) {
            EXPECT_EQ(ber_int_errno, BER_ERR_NO_MEMORY);
            return;
        }
        // Only looks at the descriptor. LocalSockets keeps it until the stream layer is in place,
        // because a sockbuf without that layer does not close it.
        ber_socket_t fd = s.ours();
        ber_sockbuf_ctrl(sb, SBCTL_SET_FD, &fd);
        if (ber_sockbuf_add_io(sb, &ber_sockbuf_io_tcp, SB_LEVEL_PROVIDER, nullptr) != 0) {
            // A failed add must leave no half-installed layer in the stack.
            EXPECT_EQ(ber_sockbuf_ctrl(sb, SBCTL_HAS_IO, &ber_sockbuf_io_tcp), 0);
            ber_sockbuf_free(sb);
            EXPECT_TRUE(testsupport::fd_is_open(fd)) << "no layer, so the socket is still ours";
            return;
        }
        // From here on freeing the sockbuf closes the descriptor, so the test has to give it up.
        s.release_ours();
        if (ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER, nullptr) != 0) {
            EXPECT_EQ(ber_sockbuf_ctrl(sb, SBCTL_HAS_IO, &ber_sockbuf_io_readahead), 0);
            ber_sockbuf_free(sb);
            return;
        }
        BerElement *ber = ber_alloc();
        if (ber == nullptr) {
            EXPECT_EQ(ber_int_errno, BER_ERR_NO_MEMORY);
            ber_sockbuf_free(sb);
            return;
        }
        ber_len_t len = 0;
        errno = kSentinel;
        ber_tag_t tag = ber_get_next(sb, &len, ber);
        if (tag == BER_NOTAG) {
            EXPECT_EQ(ber_int_errno, BER_ERR_NO_MEMORY);
            EXPECT_EQ(errno, kSentinel);
            // A run fails a single allocation, so if the first read ran out of memory this one
            // must complete the message.
            tag = ber_get_next(sb, &len, ber);
        }
        expect_complete(ber, tag, 0x30, len, kContents);
        ber_free(ber, 1);
        ber_sockbuf_free(sb);
        EXPECT_FALSE(testsupport::fd_is_open(fd));
    });
    // One block for the sockbuf, two for the layer descriptors, two for read-ahead, one element
    // and one contents buffer make 7. A change in how setup allocates has to change this number
    // too.
    EXPECT_EQ(total, 7) << "sockbuf, two descriptors, read-ahead record and storage, element, contents";
}

TEST(GetNextLog, TraceLinesAndDumpsFollowTheElementLevel)
{
    struct Case {
        int level;
        std::size_t lines;  // over the three calls that a split delivery takes
        bool dump;
    };
    // Trace gives one line for each of the three calls and one for the finished message, 4 in all.
    // The dump adds its heading and a single row for the five octets, which makes 6.
    const Case cases[] = {{0, 0, false}, {BER_LOG_TRACE, 4, false}, {BER_LOG_TRACE | BER_LOG_BER, 6, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        LogCapture log;
        Wire w(WireKind::Scripted);
        w.scripted().set_fallback({0, 0});
        w.send(kPdu);
        // The tag octet, a would-block, the length octet and another would-block end the first two
        // calls. The script is then used up, and the third call reads the contents from the rest
        // of the fed bytes.
        w.scripted().script_reads({Step::bytes(1), Step::error(lber::kErrWouldBlock), Step::bytes(1),
                                   Step::error(lber::kErrWouldBlock)});
        Element e;
        ASSERT_EQ(ber_set_option(e.ber, BER_OPTION_DEBUG, &c.level), 0);
        ber_len_t len = 0;
        EXPECT_EQ(ber_get_next(w.sb(), &len, e.ber), BER_NOTAG);
        EXPECT_EQ(ber_get_next(w.sb(), &len, e.ber), BER_NOTAG);
        EXPECT_EQ(ber_get_next(w.sb(), &len, e.ber), 0x30u);
        ASSERT_EQ(log.lines.size(), c.lines);
        // With an empty log the indexing below would run past the end.
        if (c.lines == 0) continue;
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(log.lines[i], "ber_get_next\n");
        EXPECT_EQ(log.lines[3], "ber_get_next: tag 0x30 len 5 contents:\n");
        if (c.dump) {
            // rfind with position 0 tests for a prefix, as the buffer address that follows differs
            // from run to run.
            EXPECT_EQ(log.lines[4].rfind("ber_dump: buf=0x", 0), 0u) << log.lines[4];
            EXPECT_NE(log.lines[4].find(" len=5\n"), std::string::npos) << log.lines[4];
            EXPECT_EQ(log.lines[5].rfind("  0000:  02 01 01 0a 00 ", 0), 0u) << log.lines[5];
        }
    }
}

// ---- ber_flush ---------------------------------------------------------

namespace {

// The caller owns the result until a ber_flush with a nonzero last argument returns 0, which frees
// it. Null means that no element could be allocated.
BerElement *element_with(const Bytes &bytes)
{
    BerElement *ber = ber_alloc();
    if (ber != nullptr) ber_write(ber, bytes.data(), static_cast<ber_len_t>(bytes.size()), 0);
    return ber;
}

// A sockbuf whose only layer is the scripted one, so a test decides how much each write takes. The
// destructor body frees sb while io still exists.
struct FlushStack {
    ScriptedIO io;
    Sockbuf *sb = ber_sockbuf_alloc();
    FlushStack()
    {
        EXPECT_EQ(io.install(sb), 0);
        // Set so that the log lines have a number to show, as in "to sd 7"; the writes themselves
        // go to the scripted layer.
        ber_socket_t fd = 7;
        ber_sockbuf_ctrl(sb, SBCTL_SET_FD, &fd);
    }
    ~FlushStack() { ber_sockbuf_free(sb); }
    void set_level(int level) { ber_set_option(sb, BER_OPTION_DEBUG, &level); }
};

}  // namespace

TEST(Flush, SendsEverythingAndLogsAtTheSockbufLevel)
{
    struct Case {
        int level;
        std::size_t lines;
    };
    // Any nonzero level gets the notice; the bytes only with the packets bit.
    const Case cases[] = {{0, 0}, {BER_LOG_TRACE, 1}, {BER_LOG_PACKETS, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        LogCapture log;
        FlushStack s;
        s.set_level(c.level);
        BerElement *ber = element_with(kPdu);
        const int element_level = 0xffff;  // the element's own level does not count
        ber_set_option(ber, BER_OPTION_DEBUG, &element_level);
        EXPECT_EQ(ber_flush(s.sb, ber, 0), 0);
        EXPECT_EQ(s.io.written(), kPdu);
        // With 0 as the last argument the element survives a complete flush, its write position at
        // the end of the data, and the test has to free it.
        EXPECT_EQ(ber->ber_rwptr, ber->ber_ptr);
        ASSERT_EQ(log.lines.size(), c.lines);
        if (c.lines > 0) {
            EXPECT_EQ(log.lines[0], "ber_flush: 7 bytes to sd 7\n");
        }
        if (c.lines > 1) {
            EXPECT_EQ(log.lines[1].rfind("  0000:  30 05 02 01 01 0a 00 ", 0), 0u) << log.lines[1];
        }
        ber_free(ber, 1);
    }
}

TEST(Flush, PartialWriteLeavesTheRestForAReflush)
{
    LogCapture log;
    FlushStack s;
    s.set_level(BER_LOG_TRACE);
    // The first write takes three octets and the second would block. After that the script is
    // empty and writes are taken whole, which lets the second flush finish.
    s.io.script_writes({Step::bytes(3), Step::error(lber::kErrWouldBlock)});
    // Counted before the element is made, so its two blocks, the element and its buffer, show as
    // before + 2.
    const long before = testsupport::outstanding();
    BerElement *ber = element_with(kPdu);

    errno = 0;
    EXPECT_EQ(ber_flush(s.sb, ber, 1), -1);
    EXPECT_EQ(errno, lber::kErrWouldBlock);
    EXPECT_EQ(s.io.written(), Bytes(kPdu.begin(), kPdu.begin() + 3));
    EXPECT_EQ(testsupport::outstanding(), before + 2) << "not freed while bytes are unsent";
    EXPECT_EQ(ber->ber_opts.lbo_valid, 2);

    EXPECT_EQ(ber_flush(s.sb, ber, 1), 0);
    EXPECT_EQ(s.io.written(), kPdu);
    EXPECT_EQ(testsupport::outstanding(), before) << "freed with its buffer after the last byte";
    // The first line gives the full seven octets; the re-flush gives the 7 - 3 = 4 still unsent.
    const std::vector<std::string> want = {"ber_flush: 7 bytes to sd 7\n",
                                           "ber_flush: 4 bytes to sd 7 (re-flush)\n"};
    EXPECT_EQ(log.lines, want);
}

// The packet dump of a bind request hides the password, also when a
// re-flush dumps only the unsent tail, which starts inside the password.
TEST(Flush, BindPasswordIsMaskedInThePacketDump)
{
    const std::string secret = "hunter2-but-longer";
    // 30 L 02 01 01 60 L 02 01 03 04 04 "cn=a" 80 L <secret>
    Bytes op = {0x02, 0x01, 0x03, 0x04, 0x04, 'c', 'n', '=', 'a', 0x80,
                static_cast<std::uint8_t>(secret.size())};
    op.insert(op.end(), secret.begin(), secret.end());
    // The five added octets are the message id (02 01 01) and the bind tag with its length. The
    // password has 18 characters, so op is 29 octets, the outer length 34 and the message 36. All
    // stay below 128, so one length octet is enough.
    Bytes pdu = {0x30, static_cast<std::uint8_t>(op.size() + 5), 0x02, 0x01, 0x01, 0x60,
                 static_cast<std::uint8_t>(op.size())};
    pdu.insert(pdu.end(), op.begin(), op.end());

    testsupport::PrintCapture out;
    FlushStack s;
    s.set_level(BER_LOG_PACKETS);
    // Takes 30 of the 36 octets, so the second dump starts six octets before the end. That tail
    // has no tags or lengths left from which a password could be recognised by itself.
    s.io.script_writes({Step::bytes(pdu.size() - 6), Step::error(lber::kErrWouldBlock)});
    BerElement *ber = element_with(pdu);
    EXPECT_EQ(ber_flush(s.sb, ber, 0), -1);
    EXPECT_EQ(ber_flush(s.sb, ber, 1), 0);
    EXPECT_EQ(s.io.written(), pdu) << "the wire gets the real bytes";
    EXPECT_FALSE(out.shows(secret));
    // Looks for the unsent tail separately, since a leak in the second dump would show only these
    // six characters and not the whole password.
    EXPECT_FALSE(out.shows(secret.substr(secret.size() - 6)));
    // The first dump shows the whole message with the password starred; the
    // re-flush shows six stars.
    Bytes shown = pdu;
    // The expected output is 36 octets with the last 18 starred, followed by the six stars of the
    // re-flush.
    std::fill(shown.end() - static_cast<long>(secret.size()), shown.end(), '*');
    shown.insert(shown.end(), 6, '*');
    EXPECT_EQ(out.dumped(), shown);
}

TEST(Flush, AWriteOfNothingIsAFailure)
{
    FlushStack s;
    s.io.script_writes({Step::close()});  // the layer takes nothing
    BerElement *ber = element_with(kPdu);
    errno = kSentinel;
    // The last argument asks for the element to be freed, but a failed flush leaves it with the
    // caller, so it can be used again below.
    EXPECT_EQ(ber_flush(s.sb, ber, 1), -1);
    EXPECT_TRUE(s.io.written().empty());
    // Sent without freeing, to keep a fully written element for the next call.
    EXPECT_EQ(ber_flush(s.sb, ber, 0), 0);
    // All sent: one more flush makes one write of zero bytes, which fails.
    EXPECT_EQ(ber_flush(s.sb, ber, 1), -1);
    // Two requests for all seven octets, as the first took nothing, and then the empty one.
    const std::vector<ber_len_t> want = {7, 7, 0};
    EXPECT_EQ(s.io.write_requests(), want);
    ber_free(ber, 1);

    Element empty;
    EXPECT_EQ(ber_flush(s.sb, empty.ber, 0), -1);
    EXPECT_EQ(s.io.write_requests().back(), 0u);

    EXPECT_EQ(ber_flush(nullptr, empty.ber, 0), -1);
    EXPECT_EQ(ber_flush(s.sb, nullptr, 0), -1);
}

TEST(Flush, ElementBeingReadIsNotSent)
{
    Wire w(WireKind::Scripted);
    w.send({0x30});
    Element e;
    ber_len_t len = 0;
    // One octet leaves the element waiting for its length. The flush has to refuse that state
    // before it touches the layer, hence the write count of 0.
    ASSERT_EQ(ber_get_next(w.sb(), &len, e.ber), BER_NOTAG);
    EXPECT_EQ(ber_flush(w.sb(), e.ber, 0), -1);
    EXPECT_EQ(w.scripted().writes(), 0);
}

class FlushSocket : public testing::TestWithParam<WireKind> {};

INSTANTIATE_TEST_SUITE_P(Sockets, FlushSocket, testing::Values(WireKind::UnixPair, WireKind::TcpLoopback),
                         wire_name);

// A message far larger than the socket buffers: the non-blocking socket
// takes part of it, ber_flush reports would-block, and further calls send
// the rest as the peer reads.
TEST_P(FlushSocket, LargeMessageIsFinishedByReflushes)
{
    LogCapture log;
    Wire w(GetParam());
    ASSERT_TRUE(w.ok());
    // A small send buffer makes sure that the first flush cannot pass on the whole megabyte.
    testsupport::fd_shrink_send_buffer(w.sb()->sb_fd);
    // Lets the receive loop below end with an error when nothing is waiting; a blocking peer would
    // hang the test there, as one thread plays both sides.
    ASSERT_TRUE(testsupport::fd_set_nonblocking(w.peer(), true));
    const int level = BER_LOG_TRACE;
    ber_set_option(w.sb(), BER_OPTION_DEBUG, &level);

    Bytes data(1u << 20);
    // The period of 251 does not divide the usual power-of-two block sizes, so a lost or repeated
    // block changes the bytes that follow.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    BerElement *ber = element_with(data);
    ASSERT_NE(ber, nullptr);

    Bytes received;
    int flushes = 0;
    for (;;) {
        ++flushes;
        errno = 0;
        // Success also frees the element, so nothing may use ber once the loop has ended.
        const int r = ber_flush(w.sb(), ber, 1);
        if (r == 0) break;
        ASSERT_EQ(r, -1);
        ASSERT_TRUE(lber::is_would_block(errno)) << errno;
        // Wait as the session would: until our side may write again or the
        // peer has something to read.
        pollfd ready[2] = {{w.sb()->sb_fd, POLLOUT, 0}, {w.peer(), POLLIN, 0}};
        // Waiting for both sides avoids a deadlock: our side may become writable only after this
        // same thread has emptied the peer's.
        ASSERT_GT(::poll(ready, 2, 2000), 0) << "neither side can make progress";
        std::uint8_t buf[65536];
        ssize_t n;
        while ((n = ::recv(w.peer(), buf, sizeof buf, 0)) > 0) received.insert(received.end(), buf, buf + n);
    }
    // When the last flush succeeds, the final bytes may still be in the socket buffers, so the
    // peer is read until it has everything or two seconds pass without data.
    pollfd p{w.peer(), POLLIN, 0};
    while (received.size() < data.size() && ::poll(&p, 1, 2000) == 1) {
        std::uint8_t buf[65536];
        const ssize_t n = ::recv(w.peer(), buf, sizeof buf, 0);
        if (n <= 0) break;
        received.insert(received.end(), buf, buf + n);
    }
    EXPECT_GT(flushes, 1);
    EXPECT_EQ(received.size(), data.size());
    // Compared as a bool, so that a mismatch does not print two megabyte-long vectors.
    EXPECT_TRUE(received == data);
    // Each ber_flush call logs one line, including those that end in would-block, and every line
    // after the first is marked as a re-flush.
    ASSERT_EQ(log.lines.size(), static_cast<std::size_t>(flushes));
    EXPECT_EQ(log.lines[0], "ber_flush: 1048576 bytes to sd " + std::to_string(w.sb()->sb_fd) + "\n");
    for (std::size_t i = 1; i < log.lines.size(); ++i)
        EXPECT_NE(log.lines[i].find(" (re-flush)\n"), std::string::npos) << log.lines[i];
}
