// Bind requests as sent (exact bytes, version rules, the default bind DN),
// the checks ldap_sasl_bind makes before anything is sent, the decoding of
// bind responses, the SASL and TLS entry points, and the rule that no debug
// output shows a password.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Before ber_input.h (through ldap_messages.h): its step kinds would shadow
// testsupport::Bytes.
#include "scripted_io.h"

#include "alloc_hooks.h"
#include "ldap-int.h"
#include "ldap_messages.h"
#include "ldap_pvt.h"
#include "mock_server.h"
#include "print_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Handle = ldapint::Holder<LDAP, ldap_int_destroy_handle>;
using testsupport::message;

// Makes a handle without a server URL, for tests that look at encoding, decoding and argument
// checks. The version goes straight into the option field, and the owning wrapper destroys the
// handle when it leaves scope.
Handle new_handle(int version = LDAP_VERSION3)
{
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    if (ld != nullptr) ld->ld_options.ldo_version = version;
    return Handle(ld);
}

// Stops at the first zero byte, so contents that hold zeros, such as the PLAIN credentials below,
// have to be written out as Bytes.
Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

// An empty part adds nothing, which is how a request without controls ends right after the bind
// operation.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A primitive element with a short length.
Bytes prim(std::uint8_t tag, const Bytes &contents)
{
    // The braces build a two-element vector of tag and length; tag 0x80 with "pw" becomes 80 02 70
    // 77. The length must stay below 128, because a larger single byte would be read as the start
    // of a long-form length.
    Bytes out{tag, static_cast<std::uint8_t>(contents.size())};
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// A sequence as a handle's elements close it: minimal lengths (handles
// encode with LBER_USE_DER). Every request here is shorter than 128 bytes.
Bytes seq(std::uint8_t tag, const Bytes &contents) { return prim(tag, contents); }

// Builds the whole message around an encoded authentication choice. Id 1, version 3, an empty DN
// and an empty password give 30 0c 02 01 01 60 07 02 01 03 04 00 80 00: seven bytes inside the
// bind, twelve inside the message.
Bytes bind_message(int msgid, int version, const char *dn, const Bytes &auth,
                   const Bytes &controls = {})
{
    // The id and the version are each written as one content byte, so an id has to stay below 128
    // to remain a positive integer.
    return seq(0x30, cat({prim(0x02, {static_cast<std::uint8_t>(msgid)}),
                          seq(0x60, cat({prim(0x02, {static_cast<std::uint8_t>(version)}),
                                         prim(0x04, text(dn)), auth})),
                          controls}));
}

// Copies what has been written so far, from the start of the buffer to the write position, so the
// result stays valid after the element is freed.
Bytes sent(BerElement *ber)
{
    return Bytes(reinterpret_cast<std::uint8_t *>(ber->ber_buf),
                 reinterpret_cast<std::uint8_t *>(ber->ber_ptr));
}

// The length is given separately so that a value may contain zero bytes. The struct only borrows
// the caller's memory and must not go to ber_bvfree.
berval value(const char *s, std::size_t n) { return berval{static_cast<ber_len_t>(n), const_cast<char *>(s)}; }

// The control has no value, so its encoding is the OID and, where it applies, the criticality. The
// OID is borrowed from the caller.
LDAPControl control(const char *oid, int critical)
{
    return LDAPControl{const_cast<char *>(oid), {0, nullptr}, static_cast<char>(critical)};
}

}  // namespace

// ---- The request -----------------------------------------------------------

