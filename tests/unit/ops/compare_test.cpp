// CompareRequests as a server receives them (counted, text and missing
// values), the server's answer returned as it is (6 and 5 included),
// refusals, and allocation failures over a whole exchange.
#include <gtest/gtest.h>

#include <string>

#include "request_exchange.h"

namespace {

using namespace testsupport;

Bytes compare_request(int id, const std::string &attr, const std::string &value,
                      const Bytes &controls = {})
{
    // The DN is written out here and has to stay equal to kDn below, because the calls use the one
    // and the expected bytes the other. 0x6e is application tag 14 in constructed form (0x40 +
    // 0x20 + 14); attribute and value form a sequence of their own inside it.
    return wire::message(
        id, wire::seq({wire::octets("cn=a,dc=x"), wire::seq({wire::octets(attr), wire::octets(value)})},
                      0x6e),
        controls);
}

// 0x6f is application tag 15, the answer to a compare. The id is 1, so each case has to be the
// first request on its handle.
Bytes compare_reply(int code) { return wire::result(1, 0x6f, code); }

constexpr const char *kDn = "cn=a,dc=x";

}  // namespace

TEST(CompareRequest, TheAssertionIsSentAndTheAnswerReturnedAsItIs)
{
    // Zero bytes at both ends: cutting at the first would send nothing, and dropping the last
    // would send three bytes instead of four.
    const std::string bin("\0pw\0", 4);
    berval counted{4, const_cast<char *>(bin.data())};
    // Length 0 with no data is a valid empty value. It differs from a NULL berval pointer, which
    // the next test expects to be refused.
    berval empty{0, nullptr};
    LDAPControl c = make_control("2.5.4", 0);
    LDAPControl *sctrls[] = {&c, nullptr};
    // Each row holds a name, the bytes the server must receive, the code it answers with, the
    // call, and what the call must return. The waiting forms return the server's code; the
    // asynchronous ones return the id, so 1 is expected there although the server says true.
    run_cases({
        {"a counted value with zero bytes: true", compare_request(1, "userPassword", bin),
         LDAP_COMPARE_TRUE,
         [&](LDAP *ld) {
             return ldap_compare_ext_s(ld, kDn, "userPassword", &counted, nullptr, nullptr);
         },
         LDAP_COMPARE_TRUE},
        {"a text value: false", compare_request(1, "cn", "Ann"), LDAP_COMPARE_FALSE,
         [](LDAP *ld) { return ldap_compare_s(ld, kDn, "cn", "Ann"); }, LDAP_COMPARE_FALSE},
        {"no text: the empty value", compare_request(1, "cn", ""), LDAP_COMPARE_FALSE,
         [](LDAP *ld) { return ldap_compare_s(ld, kDn, "cn", nullptr); }, LDAP_COMPARE_FALSE},
        {"an error of the server", compare_request(1, "cn", "Ann"), LDAP_UNDEFINED_TYPE,
         [](LDAP *ld) { return ldap_compare_s(ld, kDn, "cn", "Ann"); }, LDAP_UNDEFINED_TYPE},
        {"ldap_compare with no text: the id", compare_request(1, "cn", ""), LDAP_COMPARE_TRUE,
         [](LDAP *ld) { return ldap_compare(ld, kDn, "cn", nullptr); }, 1},
        {"ldap_compare_ext with an empty value and controls",
         compare_request(1, "cn", "", one_control("2.5.4")), LDAP_COMPARE_TRUE,
         [&](LDAP *ld) {
             int msgid = -1;
             const int rc = ldap_compare_ext(ld, kDn, "cn", &empty, sctrls, nullptr, &msgid);
             // Moves a failure far away from any id. A code of 1 would look like the expected id
             // if it were returned as it is, but here it becomes -101.
             return rc == LDAP_SUCCESS ? msgid : -100 - rc;
         },
         1},
              },
              compare_reply);
}

TEST(CompareRequest, RefusedBeforeAnIdIsTaken)
{
    berval v{1, const_cast<char *>("x")};
    LDAPControl critical = make_control("1.2.3", 1);
    LDAPControl *cctrls[] = {&critical, nullptr};
    const int P = LDAP_PARAM_ERROR, N = LDAP_NOT_SUPPORTED;
    int msgid = 0;
    // Each call leaves out one required argument and keeps the others valid, so a refusal can be
    // traced to that one.
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_compare_ext(ld, nullptr, "cn", &v, nullptr, nullptr, &msgid);
    });
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_compare_ext(ld, kDn, nullptr, &v, nullptr, nullptr, &msgid);
    });
    // Without a value the request would be malformed.
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_compare_ext(ld, kDn, "cn", nullptr, nullptr, nullptr, &msgid);
    });
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_compare_ext(ld, kDn, "cn", &v, nullptr, nullptr, nullptr);
    });
    expect_refused(N, N, [&](LDAP *ld) {
        return ldap_compare_ext_s(ld, kDn, "cn", &v, nullptr, cctrls);
    });
    // ldap_compare returns an id, so the caller sees -1 and the reason is the second code.
    expect_refused(-1, P, [](LDAP *ld) { return ldap_compare(ld, kDn, nullptr, "x"); });
    EXPECT_EQ(ldap_compare_s(nullptr, kDn, "cn", "x"), LDAP_PARAM_ERROR);
    // One variable is shared by the refused calls above, so a single check shows that none of them
    // stored an id.
    EXPECT_EQ(msgid, 0);
    EXPECT_EQ(trace_of([](LDAP *ld) { return ldap_compare(ld, nullptr, "cn", "x"); }),
              "ldap_compare\n");
}

TEST(CompareRequest, EveryAllocationFailureOfAnExchangeIsReported)
{
    // The answer "true" is not LDAP_SUCCESS, yet it is the proper outcome when no allocation
    // fails, so it is named as the expected result.
    sweep_exchange(compare_reply(LDAP_COMPARE_TRUE), LDAP_COMPARE_TRUE,
                   [](LDAP *ld) { return ldap_compare_s(ld, kDn, "cn", "Ann"); });
}
