// The hooks that the result reader hands referrals to, and the text in
// which referrals not followed are collected.
#include <gtest/gtest.h>

#include "alloc_hooks.h"
#include "exchange_util.h"

using namespace coretest;

TEST(Referral, UnfollowedTextStartsWithItsHeadAndGrowsByLines)
{
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    testsupport::sweep_allocations([&](long k) {
        char *text = nullptr;
        if (ldap_append_referral(ld, &text, "ldap://a/") != 0) {
            EXPECT_NE(k, 0);
            EXPECT_EQ(ld->ld_errno, LDAP_NO_MEMORY);
            EXPECT_EQ(text, nullptr);
            return;
        }
        EXPECT_STREQ(text, "Referral:\nldap://a/");
        if (ldap_append_referral(ld, &text, "ldap://b/o=x") != 0) {
            EXPECT_NE(k, 0);
            EXPECT_EQ(ld->ld_errno, LDAP_NO_MEMORY);
            EXPECT_STREQ(text, "Referral:\nldap://a/") << "the old text stays";
        } else {
            EXPECT_STREQ(text, "Referral:\nldap://a/\nldap://b/o=x");
        }
        ber_memfree(text);
    });
    ldap_ld_free(ld, 0, nullptr, nullptr);
}

namespace {

// An element over the bytes of a whole request, positioned at its start
// as the root's element is after sending.
struct RequestElement {
    explicit RequestElement(const Bytes &bytes) : data(bytes.begin(), bytes.end())
    {
        berval bv{static_cast<ber_len_t>(data.size()), data.data()};
        ber = ber_init(&bv);
    }
    ~RequestElement() { ber_free(ber, 1); }
    std::vector<char> data;
    BerElement *ber = nullptr;
};

Bytes flat(BerElement *ber)
{
    berval *bv = nullptr;
    if (ber_flatten(ber, &bv) != 0) return {};
    Bytes out(bv->bv_val, bv->bv_val + bv->bv_len);
    ber_bvfree(bv);
    return out;
}

Bytes op(std::uint32_t tag, std::initializer_list<Bytes> parts) { return ber::seq(parts, tag); }

}  // namespace