TEST(BindRequest, BytesOfEveryForm)
{
    // An array rather than a literal, because the option field takes a pointer to non-const
    // characters.
    char defdn[] = "cn=default";
    berval pw = value("pw", 2);
    berval empty = value("", 0);
    // The length has to be spelled out: the value starts with a zero byte, so strlen would find it
    // empty.
    berval sasl = value("\0u\0p", 4);
    LDAPControl c = control("1.2.3", 0);
    LDAPControl *ctrls[] = {&c, nullptr};
    struct Case {
        const char *what;
        int version;
        const char *dn;
        const char *mech;
        berval *cred;
        LDAPControl **sctrls;
        Bytes want;
    };
    const Case cases[] = {
        {"simple", 3, "cn=a", nullptr, &pw, nullptr,
         bind_message(1, 3, "cn=a", prim(0x80, text("pw")))},
        {"simple, version 2", 2, "cn=a", nullptr, &pw, nullptr,
         bind_message(1, 2, "cn=a", prim(0x80, text("pw")))},
        {"simple, empty password", 3, "cn=a", nullptr, &empty, nullptr,
         bind_message(1, 3, "cn=a", prim(0x80, {}))},
        {"no DN but a password: the default bind DN", 3, nullptr, nullptr, &pw, nullptr,
         bind_message(1, 3, "cn=default", prim(0x80, text("pw")))},
        {"no DN, no credentials: anonymous, an empty password", 3, nullptr, nullptr, nullptr,
         nullptr, bind_message(1, 3, "", prim(0x80, {}))},
        {"SASL with credentials", 3, "cn=a", "PLAIN", &sasl, nullptr,
         bind_message(1, 3, "cn=a", seq(0xa3, cat({prim(0x04, text("PLAIN")), prim(0x04, Bytes{0, 'u', 0, 'p'})})))},
        {"SASL with empty credentials: the mechanism only", 3, "cn=a", "EXTERNAL", &empty, nullptr,
         bind_message(1, 3, "cn=a", seq(0xa3, prim(0x04, text("EXTERNAL"))))},
        {"SASL without a DN does not take the default", 3, nullptr, "EXTERNAL", nullptr, nullptr,
         bind_message(1, 3, "", seq(0xa3, prim(0x04, text("EXTERNAL"))))},
        {"server controls", 3, "cn=a", nullptr, &pw, ctrls,
         bind_message(1, 3, "cn=a", prim(0x80, text("pw")), seq(0xa0, seq(0x30, prim(0x04, text("1.2.3")))))},
        {"a non-critical control is left out for version 2", 2, "cn=a", nullptr, &pw, ctrls,
         bind_message(1, 2, "cn=a", prim(0x80, text("pw")))},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Handle ld = new_handle(k.version);
        // The default DN is set for each case, not just the one that uses it. The cases that
        // expect an empty DN therefore show that the default was ignored, and not merely absent.
        ld->ld_options.ldo_defbinddn = defdn;
        BerElement *ber = ldap_int_bind_request(ld.get(), k.dn, k.mech, k.cred, k.sctrls);
        // The field is cleared before the handle is destroyed, and before an assertion can leave
        // the test, so that no cleanup sees a pointer to the array on the stack.
        ld->ld_options.ldo_defbinddn = nullptr;
        ASSERT_NE(ber, nullptr);
        EXPECT_EQ(sent(ber), k.want);
        // A new handle counts from 0 and each pass makes a new one, so the single request must
        // have taken id 1.
        EXPECT_EQ(ld->ld_msgid, 1u);
        ber_free(ber, 1);
    }
}

TEST(BindRequest, EachRequestTakesTheNextMessageId)
{
    Handle ld = new_handle();
    // The field holds the last id used, not the next one: 41 here must give 42 in the message.
    ld->ld_msgid = 41;
    BerElement *ber = ldap_int_bind_request(ld.get(), "", nullptr, nullptr, nullptr);
    ASSERT_NE(ber, nullptr);
    EXPECT_EQ(sent(ber), bind_message(42, 3, "", prim(0x80, {})));
    ber_free(ber, 1);
}

TEST(BindRequest, RefusedBeforeAnIdIsTaken)
{
    LDAPControl critical = control("1.2.3", 1);
    LDAPControl *ctrls[] = {&critical, nullptr};
    // A mechanism needs version 3; so does a critical control.
    for (bool with_mech : {true, false}) {
        Handle ld = new_handle(LDAP_VERSION2);
        // Each pass has one reason to be refused: either a mechanism without controls, or a simple
        // bind with a critical control.
        BerElement *ber = ldap_int_bind_request(ld.get(), "cn=a", with_mech ? "PLAIN" : nullptr,
                                                nullptr, with_mech ? nullptr : ctrls);
        EXPECT_EQ(ber, nullptr);
        EXPECT_EQ(ld->ld_errno, LDAP_NOT_SUPPORTED);
        // The id counter is compared for the mechanism case; for the control case the test asserts
        // the refusal and its code.
        if (with_mech) {
            EXPECT_EQ(ld->ld_msgid, 0u);
        }
    }
}

