// ModifyRequests as a server receives them, the codes and ids the forms
// return, the refusals before anything is encoded, allocation failures, and
// the release of modification lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "request_exchange.h"

namespace {

using namespace testsupport;

// One change: the operation number and the attribute with its values.
Bytes change(int op, const Bytes &attr) { return wire::seq({wire::enumerated(op), attr}); }

// The tag 0x66 marks the body as a ModifyRequest (application tag 6, constructed) in place of a
// plain sequence. The changes keep the order of the list.
Bytes modify_request(int id, const std::string &dn, std::initializer_list<Bytes> changes,
                     const Bytes &controls = {})
{
    return wire::message(id, wire::seq({wire::octets(dn), wire::seq(changes)}, 0x66), controls);
}

// The id is fixed at 1, so the reply matches only the first request sent on a session.
Bytes modify_reply(int code) { return wire::result(1, 0x67, code); }

}  // namespace

TEST(ModifyRequest, ChangesCarryTheirOperationNumberInOrder)
{
    // The length is given because the value holds a zero byte, which would cut a plain C string to
    // one character. The berval below points into this string, so it must stay alive until the
    // requests are sent.
    const std::string bin("\xff\0\x7f", 3);
    berval b{3, const_cast<char *>(bin.data())};
    berval *bvals[] = {&b, nullptr};
    char *texts[] = {const_cast<char *>("new"), nullptr};

    // The value union is left empty and then set through one member, which must agree with the
    // operation: mod_values for texts, mod_bvalues when LDAP_MOD_BVALUES is set.
    LDAPMod add_text{LDAP_MOD_ADD, const_cast<char *>("mail"), {}};
    add_text.mod_values = texts;
    // The flag only tells the library which union member to read and must not reach the server:
    // 0x80 | 2 is 0x82 in memory but 2 on the wire.
    LDAPMod replace_bin{LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, const_cast<char *>("photo"), {}};
    replace_bin.mod_bvalues = bvals;
    // With no values the whole attribute is to be deleted. The set of values is still sent, but
    // empty.
    LDAPMod delete_all{LDAP_MOD_DELETE, const_cast<char *>("seeAlso"), {}};
    LDAPMod delete_bin{LDAP_MOD_DELETE | LDAP_MOD_BVALUES, const_cast<char *>("photo"), {}};
    delete_bin.mod_bvalues = bvals;
    // Sent as given: refusing a number is the server's business.
    LDAPMod unknown{7, const_cast<char *>("cn"), {}};

    LDAPControl c = make_control("1.9", 0);
    LDAPControl *sctrls[] = {&c, nullptr};

    struct Case {
        const char *what;
        // The lists are written without the null at the end; the loop below adds it.
        std::vector<LDAPMod *> mods;
        LDAPControl **sctrls;
        Bytes want;
        int code;
    };
    const Case cases[] = {
        {"0x82 sends replace (2) with counted values", {&replace_bin}, nullptr,
         modify_request(1, "cn=a", {change(2, attribute("photo", {bin}))}), 0},
        {"add with texts", {&add_text}, nullptr,
         modify_request(1, "cn=a", {change(0, attribute("mail", {"new"}))}),
         LDAP_TYPE_OR_VALUE_EXISTS},
        {"delete without values: an empty set", {&delete_all}, nullptr,
         modify_request(1, "cn=a", {change(1, attribute("seeAlso", {}))}),
         LDAP_NO_SUCH_ATTRIBUTE},
        {"changes in list order", {&delete_bin, &add_text, &delete_all}, nullptr,
         modify_request(1, "cn=a",
                        {change(1, attribute("photo", {bin})), change(0, attribute("mail", {"new"})),
                         change(1, attribute("seeAlso", {}))}),
         0},
        {"an unknown operation number goes out as it is", {&unknown}, nullptr,
         modify_request(1, "cn=a", {change(7, attribute("cn", {}))}), LDAP_PROTOCOL_ERROR},
        {"server controls follow the operation", {&add_text}, sctrls,
         modify_request(1, "cn=a", {change(0, attribute("mail", {"new"}))}, one_control("1.9")), 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The row is const, so the list is copied to append the null pointer that ends an LDAPMod
        // array. Without it the library would read past the last change.
        std::vector<LDAPMod *> list = k.mods;
        list.push_back(nullptr);
        // The reply carries the row's code, and the synchronous call must return just that. A row
        // therefore checks the bytes sent and the way back of the server's answer.
        EXPECT_EQ(one_exchange(k.want, modify_reply(k.code),
                               [&](LDAP *ld) {
                                   return ldap_modify_ext_s(ld, "cn=a", list.data(), k.sctrls,
                                                            nullptr);
                               }),
                  k.code);
    }
}

TEST(ModifyRequest, OlderFormsReturnTheIdOrTheCode)
{
    LDAPMod del{LDAP_MOD_DELETE, const_cast<char *>("cn"), {}};
    LDAPMod *mods[] = {&del, nullptr};
    const Bytes want = modify_request(1, "cn=b", {change(1, attribute("cn", {}))});
    // The oldest form returns the message id and does not wait for the reply, hence 1 and not the
    // server's code.
    EXPECT_EQ(one_exchange(want, modify_reply(0),
                           [&](LDAP *ld) { return ldap_modify(ld, "cn=b", mods); }),
              1);
    EXPECT_EQ(one_exchange(want, modify_reply(LDAP_UNWILLING_TO_PERFORM),
                           [&](LDAP *ld) { return ldap_modify_s(ld, "cn=b", mods); }),
              LDAP_UNWILLING_TO_PERFORM);
    const int code = one_exchange(want, modify_reply(LDAP_NO_SUCH_OBJECT), [&](LDAP *ld) {
        // Here the id comes back through a pointer and the return value only tells whether the
        // request was sent. The server's code is read from the message, which ldap_result2error
        // also releases because of its last argument.
        int msgid = -1;
        EXPECT_EQ(ldap_modify_ext(ld, "cn=b", mods, nullptr, nullptr, &msgid), LDAP_SUCCESS);
        EXPECT_EQ(msgid, 1);
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &res),
                  static_cast<int>(LDAP_RES_MODIFY));
        return ldap_result2error(ld, res, 1);
    });
    EXPECT_EQ(code, LDAP_NO_SUCH_OBJECT);
}

