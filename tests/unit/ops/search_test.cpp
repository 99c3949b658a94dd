/*
 * Checks the client search calls from both ends. The helpers at the top build the exact BER bytes
 * of a SearchRequest, and most tests hand these to a MockServer as a script of expected requests
 * and canned answers, then run the real library calls against it. Order matters throughout: the
 * script is complete before start(), the session is opened on srv.url() afterwards, and finish()
 * must return an empty string after the unbind. Message ids in the scripts count up from 1, so an
 * extra or missing request shows up as a mismatch. Two tests use no server, covering refusals
 * before sending and failing allocations.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ldap-int.h"
#include "mock_server.h"
#include "request_exchange.h"
#include "session_env.h"

namespace {

namespace wire = testsupport::ber;
using testsupport::Bytes;
using testsupport::MockServer;
using testsupport::session_for;

// Expected contents of one SearchRequest. The defaults describe a base search with empty base, no
// limits and no controls, so a test sets just the fields it cares about; filter has no usable
// default and has to be filled in.
struct SearchFields {
    std::string base;
    int scope = LDAP_SCOPE_BASE;
    int deref = LDAP_DEREF_NEVER;
    int sizelimit = 0;
    int timelimit = 0;
    bool typesonly = false;
    // Already encoded, tag included: search_request() inserts these bytes unchanged.
    Bytes filter;
    std::vector<std::string> attrs;
    Bytes controls;
};

// Encodes the fields in the order the protocol fixes: base, scope, deref, size limit, time limit,
// typesOnly, filter, attribute list. The operation gets tag 0x63, and the controls follow it
// inside the message envelope, not inside the operation.
Bytes search_request(int id, const SearchFields &f)
{
    Bytes attrs;
    // The names are joined into one run of octet strings first, so that an empty list still yields
    // an attribute sequence, just one of length zero.
    for (const auto &a : f.attrs) {
        const Bytes o = wire::octets(a);
        attrs.insert(attrs.end(), o.begin(), o.end());
    }
    return wire::message(
        id,
        wire::seq({wire::octets(f.base), wire::enumerated(f.scope), wire::enumerated(f.deref),
                   wire::integer(f.sizelimit), wire::integer(f.timelimit),
                   wire::tlv(0x01, {static_cast<std::uint8_t>(f.typesonly ? 0xff : 0x00)}),
                   f.filter, wire::tlv(0x30, attrs)},
                  0x63),
        f.controls);
}

// A presence filter is the bare attribute name under context tag 7, with no inner sequence; this
// is also what a null filter string is expected to become.
Bytes present(const std::string &attr) { return wire::octets(attr, 0x87); }

Bytes equality(const std::string &attr, const std::string &value)
{
    return wire::seq({wire::octets(attr), wire::octets(value)}, 0xa3);
}

// Builds a control whose value is raw text rather than BER. The control is created without a
// value, which is attached afterwards; the caller releases the result with ldap_control_free.
LDAPControl *control(const char *oid, const char *value, bool critical)
{
    berval bv{static_cast<ber_len_t>(std::strlen(value)), const_cast<char *>(value)};
    LDAPControl *c = nullptr;
    EXPECT_EQ(ldap_create_control(oid, nullptr, critical ? 1 : 0, &c), 0);
    if (c != nullptr) {
        // ber_bvdup allocates both the struct and the bytes. Copying the struct hands the bytes to
        // the control, so just the struct is freed; freeing the whole berval would leave
        // ldctl_value dangling.
        berval *copy = ber_bvdup(&bv);
        if (copy != nullptr) {
            c->ldctl_value = *copy;
            ber_memfree(copy);
        }
    }
    return c;
}

}  // namespace

TEST(Search, ExtendedFormSendsEveryFieldWithMinimalLengths)
{
    // Enough attribute names that the request's outer lengths need the
    // long form: it must be the shortest one (0x81 xx, not 0x84 ...).
    std::vector<std::string> names;
    std::vector<char *> attrs;
    for (int i = 0; i < 6; ++i) names.push_back("attribute-number-" + std::to_string(i));
    // The pointers are taken once names is complete, since a later push_back could move the
    // strings and invalidate them.
    for (auto &n : names) attrs.push_back(n.data());
    attrs.push_back(nullptr);

    SearchFields f;
    f.base = "ou=People,dc=example,dc=com";
    f.scope = LDAP_SCOPE_SUBTREE;
    f.deref = LDAP_DEREF_ALWAYS;
    f.sizelimit = 5;
    f.timelimit = 1;  // half a second asks the server for one
    f.typesonly = true;
    // Tags by filter type: 0xa0 is the AND, 0xa4 the substring match. The pattern ab* has an
    // initial piece only, so its inner sequence holds the single element "ab" under tag 0x80.
    f.filter = wire::seq({equality("objectClass", "person"),
                          wire::seq({wire::octets("cn"), wire::seq({wire::octets("ab", 0x80)})},
                                    0xa4)},
                         0xa0);
    f.attrs = names;
    f.controls =
        wire::seq({wire::seq({wire::octets("1.2.3"), wire::tlv(0x01, {0xff}), wire::octets("v")})},
                  0xa0);
    const Bytes request = search_request(1, f);
    // Byte 0 is the envelope's tag and byte 1 starts its length. Each attribute name takes 20
    // bytes (18 characters and a two-byte header), 120 for the six, so with the other fields the
    // content passes 127 bytes but stays below 256: 0x81 and one length byte.
    ASSERT_EQ(request[1], 0x81) << "the request is long enough for the long length form";

    MockServer srv;
    srv.expect(request)
        .send(wire::cat({wire::entry(1, "cn=ab1," + f.base), wire::result(1, 0x65, 0)}))
        .expect_unbind(2)
        .expect_close();
    ASSERT_TRUE(srv.start());
    LDAP *ld = session_for(srv.url());
    ASSERT_NE(ld, nullptr);
    // ldap_search_ext has no parameter for alias handling, so the value can reach the request only
    // through the handle.
    int deref = LDAP_DEREF_ALWAYS;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_DEREF, &deref), 0);

    LDAPControl *ctrl = control("1.2.3", "v", true);
    LDAPControl *sctrls[] = {ctrl, nullptr};
    timeval half{0, 500000};
    int msgid = 0;
    EXPECT_EQ(ldap_search_ext(ld, f.base.c_str(), LDAP_SCOPE_SUBTREE,
                              "(&(objectClass=person)(cn=ab*))", attrs.data(), 1, sctrls, nullptr,
                              &half, 5, &msgid),
              LDAP_SUCCESS);
    EXPECT_EQ(msgid, 1);
    LDAPMessage *res = nullptr;
    // LDAP_MSG_ALL with no time-out waits for the final result and returns the entry and the
    // result as one chain.
    EXPECT_EQ(ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &res),
              static_cast<int>(LDAP_RES_SEARCH_RESULT));
    EXPECT_EQ(ldap_count_entries(ld, res), 1);
    // The last argument asks for the chain to be freed, so res must not be used or released after
    // this.
    EXPECT_EQ(ldap_result2error(ld, res, 1), LDAP_SUCCESS);
    ldap_control_free(ctrl);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    EXPECT_EQ(srv.finish(), "");
}

TEST(Search, OlderFormsTakeTheHandlesDefaultsAndReturnTheSearchCode)
{
    SearchFields f;
    f.base = "dc=example,dc=com";  // the configured default base
    f.scope = LDAP_SCOPE_ONELEVEL;
    f.deref = LDAP_DEREF_SEARCHING;
    f.sizelimit = 7;
    f.timelimit = 9;
    f.filter = present("objectclass");
    // Neither the false criticality nor a value is encoded, leaving a sequence with just the OID.
    f.controls = wire::seq({wire::seq({wire::octets("1.9")})}, 0xa0);

    // The configuration is written before the handle is created; the null base passed to the
    // searches below must then come out as dc=example,dc=com.
    testsupport::SessionEnv env;
    env.write(env.sysconf(), "BASE dc=example,dc=com\n");
    MockServer srv;
    // The closing unbind is spelled out instead of using expect_unbind, because the handle's
    // default control has to be attached to it as well.
    srv.expect(search_request(1, f))
        .send(wire::cat({wire::entry(1, "cn=a," + f.base), wire::entry(1, "cn=b," + f.base),
                         wire::result(1, 0x65, LDAP_SIZELIMIT_EXCEEDED)}))
        .expect(search_request(2, f))
        .send(wire::result(2, 0x65, LDAP_NO_SUCH_OBJECT, "dc=com", "no such base"))
        .expect(wire::message(3, wire::tlv(0x42, {}), f.controls))
        .expect_close();
    ASSERT_TRUE(srv.start());
    LDAP *ld = session_for(srv.url());
    ASSERT_NE(ld, nullptr);
    int deref = LDAP_DEREF_SEARCHING, size = 7, time = 9;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_DEREF, &deref), 0);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &size), 0);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &time), 0);
    LDAPControl *ctrl = nullptr;
    ASSERT_EQ(ldap_create_control("1.9", nullptr, 0, &ctrl), 0);
    LDAPControl *defaults[] = {ctrl, nullptr};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, defaults), 0);
    // Both searches and the unbind must still carry the control after this, so the handle cannot
    // depend on the caller's copy.
    ldap_control_free(ctrl);

    LDAPMessage *res = nullptr;
    // The null filter must be sent as a presence test on objectclass. The return value is the
    // server's code, and res is filled in although that code is an error, so it still has to be
    // freed.
    EXPECT_EQ(ldap_search_s(ld, nullptr, LDAP_SCOPE_ONELEVEL, nullptr, nullptr, 0, &res),
              LDAP_SIZELIMIT_EXCEEDED);
    EXPECT_EQ(ldap_count_entries(ld, res), 2) << "the entries stay with the caller";
    ldap_msgfree(res);

    EXPECT_EQ(ldap_search_s(ld, nullptr, LDAP_SCOPE_ONELEVEL, nullptr, nullptr, 0, &res),
              LDAP_NO_SUCH_OBJECT);
    EXPECT_STREQ(ld->ld_matched, "dc=com");
    EXPECT_STREQ(ld->ld_error, "no such base");
    ldap_msgfree(res);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    EXPECT_EQ(srv.finish(), "");
}

TEST(Search, RefusedBeforeSendingWithTheDocumentedCodes)
{
    // Nothing listens here; none of these may even try to connect.
    LDAP *ld = session_for("ldap://127.0.0.1:1/");
    ASSERT_NE(ld, nullptr);
    LDAPControl *hard = control("1.2.3", "x", true);
    LDAPControl *cctrls[] = {hard, nullptr};
    // A value no call would hand out, so that any write to msgid by a refused search is noticed.
    int msgid = -7;
    LDAPMessage *res = nullptr;

    EXPECT_EQ(ldap_search_ext(ld, "", 0, nullptr, nullptr, 0, nullptr, cctrls, nullptr, -1,
                              &msgid),
              LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ld->ld_errno, LDAP_NOT_SUPPORTED);
    EXPECT_EQ(msgid, -7);
    EXPECT_EQ(ld->ld_msgid, 0) << "no id taken";

    // Primed with an unrelated code: the refusal must be visible in the return value alone.
    ld->ld_errno = LDAP_BUSY;
    timeval zero{0, 0};
    EXPECT_EQ(ldap_search_ext(ld, "", 0, nullptr, nullptr, 0, nullptr, nullptr, &zero, -1,
                              &msgid),
              LDAP_PARAM_ERROR);
    EXPECT_EQ(ld->ld_errno, LDAP_BUSY) << "a zero time-out leaves the error number alone";

    // In turn: an escape with one hex digit, an escape with none, a surplus closing parenthesis,
    // an unclosed outer one, and an underscore in a matching rule name.
    const char *bad_filters[] = {"(cn=a\\4)", "(cn=a\\)", "(cn=x))", "((cn=x)",
                                 "(cn:case_exact:=x)"};
    for (const char *filter : bad_filters) {
        SCOPED_TRACE(filter);
        EXPECT_EQ(ldap_search_ext(ld, "", 0, filter, nullptr, 0, nullptr, nullptr, nullptr, -1,
                                  &msgid),
                  LDAP_FILTER_ERROR);
        // This form returns a message id or -1, so the reason has to be read from the handle,
        // while ldap_search_s returns the code itself.
        EXPECT_EQ(ldap_search(ld, "", 0, filter, nullptr, 0), -1);
        EXPECT_EQ(ld->ld_errno, LDAP_FILTER_ERROR);
        EXPECT_EQ(ldap_search_s(ld, "", 0, filter, nullptr, 0, &res), LDAP_FILTER_ERROR);
        EXPECT_EQ(res, nullptr);
    }

    struct UrlCase {
        const char *url;
        // Expected twice: in ld_errno after ldap_url_search has returned -1, and as the return
        // value of ldap_url_search_s. The last case shows the order of checks, since a bad filter
        // is reported even though no connection is open.
        int code;
    } urls[] = {
        {"ldap://127.0.0.1:1/o=x??base?(cn=y)?!1.2.3.4", LDAP_NOT_SUPPORTED},
        {"http://127.0.0.1/o=x", LDAP_PARAM_ERROR},
        {nullptr, LDAP_PARAM_ERROR},
        // The default connection is not opened for a URL search.
        {"ldap://127.0.0.1:1/o=x??base?(cn=y)", LDAP_SERVER_DOWN},
        {"ldap://127.0.0.1:1/o=x??base?(cn=y", LDAP_FILTER_ERROR},
    };
    for (const UrlCase &c : urls) {
        SCOPED_TRACE(c.url != nullptr ? c.url : "(null)");
        EXPECT_EQ(ldap_url_search(ld, c.url, 0), -1);
        EXPECT_EQ(ld->ld_errno, c.code);
        EXPECT_EQ(ldap_url_search_s(ld, c.url, 0, &res), c.code);
        EXPECT_EQ(res, nullptr);
    }
    EXPECT_EQ(ld->ld_defconn, nullptr) << "nothing was sent";
    ldap_control_free(hard);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

TEST(Search, TimedOutWaitKeepsOrAbandonsTheSearchAsEachFormSays)
{
    SearchFields f;
    f.filter = present("objectclass");
    SearchFields ext = f;
    ext.timelimit = 1;  // the _ext form's time-out is also the server's limit

    MockServer srv;
    // The answer comes after 1.5 s against a client wait of 1 s, so the first search times out
    // with its result still on the way. Search 2 is never answered; the next message must be id 3,
    // abandoning id 2.
    srv.expect(search_request(1, ext))
        .pause(std::chrono::milliseconds(1500))
        .send(wire::result(1, 0x65, 0))
        .expect(search_request(2, f))
        .expect(wire::abandon_request(3, 2))
        .expect_unbind(4)
        .expect_close();
    ASSERT_TRUE(srv.start());
    LDAP *ld = session_for(srv.url());
    ASSERT_NE(ld, nullptr);

    timeval one{1, 0};
    LDAPMessage *res = nullptr;
    // A time-out here must send nothing: the script's next expected message is the second search,
    // not an abandon.
    EXPECT_EQ(ldap_search_ext_s(ld, "", 0, nullptr, nullptr, 0, nullptr, nullptr, &one, -1, &res),
              LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    // The search is still outstanding: its answer can be collected.
    EXPECT_EQ(ldap_result(ld, 1, LDAP_MSG_ALL, nullptr, &res),
              static_cast<int>(LDAP_RES_SEARCH_RESULT));
    ldap_msgfree(res);

    timeval short_wait{0, 200000};
    // This form's time-out is purely local. The expected request has time limit 0, and giving up
    // abandons the search.
    EXPECT_EQ(ldap_search_st(ld, "", 0, nullptr, nullptr, 0, &short_wait, &res), LDAP_TIMEOUT);
    EXPECT_EQ(ld->ld_errno, LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    EXPECT_EQ(srv.finish(), "");
}

TEST(Search, UrlSearchTakesItsQueryFromTheUrlAndGoesToTheOpenConnection)
{
    SearchFields f;
    f.base = "ou=x";
    f.scope = LDAP_SCOPE_ONELEVEL;
    f.filter = equality("cn", "y z");
    f.attrs = {"cn", "sn"};
    // What a URL naming only a DN must produce: base scope, presence of objectclass and an empty
    // attribute list.
    SearchFields all = f;
    all.scope = LDAP_SCOPE_BASE;
    all.filter = present("objectclass");
    all.attrs = {};

    MockServer srv;
    srv.expect(wire::simple_bind(1, "", ""))
        .send(wire::result(1, 0x61, 0))
        .expect(search_request(2, f))
        .send(wire::cat({wire::entry(2, "cn=y z,ou=x"), wire::result(2, 0x65, 0)}))
        .expect(search_request(3, all))
        .expect(wire::abandon_request(4, 3))
        .expect_unbind(5)
        .expect_close();
    ASSERT_TRUE(srv.start());
    LDAP *ld = session_for(srv.url());
    ASSERT_NE(ld, nullptr);
    // The bind takes id 1 and opens the connection; a URL search does not open one itself and
    // would end in LDAP_SERVER_DOWN.
    ASSERT_EQ(ldap_simple_bind_s(ld, "", ""), LDAP_SUCCESS);

    // The host in the URL is not where the search goes.
    LDAPMessage *res = nullptr;
    // The %20 must be decoded before the filter is encoded, so the value on the wire is "y z".
    EXPECT_EQ(ldap_url_search_s(ld, "ldap://elsewhere.invalid:999/ou=x?cn,sn?one?(cn=y%20z)", 0,
                                &res),
              LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld, res), 1);
    ldap_msgfree(res);

    timeval short_wait{0, 200000};
    EXPECT_EQ(ldap_url_search_st(ld, "ldap:///ou=x", 0, &short_wait, &res), LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    EXPECT_EQ(srv.finish(), "");
}

TEST(Search, RequestBuilderReleasesEverythingWhenMemoryRunsOut)
{
    LDAP *ld = session_for("ldap://127.0.0.1:1/");
    ASSERT_NE(ld, nullptr);
    LDAPControl *ctrl = control("1.2.3", "value", false);
    LDAPControl *sctrls[] = {ctrl, nullptr};
    char cn[] = "cn", mail[] = "mail";
    char *attrs[] = {cn, mail, nullptr};
    // Every run builds the same request from the same arguments. Either an element comes back and
    // is released together with its buffer, or ld_errno must hold one of three codes.
    const long runs = testsupport::sweep_allocations([&](long) {
        BerElement *ber = ldap_build_search_req(ld, "o=x", 2, "(|(cn=a*b*c)(!(mail=*)))", attrs,
                                                0, sctrls, nullptr, -1, -1);
        if (ber != nullptr) {
            ber_free(ber, 1);
            return;
        }
        // Memory running out inside the filter encoder is reported as a
        // rejected filter: the encoder has only one way to fail.
        EXPECT_TRUE(ld->ld_errno == LDAP_NO_MEMORY || ld->ld_errno == LDAP_ENCODING_ERROR ||
                    ld->ld_errno == LDAP_FILTER_ERROR)
            << ld->ld_errno;
    });
    // More than one run is required, so a single successful build cannot pass for a sweep.
    EXPECT_GT(runs, 1);
    ldap_control_free(ctrl);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}
