// What the search tests against the private ApacheDS instance share: where
// the server listens, a bound session that unbinds itself, a result chain
// that frees itself, readers that turn entries into strings, and the values
// of the test tree as its LDIF file holds them, so that what the server sends
// back is compared with what was loaded rather than with a second copy.
// Public headers only: these programs link the shared deliverables.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lber.h"
#include "ldap.h"

namespace directory {

inline const char *const kSuffix = "dc=example,dc=com";
inline const char *const kPeople = "ou=People,dc=example,dc=com";
inline const char *const kAlice = "uid=alice,ou=People,dc=example,dc=com";
inline const char *const kAlicePassword = "alice-secret-1";
inline const char *const kAdmin = "uid=admin,ou=system";
inline const char *const kAdminPassword = "secret";

inline int server_port()
{
    std::ifstream in(LDAP_TEST_ADS_DIR "/port");
    int port = 0;
    in >> port;
    EXPECT_GT(port, 0) << "no port in " LDAP_TEST_ADS_DIR "/port: is the server running?";
    return port;
}

inline std::string server_url()
{
    return "ldap://127.0.0.1:" + std::to_string(server_port()) + "/";
}

inline int error_of(LDAP *ld)
{
    int err = -1;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_ERROR_NUMBER, &err), 0);
    return err;
}

// A version 3 session to the server, unbound when it goes out of scope.
class Session {
public:
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session()
    {
        if (ld_ != nullptr) {
            EXPECT_EQ(ldap_unbind(ld_), LDAP_SUCCESS);
        }
    }

    // Opens the handle without connecting; nothing goes to the server yet.
    bool open(const std::string &url = server_url())
    {
        if (ldap_initialize(&ld_, url.c_str()) != LDAP_SUCCESS || ld_ == nullptr) return false;
        const int version = LDAP_VERSION3;
        return ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version) == 0;
    }
    // Opens and binds; the bind opens the default connection.
    bool bind(const char *dn = kAlice, const char *password = kAlicePassword)
    {
        if (ld_ == nullptr && !open()) return false;
        const int rc = ldap_simple_bind_s(ld_, dn, password);
        EXPECT_EQ(rc, LDAP_SUCCESS) << "bind as " << (dn != nullptr ? dn : "anonymous");
        return rc == LDAP_SUCCESS;
    }

    LDAP *get() const { return ld_; }

private:
    LDAP *ld_ = nullptr;
};

// A result chain owned by the test.
class Chain {
public:
    Chain() = default;
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;
    ~Chain() { reset(); }

    LDAPMessage **out()
    {
        reset();
        return &msg_;
    }
    LDAPMessage *get() const { return msg_; }
    LDAPMessage **head() { return &msg_; }
    void reset(LDAPMessage *m = nullptr)
    {
        if (msg_ != nullptr) ldap_msgfree(msg_);
        msg_ = m;
    }

private:
    LDAPMessage *msg_ = nullptr;
};

inline std::string lower(std::string s)
{
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// The DN of an entry, or "<null>" when it does not read.
inline std::string dn_of(LDAP *ld, LDAPMessage *entry)
{
    char *dn = ldap_get_dn(ld, entry);
    if (dn == nullptr) return "<null>";
    std::string s(dn);
    ldap_memfree(dn);
    return s;
}

// The DNs of the entries of a chain, in chain order.
inline std::vector<std::string> dns(LDAP *ld, LDAPMessage *chain)
{
    std::vector<std::string> out;
    for (LDAPMessage *e = ldap_first_entry(ld, chain); e != nullptr; e = ldap_next_entry(ld, e))
        out.push_back(dn_of(ld, e));
    return out;
}

// The leftmost RDN of a DN (an escaped comma does not end it).
inline std::string rdn_of(const std::string &dn)
{
    for (std::size_t i = 0; i < dn.size(); ++i) {
        if (dn[i] == '\\') {
            ++i;
        } else if (dn[i] == ',') {
            return dn.substr(0, i);
        }
    }
    return dn;
}

// The leftmost RDNs of the entries of a chain, sorted.
inline std::vector<std::string> rdns(LDAP *ld, LDAPMessage *chain)
{
    std::vector<std::string> out;
    for (const std::string &dn : dns(ld, chain)) out.push_back(rdn_of(dn));
    return sorted(out);
}

// The values of attr in the entry, in the server's order, binary-safe;
// empty when the entry has none.
inline std::vector<std::string> values(LDAP *ld, LDAPMessage *entry, const char *attr)
{
    std::vector<std::string> out;
    berval **vals = ldap_get_values_len(ld, entry, attr);
    if (vals == nullptr) return out;
    for (int i = 0; vals[i] != nullptr; ++i) out.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
    EXPECT_EQ(ldap_count_values_len(vals), static_cast<int>(out.size()));
    ldap_value_free_len(vals);
    return out;
}

// The attribute names of an entry, in the entry's order.
inline std::vector<std::string> attribute_names(LDAP *ld, LDAPMessage *entry)
{
    std::vector<std::string> out;
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld, entry, &ber); a != nullptr;
         a = ldap_next_attribute(ld, entry, ber)) {
        out.emplace_back(a);
        ldap_memfree(a);
    }
    if (ber != nullptr) ber_free(ber, 0);
    return out;
}

inline std::vector<std::string> lower_sorted(std::vector<std::string> v)
{
    for (std::string &s : v) s = lower(s);
    return sorted(v);
}

// The test tree as loaded into the server: (DN, attribute, value) in file
// order, values given in base64 decoded to their bytes.
struct LdifValue {
    std::string dn;
    std::string attr;
    std::string value;
};

inline std::string base64_decode(const std::string &in)
{
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        const int d = digit(c);
        if (d < 0) continue;  // blanks and padding
        acc = (acc << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

inline std::vector<LdifValue> ldif_tree()
{
    std::ifstream in(LDAP_TEST_LDIF);
    EXPECT_TRUE(in.good()) << "cannot read " LDAP_TEST_LDIF;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == ' ') {
            if (!lines.empty()) lines.back() += line.substr(1);
        } else {
            lines.push_back(line);
        }
    }
    std::vector<LdifValue> out;
    std::string dn;
    for (const std::string &line : lines) {
        if (line.empty()) {
            dn.clear();
            continue;
        }
        if (line[0] == '#' || line.rfind("version:", 0) == 0) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string value;
        if (colon + 1 < line.size() && line[colon + 1] == ':') {
            value = base64_decode(line.substr(colon + 2));
        } else {
            value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
        }
        if (lower(name) == "dn") {
            dn = value;
        } else {
            out.push_back({dn, name, value});
        }
    }
    return out;
}

inline std::vector<std::string> ldif_dns()
{
    std::vector<std::string> out;
    for (const LdifValue &v : ldif_tree())
        if (out.empty() || out.back() != v.dn) out.push_back(v.dn);
    return out;
}

// The values of attr of the entry dn as the LDIF gives them, in file order.
inline std::vector<std::string> ldif_values(const std::string &dn, const std::string &attr)
{
    std::vector<std::string> out;
    for (const LdifValue &v : ldif_tree())
        if (lower(v.dn) == lower(dn) && lower(v.attr) == lower(attr)) out.push_back(v.value);
    return out;
}

}  // namespace directory
