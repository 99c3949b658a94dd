// Host lookups of both socket interfaces, rendered over getaddrinfo: the
// addresses of a name, the per-thread resolver error that each interface
// reports through its tcp_h_errno, and the storage of the host entry that
// its gethostbyname hands out. Tests answer lookups through the resolver of
// the test seam, so several addresses for one name need no system files.
// Included by exactly one interface file per deliverable.
#ifndef LDAP_SOCKIF_POSIX_RESOLVER_H
#define LDAP_SOCKIF_POSIX_RESOLVER_H

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "sockif.h"

namespace sockif::posix {

// The BSD resolver's error codes (h_errno).
constexpr int kHostNotFound = 1;
constexpr int kTryAgain = 2;
constexpr int kNoRecovery = 3;
constexpr int kNoAddress = 4;

// As many addresses as a classic host entry carries.
constexpr int kMaxAddresses = 35;
constexpr std::size_t kMaxName = 255;

inline thread_local int last_h_error = 0;
inline TestResolver test_resolver = nullptr;

inline int resolver_error(int eai) noexcept
{
    switch (eai) {
    case EAI_AGAIN:
        return kTryAgain;
    case EAI_NONAME:
        return kHostNotFound;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return kNoAddress;
#endif
    default:
        return kNoRecovery;
    }
}

// The IPv4 addresses of name in the resolver's order, at most max of them,
// written to addrs in network order: their count (> 0), or -1 with
// last_h_error set.
inline int lookup_ipv4(const char *name, std::uint32_t *addrs, int max) noexcept
{
    if (name == nullptr || max <= 0) {
        last_h_error = kHostNotFound;
        return -1;
    }
    if (test_resolver != nullptr) {
        const int n = test_resolver(name, addrs, max);
        if (n > 0) return n < max ? n : max;
        if (n == 0) {
            last_h_error = kHostNotFound;
            return -1;
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        last_h_error = resolver_error(rc);
        return -1;
    }
    int n = 0;
    for (const addrinfo *ai = res; ai != nullptr && n < max; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
        sockaddr_in sin;
        std::memcpy(&sin, ai->ai_addr, sizeof sin);
        addrs[n++] = sin.sin_addr.s_addr;
    }
    ::freeaddrinfo(res);
    if (n == 0) {
        last_h_error = kNoAddress;
        return -1;
    }
    return n;
}

// What a host entry points into. Hostent is the interface's own record with
// the BSD fields.
template <typename Hostent>
struct HostStorage {
    char name[kMaxName + 1];
    char *aliases[1];
    unsigned char addr[kMaxAddresses][4];
    char *addr_list[kMaxAddresses + 1];
    Hostent entry;
};

// Looks name up into st: the entry (family 2, 4-byte addresses), or null
// with last_h_error set.
template <typename Hostent>
Hostent *lookup_host(HostStorage<Hostent> &st, const char *name) noexcept
{
    std::uint32_t found[kMaxAddresses];
    const int n = lookup_ipv4(name, found, kMaxAddresses);
    if (n < 0) return nullptr;
    std::size_t len = std::strlen(name);
    if (len > kMaxName) len = kMaxName;
    std::memcpy(st.name, name, len);
    st.name[len] = '\0';
    st.aliases[0] = nullptr;
    for (int i = 0; i < n; ++i) {
        std::memcpy(st.addr[i], &found[i], 4);
        st.addr_list[i] = reinterpret_cast<char *>(st.addr[i]);
    }
    st.addr_list[n] = nullptr;
    st.entry.h_name = st.name;
    st.entry.h_aliases = st.aliases;
    st.entry.h_addrtype = kAfInet;
    st.entry.h_length = 4;
    st.entry.h_addr_list = st.addr_list;
    return &st.entry;
}

}  // namespace sockif::posix

#endif
