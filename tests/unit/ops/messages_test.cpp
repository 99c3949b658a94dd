// Walking chains of messages by kind, counting them, and unlinking and
// linking messages.
#include <gtest/gtest.h>

#include <vector>

#include "ldap-int.h"
#include "ldap_pvt.h"
#include "message_builder.h"
#include "session_env.h"

namespace {

using namespace testsupport;

class Chains : public HandleTest {
protected:
    LDAP *ld() { return ld_.get(); }
    void SetUp() override
    {
        // The base class goes first because it provides the handle that ld() reads. TearDown runs
        // the other way round and frees the chain while the handle still exists.
        HandleTest::SetUp();
        // reference, entry, entry, result: the kinds interleave the way
        // a search answer does.
        ref_ = reference(2, {"ldap://b/"});
        e1_ = entry(2, "cn=1", {});
        e2_ = entry(2, "cn=2", {});
        res_ = result(2, kSearchResultTag, 0);
        // The four members keep pointing into the chain once it is linked; they are aliases and
        // are not freed separately.
        chain_ = link({ref_, e1_, e2_, res_});
    }
    void TearDown() override
    {
        // Only what hangs on chain_ is released, so a test that unlinks a message has to link it
        // again or free it itself.
        free_chain(chain_);
        HandleTest::TearDown();
    }

    // The messages a walk visits.
    template <typename First, typename Next>
    std::vector<LDAPMessage *> walk(LDAPMessage *from, First first, Next next)
    {
        // One loop serves all three kinds: first may skip ahead to a match, and next must return
        // null at the end for the loop to stop.
        std::vector<LDAPMessage *> seen;
        for (LDAPMessage *m = first(ld(), from); m != nullptr; m = next(ld(), m)) seen.push_back(m);
        return seen;
    }

    LDAPMessage *ref_ = nullptr, *e1_ = nullptr, *e2_ = nullptr, *res_ = nullptr;
    LDAPMessage *chain_ = nullptr;
};

}  // namespace

TEST_F(Chains, EachWalkVisitsItsKindInOrder)
{
    using V = std::vector<LDAPMessage *>;
    // The parentheses around V{...} are needed because the preprocessor would take the commas
    // inside the braces as separators between macro arguments.
    EXPECT_EQ(walk(chain_, ldap_first_message, ldap_next_message), (V{ref_, e1_, e2_, res_}));
    EXPECT_EQ(walk(chain_, ldap_first_entry, ldap_next_entry), (V{e1_, e2_}));
    EXPECT_EQ(walk(chain_, ldap_first_reference, ldap_next_reference), (V{ref_}));
    // A first- function tests the message it is given, a next- one starts
    // after it.
    EXPECT_EQ(ldap_first_entry(ld(), e2_), e2_);
    // The search runs forward only, so the reference that stands before e1_ is not found.
    EXPECT_EQ(ldap_first_reference(ld(), e1_), nullptr);
    EXPECT_EQ(ldap_next_entry(ld(), e2_), nullptr);
    EXPECT_EQ(ldap_next_message(ld(), res_), nullptr);
}

TEST_F(Chains, CountsIncludeTheMessageGiven)
{
    EXPECT_EQ(ldap_count_messages(ld(), chain_), 4);
    EXPECT_EQ(ldap_count_entries(ld(), chain_), 2);
    EXPECT_EQ(ldap_count_references(ld(), chain_), 1);
    // Counting starts at the message given and not at the head: from e2_ there is one entry left,
    // although the whole chain holds two.
    EXPECT_EQ(ldap_count_entries(ld(), e2_), 1);
    EXPECT_EQ(ldap_count_references(ld(), e1_), 0);
    EXPECT_EQ(ldap_count_messages(ld(), res_), 1);
}

TEST_F(Chains, NullHandleOrChain)
{
    // A null handle is an error and counts as -1, while a null chain is simply empty and counts as
    // 0. The walking functions return null in both cases.
    EXPECT_EQ(ldap_count_messages(nullptr, chain_), -1);
    EXPECT_EQ(ldap_count_entries(nullptr, chain_), -1);
    EXPECT_EQ(ldap_count_references(nullptr, chain_), -1);
    EXPECT_EQ(ldap_count_messages(ld(), nullptr), 0);
    EXPECT_EQ(ldap_count_entries(ld(), nullptr), 0);
    EXPECT_EQ(ldap_count_references(ld(), nullptr), 0);
    EXPECT_EQ(ldap_first_message(nullptr, chain_), nullptr);
    EXPECT_EQ(ldap_first_entry(nullptr, chain_), nullptr);
    EXPECT_EQ(ldap_first_reference(nullptr, chain_), nullptr);
    EXPECT_EQ(ldap_next_message(nullptr, chain_), nullptr);
    EXPECT_EQ(ldap_next_entry(nullptr, e1_), nullptr);
    EXPECT_EQ(ldap_next_reference(ld(), nullptr), nullptr);
    EXPECT_EQ(ldap_first_entry(ld(), nullptr), nullptr);
}

TEST_F(Chains, DeleteUnlinksAndAddPutsAtTheHead)
{
    // Not in the chain: nothing changes.
    LDAPMessage *stray = entry(3, "cn=x", {});
    ASSERT_NE(stray, nullptr);
    EXPECT_EQ(ldap_delete_result_entry(&chain_, stray), nullptr);
    EXPECT_EQ(ldap_count_messages(ld(), chain_), 4);

    // The head: the second message becomes the head.
    EXPECT_EQ(ldap_delete_result_entry(&chain_, ref_), ref_);
    EXPECT_EQ(chain_, e1_);
    EXPECT_EQ(ref_->lm_chain, nullptr);
    // One in the middle: its neighbours are joined.
    EXPECT_EQ(ldap_delete_result_entry(&chain_, e2_), e2_);
    EXPECT_EQ(e1_->lm_chain, res_);
    EXPECT_EQ(e2_->lm_chain, nullptr);
    // The last one.
    EXPECT_EQ(ldap_delete_result_entry(&chain_, res_), res_);
    EXPECT_EQ(e1_->lm_chain, nullptr);

    // Adding at the head reverses the order of the calls: e1 stays last and stray, added last,
    // comes first. With this all five messages are on chain_ again and TearDown can release them,
    // stray included.
    ldap_add_result_entry(&chain_, res_);
    ldap_add_result_entry(&chain_, e2_);
    ldap_add_result_entry(&chain_, ref_);
    ldap_add_result_entry(&chain_, stray);
    EXPECT_EQ(walk(chain_, ldap_first_message, ldap_next_message),
              (std::vector<LDAPMessage *>{stray, ref_, e2_, res_, e1_}));

    LDAPMessage *empty = nullptr;
    EXPECT_EQ(ldap_delete_result_entry(&empty, stray), nullptr);
    EXPECT_EQ(ldap_delete_result_entry(nullptr, stray), nullptr);
}
