// ExtendedRequests as a server receives them, the synchronous form with
// the response's name and value, the refusals, and the decoding of extended
// and partial responses, good, odd and broken; allocation failures of both.
#include <gtest/gtest.h>

#include <string>

#include "message_builder.h"
#include "request_exchange.h"

namespace {

using namespace testsupport;

using Handle = lber::Holder<LDAP, ldap_int_destroy_handle>;

constexpr const char *kOid = "1.3.6.1.4.1.4203.1.11.3";

// The message ID is always 1, so the bytes match only the first request sent on a handle. Controls
// stand beside the request inside the message, not among its fields.
Bytes extended_request(const Bytes &fields, const Bytes &controls = {})
{
    return wire::message(1, wire::tlv(0x77, fields), controls);
}

// An ExtendedResponse's contents: the result fields, then what `tail` adds.
Bytes extended_response(int code, const Bytes &tail = {}, const std::string &matched = "",
                        const std::string &text = "")
{
    // This is the response alone. Callers add the message ID, either with wire::message for a
    // reply on the wire or through raw_message for a message parsed directly.
    return wire::tlv(0x78, wire::cat({wire::enumerated(code), wire::octets(matched),
                                      wire::octets(text), tail}));
}

// Outputs start as this marker, so that one left untouched shows.
const auto kUntouched = reinterpret_cast<void *>(1);

// Separates three states: "?" for an output never written, "-" for NULL, and the text itself,
// which may be empty. The marker has to be tested first, since it is not NULL and must not be
// dereferenced.
std::string shown(const char *s)
{
    if (s == kUntouched) return "?";
    return s != nullptr ? s : "-";
}
// The octets are printed in hex, counted by bv_len, so zeros inside a value remain visible: "a\0"
// with length 2 gives "[61 00]". An empty value gives "[]" and a missing one "-".
std::string shown(const berval *bv)
{
    if (bv == kUntouched) return "?";
    return bv != nullptr ? "[" + hex(Bytes(bv->bv_val, bv->bv_val + bv->bv_len)) + "]" : "-";
}

// A handle of protocol version 3 that the test owns.
Handle v3_handle()
{
    // Version 3 is set explicitly because extended operations are refused on a version 2 handle.
    // The returned Handle is empty if ldap_create failed, which its users check before going on.
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    if (ld != nullptr) ld->ld_options.ldo_version = LDAP_VERSION3;
    return Handle(ld);
}

}  // namespace

