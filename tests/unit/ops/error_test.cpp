// Result codes and their texts, ldap_perror's report, and the decoding of a
// result out of message chains built in memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ldap-int.h"
#include "ldap_messages.h"
#include "ldap_pvt.h"
#include "print_capture.h"

namespace {

using Handle = ldapint::Holder<LDAP, ldap_int_destroy_handle>;
constexpr ber_tag_t kControlsTag = 0xa0;  // [0] after the operation
using testsupport::chain;
using testsupport::entry;
using testsupport::message;
using testsupport::result;

// The null check guards only the version assignment: the expectation is not fatal, so a failed
// ldap_create still reaches the return and gives an empty Handle. Otherwise the Handle owns the
// LDAP and destroys it at the end of the test. The version decides how results are decoded, which
// is why the version 1 test passes its own.
Handle new_handle(int version = LDAP_VERSION3)
{
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    if (ld != nullptr) ld->ld_options.ldo_version = version;
    return Handle(ld);
}

// Constructing a std::string from NULL is undefined, so a missing text becomes "(null)" and a
// wrong NULL shows up as a plain mismatch. An empty text stays "", so the two remain
// distinguishable.
std::string str(const char *s) { return s != nullptr ? s : "(null)"; }

// A semicolon follows every element, the last one included: {"a", "b"} gives "a;b;". An empty
// array therefore gives "", while a NULL array gives "(null)".
std::string joined(char **v)
{
    if (v == nullptr) return "(null)";
    std::string out;
    for (; *v != nullptr; ++v) out += std::string(*v) + ";";
    return out;
}

}  // namespace

// ---- The table ---------------------------------------------------------

TEST(ErrorTable, HoldsTheCodesAndTextsInOrder)
{
    struct Row {
        int code;
        const char *text;
    };
    const Row want[] = {
        {0, "Success"}, {1, "Operations error"}, {2, "Protocol error"},
        {3, "Time limit exceeded"}, {4, "Size limit exceeded"}, {5, "Compare false"},
        {6, "Compare true"}, {7, "Authentication method not supported"},
        {8, "Strong authentication required"}, {9, "Partial results and referral received"},
        {10, "Referral"}, {11, "Administrative limit exceeded"},
        {12, "Criticial extension is unavailable"}, {13, "Confidentiality required"},
        {14, "SASL bind in progress"}, {16, "No such attribute"}, {17, "Undefined attribute type"},
        {18, "Inappropriate matching"}, {19, "Constraint violation"}, {20, "Type or value exists"},
        {21, "Invalid syntax"}, {32, "No such object"}, {33, "Alias problem"},
        {34, "Invalid DN syntax"}, {35, "Entry is a leaf"}, {36, "Alias dereferencing problem"},
        {48, "Inappropriate authentication"}, {49, "Invalid credentials"},
        {50, "Insufficient access"}, {51, "DSA is busy"}, {52, "DSA is unavailable"},
        {53, "DSA is unwilling to perform"}, {54, "Loop detected"}, {64, "Naming violation"},
        {65, "Object class violation"}, {66, "Operation not allowed on nonleaf"},
        {67, "Operation not allowed on RDN"}, {68, "Already exists"},
        {69, "Cannot modify object class"}, {70, "Results too large"},
        {71, "Operation affects multiple DSAs"}, {80, "Unknown error"},
        {81, "Can't contact LDAP server"}, {82, "Local error"}, {83, "Encoding error"},
        {84, "Decoding error"}, {85, "Timed out"}, {86, "Unknown authentication method"},
        {87, "Bad search filter"}, {88, "User cancelled operation"},
        {89, "Bad parameter to an ldap routine"}, {90, "Out of memory"}, {91, "Connect error"},
        {92, "Not Supported"}, {93, "Control not found"}, {94, "No results returned"},
        {95, "More results to return"}, {96, "Client Loop"}, {97, "Referral Limit Exceeded"},
    };
    // Declared outside the loop because the row count and the terminator are checked with it
    // afterwards.
    std::size_t n = 0;
    // The table ends at a row whose code is -1. The assertion comes first in the body so that a
    // table longer than `want` stops the test before want[n] is read past its end.
    for (; ldap_errlist[n].e_code != -1; ++n) {
        ASSERT_LT(n, std::size(want));
        EXPECT_EQ(ldap_errlist[n].e_code, want[n].code) << "row " << n;
        EXPECT_STREQ(ldap_errlist[n].e_reason, want[n].text) << "row " << n;
        EXPECT_STREQ(ldap_err2string(want[n].code), want[n].text);
    }
    // The loop alone would also accept a table that ends early, since it compares only the rows it
    // meets. The fixed count catches that.
    EXPECT_EQ(n, 59u);
    EXPECT_EQ(ldap_errlist[n].e_reason, nullptr);
}

