// Socket buffers: the layer stack, the controls, the internal read/write/
// close/destroy operations and the read-ahead layer, driven through the
// scripted in-memory layer (and a real socket where the socket matters).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "alloc_hooks.h"
#include "lber-int.h"
#include "local_sockets.h"
#include "scripted_io.h"

using testsupport::LocalSockets;
using testsupport::ScriptedIO;
using Step = testsupport::ScriptedIO::Step;

namespace {

// Owns one socket buffer for the length of a test. A failed allocation leaves sb null, which
// ber_sockbuf_free accepts. A copy would free the same buffer twice, so pass the owner or its sb
// by reference or pointer.
struct SockbufOwner {
    Sockbuf *sb = ber_sockbuf_alloc();
    ~SockbufOwner() { ber_sockbuf_free(sb); }
};

// Byte i is (i * 7 + 1) mod 256: 1, 8, 15 and so on, with byte 36 being 253 and byte 37 wrapping
// to 4. As 7 is odd, the sequence repeats only after 256 bytes, so data that is shifted or skipped
// by less than that fails a comparison.
std::vector<std::uint8_t> pattern(std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return v;
}

// The size goes to the layer's setup as its argument; a null one selects the default of 16384
// bytes.
int add_readahead(Sockbuf *sb, ber_len_t *size = nullptr)
{
    return ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER, size);
}

// Searches from the top of the stack for the read-ahead layer's private state. Null means that the
// layer is not installed; otherwise the pointer holds until the layer is removed.
Sockbuf_Buf *readahead_of(Sockbuf *sb)
{
    for (Sockbuf_IO_Desc *d = sb->sb_iod; d != nullptr; d = d->sbiod_next)
        if (d->sbiod_io == &ber_sockbuf_io_readahead) return static_cast<Sockbuf_Buf *>(d->sbiod_pvt);
    return nullptr;
}

// Scripted bottom layer with the read-ahead layer above it.
struct ReadaheadStack {
    // Declared before the owner, and so destroyed after it: freeing the socket buffer still calls
    // into this layer.
    ScriptedIO io;
    SockbufOwner owner;
    Sockbuf *sb = owner.sb;
    ReadaheadStack()
    {
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
        // used in a constructor. The read-ahead layer is added second, since the newest layer of a
        // level goes on top.
        EXPECT_EQ(io.install(sb), 0);
        EXPECT_EQ(add_readahead(sb), 0);
    }
    Sockbuf_Buf *buf() { return readahead_of(sb); }
};

}  // namespace

TEST(Sockbuf, AllocStartsEmptyWithGlobalDebugLevel)
{
    const int level = 0x12;
    // A null item addresses the global options. The level has to be set before the allocation,
    // which copies it into the new socket buffer.
    ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_DEBUG, &level), 0);
    SockbufOwner o;
    ASSERT_NE(o.sb, nullptr);
    EXPECT_EQ(o.sb->sb_opts.lbo_valid, 3);
    EXPECT_EQ(o.sb->sb_opts.lbo_options, 0);
    EXPECT_EQ(o.sb->sb_opts.lbo_debug, level);
    EXPECT_EQ(o.sb->sb_fd, -1);
    EXPECT_EQ(o.sb->sb_iod, nullptr);
    EXPECT_EQ(o.sb->sb_trans_needs_read, 0u);
    EXPECT_EQ(o.sb->sb_trans_needs_write, 0u);
    EXPECT_EQ(o.sb->sb_max_incoming, 0u);

    // The socket buffer's own level is an option of it, apart from the global one.
    const int mine = BER_LOG_PACKETS;
    EXPECT_EQ(ber_set_option(o.sb, BER_OPTION_DEBUG, &mine), 0);
    int got = 0;
    EXPECT_EQ(ber_get_option(o.sb, BER_OPTION_DEBUG, &got), 0);
    EXPECT_EQ(got, mine);
    EXPECT_EQ(ber_get_option(nullptr, BER_OPTION_DEBUG, &got), 0);
    EXPECT_EQ(got, level);
}

TEST(Sockbuf, AllocFailureReturnsNullWithNoMemory)
{
    // Cleared first, so that the code checked below can only come from this failure.
    ber_int_errno = 0;
    testsupport::fail_nth_allocation(1);
    EXPECT_EQ(ber_sockbuf_alloc(), nullptr);
    // Zero switches the failure off again, so that later allocations succeed.
    testsupport::fail_nth_allocation(0);
    EXPECT_EQ(ber_int_errno, BER_ERR_NO_MEMORY);
}