TEST(ModifyRequest, RefusedBeforeAnIdIsTaken)
{
    // The list is valid but empty, so the refusals below come from the argument under test: the
    // missing DN, the missing place for the id, or the critical client control.
    LDAPMod *none[] = {nullptr};
    LDAPControl critical = make_control("1.2.3", 1);
    LDAPControl *cctrls[] = {&critical, nullptr};
    const int P = LDAP_PARAM_ERROR, N = LDAP_NOT_SUPPORTED;
    int msgid = 0;
    // The first two arguments are the value returned and the code left in the handle. They are
    // equal for the _ext forms, while ldap_modify returns -1 and leaves the code in the handle
    // only.
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_modify_ext(ld, nullptr, none, nullptr, nullptr, &msgid);
    });
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_modify_ext(ld, "cn=a", none, nullptr, nullptr, nullptr);
    });
    expect_refused(N, N, [&](LDAP *ld) {
        return ldap_modify_ext_s(ld, "cn=a", none, nullptr, cctrls);
    });
    expect_refused(-1, P, [&](LDAP *ld) { return ldap_modify(ld, nullptr, none); });
    // Without a handle there is nowhere to store a code, so only the return value can be checked.
    EXPECT_EQ(ldap_modify_s(nullptr, "cn=a", none), LDAP_PARAM_ERROR);
    // The calls above were given this variable, and it must still hold its starting value, which
    // shows that no id was written on refusal.
    EXPECT_EQ(msgid, 0);
    // The two trace lines show that the old form passes its arguments on to the _ext form, so the
    // check for a DN is reached there.
    EXPECT_EQ(trace_of([&](LDAP *ld) { return ldap_modify(ld, nullptr, none); }),
              "ldap_modify\nldap_modify_ext\n");
}

