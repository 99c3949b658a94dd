// The response queue and the pieces of result retrieval that need no
// connection: taking chains out of the queue, releasing and deleting them,
// the abandoned list, merging a child's outcome and building the merged
// result.
#include <gtest/gtest.h>

#include "alloc_hooks.h"
#include "exchange_util.h"

using namespace coretest;

namespace {

// A message record as try_read1msg files it: the element positioned after
// the message id.
LDAPMessage *make_message(int id, ber_tag_t type)
{
    const Bytes b = ber::result(id, static_cast<std::uint32_t>(type), 0);
    berval bv{static_cast<ber_len_t>(b.size()), const_cast<char *>(reinterpret_cast<const char *>(b.data()))};
    BerElement *ber = ber_init(&bv);
    ber_len_t len;
    ber_int_t along;
    ber_skip_tag(ber, &len);
    ber_get_int(ber, &along);
    auto *lm = lber::alloc_array<LDAPMessage>(1);
    lm->lm_msgid = id;
    lm->lm_msgtype = type;
    lm->lm_ber = ber;
    return lm;
}

// Queues a chain "id:type ..." at the end of the handle's queue.
void queue_chain(LDAP *ld, int id, std::initializer_list<ber_tag_t> types)
{
    LDAPMessage *head = nullptr;
    LDAPMessage **tail = &head;
    for (const ber_tag_t t : types) {
        *tail = make_message(id, t);
        tail = &(*tail)->lm_chain;
    }
    LDAPMessage **end = &ld->ld_responses;
    while (*end != nullptr) end = &(*end)->lm_next;
    *end = head;
}

class ResultQueue : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ldap_create(&ld_), LDAP_SUCCESS); }
    void TearDown() override { ldap_ld_free(ld_, 0, nullptr, nullptr); }
    // ldap_result that must not wait: the handle has no connection.
    int take(int msgid, int all, std::string *got)
    {
        timeval tv{0, 0};
        LDAPMessage *res = nullptr;
        const int rc = ldap_result(ld_, msgid, all, &tv, &res);
        *got = render_chain(res);
        ldap_msgfree(res);
        return rc;
    }
    LDAP *ld_ = nullptr;
};

constexpr ber_tag_t E = LDAP_RES_SEARCH_ENTRY, R = LDAP_RES_SEARCH_REFERENCE,
                    S = LDAP_RES_SEARCH_RESULT, D = LDAP_RES_DELETE;

}  // namespace

TEST_F(ResultQueue, OneAtATimeSplitsAChainAndTheRestKeepsItsPlace)
{
    queue_chain(ld_, 1, {D});
    queue_chain(ld_, 2, {E, R, S});
    queue_chain(ld_, 3, {D});
    std::string got;
    EXPECT_EQ(take(2, LDAP_MSG_ONE, &got), static_cast<int>(E));
    EXPECT_EQ(got, "2:64");
    EXPECT_EQ(render_queue(ld_), "1:6b | 2:73 2:65 | 3:6b");
    EXPECT_EQ(take(LDAP_RES_ANY, LDAP_MSG_ONE, &got), static_cast<int>(D));
    EXPECT_EQ(got, "1:6b");
    EXPECT_EQ(take(LDAP_RES_ANY, LDAP_MSG_ALL, &got), static_cast<int>(R));
    EXPECT_EQ(got, "2:73 2:65");
    EXPECT_EQ(render_queue(ld_), "3:6b");
}

TEST_F(ResultQueue, IncompleteChainEndsTheSearchForAWholeChain)
{
    queue_chain(ld_, 1, {E, E});
    queue_chain(ld_, 2, {E, S});
    std::string got;
    EXPECT_EQ(take(LDAP_RES_ANY, LDAP_MSG_ALL, &got), 0) << "chain 1 is still open";
    EXPECT_EQ(ld_->ld_errno, LDAP_TIMEOUT);
    EXPECT_EQ(take(2, LDAP_MSG_ALL, &got), static_cast<int>(E));
    EXPECT_EQ(got, "2:64 2:65");
    EXPECT_EQ(take(1, LDAP_MSG_ALL, &got), 0);
    EXPECT_EQ(take(1, LDAP_MSG_RECEIVED, &got), 0);
    EXPECT_EQ(take(1, LDAP_MSG_ONE, &got), static_cast<int>(E));
    EXPECT_EQ(render_queue(ld_), "1:64");
}