// The third layer is the telling one: added last at level 10, it goes below the layer of level 20
// but above the older one of level 10. Each layer is recognised by its private pointer, which is
// the address of its ScriptedIO.
TEST(Sockbuf, LayersStackByLevelNewestFirstWithinALevel)
{
    ScriptedIO first, second, third;
    SockbufOwner o;
    ASSERT_EQ(first.install(o.sb, 10), 0);
    ASSERT_EQ(second.install(o.sb, 20), 0);
    ASSERT_EQ(third.install(o.sb, 10), 0);

    std::vector<std::pair<int, void *>> order;
    for (Sockbuf_IO_Desc *d = o.sb->sb_iod; d != nullptr; d = d->sbiod_next) {
        EXPECT_EQ(d->sbiod_sb, o.sb);
        order.emplace_back(d->sbiod_level, d->sbiod_pvt);
    }
    const std::vector<std::pair<int, void *>> want = {{20, &second}, {10, &third}, {10, &first}};
    EXPECT_EQ(order, want);

    // Traffic enters at the top.
    char c;
    // The result is ignored, as only the layer that was asked matters. The scripted layer on top
    // does not pass the read on, so the two below it must count none.
    ber_int_sb_read(o.sb, &c, 1);
    EXPECT_EQ(second.reads(), 1);
    EXPECT_EQ(first.reads() + third.reads(), 0);
}

TEST(Sockbuf, AddIoRejectsMissingTableAndUndoesFailedSetup)
{
    SockbufOwner o;
    EXPECT_EQ(ber_sockbuf_add_io(o.sb, nullptr, 10, nullptr), -1);
    EXPECT_EQ(ber_sockbuf_add_io(nullptr, &ScriptedIO::io, 10, nullptr), -1);

    ScriptedIO io;
    io.fail_setup(true);
    // Counted once the socket buffer exists, so an equal count afterwards shows that what the
    // failed install had allocated was released.
    const long before = testsupport::outstanding();
    EXPECT_EQ(io.install(o.sb), -1);
    EXPECT_EQ(o.sb->sb_iod, nullptr);
    EXPECT_EQ(testsupport::outstanding(), before);

    // The other way to fail: setup would now succeed, but the first allocation of the install does
    // not, and again nothing may be linked into the stack.
    testsupport::fail_nth_allocation(1);
    io.fail_setup(false);
    EXPECT_EQ(io.install(o.sb), -1);
    testsupport::fail_nth_allocation(0);
    EXPECT_EQ(o.sb->sb_iod, nullptr);
}

TEST(Sockbuf, RemoveIoFindsTopmostExactMatchAndHonoursRefusal)
{
    SockbufOwner o;
    EXPECT_EQ(ber_sockbuf_remove_io(o.sb, &ScriptedIO::io, 10), -1) << "no layers at all";

    ScriptedIO lower, upper;
    ASSERT_EQ(lower.install(o.sb, 10), 0);
    ASSERT_EQ(upper.install(o.sb, 10), 0);

    // Table and level must both match. Finding no match gives 0 just as a removal does, so the
    // result alone does not tell whether a layer went away; the count of removes does.
    EXPECT_EQ(ber_sockbuf_remove_io(o.sb, &ber_sockbuf_io_readahead, 10), 0) << "not installed";
    EXPECT_EQ(ber_sockbuf_remove_io(o.sb, &ScriptedIO::io, 20), 0) << "other level";
    EXPECT_EQ(upper.removes(), 0);

    upper.refuse_remove(true);
    // A refusal ends the search. The lower layer matches the same table and level, yet it is not
    // tried in place of the refusing one, which stays linked.
    EXPECT_EQ(ber_sockbuf_remove_io(o.sb, &ScriptedIO::io, 10), -1);
    EXPECT_EQ(o.sb->sb_iod->sbiod_pvt, &upper);
    EXPECT_EQ(lower.removes(), 0) << "only the topmost match is asked";

    upper.refuse_remove(false);
    EXPECT_EQ(ber_sockbuf_remove_io(o.sb, &ScriptedIO::io, 10), 0);
    ASSERT_NE(o.sb->sb_iod, nullptr);
    EXPECT_EQ(o.sb->sb_iod->sbiod_pvt, &lower);
    EXPECT_EQ(o.sb->sb_iod->sbiod_next, nullptr);
}

TEST(SockbufCtrl, FreshSockbufAnswersFromItsOwnFields)
{
    SockbufOwner o;
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_GET_FD, nullptr), -1);
    // Preset to a value that is neither -1 nor a descriptor set here, to show that the field is
    // stored even when the result is -1.
    ber_socket_t fd = 12345;
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_GET_FD, &fd), -1);
    EXPECT_EQ(fd, -1);

    fd = 42;
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_SET_FD, &fd), 1);
    ber_socket_t got = -7;
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_GET_FD, &got), 1);
    EXPECT_EQ(got, 42);
    // A null argument only asks whether there is a descriptor: 1 now, -1 at the start of the test.
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_GET_FD, nullptr), 1);

    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_NEEDS_READ, nullptr), 0);
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_NEEDS_WRITE, nullptr), 0);
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_HAS_IO, &ScriptedIO::io), 0);

    // Preset to 99 so that the stored 0 is seen to come from the call.
    ber_len_t max = 99;
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_GET_MAX_INCOMING, &max), 1);
    EXPECT_EQ(max, 0u);
    max = 1000;
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_SET_MAX_INCOMING, &max), 1);
    EXPECT_EQ(o.sb->sb_max_incoming, 1000u);
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_GET_MAX_INCOMING, nullptr), 1);

    // Layer codes and unknown codes go to the top layer; there is none.
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_DATA_READY, nullptr), -1);
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, 99, nullptr), -1);
    EXPECT_EQ(ber_sockbuf_ctrl(nullptr, SBCTL_GET_FD, nullptr), -1);
}