TEST(BindRequest, AllocationFailuresLeaveNothingBehind)
{
    Handle ld = new_handle();
    berval pw = value("secret", 6);
    LDAPControl c = control("1.2.3", 0);
    LDAPControl *ctrls[] = {&c, nullptr};
    // The same handle serves all the runs, so a failed attempt must leave it fit for the next one.
    // The run with k equal to 0 is the one that has to succeed.
    testsupport::sweep_allocations([&](long k) {
        // Cleared so that a code left by an earlier run cannot satisfy the check below.
        ld->ld_errno = 0;
        BerElement *ber = ldap_int_bind_request(ld.get(), "cn=a", nullptr, &pw, ctrls);
        if (k == 0) {
            ASSERT_NE(ber, nullptr);
        }
        if (ber == nullptr) {
            // Which of the two codes appears depends on the allocation that failed, so the test
            // accepts either but not an unset error.
            EXPECT_TRUE(ld->ld_errno == LDAP_NO_MEMORY || ld->ld_errno == LDAP_ENCODING_ERROR)
                << ld->ld_errno;
        }
        // This runs after a failed attempt too, with a null pointer.
        ber_free(ber, 1);
    });
}

// ---- The calls -------------------------------------------------------------

TEST(SaslBind, ChecksComeBeforeAnythingIsEncoded)
{
    LDAPControl critical = control("1.2.3", 1);
    LDAPControl *cctrls[] = {&critical, nullptr};
    Handle ld = new_handle();
    // A marker value: the comparison with 77 further down shows that no refused call wrote an id.
    int msgid = 77;
    // The control is a client control and critical, which is refused even with version 3. The next
    // call drops it and passes no place for the id instead, so each refusal has its own cause.
    EXPECT_EQ(ldap_sasl_bind(ld.get(), "cn=a", nullptr, nullptr, nullptr, cctrls, &msgid),
              LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ld->ld_errno, LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ldap_sasl_bind(ld.get(), "cn=a", nullptr, nullptr, nullptr, nullptr, nullptr),
              LDAP_PARAM_ERROR);
    EXPECT_EQ(ld->ld_errno, LDAP_PARAM_ERROR);
    Handle v2 = new_handle(LDAP_VERSION2);
    EXPECT_EQ(ldap_sasl_bind(v2.get(), "", "EXTERNAL", nullptr, nullptr, nullptr, &msgid),
              LDAP_NOT_SUPPORTED);
    berval *creds = nullptr;
    // No mechanism is named here, so what version 2 cannot satisfy is the request for the server's
    // credentials through the last argument.
    EXPECT_EQ(ldap_sasl_bind_s(v2.get(), "", nullptr, nullptr, nullptr, nullptr, &creds),
              LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ld->ld_msgid, 0u);
    EXPECT_EQ(v2->ld_msgid, 0u);
    EXPECT_EQ(msgid, 77);
    // With no handle the code can only be returned, not recorded.
    EXPECT_EQ(ldap_sasl_bind(nullptr, "", nullptr, nullptr, nullptr, nullptr, &msgid),
              LDAP_PARAM_ERROR);
}

TEST(OlderBind, OnlyTheSimpleMethodIsKnown)
{
    Handle ld = new_handle();
    // The cast gives the list a single element type, since LDAP_AUTH_SASL is a tag constant and
    // not a plain int. 0x81 is the direct neighbour of the simple method's 0x80.
    for (int method : {static_cast<int>(LDAP_AUTH_SASL), 0, 0x81, -1}) {
        SCOPED_TRACE(method);
        ld->ld_errno = 0;
        EXPECT_EQ(ldap_bind(ld.get(), "cn=a", "pw", method), -1);
        EXPECT_EQ(ld->ld_errno, LDAP_AUTH_UNKNOWN);
        // Cleared again between the calls, so that ldap_bind_s has to record the error itself. The
        // two report it differently: ldap_bind returns -1 and leaves the reason in the handle,
        // ldap_bind_s returns the reason as well.
        ld->ld_errno = 0;
        EXPECT_EQ(ldap_bind_s(ld.get(), "cn=a", "pw", method), LDAP_AUTH_UNKNOWN);
        EXPECT_EQ(ld->ld_errno, LDAP_AUTH_UNKNOWN);
    }
    EXPECT_EQ(ld->ld_msgid, 0u) << "nothing was encoded";
}