TEST(ModifyRequest, EveryAllocationFailureOfAnExchangeIsReported)
{
    // The list mixes a change that has two values with one that has none, so the sweep covers both
    // ways of writing a value set.
    char *texts[] = {const_cast<char *>("a"), const_cast<char *>("b"), nullptr};
    LDAPMod rep{LDAP_MOD_REPLACE, const_cast<char *>("mail"), {}};
    rep.mod_values = texts;
    LDAPMod del{LDAP_MOD_DELETE, const_cast<char *>("cn"), {}};
    LDAPMod *mods[] = {&rep, &del, nullptr};
    sweep_exchange(modify_reply(LDAP_SUCCESS), LDAP_SUCCESS, [&](LDAP *ld) {
        return ldap_modify_ext_s(ld, "cn=a,dc=x", mods, nullptr, nullptr);
    });
}

// ---- ldap_mods_free ---------------------------------------------------------

namespace {

char *copy(const char *s) { return lber::dup_bytes(s, std::strlen(s)); }

// A modification as an application builds one for the library to release:
// every part from the library's allocator.
LDAPMod *new_mod(int op, const char *type, int nvalues)
{
    // The zeroed block matters: a modification without a value array is returned early and must
    // have a null pointer there for the release to skip.
    auto *m = static_cast<LDAPMod *>(ber_memcalloc(1, sizeof(LDAPMod)));
    m->mod_op = op;
    m->mod_type = type != nullptr ? copy(type) : nullptr;
    if (nvalues < 0) return m;  // no value array
    if ((op & LDAP_MOD_BVALUES) != 0) {
        // One slot more than there are values is reserved for the null that ends the list. The
        // loop fills only the first nvalues slots, so the last must already be null when the array
        // is handed out.
        m->mod_bvalues = lber::alloc_array<berval *>(static_cast<std::size_t>(nvalues) + 1);
        for (int i = 0; i < nvalues; ++i) {
            // The value starts with a zero byte, so only a copy made by length preserves it. Each
            // duplicate owns its structure and its bytes, and both have to be released.
            berval bv{2, const_cast<char *>("\0v")};
            m->mod_bvalues[i] = ber_bvdup(&bv);
        }
    } else {
        m->mod_values = lber::alloc_array<char *>(static_cast<std::size_t>(nvalues) + 1);
        for (int i = 0; i < nvalues; ++i) m->mod_values[i] = copy("value");
    }
    return m;
}

}  // namespace

TEST(ModsFree, ReleasesEveryModificationAndTheArrayOnlyWhenAsked)
{
    // The test driver fails any test that leaves a block behind, and a
    // block released twice or with the wrong function shows under the
    // sanitizers: each list below must be gone exactly once.
    for (int freemods : {0, 1}) {
        SCOPED_TRACE(freemods);
        const long before = outstanding();
        auto **mods = lber::alloc_array<LDAPMod *>(6);
        // The five entries cover text values, counted values, no value array with and without the
        // counted flag, and a missing type. The sixth slot is not assigned and ends the list.
        mods[0] = new_mod(LDAP_MOD_ADD, "cn", 2);
        mods[1] = new_mod(LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, "photo", 3);
        mods[2] = new_mod(LDAP_MOD_DELETE, "seeAlso", -1);
        mods[3] = new_mod(LDAP_MOD_DELETE | LDAP_MOD_BVALUES, "photo", -1);
        mods[4] = new_mod(LDAP_MOD_ADD, nullptr, 1);
        ldap_mods_free(mods, freemods);
        if (freemods == 0) {
            // One block above the starting count means that the modifications and their contents
            // are gone and only the array remains.
            EXPECT_EQ(outstanding(), before + 1) << "the array is left to the caller";
            EXPECT_EQ(mods[5], nullptr);
            // With freemods 0 the array still belongs to the caller. Doing this in the other round
            // would release it twice.
            ber_memfree(mods);
        }
        EXPECT_EQ(outstanding(), before);
    }
    // A null list must be accepted even when the array itself is to be released.
    ldap_mods_free(nullptr, 1);
}