TEST(ErrorTable, CodesWithoutARowReadAsUnknown)
{
    // These codes sit at the edges of the gaps: 15 between 14 and 16, 22 and 31 inside the jump
    // from 21 to 32, 37 and 47 inside the one from 36 to 48, and 98 just past the last row. -1 is
    // the terminator's own code, so a lookup that compared before testing for the end would
    // wrongly find a row for it.
    for (int code : {15, 22, 31, 37, 47, 55, 63, 72, 79, 98, -1, -2, 1000}) {
        SCOPED_TRACE(code);
        // The lookup itself reports a missing row with NULL; the replacement text is added by
        // ldap_err2string.
        EXPECT_EQ(ldap_int_error(code), nullptr);
        EXPECT_STREQ(ldap_err2string(code), "Unknown error");
    }
    // 80 has a row of its own that happens to carry the same text.
    ASSERT_NE(ldap_int_error(LDAP_OTHER), nullptr);
    // This compares pointers, not characters: the text handed out must be the string stored in the
    // row.
    EXPECT_EQ(ldap_err2string(LDAP_OTHER), ldap_int_error(LDAP_OTHER)->e_reason);
}

TEST(ErrorTable, EntryIsTracedWhenDebugging)
{
    // The level is set without a handle, so it applies to the library as a whole and would carry
    // over into later tests. Setting it back to 0 also serves the second ldap_err2string call,
    // which must add nothing: two calls, one captured line.
    int level = 1;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level), 0);
    testsupport::PrintCapture out;
    ldap_err2string(0);
    level = 0;
    ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &level);
    ldap_err2string(0);
    EXPECT_EQ(out.lines, std::vector<std::string>{"ldap_err2string\n"});
}

// ---- ldap_perror ---------------------------------------------------------

TEST(Perror, ReportsTheHandlesStateOnStandardError)
{
    Handle ld = new_handle();
    // `code`, `matched` and `error` are put straight into the handle, so no operation has to fail
    // first. `prefix` is the caller's text and `want` the complete report.
    struct Case {
        int code;
        const char *matched;
        const char *error;
        const char *prefix;
        const char *want;
    };
    // An empty text is treated like a NULL one and gets no line: the first case has "" as its
    // error text and the third has "" as its matched DN. A NULL prefix is replaced by the
    // function's own name. Code 1000 has no row in the table, and here the number itself is
    // printed, unlike the "Unknown error" that ldap_err2string gives.
    const Case cases[] = {
        {32, "ou=People,dc=example,dc=com", "", "app",
         "app: No such object\n\tmatched DN: \"ou=People,dc=example,dc=com\"\n"},
        {49, nullptr, "bad password", nullptr,
         "ldap_perror: Invalid credentials\n\tadditional info: bad password\n"},
        {0, "", nullptr, "x", "x: Success\n"},
        {1000, "dc=a", "why", "x",
         "x: unknown LDAP error number 1000\n\tmatched DN: \"dc=a\"\n\tadditional info: why\n"},
    };
    testsupport::PrintCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        ld->ld_errno = c.code;
        // The handle's texts are released with ber_memfree, so they have to come from the matching
        // allocator. The literals in the table could not be stored directly.
        ld->ld_matched = c.matched != nullptr ? ber_strdup(c.matched) : nullptr;
        ld->ld_error = c.error != nullptr ? ber_strdup(c.error) : nullptr;
        ::testing::internal::CaptureStderr();
        ldap_perror(ld.get(), c.prefix);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
        // ldap_perror only reads the texts: they are still the handle's after the call, and are
        // freed here to make room for the next case.
        ber_memfree(ld->ld_matched);
        ber_memfree(ld->ld_error);
        // Without this the handle would free the last case's texts a second time when it is
        // destroyed.
        ld->ld_matched = ld->ld_error = nullptr;
    }
    // The report is for the user, not debug output: the print function
    // (which an application may have pointed anywhere) sees none of it.
    EXPECT_TRUE(log.lines.empty());
}