TEST(SaslLayer, InteractiveBindIsNotSupportedAndStartTlsNeedsVersion3)
{
    Handle v2 = new_handle(LDAP_VERSION2);
    // The version is checked before a connection is opened, which the empty default connection
    // confirms.
    EXPECT_EQ(ldap_start_tls_s(v2.get(), nullptr, nullptr), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(v2->ld_msgid, 0u) << "nothing was sent";
    EXPECT_EQ(v2->ld_defconn, nullptr) << "nothing was connected";

    Handle ld = new_handle();
    // A marker that a call recording its error would overwrite.
    ld->ld_errno = 7;
    // The mechanism list is not empty, so no lookup takes place and nothing needs a server. With
    // an empty list the call searches the root entry first, as the MechanismLookup test shows.
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), "", "DIGEST-MD5 PLAIN", nullptr, nullptr,
                                           LDAP_SASL_QUIET, nullptr, nullptr),
              LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ld->ld_errno, 7) << "the handle's error is untouched";
    EXPECT_EQ(ld->ld_msgid, 0u) << "nothing was sent";
    EXPECT_EQ(ldap_int_sasl_init(), 0);
    EXPECT_EQ(ldap_int_sasl_close(ld.get(), nullptr), 0);
}

// ---- Bind responses --------------------------------------------------------

namespace {

// A BindResponse: code, then optionally a referral and serverSaslCreds.
LDAPMessage *bind_response(int code, const char *creds, ber_len_t n, bool referral = false)
{
    return message(1, LDAP_RES_BIND, [=](BerElement *b) {
        // The sequence is opened here and closed by the last ber_printf, so the optional parts in
        // between land inside it. Their order matters: a BindResponse has the referral before the
        // server's credentials.
        if (ber_printf(b, "t{ess", LDAP_RES_BIND, code, "dc=m", "said") == -1) return -1;
        if (referral && ber_printf(b, "t{s}", LDAP_TAG_REFERRAL, "ldap://elsewhere/") == -1)
            return -1;
        // The credentials are written with an explicit length, so a zero byte inside them
        // survives.
        if (creds != nullptr && ber_printf(b, "to", LDAP_TAG_SASL_RES_CREDS, creds, n) == -1)
            return -1;
        return ber_printf(b, "N}");
    });
}

std::string bytes_of(const berval *bv)
{
    // A null pointer gives "(none)" and empty credentials give "", so the tests can tell the two
    // apart.
    return bv == nullptr ? "(none)" : std::string(bv->bv_val, bv->bv_len);
}

}  // namespace

