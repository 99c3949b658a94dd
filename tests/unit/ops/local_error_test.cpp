// A call that fails in the library itself (bad filter, bad argument, a
// feature the handle's version lacks, no server) leaves its own code in the
// handle and no longer the matched DN and text of the server's last answer,
// which would otherwise be read as the explanation of this failure.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ldap-int.h"
#include "ldap_messages.h"

namespace {

// Nothing listens there: opening the default connection fails at once.
constexpr const char kNoServer[] = "ldap://127.0.0.1:1/";

// The option hands out an allocated string that the caller must release, so it is copied and freed
// here. A null pointer becomes "(null)", which keeps a cleared field distinct from an empty text.
std::string option_text(LDAP *ld, int option)
{
    char *s = nullptr;
    EXPECT_EQ(ldap_get_option(ld, option, &s), 0);
    std::string out = s != nullptr ? s : "(null)";
    ldap_memfree(s);
    return out;
}

int option_number(LDAP *ld, int option)
{
    int n = -1;
    EXPECT_EQ(ldap_get_option(ld, option, &n), 0);
    return n;
}

// A session of the given version whose last server answer was "no such
// object" with a matched DN and a text, as a failed search leaves it.
LDAP *answered_session(int version)
{
    LDAP *ld = nullptr;
    // Initializing only records the URL and does not connect, so this succeeds although no server
    // can be reached.
    EXPECT_EQ(ldap_initialize(&ld, kNoServer), LDAP_SUCCESS);
    // An ASSERT cannot be used in a function that returns a value, so a failed initialization is
    // passed on as null and the caller asserts on it.
    if (ld == nullptr) return nullptr;
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), 0);
    LDAPMessage *answer = testsupport::result(1, LDAP_RES_SEARCH_RESULT, LDAP_NO_SUCH_OBJECT,
                                              "dc=example,dc=org", "no entry cn=gone");
    // Parsing a hand-made result stores its code, matched DN and text in the handle just as a real
    // answer would, with no network involved. The last argument, 1, makes the call release the
    // message. The handle returned belongs to the caller, who must unbind it.
    EXPECT_EQ(ldap_result2error(ld, answer, 1), LDAP_NO_SUCH_OBJECT);
    return ld;
}

}  // namespace

