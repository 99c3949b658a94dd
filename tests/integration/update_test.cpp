// Updates, compares and extended operations against the private ApacheDS
// instance, through the shared library only. Every change is checked by
// reading the directory again; each test works on entries of its own (named
// after the process) below ou=Services and removes them, so tests may run
// in any order and again on the same instance.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "directory.h"

namespace {

using directory::kAdmin;
using directory::kAdminPassword;
using directory::server_url;

// The parent under which SetUp builds the entry names and ErrorsCarryTheServersMatchedNameAndText
// places its missing branch.
const char *const kParent = "ou=Services,dc=example,dc=com";

// Text values for an LDAPMod: the interface takes char *, so the strings
// live here.
struct TextMod {
    std::string type;
    std::vector<std::string> values;
    // Pointers into the strings of values, with a null at the end as the C interface expects. They
    // hold as long as neither vector nor its strings change.
    std::vector<char *> ptrs;
    // Points into type and ptrs of this same object, so the TextMod has to stay alive and in place
    // until the call that uses mod has returned.
    LDAPMod mod{};

    TextMod(int op, std::string t, std::vector<std::string> v)
        : type(std::move(t)), values(std::move(v))
    {
        // Takes the addresses from the member, after the move; v no longer holds the text. The
        // address of ptrs itself is read further down, once the last push_back can no longer move
        // the array.
        for (auto &s : values) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        mod.mod_op = op;
        mod.mod_type = type.data();
        // A null value list stands for the whole attribute, so TextMod(LDAP_MOD_DELETE, "audio",
        // {}) drops every audio value. An add with no values gets a list holding just the closing
        // null instead.
        mod.mod_values = values.empty() && op != LDAP_MOD_ADD ? nullptr : ptrs.data();
    }
};

class Update : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, but TearDown still runs.
    void SetUp() override
    {
        ASSERT_EQ(ldap_initialize(&ld_, server_url().c_str()), LDAP_SUCCESS);
        int version = LDAP_VERSION3;
        ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version), 0);
        ASSERT_EQ(ldap_simple_bind_s(ld_, kAdmin, kAdminPassword), LDAP_SUCCESS);
        // With process id 4242, dn_ becomes "cn=update-4242,ou=Services,dc=example,dc=com" and
        // renamed_rdn_ "cn=renamed-4242". Runs going on side by side thus do not touch each
        // other's entries.
        const std::string tag = std::to_string(getpid());
        dn_ = "cn=update-" + tag + "," + kParent;
        renamed_rdn_ = "cn=renamed-" + tag;
        renamed_ = renamed_rdn_ + "," + kParent;
        // Both results are ignored, since on a clean directory the entries are simply not there.
        ldap_delete_s(ld_, dn_.c_str());  // left over from an interrupted run
        ldap_delete_s(ld_, renamed_.c_str());
    }
    void TearDown() override
    {
        // The handle is null when ldap_initialize failed in SetUp, and then there is nothing to
        // remove or close.
        if (ld_ == nullptr) return;
        // A test may stop before or after its rename, so both names are tried and a missing entry
        // is no failure.
        ldap_delete_s(ld_, dn_.c_str());
        ldap_delete_s(ld_, renamed_.c_str());
        EXPECT_EQ(ldap_unbind(ld_), LDAP_SUCCESS);
    }

    // Adds a person entry and returns the LDAP result code, leaving the caller to judge it. The
    // tests rely on its two description values, and its object classes are what allow the audio
    // value added later.
    int add_device(const std::string &dn)
    {
        TextMod oc(LDAP_MOD_ADD, "objectClass",
                   {"top", "person", "organizationalPerson", "inetOrgPerson"});
        // The cn must match the RDN, so it is cut from the DN, which has to start with "cn=" and
        // contain a comma. In "cn=update-4242,ou=..." the comma is at 14, and 11 characters from
        // position 3 give "update-4242".
        TextMod cn(LDAP_MOD_ADD, "cn", {dn.substr(3, dn.find(',') - 3)});
        TextMod sn(LDAP_MOD_ADD, "sn", {"Update"});
        TextMod desc(LDAP_MOD_ADD, "description", {"first", "second"});
        LDAPMod *mods[] = {&oc.mod, &cn.mod, &sn.mod, &desc.mod, nullptr};
        return ldap_add_ext_s(ld_, dn.c_str(), mods, nullptr, nullptr);
    }

    // The values of attr in the entry at dn, as the directory has them now;
    // "absent" when the entry does not exist.
    std::multiset<std::string> values_of(const std::string &dn, const char *attr)
    {
        char *attrs[] = {const_cast<char *>(attr), nullptr};
        LDAPMessage *res = nullptr;
        // Base scope reads the one entry at dn, and attrs limits the answer to the attribute asked
        // for.
        const int rc = ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, nullptr, attrs, 0,
                                         nullptr, nullptr, nullptr, 0, &res);
        // A server may return values in any order, so they are compared as a multiset, which would
        // still show a duplicate.
        std::multiset<std::string> out;
        // Keeps a missing entry apart from an entry without the attribute, which gives an empty
        // set.
        if (rc == LDAP_NO_SUCH_OBJECT) out.insert("absent");
        EXPECT_TRUE(rc == LDAP_SUCCESS || rc == LDAP_NO_SUCH_OBJECT) << rc;
        LDAPMessage *e = ldap_first_entry(ld_, res);
        if (e != nullptr) {
            // The berval form carries lengths, so a value with zero bytes inside, such as the
            // audio one, comes back whole.
            berval **vals = ldap_get_values_len(ld_, e, attr);
            for (int i = 0; vals != nullptr && vals[i] != nullptr; ++i)
                out.emplace(vals[i]->bv_val, vals[i]->bv_len);
            ldap_value_free_len(vals);
        }
        ldap_msgfree(res);
        return out;
    }

    LDAP *ld_ = nullptr;
    std::string dn_, renamed_rdn_, renamed_;
};

