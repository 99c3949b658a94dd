// Helpers for tests that talk to the scripted server: handles bound to a
// server's URL, requests encoded by the test itself (the library's own
// operations are not needed to drive the session core), the decoded view of
// a received message, and trace capture.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap-int.h"
#include "ldap_log.h"
#include "ldap_pvt.h"
#include "mock_server.h"

namespace coretest {

using testsupport::Bytes;
using testsupport::MockServer;
namespace ber = testsupport::ber;

// A server on the loopback interface that nobody listens on: a referral to
// it is tried, refused at once, and left unfollowed.
inline const std::string kNowhere = "ldap://127.0.0.1:1/";

// A handle for the servers of url; released with an unbind at the end of
// the scope unless taken.
class Session {
public:
    explicit Session(const std::string &url, int version = LDAP_VERSION3)
    {
        EXPECT_EQ(ldap_initialize(&ld_, url.c_str()), LDAP_SUCCESS);
        if (ld_ != nullptr) ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    ~Session()
    {
        if (ld_ != nullptr) ldap_unbind(ld_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    LDAP *get() const { return ld_; }
    LDAP *operator->() const { return ld_; }
    LDAP *take()
    {
        LDAP *ld = ld_;
        ld_ = nullptr;
        return ld;
    }

private:
    LDAP *ld_ = nullptr;
};

// The request that ber::delete_request(id, dn) describes, encoded with the
// library's encoder under the next id and sent as an initial request.
inline int send_delete(LDAP *ld, const char *dn)
{
    BerElement *ber = ldap_alloc_ber_with_options(ld);
    if (ber == nullptr) return -1;
    const auto id = static_cast<ber_int_t>(++ld->ld_msgid);
    if (ber_printf(ber, "{its}", id, LDAP_REQ_DELETE, dn) == -1) {
        ber_free(ber, 1);
        ld->ld_errno = LDAP_ENCODING_ERROR;
        return -1;
    }
    return ldap_send_initial_request(ld, LDAP_REQ_DELETE, dn, ber);
}

// A subtree search for (objectClass=*) with no attribute list.
inline Bytes search_request(int id, const std::string &base)
{
    return ber::message(id, ber::seq({ber::octets(base), ber::enumerated(2), ber::enumerated(0),
                                      ber::integer(0), ber::integer(0), ber::tlv(0x01, {0x00}),
                                      ber::octets("objectClass", 0x87), ber::seq({})},
                                     0x63));
}

inline int send_search(LDAP *ld, const char *base)
{
    BerElement *ber = ldap_alloc_ber_with_options(ld);
    if (ber == nullptr) return -1;
    const auto id = static_cast<ber_int_t>(++ld->ld_msgid);
    if (ber_printf(ber, "{it{seeiibts{}}}", id, LDAP_REQ_SEARCH, base, 2, 0, 0, 0, 0,
                   static_cast<ber_tag_t>(0x87), "objectClass") == -1) {
        ber_free(ber, 1);
        ld->ld_errno = LDAP_ENCODING_ERROR;
        return -1;
    }
    return ldap_send_initial_request(ld, LDAP_REQ_SEARCH, base, ber);
}

// "id:type" for each message of a chain, e.g. "1:64 1:64 1:65".
inline std::string render_chain(const LDAPMessage *lm)
{
    std::string s;
    char buf[32];
    for (; lm != nullptr; lm = lm->lm_chain) {
        std::snprintf(buf, sizeof buf, "%s%d:%x", s.empty() ? "" : " ", lm->lm_msgid,
                      static_cast<unsigned>(lm->lm_msgtype));
        s += buf;
    }
    return s;
}

// Chains queued on the handle, rendered as above and separated by " | ".
inline std::string render_queue(const LDAP *ld)
{
    std::string s;
    for (const LDAPMessage *c = ld->ld_responses; c != nullptr; c = c->lm_next) {
        if (!s.empty()) s += " | ";
        s += render_chain(c);
    }
    return s;
}

// Result code, matched DN and text of an LDAPResult message.
struct Outcome {
    int code = -1;
    std::string matched;
    std::string text;
};

inline Outcome outcome_of(const LDAPMessage *lm)
{
    Outcome o;
    BerElement tmp = *lm->lm_ber;
    ber_int_t code = -1;
    char *m = nullptr;
    char *t = nullptr;
    if (ber_scanf(&tmp, "{iaa", &code, &m, &t) == BER_NOTAG) return o;
    o.code = code;
    o.matched = m;
    o.text = t;
    ber_memfree(m);
    ber_memfree(t);
    return o;
}

inline ldapint::OwnedUrl parse_url(const std::string &url)
{
    LDAPURLDesc *lud = nullptr;
    EXPECT_EQ(ldap_url_parse(url.c_str(), &lud), LDAP_URLERR_NONE);
    return ldapint::OwnedUrl(lud);
}

// Sends a DelRequest as a child of parent to the server of srv (a new
// connection is opened when none exists); returns the child's id.
inline int send_child_delete(LDAP *ld, LDAPRequest *parent, LDAPURLDesc *srv, const char *dn)
{
    BerElement *ber = ldap_alloc_ber_with_options(ld);
    const auto id = static_cast<ber_int_t>(++ld->ld_msgid);
    ber_printf(ber, "{its}", id, LDAP_REQ_DELETE, dn);
    return ldap_send_server_request(ld, ber, id, parent, srv, nullptr, nullptr);
}

inline int count_requests(const LDAP *ld)
{
    int n = 0;
    for (const LDAPRequest *lr = ld->ld_requests; lr != nullptr; lr = lr->lr_next) ++n;
    return n;
}

inline int count_connections(const LDAP *ld)
{
    int n = 0;
    for (const LDAPConn *lc = ld->ld_conns; lc != nullptr; lc = lc->lconn_next) ++n;
    return n;
}

inline std::vector<int> abandoned_ids(const LDAP *ld)
{
    std::vector<int> v;
    if (ld->ld_abandoned != nullptr)
        for (const ber_int_t *p = ld->ld_abandoned; *p != -1; ++p) v.push_back(*p);
    return v;
}

// Collects what the library writes at the given debug level while alive.
class TraceCapture {
public:
    explicit TraceCapture(int level = LDAP_DEBUG_ANY)
    {
        lines().clear();
        ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<void *>(&TraceCapture::print));
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level);
    }
    ~TraceCapture()
    {
        const int off = 0;
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &off);
        ber_set_option(nullptr, BER_OPTION_LOG_FN, reinterpret_cast<void *>(ber_error_print));
    }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    bool saw(const std::string &line) const
    {
        for (const auto &l : lines())
            if (l == line) return true;
        return false;
    }
    int count(const std::string &line) const
    {
        int n = 0;
        for (const auto &l : lines()) n += l == line ? 1 : 0;
        return n;
    }

private:
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> v;
        return v;
    }
    static void print(const char *text) { lines().emplace_back(text); }
};

}  // namespace coretest