TEST(Perror, WithoutAHandleReportsTheSystemError)
{
    ::testing::internal::CaptureStderr();
    // errno is set directly before each call because anything in between may change it. The
    // expected text comes from strerror, as its wording differs between systems. Both reports go
    // into one capture, so their order is checked too.
    errno = ENOENT;
    ldap_perror(nullptr, nullptr);
    errno = EACCES;
    ldap_perror(nullptr, "mine");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("ldap_perror: ") + std::strerror(ENOENT) + "\nmine: " +
                  std::strerror(EACCES) + "\n");
}

// ---- ldap_parse_result ---------------------------------------------------

TEST(ParseResult, SkipsEntriesToTheResultAndHandsOutCopies)
{
    Handle ld = new_handle();
    // The result is the last of three messages, so the parser has to walk past both entries before
    // it finds anything to decode.
    LDAPMessage *r = chain({entry(2, "cn=a"), entry(2, "cn=b"),
                            result(2, LDAP_RES_SEARCH_RESULT, 32, "dc=example", "not here")});
    int code = -1;
    char *matched = nullptr;
    char *text = nullptr;
    // The return value says only whether decoding worked. The server's code, 32, arrives through
    // `code` and ld_errno. The final 1 releases the whole chain, so `r` must not be used again and
    // the texts checked below cannot point into it.
    EXPECT_EQ(ldap_parse_result(ld.get(), r, &code, &matched, &text, nullptr, nullptr, 1),
              LDAP_SUCCESS);
    EXPECT_EQ(code, 32);
    EXPECT_EQ(ld->ld_errno, 32);
    EXPECT_EQ(str(matched), "dc=example");
    EXPECT_EQ(str(text), "not here");
    EXPECT_NE(matched, ld->ld_matched) << "a copy, not the handle's own text";
    EXPECT_EQ(str(ld->ld_matched), "dc=example");
    // Only the two copies are the caller's to free; the handle keeps its own texts until its next
    // parse or its end.
    ber_memfree(matched);
    ber_memfree(text);
}