TEST(ExtendedRequest, SentWithAndWithoutValueAndTheAnswerHandedOut)
{
    // The explicit length keeps the zero octets at both ends. Built from the literal alone, the
    // string would stop at the first zero and be empty.
    const std::string data("\0id\0", 4);
    berval value{4, const_cast<char *>(data.data())};
    // Length 0 with no data still means that there is a value. It is sent as an empty field, while
    // a NULL berval pointer leaves the field out.
    berval empty{0, nullptr};
    LDAPControl c = make_control("1.2.5", 0);
    LDAPControl *sctrls[] = {&c, nullptr};
    LDAPControl critical = make_control("1.2.6", 1);
    LDAPControl *cctrls[] = {&critical, nullptr};
    // In the request the name has tag 0x80 and the value 0x81; in the response they are 0x8a and
    // 0x8b. The request's name is the same in every case, so it is built once.
    const Bytes name = wire::octets(kOid, 0x80);
    // `want` is the complete request expected on the wire and `reply` the bytes that answer it.
    // `answer` joins the return code and both outputs into one string, so a mismatch shows all
    // three together.
    struct Case {
        const char *what;
        berval *reqdata;
        LDAPControl **sctrls;
        LDAPControl **cctrls;
        Bytes want;
        Bytes reply;
        std::string answer;  // "code oid value"
    };
    // In the last case the server answers with error 2 and a name. The call returns the 2 and
    // still hands out "1.9": a server error does not suppress the outputs, unlike a response that
    // cannot be decoded.
    const Case cases[] = {
        {"with a value; the answer's name and value", &value, nullptr, nullptr,
         extended_request(wire::cat({name, wire::octets(data, 0x81)})),
         wire::message(1, extended_response(0, wire::cat({wire::octets("1.9", 0x8a),
                                                          wire::octets(std::string("a\0", 2), 0x8b)}))),
         "0 1.9 [61 00]"},
        {"without a value; an answer without either", nullptr, nullptr, nullptr,
         extended_request(name), wire::message(1, extended_response(0)), "0 - -"},
        {"an empty value is sent", &empty, nullptr, nullptr,
         extended_request(wire::cat({name, wire::octets("", 0x81)})),
         wire::message(1, extended_response(0, wire::octets("", 0x8b))), "0 - []"},
        {"server controls; critical client controls are not looked at", nullptr, sctrls, cctrls,
         extended_request(name, one_control("1.2.5")), wire::message(1, extended_response(0)),
         "0 - -"},
        {"the server's error comes back with the name it sent", nullptr, nullptr, nullptr,
         extended_request(name),
         wire::message(1, extended_response(LDAP_PROTOCOL_ERROR, wire::octets("1.9", 0x8a))),
         "2 1.9 -"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string got;
        one_exchange(k.want, k.reply, [&](LDAP *ld) {
            // Both outputs start as the marker, so a "-" in the answer proves that the call wrote
            // NULL there and did not just leave the variable alone.
            char *oid = static_cast<char *>(kUntouched);
            berval *ret = static_cast<berval *>(kUntouched);
            const int rc = ldap_extended_operation_s(ld, kOid, k.reqdata, k.sctrls, k.cctrls, &oid, &ret);
            got = std::to_string(rc) + " " + shown(oid) + " " + shown(ret);
            // The caller owns both outputs, and each has its own free function. The guards keep
            // the marker, which was never allocated, away from them; NULL may pass.
            if (oid != kUntouched) ldap_memfree(oid);
            if (ret != kUntouched) ber_bvfree(ret);
            return rc;
        });
        // Checked outside the lambda, once the exchange is over, which is why `got` is declared
        // before it.
        EXPECT_EQ(got, k.answer);
    }
    // The asynchronous form sends despite a critical client control.
    EXPECT_EQ(one_exchange(extended_request(name), {},
                           [&](LDAP *ld) {
                               int msgid = -1;
                               // Success gives the message ID and an error a number below -99, so
                               // the two cannot be confused: code 2 would come out as -102. The ID
                               // starts as -1, so a success that failed to store it would show as
                               // well.
                               const int rc = ldap_extended_operation(ld, kOid, nullptr, nullptr,
                                                                      cctrls, &msgid);
                               return rc == LDAP_SUCCESS ? msgid : -100 - rc;
                           }),
              1);
}

TEST(ExtendedRequest, RefusedBeforeAnythingIsSent)
{
    const int P = LDAP_PARAM_ERROR, N = LDAP_NOT_SUPPORTED;
    // These outputs are shared by all the calls below and checked at the end, so a single refused
    // call that wrote to one of them fails the test.
    int msgid = 0;
    char *oid = nullptr;
    berval *data = nullptr;
    expect_refused(N, N, [&](LDAP *ld) {
        return ldap_extended_operation(ld, kOid, nullptr, nullptr, nullptr, &msgid);
    }, LDAP_VERSION2);
    expect_refused(N, N, [&](LDAP *ld) {
        return ldap_extended_operation_s(ld, kOid, nullptr, nullptr, nullptr, &oid, &data);
    }, LDAP_VERSION2);
    // An empty OID is refused just as a missing one is.
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_extended_operation(ld, "", nullptr, nullptr, nullptr, &msgid);
    });
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_extended_operation(ld, nullptr, nullptr, nullptr, nullptr, &msgid);
    });
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_extended_operation(ld, kOid, nullptr, nullptr, nullptr, nullptr);
    });
    // The synchronous form needs a place for the name and one for the value. Leaving out either is
    // refused, even if the caller has no use for it.
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_extended_operation_s(ld, kOid, nullptr, nullptr, nullptr, &oid, nullptr);
    });
    expect_refused(P, P, [&](LDAP *ld) {
        return ldap_extended_operation_s(ld, kOid, nullptr, nullptr, nullptr, nullptr, &data);
    });
    // Called directly, since the helper supplies a handle of its own. Without a handle there is
    // nowhere to store the error, so the return value is all the caller gets.
    EXPECT_EQ(ldap_extended_operation(nullptr, kOid, nullptr, nullptr, nullptr, &msgid), P);
    EXPECT_EQ(msgid, 0);
    // The two trace lines show that the synchronous form hands the request to the asynchronous
    // one. The empty OID is refused only after both functions have been entered.
    EXPECT_EQ(trace_of([&](LDAP *ld) {
                  return ldap_extended_operation_s(ld, "", nullptr, nullptr, nullptr, &oid, &data);
              }),
              "ldap_extended_operation_s\nldap_extended_operation\n");
    EXPECT_EQ(oid, nullptr);
    EXPECT_EQ(data, nullptr);
}

