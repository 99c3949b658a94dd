// Referral chasing against scripted servers: what the referred server gets
// (DN, scope, the rest of the request, the bind first), which URLs are
// followed and which are left, the hop limit, the rebind queue, and the one
// merged answer the caller sees under its own id.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "exchange_util.h"
#include "request_exchange.h"

using namespace coretest;
using std::chrono::milliseconds;

namespace {

// A search for (objectClass=*) as the library encodes it, with the scope,
// attribute list and controls given.
Bytes search_req(int id, const std::string &base, int scope,
                 std::initializer_list<std::string> attrs = {}, const Bytes &controls = {})
{
    Bytes list;
    for (const std::string &a : attrs) {
        const Bytes one = ber::octets(a);
        list.insert(list.end(), one.begin(), one.end());
    }
    return ber::message(id,
                        ber::seq({ber::octets(base), ber::enumerated(scope), ber::enumerated(0),
                                  ber::integer(0), ber::integer(0), ber::tlv(0x01, {0x00}),
                                  ber::octets("objectClass", 0x87), ber::tlv(0x30, list)},
                                 0x63),
                        controls);
}

int send_search_scope(LDAP *ld, const char *base, int scope)
{
    BerElement *ber = ldap_alloc_ber_with_options(ld);
    if (ber == nullptr) return -1;
    const auto id = static_cast<ber_int_t>(++ld->ld_msgid);
    if (ber_printf(ber, "{it{seeiibts{}}}", id, LDAP_REQ_SEARCH, base, scope, 0, 0, 0, 0,
                   static_cast<ber_tag_t>(0x87), "objectClass") == -1) {
        ber_free(ber, 1);
        return -1;
    }
    return ldap_send_initial_request(ld, LDAP_REQ_SEARCH, base, ber);
}

// The anonymous bind of a new connection, in the handle's version.
Bytes anonymous_bind(int id, int version)
{
    return ber::message(id, ber::seq({ber::integer(version), ber::octets(""), ber::octets("", 0x80)},
                                     0x60));
}

Bytes bind_ok(int id) { return ber::result(id, 0x61, 0); }

std::string chased_text(const std::string &url, int code)
{
    return "Unable to chase referral \"" + url + "\" (" + ldap_err2string(code) + ")\n";
}

// The caller's whole answer for id 1.
LDAPMessage *answer(LDAP *ld)
{
    LDAPMessage *res = nullptr;
    timeval tv{10, 0};
    const int rc = ldap_result(ld, 1, LDAP_MSG_ALL, &tv, &res);
    EXPECT_GT(rc, 0) << "ld_errno " << ld->ld_errno;
    return rc > 0 ? res : nullptr;
}

const LDAPMessage *last_of(const LDAPMessage *lm)
{
    while (lm != nullptr && lm->lm_chain != nullptr) lm = lm->lm_chain;
    return lm;
}

std::vector<std::string> entry_dns(LDAP *ld, LDAPMessage *chain)
{
    std::vector<std::string> dns;
    for (LDAPMessage *e = ldap_first_entry(ld, chain); e != nullptr; e = ldap_next_entry(ld, e)) {
        char *dn = ldap_get_dn(ld, e);
        dns.emplace_back(dn != nullptr ? dn : "?");
        ldap_memfree(dn);
    }
    return dns;
}

}  // namespace