TEST(SockbufCtrl, OtherCodesReachTheTopLayerThroughReadahead)
{
    ReadaheadStack s;
    // None of the results that the socket buffer gives by itself in these tests is 7, so getting
    // it back proves that the scripted layer answered and that the read-ahead layer passed on a
    // code it does not handle.
    s.io.set_ctrl_result(7);
    EXPECT_EQ(ber_sockbuf_ctrl(s.sb, 99, nullptr), 7);
    EXPECT_EQ(s.io.last_ctrl(), 99);
    // This code is answered by searching the whole stack and not by the top layer: the scripted
    // layer is found below the read-ahead one.
    EXPECT_EQ(ber_sockbuf_ctrl(s.sb, SBCTL_HAS_IO, &ScriptedIO::io), 1);
    EXPECT_EQ(ber_sockbuf_ctrl(s.sb, SBCTL_HAS_IO, &ber_sockbuf_io_readahead), 1);
    EXPECT_EQ(ber_sockbuf_ctrl(s.sb, SBCTL_HAS_IO, &ber_sockbuf_io_tcp), 0);
}

TEST(SockbufCtrl, DrainReadsFullChunksUntilAShortOne)
{
    ScriptedIO io;
    SockbufOwner o;
    ASSERT_EQ(io.install(o.sb), 0);
    io.feed(pattern(2 * 4096 + 100));
    io.feed(pattern(10));  // left for after the drain: the short read ends it
    // The drain asks for 4096 bytes at a time. Two full chunks make 8192 of the 8302 bytes fed;
    // the third step is held to 100, which is less than was asked for and so ends the loop with 10
    // bytes unread.
    io.script_reads({Step::bytes(4096), Step::bytes(4096), Step::bytes(100)});
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_DRAIN, nullptr), 1);
    EXPECT_EQ(io.reads(), 3);
    EXPECT_EQ(io.pending(), 10u);
    const std::vector<ber_len_t> want(3, 4096);
    EXPECT_EQ(io.read_requests(), want);
}

TEST(SockbufCtrl, SetNonblockFailsWithoutASocket)
{
    SockbufOwner o;
    // The argument serves as a flag, non-null for on and null for off, so any valid pointer will
    // do. Both fail here because the descriptor is still -1.
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_SET_NONBLOCK, o.sb), -1);
    EXPECT_EQ(ber_sockbuf_ctrl(o.sb, SBCTL_SET_NONBLOCK, nullptr), -1);
}