TEST(ParseSaslBindResult, HandsOutTheServersCredentialsOnlyFor0And14)
{
    struct Case {
        int code;
        const char *creds;
        ber_len_t n;
        bool referral;
        std::string want;
    };
    // Credentials that come with any other code are dropped: a caller
    // releases them only when the exchange goes on or has succeeded, and
    // the test driver fails a test that leaks.
    const Case cases[] = {
        {0, "ok\0!", 4, false, std::string("ok\0!", 4)},
        {LDAP_SASL_BIND_IN_PROGRESS, "challenge", 9, true, "challenge"},
        {LDAP_SASL_BIND_IN_PROGRESS, nullptr, 0, false, "(none)"},
        {LDAP_INVALID_CREDENTIALS, nullptr, 0, false, "(none)"},
        {LDAP_INVALID_CREDENTIALS, "nonce", 5, false, "(none)"},
        {LDAP_REFERRAL, "nonce", 5, true, "(none)"},
        {LDAP_DECODING_ERROR, "nonce", 5, false, "(none)"},
        {LDAP_PARAM_ERROR, "nonce", 5, false, "(none)"},
        {LDAP_NOT_SUPPORTED, "nonce", 5, true, "(none)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        Handle ld = new_handle();
        LDAPMessage *res = bind_response(c.code, c.creds, c.n, c.referral);
        // Starts as an invalid pointer, so a parser that left it alone when there is nothing to
        // hand out would fail the test. It has to be set to null.
        berval *got = reinterpret_cast<berval *>(1);
        // The return value is the server's own result code, and the final 1 has the call release
        // the message. The last three cases use codes that the library also returns for its own
        // failures; they still have to come through with the matched DN and the text.
        EXPECT_EQ(ldap_parse_sasl_bind_result(ld.get(), res, &got, 1), c.code);
        EXPECT_EQ(ld->ld_errno, c.code);
        EXPECT_EQ(std::string(ld->ld_matched), "dc=m");
        EXPECT_EQ(std::string(ld->ld_error), "said");
        EXPECT_EQ(bytes_of(got), c.want);
        if (c.want == "(none)") {
            // The string comparison alone would also accept credentials that happen to read
            // "(none)".
            EXPECT_EQ(got, nullptr);
        }
        ber_bvfree(got);
    }
    // Without a place for them the credentials are dropped.
    Handle ld = new_handle();
    EXPECT_EQ(ldap_parse_sasl_bind_result(ld.get(), bind_response(0, "x", 1), nullptr, 1), 0);
}

TEST(ParseSaslBindResult, RefusesWhatIsNoBindResponse)
{
    Handle ld = new_handle();
    LDAPMessage *other = testsupport::result(1, LDAP_RES_SEARCH_RESULT, 0, "", "");
    berval *got = nullptr;
    // The message is to be released on success, but a refused call leaves it with the caller. The
    // same message can therefore be passed again below and is freed once at the end.
    EXPECT_EQ(ldap_parse_sasl_bind_result(ld.get(), other, &got, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ld->ld_errno, LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_sasl_bind_result(nullptr, other, &got, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_sasl_bind_result(ld.get(), nullptr, &got, 1), LDAP_PARAM_ERROR);
    ldap_msgfree(other);

    // Version 1 has no server credentials to ask for.
    Handle v1 = new_handle(LDAP_VERSION1);
    // This refusal leaves the handle's error as it was, unlike the one above for a wrong message
    // type, which records its code.
    v1->ld_errno = 7;
    LDAPMessage *res = bind_response(0, "x", 1);
    EXPECT_EQ(ldap_parse_sasl_bind_result(v1.get(), res, &got, 1), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(v1->ld_errno, 7);
    // The refusal did not consume the message, although release was asked for.
    ldap_msgfree(res);
}

TEST(ParseSaslBindResult, UndecodableResponseGives84)
{
    Handle ld = new_handle();
    // A matched DN that claims more octets than there are.
    const Bytes body = {0x61, 0x05, 0x0a, 0x01, 0x00, 0x04, 0x05};
    // The bytes are written raw, because ber_printf would compute correct lengths. The sequence
    // holds five bytes: a result code of 0 in three, then the header 04 05 with nothing behind it.
    // The readable code 0 must not be reported as success.
    LDAPMessage *res = message(1, LDAP_RES_BIND, [&](BerElement *b) {
        return static_cast<int>(ber_write(b, body.data(), static_cast<ber_len_t>(body.size()), 0));
    });
    berval *got = nullptr;
    EXPECT_EQ(ldap_parse_sasl_bind_result(ld.get(), res, &got, 0), LDAP_DECODING_ERROR);
    EXPECT_EQ(ld->ld_errno, LDAP_DECODING_ERROR);
    EXPECT_EQ(got, nullptr);
    ldap_msgfree(res);
}

TEST(ParseSaslBindResult, EveryAllocationFailureIsCleanedUp)
{
    Handle ld = new_handle();
    // Built before the sweep, so that the failures hit the parser and not the construction of its
    // input. It carries both a referral and credentials to take the parser through its optional
    // parts.
    LDAPMessage *res = bind_response(LDAP_SASL_BIND_IN_PROGRESS, "challenge", 9, true);
    testsupport::sweep_allocations([&](long k) {
        berval *got = nullptr;
        // The final 0 keeps the message alive, since each run parses the same one again.
        const int rc = ldap_parse_sasl_bind_result(ld.get(), res, &got, 0);
        if (k == 0) {
            EXPECT_EQ(bytes_of(got), "challenge");
        }
        EXPECT_TRUE(rc == LDAP_SASL_BIND_IN_PROGRESS || rc == LDAP_DECODING_ERROR ||
                    rc == LDAP_NO_MEMORY)
            << rc;
        // The credentials and the result code go together: a caller that sees an error has nothing
        // to release.
        if (rc != LDAP_SASL_BIND_IN_PROGRESS) {
            EXPECT_EQ(got, nullptr);
        }
        ber_bvfree(got);
        // The strings stored by this run are released and cleared, so the next run starts from a
        // handle that holds none.
        ber_memfree(ld->ld_error);
        ber_memfree(ld->ld_matched);
        ld->ld_error = ld->ld_matched = nullptr;
    });
    ldap_msgfree(res);
}

// ---- No password in any debug output ---------------------------------------

TEST(BindSecrecy, PacketAndElementDumpsNeverShowThePassword)
{
    const char *password = "c0rrect-h0rse-battery";
    int all = -1;
    // Both debug levels are set without a handle, so they apply to the whole process. They have to
    // be turned off again at the end, or later tests would print as well.
    ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_DEBUG, &all), 0);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &all), 0);
    testsupport::PrintCapture out;
    Handle ld = new_handle();
    berval pw = value(password, std::strlen(password));
    BerElement *ber = ldap_int_bind_request(ld.get(), "uid=alice,dc=example", nullptr, &pw, nullptr);
    ASSERT_NE(ber, nullptr);

    // Sent in two writes, so that the re-flush dumps a tail starting
    // inside the password.
    testsupport::ScriptedIO io;
    Sockbuf *sb = ber_sockbuf_alloc();
    ASSERT_EQ(io.install(sb), 0);
    // The first write takes all but the last five bytes. The password is the last element of the
    // request, so what remains for the second flush is exactly its end, "ttery".
    io.script_writes({testsupport::ScriptedIO::Step::bytes(sent(ber).size() - 5),
                      testsupport::ScriptedIO::Step::error(EWOULDBLOCK)});
    // The 0 keeps the element after the failed flush, and the second call carries on where the
    // first write stopped.
    EXPECT_EQ(ber_flush(sb, ber, 0), -1);
    EXPECT_EQ(ber_flush(sb, ber, 0), 0);
    EXPECT_EQ(io.written(), sent(ber)) << "the server gets the password";

    // A re-encoding reads the request again, as referral chasing does.
    BerElement *again = ber_dup(ber);
    ASSERT_NE(again, nullptr);
    ber_reset(again, 1);
    ber_int_t id = 0, version = 0;
    char *dn = nullptr;
    // Reads the id, the version and the DN and stops in front of the authentication choice. The
    // next call skips that element, so the password is passed over while reading is being traced.
    EXPECT_NE(ber_scanf(again, "{i{ia", &id, &version, &dn), BER_NOTAG);
    EXPECT_NE(ber_scanf(again, "x"), BER_NOTAG);
    ber_memfree(dn);
    // The duplicate is freed without its buffer, which then goes with the original in the next
    // line.
    ber_free(again, 0);
    ber_free(ber, 1);
    ber_sockbuf_free(sb);

    all = 0;
    ber_set_option(nullptr, BER_OPTION_DEBUG, &all);
    ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &all);
    // The checks below would pass on empty output too, so this one and the next first make sure
    // that something was dumped.
    EXPECT_TRUE(out.shows("uid=alice")) << "the dumps were made";
    EXPECT_GT(out.dumped().size(), 40u);
    EXPECT_FALSE(out.shows(password));
    // Position 16 is where the second write began: the tail "ttery" must not show up on its own
    // either.
    EXPECT_FALSE(out.shows(std::string(password).substr(16)));
}

