// Fixtures for the tests of the operation requests (add, modify, delete,
// rename, compare, extended): the bytes a server must receive, built
// independently of the library's encoder; one request and its answer over
// a scripted server; refusals that must happen before anything is
// encoded; and an allocation sweep over a whole synchronous exchange.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ldap-int.h"
#include "mock_server.h"
#include "print_capture.h"

namespace testsupport {

namespace wire = testsupport::ber;

// An attribute as add and modify send it: its type and the set of its
// values (texts may hold zero bytes).
inline Bytes attribute(const std::string &type, std::initializer_list<std::string> values)
{
    Bytes set;
    for (const std::string &v : values) {
        const Bytes one = wire::octets(v);
        set.insert(set.end(), one.begin(), one.end());
    }
    return wire::seq({wire::octets(type), wire::tlv(0x31, set)});
}

// The controls field [0] of a message holding one control, with the
// criticality written only when set (as the library writes it).
inline Bytes one_control(const std::string &oid, bool critical = false)
{
    return critical ? wire::seq({wire::seq({wire::octets(oid), wire::tlv(0x01, {0xff})})}, 0xa0)
                    : wire::seq({wire::seq({wire::octets(oid)})}, 0xa0);
}

inline LDAPControl make_control(const char *oid, int critical)
{
    return LDAPControl{const_cast<char *>(oid), {0, nullptr}, static_cast<char>(critical)};
}

// A session on url with the protocol version set; NULL (with a test
// failure) when it cannot be created.
inline LDAP *session_for(const std::string &url, int version = LDAP_VERSION3)
{
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_initialize(&ld, url.c_str()), LDAP_SUCCESS);
    if (ld != nullptr) {
        EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), 0);
    }
    return ld;
}

// A URL on 127.0.0.1 where nothing listens (a port bound, then closed).
inline std::string unreachable_url()
{
    std::string url;
    {
        MockServer probe;
        EXPECT_TRUE(probe.start());
        url = probe.url();
    }
    return url;
}

// Runs call(ld) on a fresh session to a scripted server that expects the
// bytes request as message 1, answers with reply (nothing when empty), and
// then expects the unbind as message 2. Checks that the script ran exactly;
// returns what call returned.
template <typename Call>
int one_exchange(const Bytes &request, const Bytes &reply, Call &&call,
                 int version = LDAP_VERSION3)
{
    MockServer srv;
    srv.expect(request);
    if (!reply.empty()) srv.send(reply);
    srv.expect_unbind(2).expect_close();
    EXPECT_TRUE(srv.start());
    LDAP *ld = session_for(srv.url(), version);
    if (ld == nullptr) return -2;
    const int rc = call(ld);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    EXPECT_EQ(srv.finish(), "") << "request as expected: " << hex(request);
    return rc;
}

// One row of a table of exchanges: the request the server must get (as
// message 1), the code it answers with, the call, and what the call must
// return; on a session of the given protocol version.
struct CallCase {
    const char *what;
    Bytes want;
    int code;
    std::function<int(LDAP *)> call;
    int returned;
    int version = LDAP_VERSION3;
};

// Runs every row through one_exchange; reply(code) is the server's answer.
inline void run_cases(const std::vector<CallCase> &cases, Bytes (*reply)(int))
{
    for (const CallCase &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(one_exchange(k.want, reply(k.code), k.call, k.version), k.returned);
    }
}

// Runs call(ld) on a handle that has no connection: it must return
// returned and leave code in ld_errno, before a message id is taken.
template <typename Call>
void expect_refused(int returned, int code, Call &&call, int version = LDAP_VERSION3)
{
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    ld->ld_options.ldo_version = version;
    EXPECT_EQ(call(ld), returned);
    EXPECT_EQ(ld->ld_errno, code);
    EXPECT_EQ(ld->ld_msgid, 0u) << "no message id may be taken";
    ldap_int_destroy_handle(ld);
}

// What call(ld) prints at the trace level on a handle without a
// connection, all lines joined.
template <typename Call>
std::string trace_of(Call &&call)
{
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    int level = 1;  // trace
    ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level);
    std::string text;
    {
        PrintCapture out;
        call(ld);
        text = out.text();
    }
    level = 0;
    ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level);
    ldap_int_destroy_handle(ld);
    return text;
}

// Every allocation of a whole synchronous exchange (session, request,
// answer, result) fails in turn while call(ld) runs against a server that
// answers any request with reply. The clean run returns clean; a run with
// a failure returns clean or a local failure code, and leaks nothing.
template <typename Call>
void sweep_exchange(const Bytes &reply, int clean, Call &&call)
{
    // The library-wide defaults are filled once, outside the sweep.
    int version = 0;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version), 0);
    long failed = 0;
    sweep_allocations([&](long k) {
        MockServer srv;
        srv.expect_any().send(reply);
        ASSERT_TRUE(srv.start());
        LDAP *ld = nullptr;
        if (ldap_initialize(&ld, srv.url().c_str()) != LDAP_SUCCESS) {
            ++failed;
            return;
        }
        int v3 = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
        const int rc = call(ld);
        if (k == 0) {
            EXPECT_EQ(rc, clean);
        } else if (rc != clean) {
            ++failed;
            EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR ||
                        rc == LDAP_DECODING_ERROR || rc == LDAP_SERVER_DOWN)
                << "allocation " << k << ": " << rc;
        }
        ldap_unbind(ld);
    });
    EXPECT_GT(failed, 0) << "no failure reached the call";
}

}  // namespace testsupport
