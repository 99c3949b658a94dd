// AddRequests as a server receives them, the codes and ids the four forms
// return, the refusals before anything is encoded, and allocation failures
// over a whole exchange.
#include <gtest/gtest.h>

#include <string>

#include "request_exchange.h"

namespace {

using namespace testsupport;

// 0x68 is the application tag 8 in its constructed form (0x40 + 0x20 + 8), which LDAP gives to an
// AddRequest. It replaces the ordinary tag of the outer sequence, while the attribute list inside
// keeps its own.
Bytes add_request(int id, const std::string &dn, std::initializer_list<Bytes> attrs,
                  const Bytes &controls = {})
{
    return wire::message(id, wire::seq({wire::octets(dn), wire::seq(attrs)}, 0x68), controls);
}

// The id is fixed at 1, so a reply fits just the first request on a handle. 0x69 is application
// tag 9, the answer to an add.
Bytes add_reply(int code) { return wire::result(1, 0x69, code); }

}  // namespace

TEST(AddRequest, AttributesAreSentInOrderWithTheirExactValues)
{
    // The lengths are given because a literal read as a C string would end at its first zero byte.
    // Here that would leave nothing of bin1 and one byte of bin2.
    const std::string bin1("\0\x01\0", 3);
    const std::string bin2("a\0b\0", 4);
    berval b1{3, const_cast<char *>(bin1.data())};
    berval b2{4, const_cast<char *>(bin2.data())};
    // Placed between two other values to show that a length of zero is sent as an empty value. The
    // list ends at the NULL pointer, not at an empty entry.
    berval empty{0, const_cast<char *>("")};
    berval *bvals[] = {&b1, &empty, &b2, nullptr};
    char *texts[] = {const_cast<char *>("Ann"), const_cast<char *>("Lee"), nullptr};

    // LDAP_MOD_ADD is zero, so the flag alone means an add with counted values. It tells the
    // library which member of the union to read, and has to match the member that is assigned on
    // the next line.
    LDAPMod binary{LDAP_MOD_BVALUES, const_cast<char *>("jpegPhoto"), {}};
    binary.mod_bvalues = bvals;
    LDAPMod text{LDAP_MOD_ADD, const_cast<char *>("cn"), {}};
    text.mod_values = texts;
    // The operation number means nothing to an add.
    LDAPMod replace_text{LDAP_MOD_REPLACE, const_cast<char *>("cn"), {}};
    replace_text.mod_values = texts;
    // The braces leave the value pointer NULL. Together with no_text this covers a missing array
    // in both the counted and the text form.
    LDAPMod no_values{LDAP_MOD_BVALUES, const_cast<char *>("description"), {}};
    LDAPMod no_text{LDAP_MOD_ADD, const_cast<char *>("seeAlso"), {}};

    LDAPControl c = make_control("1.2.3.4", 0);
    LDAPControl *sctrls[] = {&c, nullptr};

    struct Case {
        const char *what;
        // Kept without the NULL so that a row can be written as a plain list. The loop adds it
        // before the call.
        std::vector<LDAPMod *> mods;  // without the terminator
        LDAPControl **sctrls;
        Bytes want;
        int code;  // the server's answer, returned as it is
    };
    const Case cases[] = {
        {"binary values of exact lengths, zero bytes included", {&binary}, nullptr,
         add_request(1, "cn=a,dc=x", {attribute("jpegPhoto", {bin1, "", bin2})}), 0},
        {"text values", {&text}, nullptr,
         add_request(1, "cn=a,dc=x", {attribute("cn", {"Ann", "Lee"})}), LDAP_ALREADY_EXISTS},
        {"the operation number is ignored", {&replace_text}, nullptr,
         add_request(1, "cn=a,dc=x", {attribute("cn", {"Ann", "Lee"})}), 0},
        {"no value arrays: empty sets", {&no_values, &no_text}, nullptr,
         add_request(1, "cn=a,dc=x", {attribute("description", {}), attribute("seeAlso", {})}),
         LDAP_OBJECT_CLASS_VIOLATION},
        {"several attributes in list order", {&text, &binary}, nullptr,
         add_request(1, "cn=a,dc=x",
                     {attribute("cn", {"Ann", "Lee"}), attribute("jpegPhoto", {bin1, "", bin2})}),
         0},
        {"no attributes", {}, nullptr, add_request(1, "cn=a,dc=x", {}), LDAP_PROTOCOL_ERROR},
        {"server controls follow the operation", {&text}, sctrls,
         add_request(1, "cn=a,dc=x", {attribute("cn", {"Ann", "Lee"})}, one_control("1.2.3.4")),
         0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The table is const, so the terminator goes on a copy. For the row without attributes the
        // array passed is a single NULL.
        std::vector<LDAPMod *> list = k.mods;
        list.push_back(nullptr);
        const int rc = one_exchange(k.want, add_reply(k.code), [&](LDAP *ld) {
            return ldap_add_ext_s(ld, "cn=a,dc=x", list.data(), k.sctrls, nullptr);
        });
        // Codes other than 0 are expected results here: the server's refusal has to reach the
        // caller unchanged, not be replaced by a local error.
        EXPECT_EQ(rc, k.code);
    }
    // A NULL list is an entry without attributes, as an empty one.
    EXPECT_EQ(one_exchange(add_request(1, "", {}), add_reply(0),
                           [](LDAP *ld) { return ldap_add_s(ld, "", nullptr); }),
              0);
}

TEST(AddRequest, AsynchronousFormsHandOutTheIdOfTheAnswer)
{
    char *texts[] = {const_cast<char *>("x"), nullptr};
    LDAPMod m{LDAP_MOD_ADD, const_cast<char *>("cn"), {}};
    m.mod_values = texts;
    LDAPMod *mods[] = {&m, nullptr};
    const Bytes want = add_request(1, "cn=x", {attribute("cn", {"x"})});
    // The same request and reply serve both forms, which differ in how the id comes back: through
    // the last argument, or as the return value itself.
    for (bool ext : {true, false}) {
        SCOPED_TRACE(ext ? "ldap_add_ext" : "ldap_add");
        const int code = one_exchange(want, add_reply(LDAP_INSUFFICIENT_ACCESS), [&](LDAP *ld) {
            // Starts at a value that is not a valid id, so finding 1 afterwards shows that the
            // call stored it.
            int msgid = -1;
            if (ext) {
                EXPECT_EQ(ldap_add_ext(ld, "cn=x", mods, nullptr, nullptr, &msgid), LDAP_SUCCESS);
            } else {
                msgid = ldap_add(ld, "cn=x", mods);
            }
            EXPECT_EQ(msgid, 1);
            LDAPMessage *res = nullptr;
            // The send succeeded, so the server's refusal is seen just here, in the message
            // collected under the id. No timeout is given, which means the call waits for the
            // answer.
            EXPECT_EQ(ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &res),
                      static_cast<int>(LDAP_RES_ADD));
            // The final 1 has the message freed as well, so res must not be used after this.
            return ldap_result2error(ld, res, 1);
        });
        EXPECT_EQ(code, LDAP_INSUFFICIENT_ACCESS);
    }
}

