// The values of an attribute: lookup by name, texts and counted values,
// absent attributes, duplicate names, the walk-then-read pattern, the
// value arrays, and memory failures.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "alloc_hooks.h"
#include "ldap-int.h"
#include "message_builder.h"
#include "session_env.h"

namespace {

using namespace testsupport;
using Values = std::optional<std::vector<std::string>>;

constexpr int kUntouched = 0x4242;

class EntryValues : public HandleTest {
protected:
    LDAP *ld() { return ld_.get(); }

    // The counted values of target, bytes as they are; nullopt for NULL.
    Values len_values(LDAPMessage *e, const char *target)
    {
        berval **v = ldap_get_values_len(ld(), e, target);
        if (v == nullptr) return std::nullopt;
        std::vector<std::string> out;
        for (berval **p = v; *p != nullptr; ++p) {
            // Every value carries a zero byte after its data.
            if ((*p)->bv_val != nullptr) {
                EXPECT_EQ((*p)->bv_val[(*p)->bv_len], '\0');
            }
            out.emplace_back((*p)->bv_val != nullptr ? std::string((*p)->bv_val, (*p)->bv_len) : "");
        }
        EXPECT_EQ(ldap_count_values_len(v), static_cast<int>(out.size()));
        ldap_value_free_len(v);
        return out;
    }

    Values text_values(LDAPMessage *e, const char *target)
    {
        char **v = ldap_get_values(ld(), e, target);
        if (v == nullptr) return std::nullopt;
        std::vector<std::string> out(v, v + ldap_count_values(v));
        ldap_value_free(v);
        return out;
    }

};

const std::vector<Attr> kEntry = {{"objectClass", {"top", "person"}},
                                  {"cn", {"Ann Smith", "Ann"}},
                                  {"jpegPhoto", {std::string("\xff\xd8\0\x01", 4)}},
                                  {"description", {""}},
                                  {"sn", {"Smith"}}};

}  // namespace

TEST_F(EntryValues, NamesMatchWithoutRegardToCaseAndReadsRepeat)
{
    LDAPMessage *e = entry(2, "cn=Ann", kEntry);
    ASSERT_NE(e, nullptr);
    const Values cn = std::vector<std::string>{"Ann Smith", "Ann"};
    for (const char *name : {"cn", "CN", "cN", "cn"}) {
        EXPECT_EQ(text_values(e, name), cn) << name;
        EXPECT_EQ(len_values(e, name), cn) << name;
    }
    EXPECT_EQ(text_values(e, "OBJECTCLASS"), (std::vector<std::string>{"top", "person"}));
    EXPECT_EQ(len_values(e, "description"), std::vector<std::string>{""});
    // No prefix matches.
    ld()->ld_errno = kUntouched;
    EXPECT_EQ(len_values(e, "c"), std::nullopt);
    EXPECT_EQ(len_values(e, "cnx"), std::nullopt);
    EXPECT_EQ(ld()->ld_errno, LDAP_DECODING_ERROR);
    free_chain(e);
}

TEST_F(EntryValues, CountedValuesKeepEveryByte)
{
    LDAPMessage *e = entry(2, "cn=Ann", kEntry);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(len_values(e, "jpegPhoto"), std::vector<std::string>{std::string("\xff\xd8\0\x01", 4)});
    free_chain(e);
}

TEST_F(EntryValues, AbsentAttributesAndEmptyValueSets)
{
    LDAPMessage *e = entry(2, "cn=Ann", {{"cn", {"a"}}, {"member", {}}});
    LDAPMessage *bare = entry(2, "cn=Bare", {});
    ASSERT_TRUE(e && bare);
    for (LDAPMessage *m : {e, bare}) {
        ld()->ld_errno = kUntouched;
        EXPECT_EQ(text_values(m, "mail"), std::nullopt);
        EXPECT_EQ(ld()->ld_errno, LDAP_DECODING_ERROR);
    }
    // Types only: the attribute is there without values.
    ld()->ld_errno = kUntouched;
    EXPECT_EQ(len_values(e, "member"), std::nullopt);
    EXPECT_EQ(ld()->ld_errno, kUntouched);

    ld()->ld_errno = kUntouched;
    EXPECT_EQ(ldap_get_values(ld(), nullptr, "cn"), nullptr);
    EXPECT_EQ(ld()->ld_errno, LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_values_len(ld(), e, nullptr), nullptr);
    EXPECT_EQ(ldap_get_values_len(nullptr, e, "cn"), nullptr);
    free_chain(link({e, bare}));
}