TEST(ExtendedRequest, NoServerGives81AndNoAnswer)
{
    LDAP *ld = session_for(unreachable_url());
    ASSERT_NE(ld, nullptr);
    // The marker shows that the outputs are set to NULL when the server cannot be reached. A
    // caller may then free them unconditionally, without having initialised them.
    char *oid = static_cast<char *>(kUntouched);
    berval *data = static_cast<berval *>(kUntouched);
    EXPECT_EQ(ldap_extended_operation_s(ld, kOid, nullptr, nullptr, nullptr, &oid, &data),
              LDAP_SERVER_DOWN);
    EXPECT_EQ(oid, nullptr);
    EXPECT_EQ(data, nullptr);
    // This session is a plain pointer with no Holder around it, so it has to be released by hand.
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

TEST(ExtendedRequest, EveryAllocationFailureOfAnExchangeIsReported)
{
    // The bytes are fixed and can answer every round, because each request is expected to have
    // message ID 1.
    const Bytes reply = wire::message(
        1, extended_response(0, wire::cat({wire::octets("1.9", 0x8a), wire::octets("v", 0x8b)})));
    berval value{3, const_cast<char *>("abc")};
    sweep_exchange(reply, LDAP_SUCCESS, [&](LDAP *ld) {
        char *oid = nullptr;
        berval *data = nullptr;
        const int rc = ldap_extended_operation_s(ld, kOid, &value, nullptr, nullptr, &oid, &data);
        // A round may fail, but it may not claim success with part of the answer missing: whenever
        // the code is 0, both the name and the value must be there. "[76]" is the letter v.
        if (rc == LDAP_SUCCESS) {
            EXPECT_EQ(shown(oid) + " " + shown(data), "1.9 [76]");
        }
        // Runs after failures too, so that a round leaves nothing allocated. The outputs started
        // as NULL, which both functions accept.
        ldap_memfree(oid);
        ber_bvfree(data);
        return rc;
    });
}

// ---- Responses ---------------------------------------------------------------

namespace {

// What a parse gave, "|"-separated: return value, the handle's error, the
// outputs ("." when none were asked for), the handle's matched DN and text.
std::string parse_result(LDAP *ld, LDAPMessage *res, bool want_outputs)
{
    char *oid = static_cast<char *>(kUntouched);
    berval *value = static_cast<berval *>(kUntouched);
    // -7 is not a code that these parses give, so finding it afterwards means that the handle's
    // error was not written.
    ld->ld_errno = -7;
    // The last argument is 0 because the caller parses the same message twice and frees it itself.
    const int rc = want_outputs ? ldap_parse_extended_result(ld, res, &oid, &value, 0)
                                : ldap_parse_extended_result(ld, res, nullptr, nullptr, 0);
    std::string s = std::to_string(rc) + "|" + std::to_string(ld->ld_errno);
    s += want_outputs ? "|" + shown(oid) + "|" + shown(value) : "|.|.";
    // Read from the handle after the parse: an empty text prints as nothing and NULL as "-".
    // "0|53|-|-||" therefore means a successful decode, server code 53, no name or value, and an
    // empty matched DN and text.
    s += "|" + shown(ld->ld_matched) + "|" + shown(ld->ld_error);
    // After a failure there is nothing to free. The expected strings require NULL for both outputs
    // then.
    if (want_outputs && rc == LDAP_SUCCESS) {
        ldap_memfree(oid);
        ber_bvfree(value);
    }
    return s;
}

}  // namespace

TEST(ParseExtendedResult, HandsOutTheNameAndValueAndLeavesTheCodeInTheHandle)
{
    const Bytes name = wire::octets("1.2.3", 0x8a);
    const Bytes value = wire::octets(std::string("\0v", 2), 0x8b);
    // The referral has a tag of its own and stands before the name and value, so the parser has to
    // step over it to reach them.
    const Bytes referral = wire::seq({wire::octets("ldap://b/")}, 0xa3);
    struct Case {
        const char *what;
        Bytes contents;  // after the message id
        std::string want;
    };
    // The return value tells about decoding and ld_errno about the server, hence "0|53" and
    // "0|10". Where a field stands matters: the same broken name is ignored behind the response,
    // giving 0, but gives 84 inside it. The handle's texts show how far decoding got: a broken
    // name leaves them empty, because the result fields were read before it, while a response cut
    // in its header leaves them NULL.
    const Case cases[] = {
        {"name and value", extended_response(0, wire::cat({name, value}), "dc=m", "fine"),
         "0|0|1.2.3|[00 76]|dc=m|fine"},
        {"neither", extended_response(LDAP_UNWILLING_TO_PERFORM), "0|53|-|-||"},
        {"a value alone", extended_response(0, value), "0|0|-|[00 76]||"},
        {"a referral before them", extended_response(LDAP_REFERRAL, wire::cat({referral, name, value})),
         "0|10|1.2.3|[00 76]||"},
        {"controls after the response are not its name",
         wire::cat({extended_response(0), wire::seq({wire::seq({wire::octets("1.2")})}, 0xa0),
                    name}),
         "0|0|-|-||"},
        {"a name that claims more octets than there are: nothing handed out",
         wire::cat({wire::tlv(0x78, wire::cat({wire::enumerated(0), wire::octets(""),
                                                wire::octets("t")})),
                    Bytes{0x8a, 0x05, '1'}}),
         "0|0|-|-||t"},
        {"a broken name inside the response",
         wire::tlv(0x78, wire::cat({wire::enumerated(0), wire::octets(""), wire::octets(""),
                                    Bytes{0x8a, 0x05, '1'}})),
         "84|84|-|-||"},
        {"a broken value after a good name",
         wire::tlv(0x78, wire::cat({wire::enumerated(0), wire::octets(""), wire::octets(""), name,
                                    Bytes{0x8b, 0x81}})),
         "84|84|-|-||"},
        {"a response cut inside its header", Bytes{0x78, 0x09, 0x0a, 0x01}, "84|84|-|-|-|-"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // A new handle for each case, so that the matched DN and text of an earlier case cannot be
        // mistaken for this one's.
        Handle owner = v3_handle();
        LDAP *ld = owner.get();
        ASSERT_NE(ld, nullptr);
        LDAPMessage *res = raw_message(1, LDAP_RES_EXTENDED, k.contents);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(parse_result(ld, res, true), k.want);
        // Without outputs the same answer, and what was decoded is dropped
        // (the leak check sees it); the message was not moved by the first.
        std::string without = k.want;
        // Finds the third and fourth fields and replaces them. In "0|53|-|-||" the second bar is
        // at 4, so oid_at is 5, and matched_at is 8, the bar before the matched DN. Replacing the
        // three characters between them gives "0|53|.|.||".
        const std::size_t oid_at = without.find('|', without.find('|') + 1) + 1;
        const std::size_t matched_at = without.find('|', without.find('|', oid_at) + 1);
        without.replace(oid_at, matched_at - oid_at, ".|.");
        EXPECT_EQ(parse_result(ld, res, false), without);
        free_chain(res);
    }
}

TEST(ParseExtendedResult, RefusesOtherMessagesAndVersion2)
{
    Handle owner = v3_handle();
    LDAP *ld = owner.get();
    ASSERT_NE(ld, nullptr);
    // A well-formed bind response, so its type is the only reason to refuse it.
    LDAPMessage *bind = raw_message(1, LDAP_RES_BIND, wire::tlv(0x61, wire::cat({wire::enumerated(0),
                                                                                  wire::octets(""),
                                                                                  wire::octets("")})));
    LDAPMessage *ext = raw_message(1, LDAP_RES_EXTENDED, extended_response(0));
    // The marker stays in place through every refusal below and is checked once after the last of
    // them.
    char *oid = static_cast<char *>(kUntouched);
    berval *value = nullptr;
    // All the refused calls pass 1 to have the message freed, yet it must survive them: `ext` is
    // used again and again, and `bind` is freed at the end.
    EXPECT_EQ(ldap_parse_extended_result(ld, bind, &oid, &value, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ld->ld_errno, LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_extended_result(ld, nullptr, &oid, &value, 1), LDAP_PARAM_ERROR);
    // The partial parser does not accept a final response, although the name and value have the
    // same tags in both kinds of message.
    EXPECT_EQ(ldap_parse_extended_partial(ld, ext, &oid, &value, nullptr, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_extended_result(nullptr, ext, &oid, &value, 1), LDAP_PARAM_ERROR);
    // The version is read from the handle at the time of the call, so changing it is enough for
    // the message to be refused with a different code.
    ld->ld_options.ldo_version = LDAP_VERSION2;
    EXPECT_EQ(ldap_parse_extended_result(ld, ext, &oid, &value, 1), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ld->ld_errno, LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ldap_parse_extended_partial(ld, ext, &oid, &value, nullptr, 1), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(oid, static_cast<char *>(kUntouched)) << "outputs untouched by a refusal";
    // The trace line is written before the arguments are checked, so it appears although the
    // missing message is then refused.
    EXPECT_EQ(trace_of([&](LDAP *h) { return ldap_parse_extended_partial(h, nullptr, nullptr, nullptr, nullptr, 0); }),
              "ldap_parse_extended_result\n");
    // freeit releases the message after a decode; the leak check sees it.
    ld->ld_options.ldo_version = LDAP_VERSION3;
    EXPECT_EQ(ldap_parse_extended_result(ld, ext, nullptr, nullptr, 1), LDAP_SUCCESS);
    free_chain(bind);
}

TEST(ParseExtendedPartial, HandsOutNameValueAndControls)
{
    const Bytes name = wire::octets("1.2.3", 0x8a);
    const Bytes value = wire::octets("val", 0x8b);
    // One control with every part present: OID 1.7, a true criticality and the value "cv". The
    // loop below prints it as "1.7!cv", where the exclamation mark stands for critical.
    const Bytes controls =
        wire::seq({wire::seq({wire::octets("1.7"), wire::tlv(0x01, {0xff}), wire::octets("cv")})}, 0xa0);
    struct Case {
        const char *what;
        Bytes contents;
        bool want_controls;
        std::string want;  // "rc|oid|value|controls|ld_errno"
    };
    // A partial response carries no result code, so success leaves ld_errno at -7. A response
    // broken in itself gives 84 both as the return value and in the handle. Malformed controls
    // also return 84, but the handle keeps its -7, and the name and value that were already
    // decoded are withheld.
    const Case cases[] = {
        {"everything", wire::cat({wire::tlv(0x79, wire::cat({name, value})), controls}), true,
         "0|1.2.3|[76 61 6c]|1.7!cv|-7"},
        {"controls not asked for", wire::cat({wire::tlv(0x79, wire::cat({name, value})), controls}),
         false, "0|1.2.3|[76 61 6c]|-|-7"},
        {"an empty response with controls", wire::cat({wire::tlv(0x79, {}), controls}), true,
         "0|-|-|1.7!cv|-7"},
        {"a name after the response belongs to nobody",
         wire::cat({wire::tlv(0x79, {}), name}), true, "0|-|-|-|-7"},
        {"unknown fields inside the response are passed over",
         wire::cat({wire::tlv(0x79, wire::cat({name, value, wire::octets("x", 0x8c)})), controls}),
         true, "0|1.2.3|[76 61 6c]|1.7!cv|-7"},
        {"malformed controls: nothing handed out, the handle's error untouched",
         wire::cat({wire::tlv(0x79, wire::cat({name, value})), Bytes{0xa0, 0x03, 0x30, 0x01, 0x04}}),
         true, "84|-|-|-|-7"},
        {"a broken name", wire::cat({wire::tlv(0x79, Bytes{0x8a, 0x09, '1'}), controls}), true,
         "84|-|-|-|84"},
        {"a broken response", Bytes{0x79, 0x05, 0x8a}, true, "84|-|-|-|84"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Handle owner = v3_handle();
        LDAP *ld = owner.get();
        ASSERT_NE(ld, nullptr);
        LDAPMessage *res = raw_message(1, LDAP_RES_EXTENDED_PARTIAL, k.contents);
        ASSERT_NE(res, nullptr);
        char *oid = static_cast<char *>(kUntouched);
        berval *val = static_cast<berval *>(kUntouched);
        // Starts as the marker so that it is not dereferenced when the parse leaves it alone, as
        // it does when controls are not asked for.
        LDAPControl **ctrls = static_cast<LDAPControl **>(kUntouched);
        ld->ld_errno = -7;
        const int rc = ldap_parse_extended_partial(ld, res, &oid, &val, k.want_controls ? &ctrls : nullptr, 0);
        std::string got = std::to_string(rc) + "|" + shown(oid) + "|" + shown(val) + "|";
        // One "-" covers three situations: controls not asked for, none found, and an output not
        // written. Only the last two can follow from a parse that was given `ctrls`.
        if (!k.want_controls || ctrls == nullptr || ctrls == kUntouched) {
            got += "-";
        } else {
            // The array ends with a NULL pointer. The value is copied by its length and does not
            // need a terminating zero.
            for (LDAPControl **c = ctrls; *c != nullptr; ++c)
                got += std::string((*c)->ldctl_oid) + ((*c)->ldctl_iscritical ? "!" : "") +
                       std::string((*c)->ldctl_value.bv_val, (*c)->ldctl_value.bv_len);
            ldap_controls_free(ctrls);
        }
        got += "|" + std::to_string(ld->ld_errno);
        EXPECT_EQ(got, k.want);
        if (oid != kUntouched) ldap_memfree(oid);
        if (val != kUntouched) ber_bvfree(val);
        // Every parse here passes 0 as its last argument, so the message is still the test's to
        // free.
        free_chain(res);
    }
}

TEST(ParseExtended, EveryAllocationFailureIsCleanedUp)
{
    Handle owner = v3_handle();
    LDAP *ld = owner.get();
    ASSERT_NE(ld, nullptr);
    // The same name and value go into both messages, so the two sweeps can be compared directly.
    const Bytes tail = wire::cat({wire::octets("1.2.3", 0x8a), wire::octets("val", 0x8b)});
    // Both messages are built before the sweeps, so that only allocations made by the parsers can
    // fail.
    LDAPMessage *result =
        raw_message(1, LDAP_RES_EXTENDED, extended_response(0, tail, "dc=m", "text"));
    LDAPMessage *partial = raw_message(
        1, LDAP_RES_EXTENDED_PARTIAL,
        wire::cat({wire::tlv(0x79, tail), one_control("1.7")}));
    ASSERT_NE(result, nullptr);
    ASSERT_NE(partial, nullptr);
    sweep_allocations([&](long k) {
        char *oid = nullptr;
        berval *val = nullptr;
        const int rc = ldap_parse_extended_result(ld, result, &oid, &val, 0);
        if (k == 0) {
            EXPECT_EQ(rc, LDAP_SUCCESS);
        }
        // Any round that reports success must deliver the complete pair. A failed copy has to turn
        // into an error with both outputs NULL, never into half an answer.
        if (rc == LDAP_SUCCESS) {
            EXPECT_EQ(shown(oid) + " " + shown(val), "1.2.3 [76 61 6c]");
        } else {
            EXPECT_EQ(rc, LDAP_DECODING_ERROR);
            EXPECT_EQ(oid, nullptr);
            EXPECT_EQ(val, nullptr);
        }
        ldap_memfree(oid);
        ber_bvfree(val);
        ber_memfree(ld->ld_error);
        ber_memfree(ld->ld_matched);
        // The handle lives through all the rounds. With the pointers cleared, the next parse does
        // not free texts that are already gone.
        ld->ld_error = ld->ld_matched = nullptr;
    });
    // The partial message has no matched DN or text, so this sweep has no handle strings to
    // release between rounds. It does have a control, whose array must also be NULL after a
    // failure.
    sweep_allocations([&](long k) {
        char *oid = nullptr;
        berval *val = nullptr;
        LDAPControl **ctrls = nullptr;
        const int rc = ldap_parse_extended_partial(ld, partial, &oid, &val, &ctrls, 0);
        // Round 0 has to succeed and must deliver the controls, or the sweep would never exercise
        // their decoding.
        if (k == 0) {
            EXPECT_EQ(rc, LDAP_SUCCESS);
            EXPECT_NE(ctrls, nullptr);
        }
        if (rc != LDAP_SUCCESS) {
            EXPECT_TRUE(rc == LDAP_DECODING_ERROR || rc == LDAP_NO_MEMORY) << rc;
            EXPECT_EQ(oid, nullptr);
            EXPECT_EQ(val, nullptr);
            EXPECT_EQ(ctrls, nullptr);
        }
        ldap_memfree(oid);
        ber_bvfree(val);
        ldap_controls_free(ctrls);
    });
    // The parses kept both messages for reuse, so they are released only after the last round.
    free_chain(result);
    free_chain(partial);
}