TEST(AddRequest, RefusedBeforeAnIdIsTaken)
{
    LDAPMod *none[] = {nullptr};
    LDAPControl critical = make_control("1.2.3", 1);
    LDAPControl *cctrls[] = {&critical, nullptr};
    int msgid = 0;
    // In the checks below the first code is what the call returns and the second is the error
    // behind it. They differ for ldap_add, whose result is an id or -1 and leaves no room for a
    // code.
    const int P = LDAP_PARAM_ERROR, N = LDAP_NOT_SUPPORTED;
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_add_ext(ld, nullptr, none, nullptr, nullptr, &msgid);
    });
    expect_refused(P, P, [&](LDAP *ld) {
        // The asynchronous form needs somewhere to store the id, so a NULL there is refused as a
        // wrong parameter even though the entry itself is fine.
        return ldap_add_ext(ld, "cn=a", none, nullptr, nullptr, nullptr);
    });
    // A critical client control that the library does not handle must stop the call, since
    // ignoring it would break the meaning of critical.
    expect_refused(N, N, [&](LDAP *ld) { return ldap_add_ext_s(ld, "cn=a", none, nullptr, cctrls); });
    // The handle's default client controls count when none are given.
    expect_refused(N, N, [&](LDAP *ld) {
        EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_CLIENT_CONTROLS, cctrls), 0);
        return ldap_add_s(ld, "cn=a", none);
    });
    expect_refused(-1, P, [&](LDAP *ld) { return ldap_add(ld, nullptr, none); });
    // Without a handle there is nowhere to keep an error, so these two are called directly and
    // just their return values are checked.
    EXPECT_EQ(ldap_add_ext(nullptr, "cn=a", none, nullptr, nullptr, &msgid), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_add(nullptr, "cn=a", none), -1);
    // Still at its starting value: none of the refused calls wrote an id that a caller might wait
    // for.
    EXPECT_EQ(msgid, 0);
    // The name of the function is traced before its arguments are checked, and nothing else is
    // traced after it.
    EXPECT_EQ(trace_of([&](LDAP *ld) { return ldap_add(ld, nullptr, none); }), "ldap_add\n");
}

TEST(AddRequest, EveryAllocationFailureOfAnExchangeIsReported)
{
    char *texts[] = {const_cast<char *>("Ann"), nullptr};
    // The length counts both bytes, although the first is zero.
    berval v{2, const_cast<char *>("\0z")};
    berval *bvals[] = {&v, nullptr};
    LDAPMod cn{LDAP_MOD_ADD, const_cast<char *>("cn"), {}};
    cn.mod_values = texts;
    LDAPMod photo{LDAP_MOD_BVALUES, const_cast<char *>("jpegPhoto"), {}};
    photo.mod_bvalues = bvals;
    // One text and one counted attribute, so that both ways of encoding values are part of the
    // request while allocations fail.
    LDAPMod *mods[] = {&cn, &photo, nullptr};
    sweep_exchange(add_reply(LDAP_SUCCESS), LDAP_SUCCESS, [&](LDAP *ld) {
        return ldap_add_ext_s(ld, "cn=Ann,dc=x", mods, nullptr, nullptr);
    });
}