// ---- Exchanges with a scripted server ---------------------------------------

namespace {

namespace wire = testsupport::ber;
using testsupport::MockServer;

// Gives a handle for the mock server's URL, or null when that fails, which is why the callers
// assert before using it. The caller has to unbind it, and the scripts expect that unbind as a
// message of its own.
LDAP *connect_to(const MockServer &srv)
{
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_initialize(&ld, srv.url().c_str()), LDAP_SUCCESS);
    int version = LDAP_VERSION3;
    if (ld != nullptr) {
        EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), 0);
    }
    return ld;
}

testsupport::Bytes sasl_bind(int id, const std::string &mech, const std::string *creds)
{
    // A null creds pointer leaves the element out, whereas a pointer to an empty string would send
    // it with length zero. The DN is empty in both forms, so callers that pass a null DN and
    // callers that pass "" are held to the same bytes.
    return wire::message(
        id, wire::seq({wire::integer(3), wire::octets(""),
                       creds != nullptr ? wire::seq({wire::octets(mech), wire::octets(*creds)}, 0xa3)
                                        : wire::seq({wire::octets(mech)}, 0xa3)},
                      0x60));
}

// A BindResponse with serverSaslCreds.
testsupport::Bytes bind_reply(int id, int code, const std::string &creds)
{
    // The matched DN and the text are empty but still present, because both are mandatory in a
    // result. Tag 0x87 marks the server's credentials.
    return wire::message(id, wire::seq({wire::enumerated(code), wire::octets(""), wire::octets(""),
                                        wire::octets(creds, 0x87)},
                                       0x61));
}

