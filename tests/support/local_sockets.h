// Real connected sockets for tests: an AF_UNIX socketpair or a TCP
// connection over 127.0.0.1 (listener on an ephemeral port, closed once
// the connection is accepted). Both ends are closed by the destructor
// unless released; tests hand one end to a Sockbuf, which then owns it.
// Both ends carry a 5-second receive and send time-out, so a blocking call
// that should not happen fails with EAGAIN rather than hanging.
#pragma once

namespace testsupport {

class LocalSockets {
public:
    enum class Kind { UnixPair, TcpLoopback };

    explicit LocalSockets(Kind kind);
    ~LocalSockets();
    LocalSockets(const LocalSockets &) = delete;
    LocalSockets &operator=(const LocalSockets &) = delete;

    bool ok() const { return ours_ >= 0 && peer_ >= 0; }
    // The end the code under test uses, and the test's end.
    int ours() const { return ours_; }
    int peer() const { return peer_; }
    // Gives up ownership of our end (a Sockbuf closes it from now on).
    int release_ours();
    // Closes the test's end (the code under test sees end of stream).
    void close_peer();

private:
    int ours_ = -1;
    int peer_ = -1;
};

// Whether fd is an open descriptor of this process.
bool fd_is_open(int fd);
// Whether O_NONBLOCK is set on fd (false if fd is not open).
bool fd_is_nonblocking(int fd);
// Sets or clears O_NONBLOCK directly (for test set-up only).
bool fd_set_nonblocking(int fd, bool nb);
// Makes the kernel's send buffer of fd as small as it allows.
void fd_shrink_send_buffer(int fd);

}  // namespace testsupport