TEST_F(EntryValues, WalkingThenReadingEachAttributeGivesEveryValue)
{
    std::vector<Attr> attrs;
    for (int i = 0; i < 12; ++i)
        attrs.push_back({"attr" + std::to_string(i), {"v" + std::to_string(i), "w" + std::to_string(i)}});
    LDAPMessage *e = entry(2, "cn=many", attrs);
    ASSERT_NE(e, nullptr);
    for (int round = 0; round < 2; ++round) {
        std::size_t i = 0;
        BerElement *cursor = nullptr;
        for (char *a = ldap_first_attribute(ld(), e, &cursor); a != nullptr;
             a = ldap_next_attribute(ld(), e, cursor), ++i) {
            ASSERT_LT(i, attrs.size());
            EXPECT_EQ(a, attrs[i].first);
            EXPECT_EQ(len_values(e, a), attrs[i].second) << a;
            // Earlier and later names read right from wherever the walk is.
            EXPECT_EQ(len_values(e, "attr0"), attrs[0].second);
            EXPECT_EQ(len_values(e, "ATTR11"), attrs[11].second);
            ldap_memfree(a);
        }
        EXPECT_EQ(i, attrs.size());
        ber_free(cursor, 0);
    }
    free_chain(e);
}

TEST_F(EntryValues, ANameGivenTwiceAlwaysReadsTheFirst)
{
    // The walk stands on the second "cn"; the lookup must still find the
    // first one, as a search from the start of the list would. A name is a
    // text: one that holds a zero byte ends there.
    LDAPMessage *e = entry(2, "cn=dup",
                           {{"cn", {"first"}}, {"sn", {"x"}}, {"CN", {"second"}},
                            {std::string("cn\0tail", 7), {"third"}}});
    ASSERT_NE(e, nullptr);
    BerElement *cursor = nullptr;
    std::vector<std::string> seen;
    for (char *a = ldap_first_attribute(ld(), e, &cursor); a != nullptr;
         a = ldap_next_attribute(ld(), e, cursor)) {
        const Values v = len_values(e, a);
        seen.push_back(std::string(a) + "=" + (v ? (*v)[0] : "(null)"));
        ldap_memfree(a);
    }
    ber_free(cursor, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"cn=first", "sn=x", "CN=first", "cn=first"}));
    free_chain(e);
}

TEST_F(EntryValues, ACursorOfAnotherEntryDoesNotMisleadTheLookup)
{
    LDAPMessage *a = entry(2, "cn=a", {{"x", {"a-x"}}, {"y", {"a-y"}}});
    LDAPMessage *b = entry(2, "cn=b", {{"y", {"b-y"}}, {"x", {"b-x"}}});
    ASSERT_TRUE(a && b);
    BerElement *ca = nullptr;
    BerElement *cb = nullptr;
    ldap_memfree(ldap_first_attribute(ld(), b, &cb));
    ldap_memfree(ldap_first_attribute(ld(), a, &ca));
    // a's cursor handed in with b: the name comes from a's buffer.
    char *name = ldap_next_attribute(ld(), b, ca);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "y");
    EXPECT_EQ(len_values(b, name), std::vector<std::string>{"b-y"});
    EXPECT_EQ(len_values(b, "x"), std::vector<std::string>{"b-x"});
    EXPECT_EQ(len_values(a, "y"), std::vector<std::string>{"a-y"});
    ldap_memfree(name);
    ber_free(ca, 0);
    ber_free(cb, 0);
    free_chain(link({a, b}));
}