// What a referred server is asked: a reference without a DN starts the
// child search at the empty DN, a referral without one keeps the root's DN
// (in both versions); a search reference narrows a one-level search to the
// base object unless its URL names a scope; a subtree search stays one.
TEST(Chase, ReferredRequestTakesDnAndScopeFromTheUrlOrTheRules)
{
    struct Case {
        const char *what;
        int version;
        bool v2text;       // referral in the error text of the result
        bool reference;    // a search continuation reference (else a referral result)
        int scope;         // of the root search
        const char *tail;  // appended to the referred server's URL
        const char *want_base;
        int want_scope;
    } cases[] = {
        {"reference without DN: empty DN", 3, false, true, 2, "", "", 2},
        {"referral without DN: the root's DN", 3, false, false, 2, "", "o=x", 2},
        {"version 2 referral without DN: the root's DN", 2, true, false, 2, "", "o=x", 2},
        {"reference, one level: base", 3, false, true, 1, "o=y", "o=y", 0},
        {"reference, subtree stays subtree", 3, false, true, 2, "o=y", "o=y", 2},
        {"reference with ??sub", 3, false, true, 1, "o=y??sub", "o=y", 2},
        {"reference with ??one", 3, false, true, 2, "o=y??one", "o=y", 1},
        {"referral result, one level stays", 3, false, false, 1, "o=y", "o=y", 1},
        {"version 2 referral, one level: base", 2, true, false, 1, "o=y", "o=y", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MockServer a, b;
        ASSERT_TRUE(b.start());
        const std::string url = b.url() + c.tail;
        a.expect(search_req(1, "o=x", c.scope)).send(ber::entry(1, "cn=1,o=x"));
        if (c.reference)
            a.send(ber::cat({ber::reference(1, {url}), ber::result(1, 0x65, 0)}));
        else if (c.v2text)
            a.send(ber::result(1, 0x65, LDAP_PARTIAL_RESULTS, "", "partial\nReferral:\n" + url));
        else
            a.send(ber::result(1, 0x65, LDAP_REFERRAL, "", "", {url}));
        a.expect_unbind(5).expect_close();
        // The child takes id 2, the bind of its new connection 3.
        b.expect(anonymous_bind(3, c.version))
            .send(bind_ok(3))
            .expect(search_req(2, c.want_base, c.want_scope))
            .send(ber::cat({ber::entry(2, "cn=2,o=y"), ber::result(2, 0x65, 0)}))
            .expect_unbind(4)
            .expect_close();
        ASSERT_TRUE(a.start());
        Session s(a.url(), c.version);
        ASSERT_EQ(send_search_scope(s.get(), "o=x", c.scope), 1);
        LDAPMessage *res = answer(s.get());
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(render_chain(res), "1:64 1:64 1:65");
        EXPECT_EQ(entry_dns(s.get(), res), (std::vector<std::string>{"cn=1,o=x", "cn=2,o=y"}));
        const Outcome o = outcome_of(last_of(res));
        EXPECT_EQ(o.code, LDAP_SUCCESS);
        EXPECT_EQ(o.text, "") << "everything was followed";
        ldap_msgfree(res);
        EXPECT_EQ(count_requests(s.get()), 0);
        EXPECT_EQ(b.finish(), "");
        EXPECT_EQ(count_connections(s.get()), 1);
        ldap_unbind(s.take());
        EXPECT_EQ(a.finish(), "");
    }
}

// A delete sent on keeps nothing but its DN; a search keeps its filter,
// attribute list and controls.
TEST(Chase, DeleteKeepsOnlyItsDnSearchKeepsEverything)
{
    LDAPControl ctrl = testsupport::make_control("1.2.3.4", 0);
    LDAPControl *sctrls[] = {&ctrl, nullptr};
    const Bytes control = testsupport::one_control("1.2.3.4");
    {
        SCOPED_TRACE("delete");
        MockServer a, b;
        ASSERT_TRUE(b.start());
        a.expect(ber::message(1, ber::octets("cn=a,o=x", 0x4a), control))
            .send(ber::result(1, 0x6b, LDAP_REFERRAL, "", "", {b.url() + "cn=a,o=y"}))
            .expect_unbind(5)
            .expect_close();
        b.expect(anonymous_bind(3, 3))
            .send(bind_ok(3))
            .expect(ber::delete_request(2, "cn=a,o=y"))
            .send(ber::result(2, 0x6b, 0))
            .expect_unbind(4)
            .expect_close();
        ASSERT_TRUE(a.start());
        Session s(a.url());
        int id = 0;
        ASSERT_EQ(ldap_delete_ext(s.get(), "cn=a,o=x", sctrls, nullptr, &id), LDAP_SUCCESS);
        LDAPMessage *res = answer(s.get());
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(render_chain(res), "1:6b");
        EXPECT_EQ(outcome_of(res).code, LDAP_SUCCESS);
        ldap_msgfree(res);
        EXPECT_EQ(b.finish(), "");
        ldap_unbind(s.take());
        EXPECT_EQ(a.finish(), "");
    }
    {
        SCOPED_TRACE("search");
        MockServer a, b;
        ASSERT_TRUE(b.start());
        a.expect(search_req(1, "o=x", 2, {"cn", "mail"}, control))
            .send(ber::cat({ber::reference(1, {b.url() + "o=y??one"}), ber::result(1, 0x65, 0)}))
            .expect_unbind(5)
            .expect_close();
        b.expect(anonymous_bind(3, 3))
            .send(bind_ok(3))
            .expect(search_req(2, "o=y", 1, {"cn", "mail"}, control))
            .send(ber::result(2, 0x65, 0))
            .expect_unbind(4)
            .expect_close();
        ASSERT_TRUE(a.start());
        Session s(a.url());
        char cn[] = "cn", mail[] = "mail";
        char *attrs[] = {cn, mail, nullptr};
        int id = 0;
        ASSERT_EQ(ldap_search_ext(s.get(), "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", attrs, 0,
                                  sctrls, nullptr, nullptr, 0, &id),
                  LDAP_SUCCESS);
        LDAPMessage *res = answer(s.get());
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(render_chain(res), "1:65");
        ldap_msgfree(res);
        EXPECT_EQ(b.finish(), "");
        ldap_unbind(s.take());
        EXPECT_EQ(a.finish(), "");
    }
}

// The first URL of a list that can be followed is; one that cannot is
// traced and tried no more. Every URL failing leaves the reference or the
// referral to the caller as it came.
TEST(Chase, FirstReachableUrlOfAListIsFollowed)
{
    MockServer a, b;
    ASSERT_TRUE(b.start());
    const std::string dead = kNowhere + "o=y";
    const std::string live = b.url() + "o=y";
    a.expect(search_req(1, "o=x", 2))
        .send(ber::cat({ber::reference(1, {dead, live, b.url() + "o=z"}), ber::result(1, 0x65, 0)}))
        .expect_unbind(6)
        .expect_close();
    // The dead try took id 2; the child is 3, its bind 4.
    b.expect(anonymous_bind(4, 3))
        .send(bind_ok(4))
        .expect(search_req(3, "o=y", 2))
        .send(ber::result(3, 0x65, 0))
        .expect_unbind(5)
        .expect_close();
    ASSERT_TRUE(a.start());
    TraceCapture trace;
    Session s(a.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);
    LDAPMessage *res = answer(s.get());
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(render_chain(res), "1:65");
    ldap_msgfree(res);
    EXPECT_EQ(trace.count(chased_text(dead, LDAP_SERVER_DOWN)), 1);
    EXPECT_EQ(b.finish(), "");
    ldap_unbind(s.take());
    EXPECT_EQ(a.finish(), "");
}

// URLs that are never followed: one with a critical extension, one to
// "ldaps" (no TLS: refused without a byte sent, even to the host and port
// of a plain connection already open), one that does not parse. The
// caller gets the reference as it came.
TEST(Chase, CriticalExtensionsLdapsAndGarbageAreNotFollowed)
{
    struct Case {
        const char *what;
        bool to_default;  // the URL names the default connection's server
        std::string tail;
        bool takes_id;    // a request was encoded for it (and refused)
    };
    const std::vector<Case> cases = {
        {"critical extension", false, "o=y??sub?" "?!e", false},
        {"ldaps to another server, which does not speak TLS", false, "o=y", true},
        {"ldaps to the server of the open plain connection, over TLS only", true, "o=y", true},
        {"not a URL", false, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MockServer a, b;
        ASSERT_TRUE(b.start());
        ASSERT_TRUE(a.start());
        std::string url;
        if (std::string(c.what) == "not a URL")
            url = "ldap:/broken";
        else if (c.tail == "o=y??sub?" "?!e")
            url = b.url() + c.tail;
        else
            url = "ldaps://" + (c.to_default ? a.hostport() : b.hostport()) + "/" + c.tail;
        a.expect(search_req(1, "o=x", 2))
            .send(ber::cat({ber::reference(1, {url}), ber::result(1, 0x65, 0)}))
            .expect_unbind(c.takes_id ? 3 : 2)
            .expect_close();
        Session s(a.url());
        // An "ldaps" URL is tried over TLS only; these servers never answer
        // a handshake, which the network time-out ends.
        const bool ldaps = url.rfind("ldaps://", 0) == 0;
        const struct timeval net {0, 300000};
        if (ldaps) {
            ASSERT_EQ(ldap_set_option(s.get(), LDAP_OPT_NETWORK_TIMEOUT, &net), LDAP_OPT_SUCCESS);
        }
        ASSERT_EQ(send_search(s.get(), "o=x"), 1);
        LDAPMessage *res = answer(s.get());
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(render_chain(res), "1:73 1:65");
        char **refs = nullptr;
        ASSERT_EQ(ldap_parse_reference(s.get(), res, &refs, nullptr, 0), LDAP_SUCCESS);
        ASSERT_NE(refs, nullptr);
        EXPECT_EQ(refs[0], url);
        ldap_value_free(refs);
        ldap_msgfree(res);
        EXPECT_EQ(count_connections(s.get()), 1);
        ldap_unbind(s.take());
        EXPECT_EQ(a.finish(), "");
        if (ldaps)
            EXPECT_TRUE(b.received().empty()) << "no request went to the referred server";
        else
            EXPECT_FALSE(b.connected()) << "nothing went to the referred server";
    }
}

// The hop limit (5) counts along the path: a request 4 hops deep still
// follows its referral, one 5 hops deep does not, in both versions. Not
// followed, a version 3 referral reaches the caller as it came; a version
// 2 one leaves partial results with the URLs that were not followed.
TEST(Chase, RequestFourHopsDeepFollowsFiveDoesNot)
{
    for (const int version : {3, 2}) {
        for (const int depth : {4, 5}) {
            SCOPED_TRACE("version " + std::to_string(version) + ", depth " + std::to_string(depth));
            MockServer a, b;
            ASSERT_TRUE(b.start());
            const std::string url = b.url() + "cn=b";
            if (version == 3)
                a.expect(ber::delete_request(1, "cn=a"))
                    .send(ber::result(1, 0x6b, LDAP_REFERRAL, "", "see there", {url}));
            else
                a.expect(ber::delete_request(1, "cn=a"))
                    .send(ber::result(1, 0x6b, LDAP_PARTIAL_RESULTS, "", "see\nReferral:\n" + url));
            const bool follows = depth == 4;
            a.expect_unbind(follows ? 5 : 2).expect_close();
            if (follows)
                b.expect(anonymous_bind(3, version))
                    .send(bind_ok(3))
                    .expect(ber::delete_request(2, "cn=b"))
                    .send(ber::result(2, 0x6b, 0))
                    .expect_unbind(4)
                    .expect_close();
            ASSERT_TRUE(a.start());
            TraceCapture trace;
            Session s(a.url(), version);
            ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
            ldap_find_request_by_msgid(s.get(), 1)->lr_parentcnt = depth;
            LDAPMessage *res = answer(s.get());
            ASSERT_NE(res, nullptr);
            const Outcome o = outcome_of(res);
            if (follows) {
                EXPECT_EQ(o.code, LDAP_SUCCESS);
                EXPECT_EQ(b.finish(), "");
            } else {
                EXPECT_TRUE(trace.saw("more than 5 referral hops (dropping)\n"));
                EXPECT_FALSE(b.connected());
                if (version == 3) {
                    EXPECT_EQ(o.code, LDAP_REFERRAL);
                    EXPECT_EQ(o.text, "see there");
                    char **refs = nullptr;
                    int code = 0;
                    ASSERT_EQ(ldap_parse_result(s.get(), res, &code, nullptr, nullptr, &refs,
                                                nullptr, 0),
                              LDAP_SUCCESS);
                    ASSERT_NE(refs, nullptr);
                    EXPECT_EQ(refs[0], url);
                    ldap_value_free(refs);
                } else {
                    EXPECT_EQ(o.code, LDAP_PARTIAL_RESULTS) << "not success";
                    EXPECT_EQ(o.text, "Referral:\n" + url);
                }
            }
            ldap_msgfree(res);
            ldap_unbind(s.take());
            EXPECT_EQ(a.finish(), "");
        }
    }
}

// Two servers that refer a delete to each other: the chase stops after the
// hop limit. The referred server is connected to anew for every hop, since
// each connection closes with the last request on it.
TEST(Chase, ReferralLoopBetweenTwoServersStopsAtTheHopLimit)
{
    MockServer a, b;
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    const std::string to_a = a.url() + "cn=a";
    const std::string to_b = b.url() + "cn=a";
    auto referral = [](int id, const std::string &url) {
        return ber::result(id, 0x6b, LDAP_REFERRAL, "", "", {url});
    };
    // Ids: root 1 on a; 2 (bind 3) on b; 4 on a; 6 (bind 7) on b; 8 on a;
    // 10 (bind 11) on b, 5 hops deep: its referral is not followed.
    a.expect(ber::delete_request(1, "cn=a"))
        .send(referral(1, to_b))
        .expect(ber::delete_request(4, "cn=a"))
        .send(referral(4, to_b))
        .expect(ber::delete_request(8, "cn=a"))
        .send(referral(8, to_b))
        .expect_unbind(13)
        .expect_close();
    b.expect(anonymous_bind(3, 3)).send(bind_ok(3)).expect(ber::delete_request(2, "cn=a"))
        .send(referral(2, to_a)).expect_unbind(5).accept_next()
        .expect(anonymous_bind(7, 3)).send(bind_ok(7)).expect(ber::delete_request(6, "cn=a"))
        .send(referral(6, to_a)).expect_unbind(9).accept_next()
        .expect(anonymous_bind(11, 3)).send(bind_ok(11)).expect(ber::delete_request(10, "cn=a"))
        .send(referral(10, to_a)).expect_unbind(12).expect_close();
    TraceCapture trace;
    Session s(a.url());
    ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
    LDAPMessage *res = answer(s.get());
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(render_chain(res), "1:6b");
    const Outcome o = outcome_of(res);
    EXPECT_EQ(o.code, LDAP_REFERRAL);
    EXPECT_EQ(o.text, "Referral:\n" + to_a) << "the referral left unfollowed";
    ldap_msgfree(res);
    EXPECT_EQ(trace.count("more than 5 referral hops (dropping)\n"), 1);
    EXPECT_EQ(count_requests(s.get()), 0);
    EXPECT_EQ(b.finish(), "");
    ldap_unbind(s.take());
    EXPECT_EQ(a.finish(), "");
}

// The same loop with continuation references, where every connection stays
// open while its search runs: five searches deep the reference reaches the
// caller instead.
TEST(Chase, ReferenceLoopBetweenTwoServersStopsAtTheHopLimit)
{
    MockServer a, b;
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    const std::string to_a = a.url() + "o=x";
    const std::string to_b = b.url() + "o=x";
    // Ids: root 1 on a; 2 (bind 3) on b; 4 on a; 5 on b; 6 on a; 7 on b.
    a.expect(search_req(1, "o=x", 2))
        .send(ber::reference(1, {to_b}))
        .expect(search_req(4, "o=x", 2))
        .send(ber::reference(4, {to_b}))
        .expect(search_req(6, "o=x", 2))
        .send(ber::reference(6, {to_b}))
        .send(ber::cat({ber::result(1, 0x65, 0), ber::result(4, 0x65, 0), ber::result(6, 0x65, 0)}))
        .expect_unbind(9)
        .expect_close();
    b.expect(anonymous_bind(3, 3))
        .send(bind_ok(3))
        .expect(search_req(2, "o=x", 2))
        .send(ber::reference(2, {to_a}))
        .expect(search_req(5, "o=x", 2))
        .send(ber::reference(5, {to_a}))
        .expect(search_req(7, "o=x", 2))
        .send(ber::cat({ber::reference(7, {to_a}), ber::entry(7, "cn=deep"), ber::result(7, 0x65, 0),
                        ber::result(2, 0x65, 0), ber::result(5, 0x65, 0)}))
        .expect_unbind(8)
        .expect_close();
    Session s(a.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);
    LDAPMessage *res = answer(s.get());
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(render_chain(res), "1:73 1:64 1:65");
    EXPECT_EQ(entry_dns(s.get(), res), std::vector<std::string>{"cn=deep"});
    ldap_msgfree(res);
    EXPECT_EQ(count_requests(s.get()), 0);
    EXPECT_EQ(b.finish(), "");
    ldap_unbind(s.take());
    EXPECT_EQ(a.finish(), "");
}

// References for a server whose new connection is still binding wait on
// it and go out after the bind, in the order they came.
TEST(Chase, ReferencesDuringTheBindAreQueuedAndSentAfterItInOrder)
{
    MockServer a, b;
    ASSERT_TRUE(b.start());
    a.expect(search_req(1, "o=x", 2))
        .send(ber::cat({ber::reference(1, {b.url() + "o=1"}), ber::reference(1, {b.url() + "o=2"}),
                        ber::reference(1, {b.url() + "o=3"}), ber::result(1, 0x65, 0)}))
        .expect_unbind(7)
        .expect_close();
    // The first child is 2 and its bind 3; the queued ones take 4 and 5.
    b.expect(anonymous_bind(3, 3))
        .pause(milliseconds(300))
        .send(bind_ok(3))
        .expect(search_req(2, "o=1", 2))
        .expect(search_req(4, "o=2", 2))
        .expect(search_req(5, "o=3", 2))
        .send(ber::cat({ber::entry(2, "cn=1"), ber::result(2, 0x65, 0), ber::entry(4, "cn=2"),
                        ber::result(4, 0x65, 0), ber::entry(5, "cn=3"), ber::result(5, 0x65, 0)}))
        .expect_unbind(6)
        .expect_close();
    ASSERT_TRUE(a.start());
    TraceCapture trace(LDAP_DEBUG_TRACE);
    Session s(a.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);
    LDAPMessage *res = answer(s.get());
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(entry_dns(s.get(), res), (std::vector<std::string>{"cn=1", "cn=2", "cn=3"}));
    EXPECT_EQ(outcome_of(last_of(res)).code, LDAP_SUCCESS);
    ldap_msgfree(res);
    EXPECT_EQ(trace.count("ldap_chase_v3referrals: queue referral \"" + b.url() + "o=2\"\n"), 1);
    EXPECT_EQ(trace.count("ldap_chase_v3referrals: queue referral \"" + b.url() + "o=3\"\n"), 1);
    EXPECT_EQ(b.finish(), "");
    ldap_unbind(s.take());
    EXPECT_EQ(a.finish(), "");
}

// A version 2 referral in the error text, in any case of "Referral:": the
// line is followed, the text is cut before it and, everything followed,
// nothing is left of it; a line that cannot be followed stays listed.
TEST(Chase, VersionTwoReferralTextIsFollowedAndCut)
{
    struct Case {
        const char *what;
        const char *head;
        bool dead_first;
    } cases[] = {
        {"as written", "Referral:\n", false},
        {"lower case", "referral:\n", false},
        {"an unreachable line first", "REFERRAL:\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MockServer a, b;
        ASSERT_TRUE(b.start());
        const std::string dead = kNowhere + "o=x";
        std::string lines = b.url() + "o=x";
        if (c.dead_first) lines = dead + "\n" + lines;
        a.expect(ber::delete_request(1, "cn=a"))
            .send(ber::result(1, 0x6b, LDAP_NO_SUCH_OBJECT, "", "no such object\n" + std::string(c.head) + lines))
            .expect_unbind(c.dead_first ? 6 : 5)
            .expect_close();
        const int child = c.dead_first ? 3 : 2;
        b.expect(anonymous_bind(child + 1, 2))
            .send(bind_ok(child + 1))
            .expect(ber::delete_request(child, "o=x"))
            .send(ber::result(child, 0x6b, 0))
            .expect_unbind(child + 2)
            .expect_close();
        ASSERT_TRUE(a.start());
        TraceCapture trace(LDAP_DEBUG_TRACE);
        Session s(a.url(), 2);
        ASSERT_EQ(send_delete(s.get(), "cn=a"), 1);
        LDAPMessage *res = answer(s.get());
        ASSERT_NE(res, nullptr);
        const Outcome o = outcome_of(res);
        if (c.dead_first) {
            EXPECT_TRUE(trace.saw("new result:  res_errno: 9, res_error: <Referral:\n" + dead +
                                  ">, res_matched: <>\n"));
            EXPECT_EQ(o.text, "Referral:\n" + dead);
        } else {
            EXPECT_TRUE(trace.saw("new result:  res_errno: 32, res_error: <>, res_matched: <>\n"));
            EXPECT_EQ(o.text, "");
        }
        ldap_msgfree(res);
        EXPECT_EQ(b.finish(), "");
        ldap_unbind(s.take());
        EXPECT_EQ(a.finish(), "");
    }
}

// Abandoning a search that followed references on two servers abandons
// each child on its own connection, newest first (none for the root, which
// only waits for them), closes both referral connections and lists every
// id as abandoned.
TEST(Chase, AbandonOfTheRootAbandonsEveryChildOnItsConnection)
{
    MockServer a, b, c;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(c.start());
    a.expect(search_req(1, "o=x", 2))
        .send(ber::reference(1, {b.url() + "o=b"}))
        .pause(milliseconds(200))
        .send(ber::reference(1, {c.url() + "o=c"}))
        .expect_unbind(10)
        .expect_close();
    // Children 2 (bind 3) on b and 4 (bind 5) on c.
    b.expect(anonymous_bind(3, 3)).send(bind_ok(3)).expect(search_req(2, "o=b", 2))
        .send(ber::entry(2, "cn=b")).expect(ber::abandon_request(8, 2)).expect_unbind(9)
        .expect_close();
    c.expect(anonymous_bind(5, 3)).send(bind_ok(5)).expect(search_req(4, "o=c", 2))
        .send(ber::entry(4, "cn=c")).expect(ber::abandon_request(6, 4)).expect_unbind(7)
        .expect_close();
    ASSERT_TRUE(a.start());
    Session s(a.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);
    LDAPMessage *res = nullptr;
    // Both entries arrive, filed under the root's id.
    for (int i = 0; i < 40 && render_queue(s.get()) != "1:64 1:64"; ++i) {
        timeval tv{0, 100000};
        EXPECT_EQ(ldap_result(s.get(), 1, LDAP_MSG_ALL, &tv, &res), 0);
    }
    ASSERT_EQ(render_queue(s.get()), "1:64 1:64");
    EXPECT_EQ(count_requests(s.get()), 3);
    EXPECT_EQ(count_connections(s.get()), 3);
    EXPECT_EQ(ldap_abandon_ext(s.get(), 1, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(count_requests(s.get()), 0);
    EXPECT_EQ(count_connections(s.get()), 1);
    EXPECT_EQ(render_queue(s.get()), "");
    EXPECT_EQ(abandoned_ids(s.get()), (std::vector<int>{4, 2, 1}));
    EXPECT_EQ(b.finish(), "");
    EXPECT_EQ(c.finish(), "");
    ldap_unbind(s.take());
    EXPECT_EQ(a.finish(), "");
}

namespace {

struct RebindCall {
    int calls = 0;
    std::string url;
    int request = 0;
    ber_int_t msgid = 0;
};
RebindCall rebind_call;

// Binds on the new connection with credentials of its own, as an
// application that knows what the referred server wants would.
int bind_as_referral_user(LDAP *ld, const char *url, int request, ber_int_t msgid)
{
    ++rebind_call.calls;
    rebind_call.url = url;
    rebind_call.request = request;
    rebind_call.msgid = msgid;
    return ldap_simple_bind_s(ld, "cn=ref", "refpw");
}

}  // namespace

// Who binds a new referral connection: the application's callback (called
// with the URL, the operation and the root's id; its bind goes to the new
// connection), or, without one, an anonymous bind; the credentials the
// session bound with elsewhere never travel to the referred server. A bind
// that fails closes the connection without an unbind and leaves the
// referral unfollowed, reported with the bind's code.
TEST(ChaseRebind, NewConnectionIsBoundByTheCallbackOrAnonymously)
{
    struct Case {
        const char *what;
        bool callback;
        int bind_code;
    } cases[] = {
        {"callback", true, 0},
        {"callback refused", true, LDAP_INVALID_CREDENTIALS},
        {"no callback: anonymous", false, 0},
        {"no callback: anonymous refused", false, LDAP_INAPPROPRIATE_AUTH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rebind_call = RebindCall{};
        MockServer a, b;
        ASSERT_TRUE(b.start());
        const std::string url = b.url() + "cn=b";
        // The session binds on its own server first (1); the delete is 2,
        // the child 3 and the bind on the new connection 4.
        const bool follows = c.bind_code == 0;
        a.expect(ber::simple_bind(1, "cn=admin", "secret"))
            .send(bind_ok(1))
            .expect(ber::delete_request(2, "cn=a"))
            .send(ber::result(2, 0x6b, LDAP_REFERRAL, "", "there", {url}))
            .expect_unbind(follows ? 6 : 5)
            .expect_close();
        b.expect(c.callback ? ber::simple_bind(4, "cn=ref", "refpw") : ber::simple_bind(4, "", ""))
            .send(ber::result(4, 0x61, c.bind_code));
        if (follows)
            b.expect(ber::delete_request(3, "cn=b")).send(ber::result(3, 0x6b, 0)).expect_unbind(5);
        b.expect_close();
        ASSERT_TRUE(a.start());
        TraceCapture trace;
        Session s(a.url());
        if (c.callback) {
            ASSERT_EQ(ldap_set_rebind_proc(s.get(), bind_as_referral_user), 0);
        }
        ASSERT_EQ(ldap_simple_bind_s(s.get(), "cn=admin", "secret"), LDAP_SUCCESS);
        ASSERT_EQ(send_delete(s.get(), "cn=a"), 2);
        LDAPMessage *res = nullptr;
        timeval tv{10, 0};
        ASSERT_EQ(ldap_result(s.get(), 2, LDAP_MSG_ALL, &tv, &res), 0x6b);
        const Outcome o = outcome_of(res);
        if (follows) {
            EXPECT_EQ(o.code, LDAP_SUCCESS);
        } else {
            EXPECT_EQ(o.code, LDAP_REFERRAL) << "the referral reaches the caller as it came";
            EXPECT_EQ(o.text, "there");
            EXPECT_EQ(trace.count(chased_text(url, c.bind_code)), 1);
        }
        ldap_msgfree(res);
        if (c.callback) {
            EXPECT_EQ(rebind_call.calls, 1);
            EXPECT_EQ(rebind_call.url, url);
            EXPECT_EQ(rebind_call.request, static_cast<int>(LDAP_REQ_DELETE));
            EXPECT_EQ(rebind_call.msgid, 2);
        }
        EXPECT_EQ(b.finish(), "");
        EXPECT_EQ(count_connections(s.get()), 1);
        ldap_unbind(s.take());
        EXPECT_EQ(a.finish(), "");
    }
}

// A handle holds no more connections than its descriptor sets can wait on
// (64 for Brevant): a referral that would need one more is left to the
// caller, unfollowed, and nothing is sent to its server.
TEST(Chase, ConnectionBeyondWhatTheHandleCanWaitOnLeavesTheReferral)
{
    if (ldap_int_tblsize == 0) ldap_int_ip_init();
    const int limit = ldap_int_tblsize;
    ASSERT_GT(limit, 2);
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "all taken" : "one left");
        MockServer a, b;
        ASSERT_TRUE(b.start());
        const std::string url = b.url() + "o=y";
        a.expect(search_req(1, "o=x", 2))
            .pause(milliseconds(100))
            .send(ber::cat({ber::reference(1, {url}), ber::result(1, 0x65, 0)}))
            .expect_unbind(full ? 3 : 5)
            .expect_close();
        if (!full)
            b.expect(anonymous_bind(3, 3))
                .send(bind_ok(3))
                .expect(search_req(2, "o=y", 2))
                .send(ber::result(2, 0x65, 0))
                .expect_unbind(4)
                .expect_close();
        ASSERT_TRUE(a.start());
        TraceCapture trace;
        Session s(a.url());
        ASSERT_EQ(send_search(s.get(), "o=x"), 1);
        // Connections that wait on nothing, taking the room of other servers.
        std::vector<LDAPConn *> fillers;
        for (int i = count_connections(s.get()); i < limit - (full ? 0 : 1); ++i) {
            LDAPConn *lc = ldap_new_connection(s.get(), nullptr, 0, 0, nullptr);
            ASSERT_NE(lc, nullptr);
            fillers.push_back(lc);
        }
        ASSERT_EQ(count_connections(s.get()), limit - (full ? 0 : 1));
        LDAPMessage *res = answer(s.get());
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(render_chain(res), full ? "1:73 1:65" : "1:65");
        ldap_msgfree(res);
        if (full) {
            EXPECT_EQ(trace.count(chased_text(url, LDAP_SERVER_DOWN)), 1);
            EXPECT_FALSE(b.connected());
        } else {
            EXPECT_EQ(b.finish(), "");
        }
        for (LDAPConn *lc : fillers) ldap_free_connection(s.get(), lc, 1, 0);
        EXPECT_EQ(count_connections(s.get()), 1);
        ldap_unbind(s.take());
        EXPECT_EQ(a.finish(), "");
    }
}

// A bind is never sent on: its credentials are for the server the caller
// chose. Nor is an extended request, which has no DN to replace and may
// carry credentials of its own. Both referrals reach the caller as they came.
TEST(Chase, BindAndExtendedRequestsAreNeverSentOn)
{
    for (const bool bind : {true, false}) {
        SCOPED_TRACE(bind ? "bind" : "extended");
        MockServer a, b;
        ASSERT_TRUE(b.start());
        const std::string url = b.url() + "o=x";
        if (bind)
            a.expect(ber::simple_bind(1, "cn=admin", "secret"))
                .send(ber::result(1, 0x61, LDAP_REFERRAL, "", "", {url}));
        else
            a.expect_any().send(ber::result(1, 0x78, LDAP_REFERRAL, "", "", {url}));
        a.expect_unbind(2).expect_close();
        ASSERT_TRUE(a.start());
        Session s(a.url());
        if (bind) {
            EXPECT_EQ(ldap_simple_bind_s(s.get(), "cn=admin", "secret"), LDAP_REFERRAL);
        } else {
            berval value{6, const_cast<char *>("secret")};
            char *oid = nullptr;
            berval *data = nullptr;
            EXPECT_EQ(ldap_extended_operation_s(s.get(), "1.3.6.1.4.1.4203.1.11.1", &value, nullptr,
                                                nullptr, &oid, &data),
                      LDAP_REFERRAL);
            ldap_memfree(oid);
            ber_bvfree(data);
        }
        EXPECT_EQ(count_requests(s.get()), 0);
        ldap_unbind(s.take());
        EXPECT_EQ(a.finish(), "");
        EXPECT_FALSE(b.connected()) << "nothing went to the referred server";
    }
}

// Asked for one message at a time, the caller gets the entries of the root
// and of the child as they come, all under its own id, and then the one
// merged result.
TEST(Chase, OneMessageAtATimeOverChildren)
{
    MockServer a, b;
    ASSERT_TRUE(b.start());
    a.expect(search_req(1, "o=x", 2))
        .send(ber::cat({ber::entry(1, "cn=1,o=x"), ber::reference(1, {b.url() + "o=y"})}))
        .pause(milliseconds(100))
        .send(ber::result(1, 0x65, 0))
        .expect_unbind(5)
        .expect_close();
    b.expect(anonymous_bind(3, 3))
        .send(bind_ok(3))
        .expect(search_req(2, "o=y", 2))
        .send(ber::entry(2, "cn=2,o=y"))
        .pause(milliseconds(200))
        .send(ber::result(2, 0x65, LDAP_NO_SUCH_OBJECT, "o=y", "not all there"))
        .expect_unbind(4)
        .expect_close();
    ASSERT_TRUE(a.start());
    Session s(a.url());
    ASSERT_EQ(send_search(s.get(), "o=x"), 1);
    std::string got;
    int code = -1;
    for (int i = 0; i < 10 && code < 0; ++i) {
        LDAPMessage *res = nullptr;
        timeval tv{10, 0};
        const int rc = ldap_result(s.get(), 1, LDAP_MSG_ONE, &tv, &res);
        ASSERT_GT(rc, 0);
        got += (got.empty() ? "" : " ") + render_chain(res);
        if (rc == static_cast<int>(LDAP_RES_SEARCH_RESULT)) code = outcome_of(res).code;
        ldap_msgfree(res);
    }
    EXPECT_EQ(got, "1:64 1:64 1:65");
    EXPECT_EQ(code, LDAP_NO_SUCH_OBJECT) << "the child's failure is the merged outcome";
    EXPECT_EQ(count_requests(s.get()), 0);
    EXPECT_EQ(b.finish(), "");
    ldap_unbind(s.take());
    EXPECT_EQ(a.finish(), "");
}