TEST(SockbufIo, ReadAndWriteRetryOnlyTheRetryError)
{
    ScriptedIO io;
    SockbufOwner o;
    char buf[16];
    EXPECT_EQ(ber_int_sb_read(o.sb, buf, sizeof buf), -1) << "no layers";
    EXPECT_EQ(ber_int_sb_write(o.sb, buf, sizeof buf), -1) << "no layers";
    ASSERT_EQ(io.install(o.sb), 0);

    io.feed({1, 2, 3});
    // The first call uses up three steps: two interruptions and a read without a limit, which
    // bytes(0) stands for and which supplies all 3 bytes. The would-block step is left for the
    // second call.
    io.script_reads({Step::error(lber::kErrRetry), Step::error(lber::kErrRetry), Step::bytes(0),
                     Step::error(lber::kErrWouldBlock)});
    // A marker value: the retried reads set errno on their way, and a call that succeeds in the
    // end must put the caller's value back.
    errno = 4242;
    EXPECT_EQ(ber_int_sb_read(o.sb, buf, sizeof buf), 3);
    EXPECT_EQ(io.reads(), 3);
    EXPECT_EQ(errno, 4242) << "the repeated interruptions leave no trace";
    errno = 0;
    EXPECT_EQ(ber_int_sb_read(o.sb, buf, sizeof buf), -1);
    EXPECT_EQ(errno, lber::kErrWouldBlock);
    EXPECT_EQ(io.reads(), 4) << "would-block goes back to the caller";
    EXPECT_EQ(ber_int_sb_read(o.sb, buf, sizeof buf), 0) << "end of stream";

    // After the interruption the layer takes 2 of the 3 bytes. That short count is returned as it
    // is: only the retry error causes a repeat, so sending the rest is up to the caller.
    io.script_writes({Step::error(lber::kErrRetry), Step::bytes(2), Step::error(EPIPE)});
    char out[] = {'a', 'b', 'c'};
    EXPECT_EQ(ber_int_sb_write(o.sb, out, 3), 2);
    EXPECT_EQ(io.writes(), 2);
    errno = 0;
    EXPECT_EQ(ber_int_sb_write(o.sb, out, 3), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(io.written(), (std::vector<std::uint8_t>{'a', 'b'}));
}

// Closing runs from the top down. A layer that fails stops it before the layers below are asked,
// and the descriptor stays set so that the close can be tried again.
TEST(SockbufIo, CloseStopsAtAFailingLayerAndKeepsTheDescriptor)
{
    ScriptedIO lower, upper;
    SockbufOwner o;
    ASSERT_EQ(lower.install(o.sb), 0);
    ASSERT_EQ(upper.install(o.sb), 0);
    ber_socket_t fd = 9;
    ber_sockbuf_ctrl(o.sb, SBCTL_SET_FD, &fd);

    upper.fail_close(true);
    EXPECT_EQ(ber_int_sb_close(o.sb), -1);
    EXPECT_EQ(upper.closes(), 1);
    EXPECT_EQ(lower.closes(), 0);
    EXPECT_EQ(o.sb->sb_fd, 9);

    upper.fail_close(false);
    EXPECT_EQ(ber_int_sb_close(o.sb), 0);
    // The second attempt starts again from the top, so the upper layer is asked twice and the
    // lower one once.
    EXPECT_EQ(upper.closes(), 2);
    EXPECT_EQ(lower.closes(), 1);
    EXPECT_EQ(o.sb->sb_fd, -1);
}

// Destroying must succeed even when layers refuse to be removed. It empties the stack and resets
// the descriptor and the options but leaves the incoming limit alone. The structure itself stays
// allocated and is freed later by its owner.
TEST(SockbufIo, DestroyRemovesEveryLayerAndKeepsTheLimit)
{
    ScriptedIO stubborn;
    SockbufOwner o;
    ASSERT_EQ(stubborn.install(o.sb), 0);
    ASSERT_EQ(add_readahead(o.sb), 0);
    stubborn.refuse_remove(true);
    // Unread input in the read-ahead layer: it refuses removal too.
    stubborn.feed(pattern(50));
    char c;
    // One byte is taken by the caller and 49 stay in the read-ahead buffer, which makes that layer
    // refuse the removal on the next line.
    ASSERT_EQ(ber_int_sb_read(o.sb, &c, 1), 1);
    ASSERT_EQ(ber_sockbuf_remove_io(o.sb, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER), -1);

    ber_len_t max = 77;
    ber_sockbuf_ctrl(o.sb, SBCTL_SET_MAX_INCOMING, &max);
    ber_socket_t fd = 5;
    ber_sockbuf_ctrl(o.sb, SBCTL_SET_FD, &fd);
    const int level = 3;
    ber_set_option(o.sb, BER_OPTION_DEBUG, &level);

    EXPECT_EQ(ber_int_sb_destroy(o.sb), 0);
    EXPECT_EQ(o.sb->sb_iod, nullptr);
    EXPECT_EQ(o.sb->sb_fd, -1);
    EXPECT_EQ(o.sb->sb_max_incoming, 77u);
    EXPECT_EQ(o.sb->sb_opts.lbo_valid, 3);
    EXPECT_EQ(o.sb->sb_opts.lbo_debug, 0) << "back to the global level";
    EXPECT_EQ(stubborn.removes(), 2) << "asked, closed, asked again, then dropped";
    // The read-ahead layer's storage went with it: the leak check of the
    // test run would report it otherwise.
}

TEST(SockbufIo, FreeClosesEveryLayerOnceAndReleasesAll)
{
    ScriptedIO lower, upper;
    // Taken before the socket buffer is allocated, so the comparison at the end covers the
    // structure, its layers and the read-ahead storage.
    const long before = testsupport::outstanding();
    Sockbuf *sb = ber_sockbuf_alloc();
    ASSERT_EQ(lower.install(sb), 0);
    ASSERT_EQ(add_readahead(sb), 0);
    ASSERT_EQ(upper.install(sb, SB_LEVEL_TRANSPORT), 0);
    // Unlike ber_int_sb_close, which stops here so that the caller can try again, freeing leaves
    // nothing to try again with and has to carry on downwards.
    upper.fail_close(true);  // a failing close does not spare the layers below
    ber_sockbuf_free(sb);
    EXPECT_EQ(upper.closes(), 1);
    EXPECT_EQ(lower.closes(), 1);
    EXPECT_EQ(testsupport::outstanding(), before);
    ber_sockbuf_free(nullptr);
}

// Once a descriptor is closed, its number may belong to another socket. The close resets sb_fd to
// -1, and the later free must therefore leave the number alone although the layers are still
// installed.
TEST(SockbufIo, FreeAfterCloseDoesNotCloseAReusedDescriptor)
{
    LocalSockets first(LocalSockets::Kind::UnixPair);
    ASSERT_TRUE(first.ok());
    Sockbuf *sb = ber_sockbuf_alloc();
    // Takes the descriptor out of the helper's hands, so that the socket buffer alone closes it.
    ber_socket_t fd = first.release_ours();
    ASSERT_EQ(ber_sockbuf_ctrl(sb, SBCTL_SET_FD, &fd), 1);
    ASSERT_EQ(ber_sockbuf_add_io(sb, &ber_sockbuf_io_tcp, SB_LEVEL_PROVIDER, nullptr), 0);
    ASSERT_EQ(add_readahead(sb), 0);

    EXPECT_EQ(ber_int_sb_close(sb), 0);
    EXPECT_FALSE(testsupport::fd_is_open(fd));
    // The number is free again and the next socket gets it.
    LocalSockets second(LocalSockets::Kind::UnixPair);
    ASSERT_TRUE(second.ok());
    // A new descriptor gets the lowest free number, so one end of the second pair takes over fd.
    // Without this reuse the last check would prove nothing.
    ASSERT_TRUE(second.ours() == fd || second.peer() == fd);
    ber_sockbuf_free(sb);
    EXPECT_TRUE(testsupport::fd_is_open(fd));
}

TEST(SockbufIo, FreeClosesTheSocketOfStreamAndReadahead)
{
    LocalSockets s(LocalSockets::Kind::TcpLoopback);
    ASSERT_TRUE(s.ok());
    Sockbuf *sb = ber_sockbuf_alloc();
    // The stream layer's setup argument names the socket.
    ber_socket_t fd = s.release_ours();
    // Here the stream layer's setup stores the descriptor in sb_fd; with a null argument, as in
    // the test above, SBCTL_SET_FD has to do it.
    ASSERT_EQ(ber_sockbuf_add_io(sb, &ber_sockbuf_io_tcp, SB_LEVEL_PROVIDER, &fd), 0);
    EXPECT_EQ(sb->sb_fd, fd);
    ASSERT_EQ(add_readahead(sb), 0);
    ber_sockbuf_free(sb);
    EXPECT_FALSE(testsupport::fd_is_open(fd));
    char c;
    // A return of 0 from recv means an orderly end of stream, which the peer gets only once our
    // end is really closed.
    EXPECT_EQ(::recv(s.peer(), &c, 1, 0), 0) << "peer sees the connection closed";
}

// ---- Read-ahead layer ------------------------------------------------

TEST(Readahead, SetupSizesTheBufferAndFailsCleanly)
{
    ReadaheadStack s;
    ASSERT_NE(s.buf(), nullptr);
    EXPECT_EQ(s.buf()->buf_size, 16384u);
    EXPECT_EQ(s.buf()->buf_ptr, 0u);
    EXPECT_EQ(s.buf()->buf_end, 0u);

    SockbufOwner o;
    // Rounded up to the next power of two, 8192.
    ber_len_t size = 5000;
    ASSERT_EQ(add_readahead(o.sb, &size), 0);
    EXPECT_EQ(readahead_of(o.sb)->buf_size, 8192u);

    // Too big, or no memory: the layer is not installed at all rather than
    // installed without storage (which would read as a closed connection).
    SockbufOwner p;
    size = 131073;
    EXPECT_EQ(add_readahead(p.sb, &size), -1);
    EXPECT_EQ(p.sb->sb_iod, nullptr);
    // Fails each of the first three allocations of an install in turn. Were there fewer than
    // three, the last round would succeed and the test would fail.
    for (long k = 1; k <= 3; ++k) {
        testsupport::fail_nth_allocation(k);
        EXPECT_EQ(add_readahead(p.sb), -1) << "allocation " << k;
        testsupport::fail_nth_allocation(0);
        EXPECT_EQ(p.sb->sb_iod, nullptr);
    }
}

TEST(Readahead, SetReadaheadGrowsInPowersOfTwoUpTo131072)
{
    ReadaheadStack s;
    struct Case {
        ber_len_t want;
        int result;
        ber_len_t size_after;
    };
    // The rows work on one buffer, so their order matters. The result is 1 when the buffer grew, 0
    // when it was large enough already and -1 above the limit. The last row asks for less than the
    // buffer has and does not shrink it.
    const Case cases[] = {
        {10000, 0, 16384}, {40000, 1, 65536}, {131072, 1, 131072}, {131073, -1, 131072}, {4096, 0, 131072},
    };
    for (const Case &c : cases) {
        ber_len_t want = c.want;
        EXPECT_EQ(ber_sockbuf_ctrl(s.sb, SBCTL_SET_READAHEAD, &want), c.result) << c.want;
        EXPECT_EQ(s.buf()->buf_size, c.size_after) << c.want;
    }
}

TEST(Readahead, GrowBufferRule)
{
    struct Case {
        ber_len_t minsize;
        int result;
        ber_len_t size;
    };
    // Sizes start at 4096 and double until they hold the request: 4097 gives 8192, and 65537 gives
    // 131072. One byte above that limit is refused, and so is a huge request.
    const Case cases[] = {
        {0, 0, 4096},          {1, 0, 4096},           {4096, 0, 4096},        {4097, 0, 8192},
        {65536, 0, 65536},     {65537, 0, 131072},     {131072, 0, 131072},    {131073, -1, 0},
        {0xffffffffU, -1, 0},
    };
    for (const Case &c : cases) {
        // Each row starts with no storage. After a refusal size and base are still zero, and
        // freeing the null base is harmless.
        Sockbuf_Buf b{};
        EXPECT_EQ(ber_pvt_sb_grow_buffer(&b, c.minsize), c.result) << c.minsize;
        EXPECT_EQ(b.buf_size, c.size) << c.minsize;
        EXPECT_EQ(b.buf_base != nullptr, c.size != 0) << c.minsize;
        ber_memfree(b.buf_base);
    }

    // Never shrinks; a failed resize leaves the buffer as it was.
    Sockbuf_Buf b{};
    ASSERT_EQ(ber_pvt_sb_grow_buffer(&b, 60000), 0);
    char *base = b.buf_base;
    EXPECT_EQ(ber_pvt_sb_grow_buffer(&b, 10), 0);
    EXPECT_EQ(b.buf_size, 65536u);
    EXPECT_EQ(b.buf_base, base);
    // 70000 would need 131072 bytes. When the allocation fails, the old storage and size stay in
    // place, so that bytes already buffered are not lost.
    testsupport::fail_nth_allocation(1);
    EXPECT_EQ(ber_pvt_sb_grow_buffer(&b, 70000), -1);
    testsupport::fail_nth_allocation(0);
    EXPECT_EQ(b.buf_size, 65536u);
    EXPECT_EQ(b.buf_base, base);
    ber_memfree(b.buf_base);
}

TEST(Readahead, CopyOutRewindsWhenEmptied)
{
    char storage[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    // Size 8, read offset 2, end offset 6: the unread bytes are "cdef". Taking 3 moves the read
    // offset to 5; the request for 8 then gets the single byte left, and as the offsets meet, both
    // go back to 0.
    Sockbuf_Buf b{8, 2, 6, storage};
    char out[8] = {};
    EXPECT_EQ(ber_pvt_sb_copy_out(&b, out, 3), 3u);
    EXPECT_EQ(std::memcmp(out, "cde", 3), 0);
    EXPECT_EQ(b.buf_ptr, 5u);
    EXPECT_EQ(ber_pvt_sb_copy_out(&b, out, 8), 1u);
    EXPECT_EQ(out[0], 'f');
    EXPECT_EQ(b.buf_ptr, 0u);
    EXPECT_EQ(b.buf_end, 0u);
    EXPECT_EQ(ber_pvt_sb_copy_out(&b, out, 8), 0u);
}

TEST(Readahead, ShortReadIsBufferedPlusOneLowerRead)
{
    struct Case {
        std::size_t second_chunk;  // what the one lower read of the 10-byte request supplies
        ber_slen_t result;
        int data_ready_after;
    };
    // The first read leaves 4 of 5 bytes buffered, so the 10-byte request needs 6 more. A chunk of
    // 2 gives 4 + 2 = 6, a chunk of 6 gives exactly 10, and a chunk of 100 gives 10 with 94 bytes
    // left over, the only case with data still ready.
    const Case cases[] = {{2, 6, 0}, {6, 10, 0}, {100, 10, 1}};
    for (const Case &c : cases) {
        ReadaheadStack s;
        const auto data = pattern(200);
        s.io.feed(data);
        // The third step should stay unused. It is there so that a needless extra read would find
        // data and show up in the results.
        s.io.script_reads({Step::bytes(5), Step::bytes(c.second_chunk), Step::bytes(50)});
        char buf[16];
        ASSERT_EQ(ber_int_sb_read(s.sb, buf, 1), 1);
        EXPECT_EQ(ber_sockbuf_ctrl(s.sb, SBCTL_DATA_READY, nullptr), 1) << "4 bytes buffered";

        EXPECT_EQ(ber_int_sb_read(s.sb, buf, 10), c.result) << c.second_chunk;
        EXPECT_EQ(s.io.reads(), 2) << "exactly one lower read for the request";
        EXPECT_EQ(std::memcmp(buf, data.data() + 1, static_cast<std::size_t>(c.result)), 0);
        // The 4 buffered bytes were copied out first, which rewound the offsets, so all 16384
        // bytes are free for this read.
        EXPECT_EQ(s.io.read_requests()[1], 16384u) << "the lower read fills the whole buffer";
        EXPECT_EQ(ber_sockbuf_ctrl(s.sb, SBCTL_DATA_READY, nullptr), c.data_ready_after);
    }
}

// On a blocking socket a lower read that was not needed would wait for data
// the peer may never send.
TEST(Readahead, ReadServedFromTheBufferMakesNoLowerRead)
{
    ReadaheadStack s;
    const auto data = pattern(20);
    s.io.feed(data);
    // Eight bytes are buffered by the first read, and the reads of 1, 3, 0 and 4 bytes use up
    // exactly those.
    s.io.script_reads({Step::bytes(8)});
    char buf[8];
    ASSERT_EQ(ber_int_sb_read(s.sb, buf, 1), 1);
    ASSERT_EQ(s.io.reads(), 1);
    EXPECT_EQ(ber_int_sb_read(s.sb, buf, 3), 3);
    EXPECT_EQ(ber_int_sb_read(s.sb, buf, 0), 0);
    EXPECT_EQ(ber_int_sb_read(s.sb, buf + 3, 4), 4) << "exactly the rest of the buffer";
    EXPECT_EQ(s.io.reads(), 1);
    EXPECT_EQ(std::memcmp(buf, data.data() + 1, 7), 0);
    EXPECT_EQ(ber_int_sb_read(s.sb, buf, 1), 1);
    EXPECT_EQ(s.io.reads(), 2) << "empty again: now the layer below is asked";
}

TEST(Readahead, DataReadyFallsThroughToTheLowerLayerWhenEmpty)
{
    ReadaheadStack s;
    s.io.set_ctrl_result(1);
    // An empty buffer does not settle the question, since a lower layer may hold input of its own;
    // its answer is returned unchanged, first 1 and then 0.
    EXPECT_EQ(ber_sockbuf_ctrl(s.sb, SBCTL_DATA_READY, nullptr), 1);
    EXPECT_EQ(s.io.last_ctrl(), SBCTL_DATA_READY);
    s.io.set_ctrl_result(0);
    EXPECT_EQ(ber_sockbuf_ctrl(s.sb, SBCTL_DATA_READY, nullptr), 0);
}

TEST(Readahead, LowerEndAndErrorsAfterAndWithoutBufferedBytes)
{
    ReadaheadStack s;
    s.io.feed(pattern(5));
    s.io.script_reads({Step::bytes(5), Step::close(), Step::error(lber::kErrWouldBlock),
                       Step::error(lber::kErrRetry), Step::close()});
    char buf[16];
    ASSERT_EQ(ber_int_sb_read(s.sb, buf, 1), 1);
    EXPECT_EQ(ber_int_sb_read(s.sb, buf, 10), 4) << "buffered bytes, then the peer closed";
    errno = 0;
    // The end of stream met by the previous read was not remembered: the layer below is asked
    // again and gives its next answer.
    EXPECT_EQ(ber_int_sb_read(s.sb, buf, 10), -1) << "nothing buffered: the failure";
    EXPECT_EQ(errno, lber::kErrWouldBlock);
    // The layer repeats a lower read that failed with the retry error itself.
    Sockbuf_IO_Desc *top = s.sb->sb_iod;
    const int reads = s.io.reads();
    // Called through the layer's own table because ber_int_sb_read also repeats on the retry error
    // and would hide which of the two did it. The two lower reads are the interruption and the
    // close.
    EXPECT_EQ(top->sbiod_io->sbi_read(top, buf, 10), 0) << "nothing buffered: end of stream";
    EXPECT_EQ(s.io.reads(), reads + 2);
}

TEST(Readahead, FailureAfterCopyingReturnsTheCopiedBytes)
{
    ReadaheadStack s;
    s.io.feed(pattern(5));
    // The error is scripted twice because the first one is dropped: that read has 3 buffered bytes
    // to return. The layer does not keep the error, so the next read has to meet it again below.
    s.io.script_reads({Step::bytes(5), Step::error(ECONNRESET), Step::error(ECONNRESET)});
    char buf[16];
    ASSERT_EQ(ber_int_sb_read(s.sb, buf, 2), 2);
    errno = 4242;
    EXPECT_EQ(ber_int_sb_read(s.sb, buf, 10), 3);
    EXPECT_EQ(errno, 4242) << "a successful read reports no error";
    errno = 0;
    EXPECT_EQ(ber_int_sb_read(s.sb, buf, 10), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(Readahead, WritesPassStraightDown)
{
    ReadaheadStack s;
    char out[] = "hello";
    EXPECT_EQ(ber_int_sb_write(s.sb, out, 5), 5);
    EXPECT_EQ(s.io.written(), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

TEST(Readahead, RemoveRefusedWhileInputIsBufferedAndAllowedAfterClose)
{
    ReadaheadStack s;
    s.io.feed(pattern(8));
    char buf[8];
    ASSERT_EQ(ber_int_sb_read(s.sb, buf, 3), 3);
    // Five bytes are still buffered. Removing the layer now would lose them, as the layer below
    // has already handed them over.
    EXPECT_EQ(ber_sockbuf_remove_io(s.sb, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER), -1);
    EXPECT_NE(readahead_of(s.sb), nullptr);

    ASSERT_EQ(ber_int_sb_read(s.sb, buf, 5), 5);
    EXPECT_EQ(ber_sockbuf_remove_io(s.sb, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER), 0);
    EXPECT_EQ(readahead_of(s.sb), nullptr);

    // Closed with input still buffered: the input is gone with the storage,
    // nothing reads from the freed storage, and the layer can be removed.
    ASSERT_EQ(add_readahead(s.sb), 0);
    s.io.feed(pattern(8));
    ASSERT_EQ(ber_int_sb_read(s.sb, buf, 3), 3);
    EXPECT_EQ(ber_int_sb_close(s.sb), 0);
    // Closing frees the storage but not the layer's state, which stays linked until the removal
    // below, so this pointer can still be used.
    Sockbuf_Buf *b = readahead_of(s.sb);
    EXPECT_EQ(b->buf_size, 0u);
    EXPECT_EQ(b->buf_base, nullptr);
    EXPECT_EQ(ber_sockbuf_ctrl(s.sb, SBCTL_DATA_READY, nullptr), 0);
    const int reads = s.io.reads();
    // Without storage the read reports end of stream and does not ask the layer below.
    EXPECT_EQ(ber_int_sb_read(s.sb, buf, 3), 0);
    EXPECT_EQ(s.io.reads(), reads);
    EXPECT_EQ(ber_sockbuf_remove_io(s.sb, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER), 0);
}

// A stream that fills the whole buffer with one lower read is a bulk one:
// the buffer grows to 64 KiB for the reads that follow, keeping what it
// holds; a stream that never fills it keeps the buffer it was given.
TEST(Readahead, BufferGrowsTo64KiBOnceALowerReadFillsIt)
{
    // The boundary is exact: a read of 16383 bytes leaves one byte free and changes nothing, while
    // 16384 fills the buffer and makes it grow.
    const struct {
        std::size_t first_read;
        ber_len_t size_after;
    } cases[] = {{100, 16384}, {16383, 16384}, {16384, 65536}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first_read);
        ReadaheadStack s;
        const auto data = pattern(100000);
        s.io.feed(data);
        s.io.script_reads({Step::bytes(c.first_read)});
        std::vector<char> got(40);
        ASSERT_EQ(ber_int_sb_read(s.sb, got.data(), 40), 40);
        // The growth takes place within the read that filled the buffer, so in the last case 16384
        // - 40 = 16344 unread bytes have to survive the move to the new storage.
        EXPECT_EQ(s.buf()->buf_size, c.size_after);
        // What was buffered before the growth is read on unchanged.
        std::vector<char> rest(c.first_read - 40);
        // Empties the buffer exactly, so that the one-byte read below must go to the lower layer
        // and is offered all of the space.
        ASSERT_EQ(ber_int_sb_read(s.sb, rest.data(), static_cast<ber_len_t>(rest.size())),
                  static_cast<ber_slen_t>(rest.size()));
        EXPECT_EQ(std::memcmp(got.data(), data.data(), 40), 0);
        EXPECT_EQ(std::memcmp(rest.data(), data.data() + 40, rest.size()), 0);
        // The next lower read is offered the whole (possibly grown) buffer.
        char one;
        ASSERT_EQ(ber_int_sb_read(s.sb, &one, 1), 1);
        EXPECT_EQ(s.io.read_requests().back(), c.size_after);
        EXPECT_EQ(static_cast<std::uint8_t>(one), data[c.first_read]);
    }
}

// What the read-ahead buffer holds can be looked at and taken in place, only
// when the top layer is the read-ahead layer.
TEST(Readahead, BufferedBytesAreSeenAndTakenInPlace)
{
    ReadaheadStack s;
    const auto data = pattern(64);
    s.io.feed(data);
    s.io.script_reads({Step::bytes(64)});
    const char *p = nullptr;
    EXPECT_EQ(ber_int_sb_buffered(s.sb, &p), 0u) << "nothing read yet";
    EXPECT_EQ(p, nullptr);
    char c;
    ASSERT_EQ(ber_int_sb_read(s.sb, &c, 1), 1);
    ASSERT_EQ(ber_int_sb_buffered(s.sb, &p), 63u);
    EXPECT_EQ(std::memcmp(p, data.data() + 1, 63), 0);
    // Consuming moves the read offset as a read would. One byte read and 10 consumed make data[11]
    // the next byte, and the pointer has to be fetched again to see it.
    ber_int_sb_consume(s.sb, 10);
    ASSERT_EQ(ber_int_sb_buffered(s.sb, &p), 53u);
    EXPECT_EQ(static_cast<std::uint8_t>(*p), data[11]);
    ASSERT_EQ(ber_int_sb_read(s.sb, &c, 1), 1);
    EXPECT_EQ(static_cast<std::uint8_t>(c), data[11]);
    // Of the 53 bytes one has just been read, so 52 empties the buffer exactly.
    ber_int_sb_consume(s.sb, 52);
    EXPECT_EQ(ber_int_sb_buffered(s.sb, &p), 0u);
    EXPECT_EQ(ber_sockbuf_ctrl(s.sb, SBCTL_DATA_READY, nullptr), 0) << "emptied: the offsets rewound";

    ScriptedIO bare;
    SockbufOwner owner;
    ASSERT_EQ(bare.install(owner.sb), 0);
    bare.feed(data);
    // The input waits in the scripted layer, but only a read-ahead layer on top can show it in
    // place. A caller that gets 0 has to use an ordinary read.
    EXPECT_EQ(ber_int_sb_buffered(owner.sb, &p), 0u) << "no read-ahead layer on top";
}