TEST_F(ResultQueue, AbandonedChainsAreReleasedOnTheWayAndLeaveTheList)
{
    queue_chain(ld_, 1, {E});
    queue_chain(ld_, 2, {D});
    queue_chain(ld_, 1, {S});
    ld_->ld_abandoned = lber::alloc_array<ber_int_t>(3);
    ld_->ld_abandoned[0] = 1;
    ld_->ld_abandoned[1] = 1;
    ld_->ld_abandoned[2] = -1;
    std::string got;
    EXPECT_EQ(take(LDAP_RES_ANY, LDAP_MSG_ALL, &got), static_cast<int>(D));
    EXPECT_EQ(render_queue(ld_), "1:65") << "only the chains passed on the way";
    EXPECT_EQ(abandoned_ids(ld_), std::vector<int>{1});
    EXPECT_EQ(take(1, LDAP_MSG_ALL, &got), 0);
    EXPECT_EQ(render_queue(ld_), "");
    EXPECT_EQ(abandoned_ids(ld_), std::vector<int>{});
}

TEST_F(ResultQueue, BadArguments)
{
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(nullptr, 1, 1, nullptr, &res), -1);
    EXPECT_EQ(ldap_result(ld_, 1, 1, nullptr, nullptr), -1);
    EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_msgtype(nullptr), -1);
    EXPECT_EQ(ldap_msgid(nullptr), -1);
    EXPECT_EQ(ldap_msgfree(nullptr), 0);
    EXPECT_EQ(ldap_msgdelete(nullptr, 1), -1);
}

TEST_F(ResultQueue, MsgdeleteReleasesTheFirstChainOfTheId)
{
    queue_chain(ld_, 1, {E, E});
    queue_chain(ld_, 2, {E, S});
    queue_chain(ld_, 3, {E, R});
    queue_chain(ld_, 2, {D});
    EXPECT_EQ(ldap_msgdelete(ld_, 1), -1) << "entries alone: released, but -1";
    EXPECT_EQ(ldap_msgdelete(ld_, 2), 0);
    EXPECT_EQ(render_queue(ld_), "3:64 3:73 | 2:6b");
    EXPECT_EQ(ldap_msgdelete(ld_, 3), 0);
    EXPECT_EQ(ldap_msgdelete(ld_, 9), -1);
    EXPECT_EQ(render_queue(ld_), "2:6b");
}

TEST(ResultMessage, MsgfreeReleasesTheChainAndReturnsTheLastTag)
{
    LDAPMessage *lm = make_message(4, E);
    lm->lm_chain = make_message(4, R);
    lm->lm_chain->lm_chain = make_message(4, S);
    EXPECT_EQ(ldap_msgtype(lm), static_cast<int>(E));
    EXPECT_EQ(ldap_msgid(lm), 4);
    EXPECT_EQ(ldap_msgfree(lm), static_cast<int>(S));
}

TEST(ResultMessage, TypeNames)
{
    const std::pair<ber_tag_t, const char *> names[] = {
        {0x61, "bind"},     {0x64, "search-entry"}, {0x65, "search-result"},
        {0x67, "modify"},   {0x69, "add"},          {0x6b, "delete"},
        {0x6d, "rename"},   {0x6f, "compare"},      {0x73, "search-reference"},
        {0x78, "extended-result"}, {0x79, "extended-partial"}, {0x60, "unknown"},
        {BER_NOTAG, "unknown"}};
    for (const auto &[tag, name] : names) EXPECT_STREQ(ldap_int_msgtype2str(tag), name) << tag;
}

TEST(ResultAbandoned, ListLookupAndRemovalOfTheFirstOccurrence)
{
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    EXPECT_EQ(ldap_abandoned(ld, 1), 0);
    EXPECT_EQ(ldap_mark_abandoned(ld, 1), -1);
    ld->ld_abandoned = lber::alloc_array<ber_int_t>(5);
    const ber_int_t ids[] = {4, 7, 4, 9, -1};
    std::copy(std::begin(ids), std::end(ids), ld->ld_abandoned);
    EXPECT_EQ(ldap_abandoned(ld, 9), 1);
    EXPECT_EQ(ldap_abandoned(ld, 5), 0);
    EXPECT_EQ(ldap_mark_abandoned(ld, 4), 0);
    EXPECT_EQ(abandoned_ids(ld), (std::vector<int>{7, 4, 9}));
    EXPECT_EQ(ldap_mark_abandoned(ld, 5), -1);
    EXPECT_EQ(ldap_mark_abandoned(ld, 9), 0);
    EXPECT_EQ(abandoned_ids(ld), (std::vector<int>{7, 4}));
    ldap_ld_free(ld, 0, nullptr, nullptr);
}

