// DelRequests as a server receives them, with given and default controls;
// what each form returns when the server answers and when there is no
// server; refusals; allocation failures over a whole exchange.
#include <gtest/gtest.h>

#include <string>

#include "request_exchange.h"

namespace {

using namespace testsupport;

// 0x6b is the tag of a delete response: application class, constructed, number 11. The id 1 is the
// one the first request of a session gets, as the ldap_delete row expects.
Bytes delete_reply(int code) { return wire::result(1, 0x6b, code); }

}  // namespace

TEST(DeleteRequest, EachFormSendsTheDnAndReturnsWhatItShould)
{
    LDAPControl c = make_control("1.2.840.113556.1.4.805", 1);
    LDAPControl *sctrls[] = {&c, nullptr};
    const Bytes plain = wire::delete_request(1, "cn=old,dc=x");
    // The DN is the request body itself, a primitive 0x4a element with no sequence around it, so
    // the control list follows it directly.
    const Bytes with_control =
        wire::message(1, wire::octets("cn=old,dc=x", 0x4a), one_control("1.2.840.113556.1.4.805", true));
    // A row holds a name, the request bytes expected, the code the server answers with, the call,
    // and what the call must return.
    run_cases({
        {"ldap_delete_ext_s with a critical server control", with_control,
         LDAP_NOT_ALLOWED_ON_NONLEAF,
         [&](LDAP *ld) { return ldap_delete_ext_s(ld, "cn=old,dc=x", sctrls, nullptr); },
         LDAP_NOT_ALLOWED_ON_NONLEAF},
        {"ldap_delete_s", plain, LDAP_NO_SUCH_OBJECT,
         [](LDAP *ld) { return ldap_delete_s(ld, "cn=old,dc=x"); }, LDAP_NO_SUCH_OBJECT},
        {"ldap_delete: the id", plain, 0, [](LDAP *ld) { return ldap_delete(ld, "cn=old,dc=x"); },
         1},
        {"ldap_delete_ext: 0 and the id", plain, 0,
         [](LDAP *ld) {
             // -1 is no valid id, and a failure is moved out of the way of ids: code 81 would come
             // back as -181, which can't pass for the expected 1.
             int msgid = -1;
             const int rc = ldap_delete_ext(ld, "cn=old,dc=x", nullptr, nullptr, &msgid);
             return rc == LDAP_SUCCESS ? msgid : -100 - rc;
         },
         1},
        {"no controls given: the handle's defaults go", with_control, 0,
         [&](LDAP *ld) {
             EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, sctrls), 0);
             const int rc = ldap_delete_s(ld, "cn=old,dc=x");
             // Off again, or the unbind would carry them too.
             EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, nullptr), 0);
             return rc;
         },
         0},
              },
              delete_reply);
}

TEST(DeleteRequest, NoServerGives81OrMinusOne)
{
    const std::string url = unreachable_url();
    LDAP *ld = session_for(url);
    ASSERT_NE(ld, nullptr);
    // Starts at 5 so that the -1 below is seen to be written by the failing call.
    int msgid = 5;
    EXPECT_EQ(ldap_delete_ext(ld, "cn=a", nullptr, nullptr, &msgid), LDAP_SERVER_DOWN);
    EXPECT_EQ(msgid, -1);
    // Cleared because the call before has failed with the same code; 81 must now come from
    // ldap_delete itself.
    ld->ld_errno = 0;
    EXPECT_EQ(ldap_delete(ld, "cn=a"), -1);
    EXPECT_EQ(ld->ld_errno, LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_delete_s(ld, "cn=a"), LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_delete_ext_s(ld, "cn=a", nullptr, nullptr), LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

TEST(DeleteRequest, RefusedBeforeAnIdIsTaken)
{
    LDAPControl critical = make_control("1.2.3", 1);
    LDAPControl *cctrls[] = {&critical, nullptr};
    // The first value is what the call returns, the second the code kept in the handle. They
    // differ for ldap_delete, which returns an id and so can report a refusal only as -1.
    const int P = LDAP_PARAM_ERROR, N = LDAP_NOT_SUPPORTED;
    int msgid = 0;
    expect_refused(P, P, [&](LDAP *ld) { return ldap_delete_ext(ld, nullptr, nullptr, nullptr, &msgid); });
    expect_refused(P, P, [&](LDAP *ld) { return ldap_delete_ext(ld, "cn=a", nullptr, nullptr, nullptr); });
    // The critical control stands in the client control position here, the last argument, and is
    // refused as unsupported rather than as a bad parameter.
    expect_refused(N, N, [&](LDAP *ld) { return ldap_delete_ext_s(ld, "cn=a", nullptr, cctrls); });
    expect_refused(-1, P, [&](LDAP *ld) { return ldap_delete(ld, nullptr); });
    expect_refused(P, P, [&](LDAP *ld) { return ldap_delete_s(ld, nullptr); });
    EXPECT_EQ(ldap_delete(nullptr, "cn=a"), -1);
    // A refused call leaves the id alone, unlike a failed send, which sets it to -1.
    EXPECT_EQ(msgid, 0);
    EXPECT_EQ(trace_of([](LDAP *ld) { return ldap_delete(ld, nullptr); }),
              "ldap_delete\nldap_delete\n");
}

TEST(DeleteRequest, EveryAllocationFailureOfAnExchangeIsReported)
{
    // The synchronous form covers sending, waiting and reading the reply in one call, so a failed
    // allocation in each of these stages has to surface in its return value.
    sweep_exchange(delete_reply(LDAP_SUCCESS), LDAP_SUCCESS,
                   [](LDAP *ld) { return ldap_delete_ext_s(ld, "cn=a,dc=x", nullptr, nullptr); });
}
