// An in-memory I/O layer for driving socket buffers without a socket.
//
// A ScriptedIO holds the bytes "the peer sends" and a script that says what
// each read call returns: up to n bytes, an error number, or end of stream.
// Reads past the end of the script follow the fallback rule (by default:
// everything still available, then end of stream). Every write is recorded;
// writes can be capped to a number of bytes per call and scripted to fail.
//
//   testsupport::ScriptedIO io;
//   io.feed({0x30, 0x03, 0x02, 0x01, 0x05});
//   io.script_reads({Step::bytes(1), Step::error(EWOULDBLOCK), Step::bytes(4)});
//   Sockbuf *sb = ber_sockbuf_alloc();
//   io.install(sb);                      // bottom layer, level 10
//   ... ber_get_next(sb, &len, ber) ...
//   ber_sockbuf_free(sb);                // closes the layer once
//
// The object must outlive every Sockbuf it is installed in. One object may
// be installed once at a time. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <span>
#include <vector>

#include "lber.h"

namespace testsupport {

class ScriptedIO {
public:
    // What one read or write call does.
    struct Step {
        enum class Kind { Bytes, Error, Close };
        Kind kind;
        std::size_t n;  // Bytes: at most this many (0 = as many as asked)
        int err;        // Error: the errno of the failing call

        static Step bytes(std::size_t n) { return {Kind::Bytes, n, 0}; }
        static Step error(int e) { return {Kind::Error, 0, e}; }
        // A read that returns 0, as when the peer closed the connection.
        static Step close() { return {Kind::Close, 0, 0}; }
    };

    // What a read does when the script is used up (and bytes remain):
    // deliver at most `chunk` bytes per call (0 = as many as asked).
    // Once all bytes are consumed a read returns 0, or fails with
    // `exhausted_errno` if that is nonzero (e.g. EWOULDBLOCK: a quiet but
    // open connection).
    struct Fallback {
        std::size_t chunk = 0;
        int exhausted_errno = 0;
    };

    ScriptedIO() = default;
    ScriptedIO(const ScriptedIO &) = delete;
    ScriptedIO &operator=(const ScriptedIO &) = delete;

    // Appends bytes to what reads hand out.
    void feed(std::span<const std::uint8_t> bytes);
    void feed(std::initializer_list<std::uint8_t> bytes);

    // Appends steps to the read script; each read call consumes one step.
    void script_reads(std::initializer_list<Step> steps);
    void script_read(Step step);
    void set_fallback(Fallback f) { fallback_ = f; }

    // Appends steps to the write script (Bytes n caps that one call at n;
    // Error fails it; Close makes it return 0). Unscripted writes accept
    // up to write_cap bytes (0 = all).
    void script_writes(std::initializer_list<Step> steps);
    void set_write_cap(std::size_t cap) { write_cap_ = cap; }

    // Installs this layer into sb (arg of the layer's setup is this
    // object); returns ber_sockbuf_add_io's result.
    int install(Sockbuf *sb, int level = SB_LEVEL_PROVIDER);
    // Installs this layer into the socket buffer of a connection that a
    // test's connect hook opens instead of the library, and gives the buffer
    // a descriptor of its own (on /dev/null) so that the library takes the
    // connection for an open socket. The descriptor, for the caller to close
    // once the library is done with the connection; -1 with nothing left open.
    int install_as_connection(Sockbuf *sb);
    // Makes the layer's setup fail (-1) on the next install.
    void fail_setup(bool fail) { fail_setup_ = fail; }
    // Makes the layer's remove refuse (-1) / close fail (-1).
    void refuse_remove(bool refuse) { refuse_remove_ = refuse; }
    void fail_close(bool fail) { fail_close_ = fail; }

    // Everything accepted by writes, in order.
    const std::vector<std::uint8_t> &written() const { return written_; }
    // Bytes fed but not yet read.
    std::size_t pending() const { return input_.size() - consumed_; }

    // Calls seen, for asserting how the layer above used this one.
    int reads() const { return reads_; }
    int writes() const { return writes_; }
    int closes() const { return closes_; }
    int removes() const { return removes_; }
    // The length asked for by each read / write call, in order.
    const std::vector<ber_len_t> &read_requests() const { return read_requests_; }
    const std::vector<ber_len_t> &write_requests() const { return write_requests_; }
    // The last option passed to the layer's ctrl, and the value it returns.
    int last_ctrl() const { return last_ctrl_; }
    void set_ctrl_result(int r) { ctrl_result_ = r; }
    // Makes the layer answer "data ready" (SBCTL_DATA_READY) with 1 exactly
    // while fed bytes are unread, as a read-ahead layer over a socket does,
    // so a session waits on it without select.
    void report_data_ready(bool on) { report_ready_ = on; }

    // The layer table; its setup expects a ScriptedIO * as arg.
    static Sockbuf_IO io;

private:
    static int setup(Sockbuf_IO_Desc *sbiod, void *arg);
    static int remove(Sockbuf_IO_Desc *sbiod);
    static int ctrl(Sockbuf_IO_Desc *sbiod, int opt, void *arg);
    static ber_slen_t read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len);
    static ber_slen_t write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len);
    static int close(Sockbuf_IO_Desc *sbiod);

    ber_slen_t do_read(void *buf, ber_len_t len);
    ber_slen_t do_write(const void *buf, ber_len_t len);

    std::vector<std::uint8_t> input_;
    std::size_t consumed_ = 0;
    std::deque<Step> reads_script_;
    std::deque<Step> writes_script_;
    Fallback fallback_;
    std::size_t write_cap_ = 0;
    bool fail_setup_ = false;
    bool refuse_remove_ = false;
    bool fail_close_ = false;

    std::vector<std::uint8_t> written_;
    std::vector<ber_len_t> read_requests_;
    std::vector<ber_len_t> write_requests_;
    int reads_ = 0;
    int writes_ = 0;
    int closes_ = 0;
    int removes_ = 0;
    int last_ctrl_ = 0;
    int ctrl_result_ = 0;
    bool report_ready_ = false;
};

}  // namespace testsupport