using Values = std::multiset<std::string>;

}  // namespace

// The steps build on one another: the entry left by each is the starting point of the next, so
// their order matters.
TEST_F(Update, AddModifyRenameDeleteRoundTrip)
{
    ASSERT_EQ(add_device(dn_), LDAP_SUCCESS);
    EXPECT_EQ(values_of(dn_, "description"), (Values{"first", "second"}));
    EXPECT_EQ(add_device(dn_), LDAP_ALREADY_EXISTS);

    // Replace one attribute and add a binary value (zero bytes inside,
    // given as berval pointers) in one request.
    TextMod replace(LDAP_MOD_REPLACE, "description", {"replaced"});
    char sound[] = "\x00\x01snd\x00\xff";
    // The array has eight bytes, seven of data and the literal's closing zero, which is left out.
    // The explicit length also keeps the string from ending at its first byte, which is zero.
    const std::string sound_value(sound, sizeof sound - 1);
    berval sound_bv{sizeof sound - 1, sound};
    berval *sounds[] = {&sound_bv, nullptr};
    LDAPMod add_audio{};
    // LDAP_MOD_BVALUES tells the library to read the berval member of the union; without it the
    // same pointers would be taken for C strings.
    add_audio.mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
    add_audio.mod_type = const_cast<char *>("audio");
    add_audio.mod_bvalues = sounds;
    LDAPMod *changes[] = {&replace.mod, &add_audio, nullptr};
    ASSERT_EQ(ldap_modify_ext_s(ld_, dn_.c_str(), changes, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(values_of(dn_, "description"), (Values{"replaced"}));
    EXPECT_EQ(values_of(dn_, "audio"), (Values{sound_value}));

    // A delete without values removes the whole attribute.
    TextMod drop(LDAP_MOD_DELETE, "audio", {});
    LDAPMod *drop_all[] = {&drop.mod, nullptr};
    ASSERT_EQ(ldap_modify_s(ld_, dn_.c_str(), drop_all), LDAP_SUCCESS);
    EXPECT_EQ(values_of(dn_, "audio"), Values{});

    // The null new parent keeps the entry below kParent, and the 1 asks for the old RDN value to
    // be deleted.
    ASSERT_EQ(ldap_rename_s(ld_, dn_.c_str(), renamed_rdn_.c_str(), nullptr, 1, nullptr, nullptr),
              LDAP_SUCCESS);
    EXPECT_EQ(values_of(dn_, "cn"), (Values{"absent"}));
    EXPECT_EQ(values_of(renamed_, "cn"), (Values{renamed_rdn_.substr(3)}))
        << "deleteoldrdn removed the old name";

    ASSERT_EQ(ldap_delete_ext_s(ld_, renamed_.c_str(), nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(values_of(renamed_, "cn"), (Values{"absent"}));
    EXPECT_EQ(ldap_delete_s(ld_, renamed_.c_str()), LDAP_NO_SUCH_OBJECT);
}

TEST_F(Update, AsynchronousFormsAndTheOlderRenameNames)
{
    ASSERT_EQ(add_device(dn_), LDAP_SUCCESS);
    // ldap_modrdn keeps nothing of the old RDN; ldap_modrdn2 with 0 keeps it.
    const int id = ldap_modrdn2(ld_, dn_.c_str(), renamed_rdn_.c_str(), 0);
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    // LDAP_MSG_ALL with a null timeout waits until the complete answer to this id has arrived.
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, nullptr, &res),
              static_cast<int>(LDAP_RES_MODRDN));
    EXPECT_EQ(ldap_msgid(res), id);
    // The final 1 frees the message, which lets res be used again for the delete below.
    EXPECT_EQ(ldap_result2error(ld_, res, 1), LDAP_SUCCESS);
    const std::string old_cn = dn_.substr(3, dn_.find(',') - 3);
    // With the old RDN kept, cn holds both names, for example "update-4242" and "renamed-4242".
    EXPECT_EQ(values_of(renamed_, "cn"), (Values{old_cn, renamed_rdn_.substr(3)}));

    const int del = ldap_delete(ld_, renamed_.c_str());
    // Message ids grow within a session, so the later request has the higher one.
    ASSERT_GT(del, id);
    ASSERT_EQ(ldap_result(ld_, del, LDAP_MSG_ALL, nullptr, &res),
              static_cast<int>(LDAP_RES_DELETE));
    EXPECT_EQ(ldap_result2error(ld_, res, 1), LDAP_SUCCESS);
}

TEST_F(Update, CompareAnswersTrueOrFalse)
{
    ASSERT_EQ(add_device(dn_), LDAP_SUCCESS);
    // Compare reports its answer as a result code of its own, so a match is LDAP_COMPARE_TRUE and
    // not LDAP_SUCCESS.
    EXPECT_EQ(ldap_compare_s(ld_, dn_.c_str(), "description", "second"), LDAP_COMPARE_TRUE);
    EXPECT_EQ(ldap_compare_s(ld_, dn_.c_str(), "description", "third"), LDAP_COMPARE_FALSE);
    berval first{5, const_cast<char *>("first")};
    EXPECT_EQ(ldap_compare_ext_s(ld_, dn_.c_str(), "description", &first, nullptr, nullptr),
              LDAP_COMPARE_TRUE);
    // Nothing in this test renames the entry, and SetUp cleared that name, so the target is
    // missing.
    EXPECT_EQ(ldap_compare_s(ld_, renamed_.c_str(), "cn", "x"), LDAP_NO_SUCH_OBJECT);

    const int id = ldap_compare(ld_, dn_.c_str(), "cn", "nobody");
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, nullptr, &res),
              static_cast<int>(LDAP_RES_COMPARE));
    EXPECT_EQ(ldap_result2error(ld_, res, 1), LDAP_COMPARE_FALSE);
}

