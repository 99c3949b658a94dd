// A canned LDAP server for the benchmarks, and what its clients share with
// it: building BER-encoded messages by hand, whole reads and writes on a
// socket, and connecting to it over loopback.
//
// The server answers requests from bytes prepared before the clock runs:
// it frames each request only far enough to know its message id and its
// operation, and hands both to the answer function of the benchmark, which
// writes its canned bytes (ids patched in) in as few writes as it can. An
// unbind request, or the client closing the connection, ends the
// connection. Each connection is served on its own thread.
#ifndef BENCH_CANNED_SERVER_H
#define BENCH_CANNED_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace canned {

using Bytes = std::vector<std::uint8_t>;

// ---- Encoding ------------------------------------------------------------

inline void put_len(Bytes &out, std::size_t len)
{
    if (len < 0x80) {
        out.push_back(static_cast<std::uint8_t>(len));
        return;
    }
    int octets = 1;
    while (octets < 4 && (len >> (8 * octets)) != 0) ++octets;
    out.push_back(static_cast<std::uint8_t>(0x80 | octets));
    for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
}

inline Bytes tlv(std::uint8_t tag, const Bytes &content)
{
    Bytes out{tag};
    put_len(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline void append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) append(out, p);
    return out;
}

inline Bytes str(std::uint8_t tag, const std::string &s) { return tlv(tag, Bytes(s.begin(), s.end())); }

// The contents of a non-negative INTEGER in as few octets as it takes.
inline Bytes int_octets(int v)
{
    Bytes c;
    if (v >= 0x800000) c.push_back(static_cast<std::uint8_t>(v >> 24));
    if (v >= 0x8000) c.push_back(static_cast<std::uint8_t>(v >> 16));
    if (v >= 0x80) c.push_back(static_cast<std::uint8_t>(v >> 8));
    c.push_back(static_cast<std::uint8_t>(v));
    return c;
}

inline Bytes msgid(int id) { return tlv(0x02, int_octets(id)); }

inline Bytes message(int id, const Bytes &op) { return tlv(0x30, cat({msgid(id), op})); }

// An LDAPResult with code 0 and empty texts under the operation tag optag.
inline Bytes result(int id, std::uint8_t optag)
{
    return message(id, tlv(optag, cat({tlv(0x0a, {0x00}), str(0x04, ""), str(0x04, "")})));
}

// ---- Socket helpers -------------------------------------------------------

inline bool read_all(int fd, std::uint8_t *p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

inline bool write_all(int fd, const std::uint8_t *p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A connected socket to 127.0.0.1:port, or -1.
inline int connect_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---- The server -----------------------------------------------------------

// Writes the answer to request id with operation tag optag on fd; false
// ends the connection.
using Answer = std::function<bool(int fd, int id, std::uint8_t optag)>;

class Server {
public:
    explicit Server(Answer answer) : answer_(std::move(answer))
    {
        lst_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (lst_ < 0 || ::bind(lst_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(lst_, 8) != 0 || ::getsockname(lst_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    // The clients must have closed their connections (or unbound) by now.
    ~Server()
    {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (auto &t : workers_) t.join();
        if (lst_ >= 0) ::close(lst_);
    }
    // 0 when the server could not listen.
    int port() const { return port_; }

private:
    void accept_loop()
    {
        while (!stop_) {
            pollfd pfd{lst_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            const int fd = ::accept(lst_, nullptr, nullptr);
            if (fd < 0) continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd)
    {
        std::uint8_t head[2];
        Bytes body;
        while (read_all(fd, head, 2)) {
            std::size_t len = head[1];
            if (head[1] & 0x80) {
                std::uint8_t l[4];
                const int n = head[1] & 0x7f;
                if (n > 4 || !read_all(fd, l, static_cast<std::size_t>(n))) break;
                len = 0;
                for (int i = 0; i < n; ++i) len = len << 8 | l[i];
            }
            body.resize(len);
            if (!read_all(fd, body.data(), len)) break;
            if (head[0] != 0x30 || body.size() < 3 || body[0] != 0x02 || body[1] > 4) break;
            const std::size_t op_at = 2u + body[1];
            if (body.size() <= op_at) break;
            int id = 0;
            for (std::size_t i = 0; i < body[1]; ++i) id = id << 8 | body[2 + i];
            const std::uint8_t optag = body[op_at];
            if (optag == 0x42) break;  // unbind
            if (!answer_(fd, id, optag)) break;
        }
        ::close(fd);
    }

    Answer answer_;
    int lst_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

}  // namespace canned

#endif  // BENCH_CANNED_SERVER_H