TEST_F(EntryValues, AWalkNeverPassesForOneOverAMessageInTheSamePlace)
{
    // The handle's record of a walk names the message it was made on. A
    // message that later takes the freed one's place (its record anew, its
    // bytes at the same address) must not inherit it: here the record
    // would stand on the second "y" of the new message and hand out its
    // values, where the first "y" is what a lookup must find.
    LDAPMessage *a = entry(2, "cn=a", {{"x", {"a-1"}}, {"y", {"a-2"}}});
    LDAPMessage *b = entry(2, "cn=a", {{"y", {"b-1"}}, {"y", {"b-2"}}});
    ASSERT_TRUE(a && b);
    BerElement *cursor = nullptr;
    ldap_memfree(ldap_first_attribute(ld(), a, &cursor));
    char *name = ldap_next_attribute(ld(), a, cursor);
    ASSERT_STREQ(name, "y");
    EXPECT_EQ(len_values(a, name), std::vector<std::string>{"a-2"});
    ldap_memfree(name);
    ber_free(cursor, 0);

    // What an allocator that hands the same blocks out again would give.
    BerElement *ber = a->lm_ber;
    ASSERT_EQ(ber->ber_end - ber->ber_buf, b->lm_ber->ber_end - b->lm_ber->ber_buf);
    ASSERT_EQ(ber->ber_ptr - ber->ber_buf, b->lm_ber->ber_ptr - b->lm_ber->ber_buf);
    std::memcpy(ber->ber_buf, b->lm_ber->ber_buf, static_cast<std::size_t>(ber->ber_end - ber->ber_buf));
    LDAPMessage *taken = a;
    LDAPMessage *fresh = lber::alloc_array<LDAPMessage>(1);
    ASSERT_NE(fresh, nullptr);
    fresh->lm_msgid = taken->lm_msgid;
    fresh->lm_msgtype = taken->lm_msgtype;
    fresh->lm_ber = ber;
    taken->lm_ber = nullptr;
    free_chain(taken);

    EXPECT_EQ(len_values(fresh, "y"), std::vector<std::string>{"b-1"});
    free_chain(link({fresh, b}));
}

// Whatever the names and whichever of them are looked up during the walk,
// the values found for a name handed out by the walk are those that a
// lookup from the start of the list finds: the first attribute of that
// name. Names that share a length and first letter, names that equal an
// earlier one only as texts (a zero byte inside) or without regard to
// case, and many values per attribute.
TEST_F(EntryValues, WalkLookupsFindWhatASearchFromTheStartFinds)
{
    const std::string nul_cn("cn\0x", 4);
    const std::vector<std::string> many = {"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10"};
    const std::vector<std::vector<Attr>> entries = {
        {{"cn", {"c1"}}, {"sn", {"s1"}}, {"ou", {"o1"}}, {"co", {"x"}}, {"CN", {"c2"}}},
        {{nul_cn, {"first"}}, {"cn", {"second"}}, {"mail", {"m"}}},
        {{"mail", {"m1"}}, {"mailHost", {"h"}}, {"MAIL", {"m2"}}, {"mail", {"m3"}}},
        {{"objectClass", {"top", "person"}}, {"description", many}, {"objectclass", {"again"}}, {"x", many}},
        {{"a", {"1"}}, {"b", {"2"}}, {"a", {"3"}}, {"b", {"4"}}, {"a", {"5"}}},
    };
    // Which steps of the walk look the name up: every one, every other one,
    // only from the third on, none but the last.
    const std::vector<std::function<bool(int, int)>> patterns = {
        [](int, int) { return true; }, [](int i, int) { return i % 2 == 1; },
        [](int i, int) { return i >= 2; }, [](int i, int n) { return i == n - 1; }};
    for (std::size_t ei = 0; ei < entries.size(); ++ei) {
        for (std::size_t pi = 0; pi < patterns.size(); ++pi) {
            SCOPED_TRACE(::testing::Message() << "entry " << ei << ", pattern " << pi);
            LDAPMessage *e = entry(2, "cn=x", entries[ei]);
            LDAPMessage *fresh = entry(2, "cn=x", entries[ei]);
            ASSERT_TRUE(e && fresh);
            const int n = static_cast<int>(entries[ei].size());
            BerElement *cursor = nullptr;
            int i = 0;
            for (char *a = ldap_first_attribute(ld(), e, &cursor); a != nullptr;
                 a = ldap_next_attribute(ld(), e, cursor), ++i) {
                if (patterns[pi](i, n)) {
                    // Twice, and once through a copy of the name.
                    const Values want = len_values(fresh, a);
                    EXPECT_EQ(len_values(e, a), want) << a;
                    EXPECT_EQ(len_values(e, a), want) << a;
                    const std::string copy(a);
                    EXPECT_EQ(text_values(e, copy.c_str()), want) << a;
                }
                ldap_memfree(a);
            }
            EXPECT_EQ(i, n);
            ber_free(cursor, 0);
            free_chain(e);
            free_chain(fresh);
        }
    }
}