TEST_F(Update, ErrorsCarryTheServersMatchedNameAndText)
{
    // Adding below a parent that does not exist. The matched DN, when the
    // server names one, is the part of the DN it found.
    const std::string orphan = "cn=x,ou=Nowhere," + std::string(kParent);
    TextMod oc(LDAP_MOD_ADD, "objectClass", {"top", "device"});
    TextMod cn(LDAP_MOD_ADD, "cn", {"x"});
    LDAPMod *mods[] = {&oc.mod, &cn.mod, nullptr};
    int id = -1;
    // Success here means that the request was sent; the server's verdict comes with the result
    // message.
    ASSERT_EQ(ldap_add_ext(ld_, orphan.c_str(), mods, nullptr, nullptr, &id), LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, nullptr, &res), static_cast<int>(LDAP_RES_ADD));
    int code = -1;
    char *matched = nullptr, *text = nullptr;
    // The last argument frees res, while matched and text belong to the caller and are freed
    // below.
    ASSERT_EQ(ldap_parse_result(ld_, res, &code, &matched, &text, nullptr, nullptr, 1),
              LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_NO_SUCH_OBJECT);
    ASSERT_NE(matched, nullptr);
    const std::string found(matched);
    // A matched DN has to be a tail of the requested one, whatever its case. If the server names
    // kParent, its 29 characters are compared with orphan from position 16 of 45. The size check
    // comes first so that the subtraction cannot go below zero.
    EXPECT_TRUE(found.empty() ||
                (found.size() <= orphan.size() &&
                 strcasecmp(found.c_str(), orphan.c_str() + orphan.size() - found.size()) == 0))
        << found;
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text), "") << "the server explains the refusal";
    ldap_memfree(matched);
    ldap_memfree(text);

    // An entry its schema does not allow: object class violation.
    TextMod bad(LDAP_MOD_ADD, "objectClass", {"top", "device"});
    TextMod badcn(LDAP_MOD_ADD, "cn", {dn_.substr(3, dn_.find(',') - 3)});
    // The device class does not allow mail, and this is what provokes the violation.
    TextMod mail(LDAP_MOD_ADD, "mail", {"x@example.com"});
    LDAPMod *badmods[] = {&bad.mod, &badcn.mod, &mail.mod, nullptr};
    EXPECT_EQ(ldap_add_s(ld_, dn_.c_str(), badmods), LDAP_OBJECT_CLASS_VIOLATION);

    ::testing::internal::CaptureStderr();
    // Prints the error last stored in the handle, so no other call on ld_ may come between the
    // failed add and this one.
    ldap_perror(ld_, "add");
    const std::string out = ::testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test; whatever follows is left open.
    EXPECT_EQ(out.rfind("add: Object class violation", 0), 0u) << out;
}