// Merging a child's outcome into its parent.
TEST(ResultMerge, RulesOfMergingAChildIntoItsParent)
{
    struct Side {
        int code;
        const char *matched;
        const char *error;
    };
    struct Case {
        const char *what;
        Side parent, child, want;
    } cases[] = {
        {"first failure is taken over", {0, "p", "ptext"}, {50, "c", "ctext"}, {50, "p", "ctext"}},
        {"name errors bring the matched DN", {0, "p", nullptr}, {32, "o=c", "gone"}, {32, "o=c", "gone"}},
        {"36 is still a name error", {0, nullptr, nullptr}, {36, "o=c", nullptr}, {36, "o=c", nullptr}},
        {"37 is not", {0, "p", nullptr}, {37, "o=c", "x"}, {37, "p", "x"}},
        {"a later failure leaves the first", {53, "p", "first"}, {32, "c", "later"}, {53, "p", "first"}},
        {"success changes nothing", {0, "p", "ptext"}, {0, "c", "ctext"}, {0, "p", "ptext"}},
        {"partial results collect referrals", {0, nullptr, nullptr}, {9, nullptr, "Referral:\nldap://a/"},
         {9, nullptr, "Referral:\nldap://a/"}},
        {"and append to what is there", {9, nullptr, "Referral:\nldap://a/"}, {9, nullptr, "ldap://b/"},
         {9, nullptr, "Referral:\nldap://a/\nldap://b/"}},
        {"one head for lists from two children", {9, nullptr, "Referral:\nldap://a/"},
         {9, nullptr, "Referral:\nldap://b/\nldap://c/"},
         {9, nullptr, "Referral:\nldap://a/\nldap://b/\nldap://c/"}},
        {"partial results override a failure", {50, nullptr, "x"}, {9, nullptr, nullptr}, {9, nullptr, "x"}},
    };
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LDAPRequest parent{}, child{};
        parent.lr_res_errno = c.parent.code;
        parent.lr_res_matched = c.parent.matched ? ber_strdup(c.parent.matched) : nullptr;
        parent.lr_res_error = c.parent.error ? ber_strdup(c.parent.error) : nullptr;
        child.lr_res_errno = c.child.code;
        child.lr_res_matched = c.child.matched ? ber_strdup(c.child.matched) : nullptr;
        child.lr_res_error = c.child.error ? ber_strdup(c.child.error) : nullptr;
        ldap_int_merge_error_info(ld, &parent, &child);
        EXPECT_EQ(parent.lr_res_errno, c.want.code);
        EXPECT_STREQ(parent.lr_res_matched, c.want.matched);
        EXPECT_STREQ(parent.lr_res_error, c.want.error);
        for (char *p : {parent.lr_res_matched, parent.lr_res_error, child.lr_res_matched, child.lr_res_error})
            ber_memfree(p);
    }
    ldap_ld_free(ld, 0, nullptr, nullptr);
}

TEST(ResultMerge, BuiltResultIsAnLdapResultPositionedAfterTheId)
{
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    LDAPRequest lr{};
    lr.lr_msgid = 300;
    lr.lr_res_msgtype = LDAP_RES_SEARCH_RESULT;
    lr.lr_res_errno = LDAP_NO_SUCH_OBJECT;
    lr.lr_res_matched = ber_strdup("o=x");
    const long total = testsupport::sweep_allocations([&](long k) {
        BerElement *ber = reinterpret_cast<BerElement *>(&lr);
        const ber_tag_t tag = ldap_int_build_result_ber(ld, &ber, &lr);
        if (k != 0 && tag == BER_NOTAG) {
            EXPECT_EQ(ber, nullptr);
            // The element itself, or room for what is encoded into it.
            EXPECT_EQ(ld->ld_errno, k == 1 ? LDAP_NO_MEMORY : LDAP_ENCODING_ERROR) << k;
            return;
        }
        ASSERT_EQ(tag, LDAP_RES_SEARCH_RESULT);
        ASSERT_NE(ber, nullptr);
        // The whole element as it would arrive, and the cursor after the id.
        const Bytes whole(ber->ber_buf, ber->ber_end);
        EXPECT_EQ(whole, ber::result(300, 0x65, 32, "o=x", ""));
        ber_free(ber, 1);
    });
    EXPECT_GE(total, 2);
    BerElement *ber = nullptr;
    ASSERT_EQ(ldap_int_build_result_ber(ld, &ber, &lr), LDAP_RES_SEARCH_RESULT);
    LDAPMessage msg{};
    msg.lm_msgid = 300;
    msg.lm_msgtype = LDAP_RES_SEARCH_RESULT;
    msg.lm_ber = ber;
    const Outcome o = outcome_of(&msg);
    EXPECT_EQ(o.code, 32);
    EXPECT_EQ(o.matched, "o=x");
    EXPECT_EQ(o.text, "");
    ber_free(ber, 1);
    ber_memfree(lr.lr_res_matched);
    ldap_ld_free(ld, 0, nullptr, nullptr);
}