// The root DSE search of the mechanism lookup, as the server must see it.
testsupport::Bytes mechs_search(int id)
{
    // A base search on the empty DN with no limits, a presence filter on objectclass and one
    // requested attribute. The expected bytes are exact, so a change to any of these settings in
    // the lookup breaks the test.
    return wire::message(
        id, wire::seq({wire::octets(""), wire::enumerated(0), wire::enumerated(0), wire::integer(0),
                       wire::integer(0), wire::tlv(0x01, {0x00}), wire::octets("objectclass", 0x87),
                       wire::seq({wire::octets("supportedSASLMechanisms")})},
                      0x63));
}

testsupport::Bytes root_entry(int id, const std::string &attr, std::initializer_list<std::string> vals)
{
    // The values are encoded one after the other and then wrapped together in a single set, so
    // that several mechanisms belong to one attribute.
    testsupport::Bytes set;
    for (const std::string &v : vals) {
        const testsupport::Bytes one = wire::octets(v);
        set.insert(set.end(), one.begin(), one.end());
    }
    return wire::message(
        id, wire::seq({wire::octets(""), wire::seq({wire::seq({wire::octets(attr), wire::tlv(0x31, set)})})},
                      0x64));
}

std::string text_of(const berval *bv) { return bv == nullptr ? "(none)" : std::string(bv->bv_val, bv->bv_len); }

}  // namespace

TEST(SaslExchange, TwoStepsWithTheServersCredentials)
{
    const std::string response = "alice 0123456789abcdef";
    MockServer srv;
    // Both steps run over one connection, and each message takes the next id: 1 and 2 for the
    // binds, 3 for the unbind. The first bind sends no credentials, the second answers the
    // challenge.
    srv.expect(sasl_bind(1, "CRAM-MD5", nullptr))
        .send(bind_reply(1, LDAP_SASL_BIND_IN_PROGRESS, "<1896.697170952@example>"))
        .expect(sasl_bind(2, "CRAM-MD5", &response))
        .send(bind_reply(2, LDAP_SUCCESS, "welcome"))
        .expect_unbind(3)
        .expect_close();
    ASSERT_TRUE(srv.start());
    LDAP *ld = connect_to(srv);
    ASSERT_NE(ld, nullptr);
    berval *challenge = nullptr;
    EXPECT_EQ(ldap_sasl_bind_s(ld, nullptr, "CRAM-MD5", nullptr, nullptr, nullptr, &challenge),
              LDAP_SASL_BIND_IN_PROGRESS);
    EXPECT_EQ(text_of(challenge), "<1896.697170952@example>");
    // The credentials handed out belong to the caller, in the middle of an exchange as well as at
    // its end.
    ber_bvfree(challenge);
    berval step = value(response.data(), response.size());
    berval *final_creds = nullptr;
    EXPECT_EQ(ldap_sasl_bind_s(ld, nullptr, "CRAM-MD5", &step, nullptr, nullptr, &final_creds),
              LDAP_SUCCESS);
    EXPECT_EQ(text_of(final_creds), "welcome");
    ber_bvfree(final_creds);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    // The result is asked for after the unbind, because the script ends with the unbind and the
    // closed connection. An empty string means that nothing departed from it.
    EXPECT_EQ(srv.finish(), "");
}