TEST(LocalFailure, ClearsTheMatchedDnAndTextOfTheLastAnswer)
{
    // The control is marked critical by the final 1, so a library that does not know it may not
    // ignore it and has to refuse the call.
    LDAPControl critical{const_cast<char *>("1.2.3.4"), {0, nullptr}, 1};
    LDAPControl *cctrls[] = {&critical, nullptr};
    berval cred{3, const_cast<char *>("abc")};
    int msgid = -1;
    // The code in the handle and the value returned are listed separately because the call styles
    // differ. The _ext and _s forms return the code itself, while the older asynchronous forms
    // return a message id, or -1 on failure with the code left in the handle. A bad filter thus
    // gives LDAP_FILTER_ERROR twice in one row and once beside -1 in the next.
    struct Case {
        const char *what;
        int version;
        int code;      // in LDAP_OPT_ERROR_NUMBER afterwards
        int returned;  // what the call returns
        // Lambdas with and without captures fit in one table this way. Those with captures refer
        // to the locals above, so the table must not outlive this function.
        std::function<int(LDAP *)> call;
    };
    const Case cases[] = {
        {"bad filter (_ext)", 3, LDAP_FILTER_ERROR, LDAP_FILTER_ERROR,
         [&](LDAP *ld) {
             // The filter lacks its closing parenthesis. The two rows after this one use an extra
             // parenthesis and an AND left open, so the three call forms also meet three kinds of
             // imbalance.
             return ldap_search_ext(ld, "o=x", LDAP_SCOPE_SUBTREE, "(cn=x", nullptr, 0, nullptr,
                                    nullptr, nullptr, 0, &msgid);
         }},
        {"bad filter (old form)", 3, LDAP_FILTER_ERROR, -1,
         [](LDAP *ld) { return ldap_search(ld, "o=x", LDAP_SCOPE_SUBTREE, "(cn=x))", nullptr, 0); }},
        {"bad filter (_s)", 3, LDAP_FILTER_ERROR, LDAP_FILTER_ERROR,
         [](LDAP *ld) {
             LDAPMessage *res = nullptr;
             // The result pointer starts as null, so the release after the call has a defined
             // value to work on even when the search is refused early.
             const int rc = ldap_search_s(ld, "o=x", LDAP_SCOPE_SUBTREE, "(&(a=1)", nullptr, 0, &res);
             ldap_msgfree(res);
             return rc;
         }},
        {"add without a DN", 3, LDAP_PARAM_ERROR, LDAP_PARAM_ERROR,
         [&](LDAP *ld) { return ldap_add_ext(ld, nullptr, nullptr, nullptr, nullptr, &msgid); }},
        {"modify_s without a DN", 3, LDAP_PARAM_ERROR, LDAP_PARAM_ERROR,
         [](LDAP *ld) { return ldap_modify_ext_s(ld, nullptr, nullptr, nullptr, nullptr); }},
        {"compare without a value", 3, LDAP_PARAM_ERROR, LDAP_PARAM_ERROR,
         [&](LDAP *ld) {
             return ldap_compare_ext(ld, "cn=x", "cn", nullptr, nullptr, nullptr, &msgid);
         }},
        {"delete with a critical client control", 3, LDAP_NOT_SUPPORTED, LDAP_NOT_SUPPORTED,
         [&](LDAP *ld) { return ldap_delete_ext(ld, "cn=x", nullptr, cctrls, &msgid); }},
        {"rename to a new superior in version 2", 2, LDAP_NOT_SUPPORTED, LDAP_NOT_SUPPORTED,
         [&](LDAP *ld) {
             return ldap_rename(ld, "cn=x,o=a", "cn=y", "o=b", 1, nullptr, nullptr, &msgid);
         }},
        {"SASL bind in version 2", 2, LDAP_NOT_SUPPORTED, LDAP_NOT_SUPPORTED,
         [&](LDAP *ld) { return ldap_sasl_bind(ld, "", "PLAIN", &cred, nullptr, nullptr, &msgid); }},
        {"server credentials asked for in version 2", 2, LDAP_NOT_SUPPORTED, LDAP_NOT_SUPPORTED,
         [&](LDAP *ld) {
             berval *servercred = nullptr;
             // A null mechanism means a simple bind, which version 2 does have. What is refused is
             // the request for server credentials, made by passing a place to store them.
             return ldap_sasl_bind_s(ld, "", nullptr, &cred, nullptr, nullptr, &servercred);
         }},
        {"bind with an unknown method", 3, LDAP_AUTH_UNKNOWN, -1,
         [](LDAP *ld) { return ldap_bind(ld, "", "", static_cast<int>(LDAP_AUTH_SASL)); }},
        {"extended operation without an OID", 3, LDAP_PARAM_ERROR, LDAP_PARAM_ERROR,
         [&](LDAP *ld) {
             return ldap_extended_operation(ld, nullptr, nullptr, nullptr, nullptr, &msgid);
         }},
        {"extended operation in version 2", 2, LDAP_NOT_SUPPORTED, LDAP_NOT_SUPPORTED,
         [&](LDAP *ld) {
             return ldap_extended_operation(ld, "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr,
                                            nullptr, &msgid);
         }},
        {"search URL that does not parse", 3, LDAP_PARAM_ERROR, -1,
         [](LDAP *ld) { return ldap_url_search(ld, "http://127.0.0.1/o=x", 0); }},
        {"search URL with a critical extension", 3, LDAP_NOT_SUPPORTED, -1,
         [](LDAP *ld) { return ldap_url_search(ld, "ldap://127.0.0.1:1/o=x\?\?\?\?!1.2.3", 0); }},
        {"search URL without a connection", 3, LDAP_SERVER_DOWN, -1,
         [](LDAP *ld) { return ldap_url_search(ld, "ldap://127.0.0.1:1/o=x", 0); }},
        {"bind with no server to reach", 3, LDAP_SERVER_DOWN, LDAP_SERVER_DOWN,
         [](LDAP *ld) { return ldap_simple_bind_s(ld, "cn=a", "secret"); }},
        {"search with no server to reach", 3, LDAP_SERVER_DOWN, -1,
         [](LDAP *ld) { return ldap_search(ld, "o=x", LDAP_SCOPE_BASE, nullptr, nullptr, 0); }},
        {"bind response parser given a search result", 3, LDAP_PARAM_ERROR, LDAP_PARAM_ERROR,
         [](LDAP *ld) {
             // A search result is handed to the parser for bind answers, which must reject it by
             // its type. The 0 in the parse call leaves the message with the caller, so it is
             // released here whatever the outcome.
             LDAPMessage *m = testsupport::result(2, LDAP_RES_SEARCH_RESULT, 0, "", "");
             berval *servercred = nullptr;
             const int rc = ldap_parse_sasl_bind_result(ld, m, &servercred, 0);
             ldap_msgfree(m);
             return rc;
         }},
        {"extended response parser given a bind response", 3, LDAP_PARAM_ERROR, LDAP_PARAM_ERROR,
         [](LDAP *ld) {
             LDAPMessage *m = testsupport::result(2, LDAP_RES_BIND, 0, "", "");
             char *oid = nullptr;
             berval *data = nullptr;
             const int rc = ldap_parse_extended_result(ld, m, &oid, &data, 0);
             ldap_msgfree(m);
             return rc;
         }},
        {"result parser given entries only", 3, LDAP_NO_RESULTS_RETURNED,
         LDAP_NO_RESULTS_RETURNED,
         [](LDAP *ld) {
             // The chain holds an entry but no final result, so there is no code to read and the
             // library has to supply one of its own.
             LDAPMessage *m = testsupport::entry(2, "cn=a");
             const int rc = ldap_result2error(ld, m, 0);
             ldap_msgfree(m);
             return rc;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new session for each case keeps one failure from clearing the fields before the next
        // case is tried.
        LDAP *ld = answered_session(c.version);
        ASSERT_NE(ld, nullptr);
        // Both texts must be present before the call. Otherwise the "(null)" checks below would
        // also pass on a handle that never held them.
        ASSERT_EQ(option_text(ld, LDAP_OPT_ERROR_STRING), "no entry cn=gone");
        ASSERT_EQ(option_text(ld, LDAP_OPT_MATCHED_DN), "dc=example,dc=org");

        EXPECT_EQ(c.call(ld), c.returned);
        EXPECT_EQ(option_number(ld, LDAP_OPT_ERROR_NUMBER), c.code);
        EXPECT_EQ(option_text(ld, LDAP_OPT_ERROR_STRING), "(null)");
        EXPECT_EQ(option_text(ld, LDAP_OPT_MATCHED_DN), "(null)");
        ldap_unbind_ext(ld, nullptr, nullptr);
    }
}

TEST(LocalFailure, AnOptionErrorLeavesTheLastAnswerAlone)
{
    // Option functions report with -1 and leave the handle's error as it is,
    // so the last answer still explains the last code.
    LDAP *ld = answered_session(LDAP_VERSION3);
    ASSERT_NE(ld, nullptr);
    // No protocol version 7 is accepted, so setting it fails. Unlike the failures in the table
    // above, this one must leave code, text and matched DN together as the server's answer set
    // them.
    int version = 7;
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), -1);
    EXPECT_EQ(option_number(ld, LDAP_OPT_ERROR_NUMBER), LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(option_text(ld, LDAP_OPT_ERROR_STRING), "no entry cn=gone");
    EXPECT_EQ(option_text(ld, LDAP_OPT_MATCHED_DN), "dc=example,dc=org");
    ldap_unbind_ext(ld, nullptr, nullptr);
}