TEST_F(Update, ExtendedOperationTheServerOffers)
{
    // "Who am I?" (RFC 4532) if the root entry lists it.
    static const char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";
    char ext[] = "supportedExtension";
    char *attrs[] = {ext, nullptr};
    LDAPMessage *root = nullptr;
    // The empty DN with base scope reads the root entry. Its supportedExtension is an operational
    // attribute and has to be asked for by name.
    ASSERT_EQ(ldap_search_s(ld_, "", LDAP_SCOPE_BASE, nullptr, attrs, 0, &root), LDAP_SUCCESS);
    char **oids = ldap_get_values(ld_, ldap_first_entry(ld_, root), ext);
    bool offered = false;
    for (int i = 0; oids != nullptr && oids[i] != nullptr; ++i)
        offered = offered || std::strcmp(oids[i], kWhoAmI) == 0;
    // Freed before the skip, because GTEST_SKIP returns from the test.
    ldap_value_free(oids);
    ldap_msgfree(root);
    if (!offered) GTEST_SKIP() << "the server does not list " << kWhoAmI;

    char *oid = nullptr;
    berval *data = nullptr;
    EXPECT_EQ(ldap_extended_operation_s(ld_, kWhoAmI, nullptr, nullptr, nullptr, &oid, &data),
              LDAP_SUCCESS);
    ASSERT_NE(data, nullptr);
    const std::string who(data->bv_val, data->bv_len);
    // The answer is an authorization id: "dn:" followed by the DN of the bound user, compared
    // without regard to case.
    EXPECT_TRUE(strcasecmp(who.c_str(), "dn:uid=admin,ou=system") == 0) << who;
    ldap_memfree(oid);
    ber_bvfree(data);

    // An operation the server does not know: protocol error, or
    // unavailable, depending on the server; never success.
    int id = -1;
    ASSERT_EQ(ldap_extended_operation(ld_, "1.2.3.4.5.6.7", nullptr, nullptr, nullptr, &id),
              LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, nullptr, &res),
              static_cast<int>(LDAP_RES_EXTENDED));
    // Success here says that the response could be parsed, not that the operation worked. The 0
    // keeps res for the next call, which reads the server's code and frees it.
    EXPECT_EQ(ldap_parse_extended_result(ld_, res, nullptr, nullptr, 0), LDAP_SUCCESS);
    EXPECT_NE(ldap_result2error(ld_, res, 1), LDAP_SUCCESS);
}