TEST(SaslExchange, CredentialsOfAFailureAreNotHandedOut)
{
    MockServer srv;
    srv.expect(sasl_bind(1, "X-TEST", nullptr))
        .send(bind_reply(1, LDAP_INVALID_CREDENTIALS, "why-not"))
        .expect(sasl_bind(2, "X-TEST", nullptr))
        .send(bind_reply(2, LDAP_SASL_BIND_IN_PROGRESS, "more"))
        .expect_unbind(3)
        .expect_close();
    ASSERT_TRUE(srv.start());
    LDAP *ld = connect_to(srv);
    ASSERT_NE(ld, nullptr);
    // Starts as an invalid pointer, so the call has to clear it although the bind fails.
    berval *creds = reinterpret_cast<berval *>(1);
    EXPECT_EQ(ldap_sasl_bind_s(ld, "", "X-TEST", nullptr, nullptr, nullptr, &creds),
              LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(creds, nullptr) << "and released: the leak check would see them";
    // Without a place for them, "in progress" is still the answer.
    EXPECT_EQ(ldap_sasl_bind_s(ld, "", "X-TEST", nullptr, nullptr, nullptr, nullptr),
              LDAP_SASL_BIND_IN_PROGRESS);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    EXPECT_EQ(srv.finish(), "");
}

TEST(MechanismLookup, ReadsTheRootEntryOrSaysWhyNot)
{
    // A lookup that works still ends in LDAP_NOT_SUPPORTED, so the trace has to show that the
    // mechanisms were read. A lookup that fails returns its own reason instead.
    struct Case {
        const char *what;
        std::vector<testsupport::Bytes> replies;
        int want;
        const char *mechs;  // in the trace, when the lookup worked
    };
    const Case cases[] = {
        {"values joined by blanks",
         {root_entry(1, "supportedSASLMechanisms", {"DIGEST-MD5", "EXTERNAL"}),
          wire::result(1, 0x65, LDAP_SUCCESS)},
         LDAP_NOT_SUPPORTED, "DIGEST-MD5 EXTERNAL"},
        {"attribute named in another case",
         {root_entry(1, "supportedsaslmechanisms", {"PLAIN"}), wire::result(1, 0x65, LDAP_SUCCESS)},
         LDAP_NOT_SUPPORTED, "PLAIN"},
        {"no root entry", {wire::result(1, 0x65, LDAP_SUCCESS)}, LDAP_NO_SUCH_OBJECT, nullptr},
        {"no such attribute",
         {root_entry(1, "namingContexts", {"dc=x"}), wire::result(1, 0x65, LDAP_SUCCESS)},
         LDAP_NO_SUCH_ATTRIBUTE, nullptr},
        {"the search fails", {wire::result(1, 0x65, LDAP_INSUFFICIENT_ACCESS)},
         LDAP_INSUFFICIENT_ACCESS, nullptr},
    };
    int trace = 1;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &trace), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MockServer srv;
        srv.expect(mechs_search(1));
        for (const testsupport::Bytes &r : c.replies) srv.send(r);
        // The unbind takes id 2, right after the search, so no bind request may go out in any of
        // the cases.
        srv.expect_unbind(2).expect_close();
        ASSERT_TRUE(srv.start());
        LDAP *ld = connect_to(srv);
        ASSERT_NE(ld, nullptr);
        // Made anew for each case, so that one case's trace cannot satisfy the check of another.
        testsupport::PrintCapture out;
        EXPECT_EQ(ldap_sasl_interactive_bind_s(ld, nullptr, "", nullptr, nullptr, 0, nullptr, nullptr),
                  c.want);
        // For a failed lookup this is the prefix followed by an empty list, and that line must not
        // appear.
        const std::string said = std::string("ldap_interactive_sasl_bind_s: server supports: ") +
                                 (c.mechs != nullptr ? c.mechs : "") + "\n";
        // One comparison covers both directions: the line must be there when mechanisms are
        // expected and missing when they are not.
        EXPECT_EQ(out.text().find(said) != std::string::npos, c.mechs != nullptr) << out.text();
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
        EXPECT_EQ(srv.finish(), "");
    }
    trace = 0;
    ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &trace);
}

TEST(BindSecrecy, AWholeBindWithEveryDebugLevelOnShowsNoPassword)
{
    const char *password = "Zebra-Quartz-77-Lamp";
    MockServer srv;
    // The request is accepted whatever it holds; its content is checked at the end from what the
    // server received.
    srv.expect_any()
        .send(wire::result(1, 0x61, LDAP_SUCCESS))
        .expect_unbind(2)
        .expect_close();
    ASSERT_TRUE(srv.start());
    int all = -1;
    ASSERT_EQ(ber_set_option(nullptr, BER_OPTION_DEBUG, &all), 0);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &all), 0);
    {
        // The capture starts before the connection is set up and lasts until after the unbind, so
        // the whole exchange is covered.
        testsupport::PrintCapture out;
        LDAP *ld = connect_to(srv);
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(ldap_simple_bind_s(ld, "uid=zebra,dc=example", password), LDAP_SUCCESS);
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
        all = 0;
        ber_set_option(nullptr, BER_OPTION_DEBUG, &all);
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &all);
        EXPECT_TRUE(out.shows("uid=zebra")) << "the request was dumped";
        EXPECT_FALSE(out.shows(password));
    }
    ASSERT_EQ(srv.finish(), "");
    // The server got it, of course.
    const std::vector<testsupport::Bytes> got = srv.received();
    ASSERT_FALSE(got.empty());
    const std::string request(got[0].begin(), got[0].end());
    // Without this the test would also pass if the password had never been sent.
    EXPECT_NE(request.find(password), std::string::npos);
}