// Re-encoding for a referred server: the new id, the URL's DN where it has
// one, the rest of the operation and the controls as they were (a delete
// is its DN and nothing else); a request that cannot be read back is a
// decoding error.
TEST(Referral, ReEncodingReplacesIdAndDnAndKeepsTheRest)
{
    const Bytes ctrl = ber::seq({ber::seq({ber::octets("1.2.3")})}, 0xa0);
    const Bytes changes = ber::seq({ber::seq({ber::enumerated(2), ber::seq({ber::octets("cn"),
                                                                             ber::tlv(0x31, ber::octets("v"))})})});
    const Bytes ava = ber::seq({ber::octets("cn"), ber::octets("v")});
    struct Case {
        const char *what;
        Bytes request;
        const char *url;
        Bytes want;
        ber_tag_t tag;
    } cases[] = {
        {"modify keeps its changes and controls",
         ber::message(1, op(0x66, {ber::octets("cn=a,o=x"), changes}), ctrl), "ldap://h/cn=a,o=y",
         ber::message(7, op(0x66, {ber::octets("cn=a,o=y"), changes}), ctrl), LDAP_REQ_MODIFY},
        {"compare without a URL DN keeps its own",
         ber::message(1, op(0x6e, {ber::octets("cn=a,o=x"), ava})), "ldap://h/",
         ber::message(7, op(0x6e, {ber::octets("cn=a,o=x"), ava})), LDAP_REQ_COMPARE},
        {"rename keeps its new RDN",
         ber::message(1, op(0x6c, {ber::octets("cn=a,o=x"), ber::octets("cn=b"), ber::tlv(0x01, {0xff})})),
         "ldap://h/cn=a,o=y",
         ber::message(7, op(0x6c, {ber::octets("cn=a,o=y"), ber::octets("cn=b"), ber::tlv(0x01, {0xff})})),
         LDAP_REQ_MODRDN},
        {"delete drops its controls", ber::message(1, ber::octets("cn=a,o=x", 0x4a), ctrl),
         "ldap://h/cn=a,o=y", ber::message(7, ber::octets("cn=a,o=y", 0x4a)), LDAP_REQ_DELETE},
        {"search takes the URL's scope", coretest::search_request(1, "o=x"), "ldap://h/o=y??base",
         ber::message(7, ber::seq({ber::octets("o=y"), ber::enumerated(0), ber::enumerated(0),
                                   ber::integer(0), ber::integer(0), ber::tlv(0x01, {0x00}),
                                   ber::octets("objectClass", 0x87), ber::seq({})},
                                  0x63)),
         LDAP_REQ_SEARCH},
    };
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RequestElement orig(c.request);
        ASSERT_NE(orig.ber, nullptr);
        LDAPURLDesc *srv = nullptr;
        ASSERT_EQ(ldap_url_parse_ext(c.url, &srv), LDAP_URLERR_NONE);
        if (srv->lud_dn != nullptr && srv->lud_dn[0] == '\0') {
            ber_memfree(srv->lud_dn);
            srv->lud_dn = nullptr;
        }
        ber_tag_t type = 0;
        BerElement *ber = ldap_int_re_encode_request(ld, orig.ber, 7, 0, srv, &type);
        ASSERT_NE(ber, nullptr);
        EXPECT_EQ(testsupport::hex(flat(ber)), testsupport::hex(c.want));
        EXPECT_EQ(type, c.tag);
        ber_free(ber, 1);
        // The root's element is only read: a second re-encoding is the same.
        ber = ldap_int_re_encode_request(ld, orig.ber, 7, 0, srv, &type);
        ASSERT_NE(ber, nullptr);
        EXPECT_EQ(testsupport::hex(flat(ber)), testsupport::hex(c.want));
        ber_free(ber, 1);
        ldap_free_urldesc(srv);
    }
    const Bytes bad[] = {
        {0x04, 0x01, 0x00},                                  // not a message
        ber::message(1, op(0x66, {})),                      // no DN where one belongs
        ber::message(1, op(0x63, {ber::octets("o=x")})),    // a search without a scope
        {0x30, 0x09, 0x02, 0x01, 0x01, 0x66, 0x10, 0x04},    // cut short
    };
    for (const Bytes &b : bad) {
        SCOPED_TRACE(testsupport::hex(b));
        RequestElement orig(b);
        LDAPURLDesc *srv = nullptr;
        ASSERT_EQ(ldap_url_parse_ext("ldap://h/o=y", &srv), LDAP_URLERR_NONE);
        ber_tag_t type = 0;
        ld->ld_errno = 0;
        EXPECT_EQ(ldap_int_re_encode_request(ld, orig.ber, 7, 0, srv, &type), nullptr);
        EXPECT_EQ(ld->ld_errno, LDAP_DECODING_ERROR);
        ldap_free_urldesc(srv);
    }
    ldap_ld_free(ld, 0, nullptr, nullptr);
}

// The version 2 text: without "Referral:" (in any case, followed by a line)
// nothing happens; a request already at the hop limit follows nothing and
// its text becomes the list of what was not followed.
TEST(Referral, VersionTwoTextWithoutReferralsOrAtTheHopLimit)
{
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    LDAPRequest lr{};
    struct Case {
        const char *text;
        int depth;
        const char *want;
        int hadref;
    } cases[] = {
        {"no such object", 0, "no such object", 0},
        {"ends with Referral:", 0, "ends with Referral:", 0},
        {"gone\nreferral:\nldap://a/o=x\n\nldap://b/\r\n", 5, "Referral:\nldap://a/o=x\nldap://b/", 1},
        {"REFERRAL:\n", 5, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        lr.lr_parentcnt = c.depth;
        char *text = ber_strdup(c.text);
        int hadref = 7;
        EXPECT_EQ(ldap_chase_referrals(ld, &lr, &text, -1, &hadref), 0);
        EXPECT_EQ(hadref, c.hadref);
        EXPECT_STREQ(text, c.want);
        ber_memfree(text);
    }
    // A version 3 list that is empty or missing follows nothing.
    char *text = nullptr;
    int hadref = 7;
    EXPECT_EQ(ldap_chase_v3referrals(ld, &lr, nullptr, 0, &text, &hadref), 0);
    EXPECT_EQ(hadref, 0);
    char **empty = static_cast<char **>(ber_memcalloc(1, sizeof(char *)));
    EXPECT_EQ(ldap_chase_v3referrals(ld, &lr, empty, 0, &text, &hadref), 0);
    EXPECT_EQ(text, nullptr);
    ldap_ld_free(ld, 0, nullptr, nullptr);
}