TEST_F(EntryValues, TheWalkIsRecordedInTheHandle)
{
    // What makes the lookup after each step cheap: the handle knows where
    // in which message the attribute just handed out starts.
    LDAPMessage *e = entry(2, "cn=Ann", kEntry);
    ASSERT_NE(e, nullptr);
    BerElement *cursor = nullptr;
    char *a = ldap_first_attribute(ld(), e, &cursor);
    ldap_memfree(a);
    a = ldap_next_attribute(ld(), e, cursor);
    ASSERT_NE(a, nullptr);
    const ldap_int_attr_walk &w = ld()->ld_walk;
    ASSERT_NE(e->lm_serial, 0u);
    ASSERT_EQ(w.aw_serial, e->lm_serial);
    ASSERT_EQ(w.aw_buf, e->lm_ber->ber_buf);
    const unsigned char *at = reinterpret_cast<const unsigned char *>(e->lm_ber->ber_buf) + w.aw_attr;
    EXPECT_EQ(at[0], 0x30);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(at) + 4, at[3]), a);
    ldap_memfree(a);
    ber_free(cursor, 0);
    free_chain(e);
}

namespace {

Octets tlv(unsigned char tag, const Octets &content)
{
    Octets out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// What the codec's vector letters make of a value set: the values as
// "text" (or "-" for a counted value without a buffer), or "FAIL".
template <typename T>
std::string scanned(const Octets &set, const char *letter)
{
    berval bv{static_cast<ber_len_t>(set.size()), const_cast<char *>(reinterpret_cast<const char *>(set.data()))};
    BerElement *ber = ber_init(&bv);
    T **vals = nullptr;
    std::string out = ber_scanf(ber, letter, &vals) == BER_NOTAG ? "FAIL" : "";
    for (T **v = vals; v != nullptr && *v != nullptr; ++v) {
        if constexpr (std::is_same_v<T, berval>)
            out += (*v)->bv_val != nullptr ? "[" + std::string((*v)->bv_val, (*v)->bv_len) + "]" : "-";
        else
            out += "[" + std::string(*v) + "]";
    }
    if constexpr (std::is_same_v<T, berval>)
        ber_bvecfree(vals);
    else
        ber_memvfree(reinterpret_cast<void **>(vals));
    ber_free(ber, 1);
    return out;
}

}  // namespace

// The value set of an attribute is read straight from the entry's buffer;
// whatever the set holds, the outcome must be the codec's own reading of it
// (ber_scanf "V" and "v"), and a failure is a decoding error.
TEST_F(EntryValues, ValueSetsReadAsTheCodecReadsThem)
{
    const struct {
        const char *name;
        Octets contents;  // of the SET OF values
    } cases[] = {
        {"two values", {0x04, 0x01, 'a', 0x04, 0x02, 'b', 'c'}},
        {"empty value", {0x04, 0x01, 'a', 0x04, 0x00}},
        {"empty set", {}},
        {"member longer than the set", {0x04, 0x05, 'a'}},
        {"member header cut after a value", {0x04, 0x01, 'a', 0x04}},
        {"member overrunning after a value", {0x04, 0x01, 'a', 0x04, 0x03, 'b'}},
        {"other tags", {0x84, 0x02, 'a', 'b', 0x30, 0x03, 0x04, 0x01, 'c'}},
        {"high tag number", {0x1f, 0x81, 0x00, 0x01, 'z'}},
        {"long length form", {0x04, 0x81, 0x02, 'a', 'b', 0x04, 0x82, 0x00, 0x01, 'c'}},
        {"indefinite octet", {0x04, 0x80, 0x04, 0x01, 'a'}},
        {"five length octets", {0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 'a'}},
        {"zero bytes", {0x00, 0x00, 0x00, 0x00}},
        // 04 04 04 04 04 04 ...: values of four octets 0x04, the last one cut short.
        {"many values", Octets(198, 0x04)},
        {"many values, the last cut", Octets(200, 0x04)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Octets set = tlv(0x31, c.contents);
        const Octets op = tlv(0x64, cat({tlv(0x04, {'c', 'n', '=', 'x'}),
                                         tlv(0x30, tlv(0x30, cat({tlv(0x04, {'a', 't'}), set})))}));
        LDAPMessage *e = message_over(kEntryTag, op.data(), op.size());
        ASSERT_NE(e, nullptr);
        for (const bool counted : {true, false}) {
            const std::string want = counted ? scanned<berval>(set, "V") : scanned<char>(set, "v");
            ld()->ld_errno = kUntouched;
            std::string got;
            if (counted) {
                berval **v = ldap_get_values_len(ld(), e, "at");
                got = v == nullptr && ld()->ld_errno != kUntouched ? "FAIL" : "";
                for (berval **p = v; p != nullptr && *p != nullptr; ++p)
                    got += (*p)->bv_val != nullptr ? "[" + std::string((*p)->bv_val, (*p)->bv_len) + "]" : "-";
                ldap_value_free_len(v);
            } else {
                char **v = ldap_get_values(ld(), e, "at");
                got = v == nullptr && ld()->ld_errno != kUntouched ? "FAIL" : "";
                for (char **p = v; p != nullptr && *p != nullptr; ++p) got += "[" + std::string(*p) + "]";
                ldap_value_free(v);
            }
            EXPECT_EQ(got, want) << (counted ? "counted" : "texts");
            EXPECT_EQ(ld()->ld_errno, want == "FAIL" ? LDAP_DECODING_ERROR : kUntouched);
        }
        free_chain(e);
    }
}

TEST_F(EntryValues, ValueArrays)
{
    EXPECT_EQ(ldap_count_values(nullptr), 0);
    EXPECT_EQ(ldap_count_values_len(nullptr), 0);
    char *none[] = {nullptr};
    EXPECT_EQ(ldap_count_values(none), 0);
    ldap_value_free(nullptr);
    ldap_value_free_len(nullptr);
}

TEST_F(EntryValues, RunningOutOfMemoryIsReportedAsSuch)
{
    LDAPMessage *e = entry(2, "cn=Ann", kEntry);
    ASSERT_NE(e, nullptr);
    for (const bool counted : {false, true}) {
        testsupport::sweep_allocations([&](long k) {
            ld()->ld_errno = kUntouched;
            void *v = counted ? static_cast<void *>(ldap_get_values_len(ld(), e, "objectclass"))
                              : static_cast<void *>(ldap_get_values(ld(), e, "objectclass"));
            EXPECT_EQ(v == nullptr, k != 0);
            EXPECT_EQ(ld()->ld_errno, k == 0 ? kUntouched : LDAP_NO_MEMORY);
            if (counted)
                ldap_value_free_len(static_cast<berval **>(v));
            else
                ldap_value_free(static_cast<char **>(v));
        });
    }
    free_chain(e);
}