TEST(ParseResult, LeavesTheMessageReadable)
{
    Handle ld = new_handle();
    LDAPMessage *r = result(3, LDAP_RES_BIND, 0, "", "");
    // The read position inside the message. A parse that advanced it would leave the next reader
    // in the middle of the result, so it must be the same afterwards, and the ldap_result2error
    // call then decodes the message a second time.
    char *const before = r->lm_ber->ber_ptr;
    // Every output is optional: with all of them NULL the result is still decoded. The final 0
    // keeps the message for the second call.
    EXPECT_EQ(ldap_parse_result(ld.get(), r, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(r->lm_ber->ber_ptr, before);
    EXPECT_EQ(ldap_result2error(ld.get(), r, 1), 0);
}

TEST(ParseResult, ChainWithoutAResultIsKept)
{
    Handle ld = new_handle();
    LDAPMessage *r = chain({entry(4, "cn=a"), entry(4, "cn=b")});
    // Taken after the chain is built, so the later comparison covers the parse alone. An equal
    // count means that it neither released the entries nor left anything of its own behind.
    const long held = testsupport::outstanding();
    int code = -1;
    // The chain survives although the last argument asks for it to be freed. Without a result
    // there is nothing to consume, and the caller can go on reading the entries.
    EXPECT_EQ(ldap_parse_result(ld.get(), r, &code, nullptr, nullptr, nullptr, nullptr, 1),
              LDAP_NO_RESULTS_RETURNED);
    EXPECT_EQ(ld->ld_errno, LDAP_NO_RESULTS_RETURNED);
    // `code` is written even on this path: it started as -1 and comes back as 0, while the failure
    // is told by the return value and ld_errno.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(testsupport::outstanding(), held) << "the caller still owns the entries";
    EXPECT_EQ(ldap_result2error(ld.get(), r, 0), LDAP_NO_RESULTS_RETURNED);
    ldap_msgfree(r);
}

TEST(ParseResult, FurtherResultsGive95UnlessTheServerFailed)
{
    // `first_code` is the server's code in the first of two results. The other two members are
    // what each function returns for the same chain.
    struct Case {
        int first_code;
        int parse;
        int result2error;
    };
    // ldap_parse_result reports the further result with 95 in both cases. ldap_result2error has
    // only its return value to speak with, so a server error takes precedence: a first code of 0
    // gives 95, but 32 gives 32.
    const Case cases[] = {{0, LDAP_MORE_RESULTS_TO_RETURN, LDAP_MORE_RESULTS_TO_RETURN},
                          {32, LDAP_MORE_RESULTS_TO_RETURN, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first_code);
        Handle ld = new_handle();
        LDAPMessage *r = chain({result(5, LDAP_RES_SEARCH_RESULT, c.first_code, "", "first"),
                                entry(5, "cn=late"), result(5, LDAP_RES_SEARCH_RESULT, 0, "", "second")});
        char *text = nullptr;
        EXPECT_EQ(ldap_parse_result(ld.get(), r, nullptr, nullptr, &text, nullptr, nullptr, 0),
                  c.parse);
        EXPECT_EQ(str(text), "first") << "the first result is still decoded";
        // ld_errno holds the server's code from the first result, 0 or 32, and not the 95 that was
        // returned.
        EXPECT_EQ(ld->ld_errno, c.first_code);
        ber_memfree(text);
        EXPECT_EQ(ldap_result2error(ld.get(), r, 1), c.result2error);
    }
    // Intermediate messages after the result do not count.
    Handle ld = new_handle();
    LDAPMessage *r = chain({result(6, LDAP_RES_SEARCH_RESULT, 0, "", ""), entry(6, "cn=x")});
    EXPECT_EQ(ldap_result2error(ld.get(), r, 1), 0);
}

TEST(ParseResult, ReadsReferralsControlsAndSkipsTypeSpecificFields)
{
    Handle ld = new_handle();
    // Builds message 7 in the order the fields have on the wire: result fields, referral, fields
    // of the given type, then controls. The inner lambda captures by value, so it does not depend
    // on this lambda's parameters still existing when the message is built.
    auto referral_and_control = [](ber_tag_t type, const char *extra) {
        return message(7, type, [=](BerElement *b) {
            // The operation's sequence is opened here but not closed, so that the type's own
            // fields can be added inside it. The closing brace is in the last ber_printf, and the
            // controls come after that.
            if (ber_printf(b, "t{esst{ss}", type, LDAP_REFERRAL, "dc=m", "go away",
                           LDAP_TAG_REFERRAL, "ldap://one/", "ldap://two/") == -1)
                return -1;
            // The length is passed separately from the data, so `extra` must hold at least three
            // octets.
            if (type == LDAP_RES_BIND &&
                ber_printf(b, "to", LDAP_TAG_SASL_RES_CREDS, extra, ber_len_t{3}) == -1)
                return -1;
            if (type == LDAP_RES_EXTENDED &&
                ber_printf(b, "tsto", LDAP_TAG_EXOP_RES_OID, "1.2.3", LDAP_TAG_EXOP_RES_VALUE,
                           extra, ber_len_t{3}) == -1)
                return -1;
            // The first control has all its parts: OID, criticality and value. The second has only
            // its OID, so the parser must cope with missing optional parts.
            return ber_printf(b, "N}t{{sbo}{s}}", kControlsTag, "1.1", 1, "val", ber_len_t{3},
                              "2.2");
        });
    };
    // A search result has nothing between the referral and the end, a bind has one more field, and
    // an extended response has two. The controls must be found in each case.
    for (ber_tag_t type : {LDAP_RES_SEARCH_RESULT, LDAP_RES_BIND, LDAP_RES_EXTENDED}) {
        SCOPED_TRACE(type);
        LDAPMessage *r = referral_and_control(type, "xyz");
        int code = 0;
        char **refs = nullptr;
        LDAPControl **ctrls = nullptr;
        EXPECT_EQ(ldap_parse_result(ld.get(), r, &code, nullptr, nullptr, &refs, &ctrls, 0), 0);
        EXPECT_EQ(code, LDAP_REFERRAL);
        EXPECT_EQ(joined(refs), "ldap://one/;ldap://two/;");
        // Assertions rather than expectations, because the following lines dereference what they
        // check.
        ASSERT_NE(ctrls, nullptr);
        ASSERT_NE(ctrls[0], nullptr);
        EXPECT_EQ(str(ctrls[0]->ldctl_oid), "1.1");
        EXPECT_NE(ctrls[0]->ldctl_iscritical, 0);
        ASSERT_NE(ctrls[1], nullptr);
        EXPECT_EQ(str(ctrls[1]->ldctl_oid), "2.2");
        EXPECT_EQ(ctrls[2], nullptr);
        // Both arrays are the caller's. They go now because the next parse stores a new array in
        // `ctrls`, which would lose this one.
        ldap_charray_free(refs);
        ldap_controls_free(ctrls);
        // Without a place for the referrals they are stepped over, and the
        // controls behind them are still found.
        EXPECT_EQ(ldap_parse_result(ld.get(), r, nullptr, nullptr, nullptr, nullptr, &ctrls, 1), 0);
        ASSERT_NE(ctrls, nullptr);
        EXPECT_EQ(str(ctrls[0]->ldctl_oid), "1.1");
        ldap_controls_free(ctrls);
    }
}

TEST(ParseResult, VersionOneResultsHaveNoMatchedDN)
{
    Handle ld = new_handle(LDAP_VERSION1);
    // The sequence holds a code and a single string. Read by the rules of later versions, "busy
    // now" would be taken for the matched DN and the text would be missing.
    LDAPMessage *r = message(8, LDAP_RES_BIND, [](BerElement *b) {
        return ber_printf(b, "t{es}", LDAP_RES_BIND, 53, "busy now");
    });
    int code = 0;
    // A marker that is not NULL, so that the NULL found afterwards proves that the parser wrote to
    // the output.
    char *matched = reinterpret_cast<char *>(1);
    char *text = nullptr;
    EXPECT_EQ(ldap_parse_result(ld.get(), r, &code, &matched, &text, nullptr, nullptr, 1), 0);
    EXPECT_EQ(code, 53);
    EXPECT_EQ(matched, nullptr);
    EXPECT_EQ(str(text), "busy now");
    ber_memfree(text);
}

TEST(ParseResult, UndecodableResultGives84AndNoOutputs)
{
    // Search results whose bytes are cut or lie, written by hand.
    Handle ld = new_handle();
    const std::vector<std::vector<unsigned char>> bodies = {
        {0x65, 0x03, 0x0a, 0x01},                                // code cut short
        {0x65, 0x05, 0x0a, 0x01, 0x00, 0x04, 0x05},              // matched DN claims too much
        {0x65, 0x09, 0x0a, 0x01, 0x0a, 0x04, 0x00, 0x04, 0x00,   // referral that is not
         0xa3, 0x03},                                            //   there
        {0x65, 0x07, 0x0a, 0x01, 0x0a, 0x04, 0x00, 0x04, 0x00,   // a result, then
         0xa0, 0x04, 0x30, 0x02, 0x01, 0x01},                    //   a control without an OID
        // Indefinite lengths, which LDAP does not allow: the result, and a
        // referral that would otherwise read as none.
        {0x65, 0x80, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00},
        {0x65, 0x15, 0x0a, 0x01, 0x0a, 0x04, 0x00, 0x04, 0x00, 0xa3, 0x80,
         0x04, 0x08, 'l', 'd', 'a', 'p', ':', '/', '/', 'x', 0x00, 0x00},
    };
    for (const auto &body : bodies) {
        SCOPED_TRACE(::testing::PrintToString(body));
        // ber_write copies the bytes as they are, whereas ber_printf computes the lengths itself
        // and could not produce a wrong one.
        LDAPMessage *r = message(9, LDAP_RES_SEARCH_RESULT, [&](BerElement *b) {
            return static_cast<int>(
                ber_write(b, body.data(), static_cast<ber_len_t>(body.size()), 0));
        });
        ASSERT_NE(r, nullptr);
        int code = 0;
        char *matched = nullptr;
        char *text = nullptr;
        char **refs = nullptr;
        LDAPControl **ctrls = nullptr;
        // The test never frees `r`, so it relies on the parse releasing the message even when
        // decoding fails. A chain without any result is treated differently and stays with the
        // caller.
        EXPECT_EQ(ldap_parse_result(ld.get(), r, &code, &matched, &text, &refs, &ctrls, 1),
                  LDAP_DECODING_ERROR);
        // The output code carries the decoding error too, so a caller who looks only at `code`
        // does not take the initial 0 for success.
        EXPECT_EQ(code, LDAP_DECODING_ERROR);
        EXPECT_EQ(ld->ld_errno, LDAP_DECODING_ERROR);
        EXPECT_EQ(matched, nullptr);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(refs, nullptr);
        EXPECT_EQ(ctrls, nullptr);
    }
}

TEST(ParseResult, NullHandleOrChainTouchesNothing)
{
    Handle ld = new_handle();
    // The 7, the 1234 and the marker pointer are values that no call here would produce, so each
    // of them shows whether a refused call wrote to it.
    ld->ld_errno = 7;
    // One message serves all the calls. The refused ones ask for it to be freed and must not do
    // so, or the last call would read released memory.
    LDAPMessage *r = result(1, LDAP_RES_BIND, 0, "", "");
    int code = 1234;
    char *matched = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_parse_result(nullptr, r, &code, &matched, nullptr, nullptr, nullptr, 1),
              LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_result(ld.get(), nullptr, &code, &matched, nullptr, nullptr, nullptr, 1),
              LDAP_PARAM_ERROR);
    EXPECT_EQ(code, 1234);
    EXPECT_EQ(matched, reinterpret_cast<char *>(1));
    EXPECT_EQ(ld->ld_errno, 7);
    EXPECT_EQ(ldap_result2error(nullptr, r, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_result2error(ld.get(), r, 1), 0) << "the chain was kept by the calls above";
}

TEST(ParseResult, EveryAllocationFailureIsCleanedUp)
{
    Handle ld = new_handle();
    // Built once, before the sweep, so that the failing allocations hit the parser and not the
    // construction of the message. It has a referral and a control, so every kind of output has
    // something to allocate.
    LDAPMessage *r = message(10, LDAP_RES_SEARCH_RESULT, [](BerElement *b) {
        return ber_printf(b, "t{esst{ss}N}t{{so}}", LDAP_RES_SEARCH_RESULT, 10, "dc=m", "text",
                          LDAP_TAG_REFERRAL, "ldap://one/", "ldap://two/", kControlsTag, "1.1", "v",
                          ber_len_t{1});
    });
    testsupport::sweep_allocations([&](long k) {
        int code = 0;
        char *matched = nullptr;
        char *text = nullptr;
        char **refs = nullptr;
        LDAPControl **ctrls = nullptr;
        // The final 0 keeps the message, which every round decodes again.
        const int rc = ldap_parse_result(ld.get(), r, &code, &matched, &text, &refs, &ctrls, 0);
        // Round 0 is the one that has to succeed, so only there are the copies required to be
        // present.
        if (k == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(str(matched), "dc=m");
            EXPECT_EQ(joined(refs), "ldap://one/;ldap://two/;");
        }
        // The decode can fail (no memory for a decoded piece, or for the
        // second cursor); the copies may come out NULL without a failure.
        EXPECT_TRUE(rc == 0 || rc == LDAP_DECODING_ERROR || rc == LDAP_NO_MEMORY) << rc;
        // On success `code` is the server's 10; on failure it repeats the return value, so the two
        // never contradict each other.
        EXPECT_EQ(code, rc == 0 ? 10 : rc);
        if (rc != 0) {
            EXPECT_EQ(refs, nullptr);
            EXPECT_EQ(ctrls, nullptr);
            EXPECT_EQ(matched, nullptr);
        }
        // Freed in every round, whatever the outcome: an output that was not filled is NULL, and
        // the free functions accept that.
        ber_memfree(matched);
        ber_memfree(text);
        ldap_charray_free(refs);
        ldap_controls_free(ctrls);
        // What the handle holds is released on the next parse or with it.
        ber_memfree(ld->ld_error);
        ber_memfree(ld->ld_matched);
        // Cleared so that neither the next round's parse nor the handle's end frees them again.
        ld->ld_error = ld->ld_matched = nullptr;
    });
    ldap_msgfree(r);
}
