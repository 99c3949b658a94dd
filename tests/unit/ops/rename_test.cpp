// ModifyDNRequests of the eight rename forms as a server receives them
// (deleteOldRDN, the new superior, controls), the version rule for a new
// superior, refusals, and allocation failures over a whole exchange.
#include <gtest/gtest.h>

#include <string>

#include "request_exchange.h"

namespace {

using namespace testsupport;

// The body holds the entry's DN, the new RDN, the flag and then the superior. nullptr leaves the
// superior out altogether, while "" would still send an element of length zero. The controls come
// already encoded.
Bytes rename_request(int id, bool deleteold, const char *superior, const Bytes &controls = {})
{
    // The true Boolean is written as 0xff, so a caller's flag of 7 must also reach the wire as
    // 0xff and not as 7.
    Bytes body = wire::cat({wire::octets("cn=old,dc=x"), wire::octets("cn=new"),
                            wire::tlv(0x01, {static_cast<std::uint8_t>(deleteold ? 0xff : 0x00)})});
    if (superior != nullptr) {
        // The superior carries context tag 0 in place of the plain octet string tag, which is how
        // a decoder tells it from the two names.
        const Bytes sup = wire::octets(superior, 0x80);
        body.insert(body.end(), sup.begin(), sup.end());
    }
    return wire::message(id, wire::tlv(0x6c, body), controls);
}

// The reply answers id 1, the id a fresh handle gives its first request.
Bytes rename_reply(int code) { return wire::result(1, 0x6d, code); }

constexpr const char *kDn = "cn=old,dc=x";
constexpr const char *kRdn = "cn=new";

}  // namespace

TEST(RenameRequest, EveryFormSendsItsFlagAndSuperior)
{
    LDAPControl c = make_control("1.3.6", 0);
    LDAPControl *sctrls[] = {&c, nullptr};
    const Bytes moved = rename_request(1, true, "ou=elsewhere,dc=x");
    // A code other than success separates the two kinds of call. The synchronous forms return this
    // code, while the others return message id 1 as soon as the request is sent.
    const int code = LDAP_ALREADY_EXISTS;  // the server's answer throughout
    run_cases(
        {
            {"ldap_rename with a superior and controls",
             rename_request(1, false, "ou=p,dc=x", one_control("1.3.6")), code,
             [&](LDAP *ld) {
                 int msgid = -1;
                 const int rc = ldap_rename(ld, kDn, kRdn, "ou=p,dc=x", 0, sctrls, nullptr, &msgid);
                 // ldap_rename returns a code and hands the id out through a pointer, so both are
                 // folded into one number: success gives the id, here 1, and a failure with code
                 // 84 would give -184, which no id can equal.
                 return rc == LDAP_SUCCESS ? msgid : -100 - rc;
             },
             1},
            {"ldap_rename_s", moved, code,
             [](LDAP *ld) {
                 return ldap_rename_s(ld, kDn, kRdn, "ou=elsewhere,dc=x", 1, nullptr, nullptr);
             },
             code},
            {"ldap_rename2", moved, code,
             [](LDAP *ld) { return ldap_rename2(ld, kDn, kRdn, "ou=elsewhere,dc=x", 1); }, 1},
            {"ldap_rename2_s", moved, code,
             [](LDAP *ld) { return ldap_rename2_s(ld, kDn, kRdn, "ou=elsewhere,dc=x", 1); }, code},
            {"ldap_modrdn drops the old RDN", rename_request(1, true, nullptr), code,
             [](LDAP *ld) { return ldap_modrdn(ld, kDn, kRdn); }, 1},
            {"ldap_modrdn_s drops the old RDN", rename_request(1, true, nullptr), code,
             [](LDAP *ld) { return ldap_modrdn_s(ld, kDn, kRdn); }, code},
            {"ldap_modrdn2 with 0 keeps it", rename_request(1, false, nullptr), code,
             [](LDAP *ld) { return ldap_modrdn2(ld, kDn, kRdn, 0); }, 1},
            {"ldap_modrdn2_s: any non-zero flag is true", rename_request(1, true, nullptr), code,
             [](LDAP *ld) { return ldap_modrdn2_s(ld, kDn, kRdn, 7); }, code},
            {"version 2 without a superior", rename_request(1, false, nullptr), code,
             [](LDAP *ld) { return ldap_rename_s(ld, kDn, kRdn, nullptr, 0, nullptr, nullptr); },
             code, LDAP_VERSION2},
        },
        rename_reply);
}

// The two expected values differ for the calls that return a message id: those give -1, and the
// reason stands beside it.
TEST(RenameRequest, RefusedBeforeAnIdIsTaken)
{
    LDAPControl critical = make_control("1.2.3", 1);
    LDAPControl *cctrls[] = {&critical, nullptr};
    const int P = LDAP_PARAM_ERROR, N = LDAP_NOT_SUPPORTED;
    int msgid = 0;
    // A new superior needs version 3.
    expect_refused(N, N, [&](LDAP *ld) {
        return ldap_rename(ld, kDn, kRdn, "ou=p", 1, nullptr, nullptr, &msgid);
    }, LDAP_VERSION2);
    expect_refused(-1, N, [](LDAP *ld) { return ldap_rename2(ld, kDn, kRdn, "ou=p", 1); },
                   LDAP_VERSION2);
    expect_refused(N, N, [&](LDAP *ld) {
        // The critical control is passed as a client control, so it is refused although the handle
        // is not set to version 2.
        return ldap_rename_s(ld, kDn, kRdn, nullptr, 1, nullptr, cctrls);
    });
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_rename(ld, nullptr, kRdn, nullptr, 1, nullptr, nullptr, &msgid);
    });
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_rename(ld, kDn, nullptr, nullptr, 1, nullptr, nullptr, &msgid);
    });
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_rename(ld, kDn, kRdn, nullptr, 1, nullptr, nullptr, nullptr);
    });
    expect_refused(-1, P, [](LDAP *ld) { return ldap_modrdn(ld, kDn, nullptr); });
    expect_refused(P, P, [](LDAP *ld) { return ldap_modrdn2_s(ld, nullptr, kRdn, 0); });
    // Without a handle there is nowhere to record an error, so only the return value is checked.
    EXPECT_EQ(ldap_modrdn2(nullptr, kDn, kRdn, 0), -1);
    // None of the refused calls above may have written an id through the pointer.
    EXPECT_EQ(msgid, 0);
    // The trace shows the layering: ldap_rename2 goes through ldap_rename, and ldap_modrdn reaches
    // ldap_rename without passing ldap_rename2. The missing DN ends the call early, yet the names
    // are already printed by then.
    EXPECT_EQ(trace_of([](LDAP *ld) { return ldap_rename2(ld, nullptr, kRdn, nullptr, 0); }),
              "ldap_rename2\nldap_rename\n");
    EXPECT_EQ(trace_of([](LDAP *ld) { return ldap_modrdn(ld, nullptr, kRdn); }), "ldap_rename\n");
}

TEST(RenameRequest, EveryAllocationFailureOfAnExchangeIsReported)
{
    // The superior is given so that the optional part of the request is encoded under failing
    // allocations too.
    sweep_exchange(rename_reply(LDAP_SUCCESS), LDAP_SUCCESS, [](LDAP *ld) {
        return ldap_rename_s(ld, kDn, kRdn, "ou=p,dc=x", 1, nullptr, nullptr);
    });
}
