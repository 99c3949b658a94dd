// Every option, read and set on a handle and library-wide, with the values
// each one refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "config_state.h"
#include "ldap_pvt.h"
#include "session_env.h"

namespace {

// Sets and reads options on a handle and, with a null handle, on the library-wide block, checking
// in several tests that a change to one leaves the other alone. Helper functions turn results into
// numbers or text in which a failed call, a null result and a value look different. Results that
// the library allocates belong to the caller and are freed here. The last two tests make
// allocations fail one at a time: reads must report the failure, and sets must also keep the value
// in force.
class SessionOptions : public testsupport::HandleTest {};

int get_int(LDAP *ld, int option)
{
    // An unlikely start value, so a call that reports success without writing is noticed.
    int v = 12345;
    EXPECT_EQ(ldap_get_option(ld, option, &v), 0) << std::hex << option;
    return v;
}

// Returns "(failed)" when the call is refused, "(null)" when it succeeds with no text, and
// otherwise the text.
std::string get_text(LDAP *ld, int option)
{
    // A non-null start value keeps a call that forgets to write from passing as a null result.
    char *s = reinterpret_cast<char *>(1);
    if (ldap_get_option(ld, option, &s) != 0) return "(failed)";
    // Takes over the caller's copy; the returned string is built before owned frees it.
    lber::Owned<char> owned(s);
    return s != nullptr ? s : "(null)";
}

// Ends each OID with a semicolon, so two controls give 1.1;1.2; while an empty array gives an
// empty text, distinct from a null list.
std::string oids(LDAPControl **list)
{
    if (list == nullptr) return "(null)";
    std::string out;
    for (; *list != nullptr; ++list) out += std::string((*list)->ldctl_oid) + ";";
    return out;
}

std::string get_controls(LDAP *ld, int option)
{
    LDAPControl **list = reinterpret_cast<LDAPControl **>(1);
    if (ldap_get_option(ld, option, &list) != 0) return "(failed)";
    // Rendered before the list is freed, since the OIDs live in it.
    const std::string out = oids(list);
    ldap_controls_free(list);
    return out;
}

int rebind(LDAP *, const char *, int, ber_int_t) { return 0; }

}  // namespace

TEST_F(SessionOptions, IntegerOptionsAreReadAndSetPerBlock)
{
    // These options apply no range to the values tried here, 77 and -5 alike.
    for (int option : {LDAP_OPT_DEREF, LDAP_OPT_SIZELIMIT, LDAP_OPT_TIMELIMIT, LDAP_OPT_DEBUG_LEVEL}) {
        const int before = get_int(nullptr, option);
        const int value = 77;
        EXPECT_EQ(ldap_set_option(ld_.get(), option, &value), 0);
        EXPECT_EQ(get_int(ld_.get(), option), 77);
        EXPECT_EQ(get_int(nullptr, option), before) << "the library-wide value stays";
        const int other = -5;
        EXPECT_EQ(ldap_set_option(nullptr, option, &other), 0);
        EXPECT_EQ(get_int(nullptr, option), -5);
        EXPECT_EQ(get_int(ld_.get(), option), 77) << "an existing handle keeps its value";
        // A null value is refused and must leave the 77 in place.
        EXPECT_EQ(ldap_set_option(ld_.get(), option, nullptr), -1);
        EXPECT_EQ(get_int(ld_.get(), option), 77);
    }
    EXPECT_EQ(ld_->ld_options.ldo_deref, 77);
    EXPECT_EQ(ld_->ld_options.ldo_sizelimit, 77);
}

TEST_F(SessionOptions, ProtocolVersionAcceptsTwoAndThreeOnly)
{
    EXPECT_EQ(get_int(ld_.get(), LDAP_OPT_PROTOCOL_VERSION), 2);
    const int three = 3, four = 4, one = 1;
    // Moves away from the default 2, so the refusals that follow would show if they reset the
    // value.
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_PROTOCOL_VERSION, &three), 0);
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_PROTOCOL_VERSION, &four), -1);
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_PROTOCOL_VERSION, &one), -1);
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_PROTOCOL_VERSION, nullptr), -1);
    EXPECT_EQ(get_int(ld_.get(), LDAP_OPT_PROTOCOL_VERSION), 3);
    EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &four), -1);
    EXPECT_EQ(get_int(nullptr, LDAP_OPT_PROTOCOL_VERSION), 2);
}

TEST_F(SessionOptions, FlagsAreThePointerItselfOnSetAndAllBitsOnGet)
{
    for (int option : {LDAP_OPT_REFERRALS, LDAP_OPT_RESTART}) {
        EXPECT_EQ(ldap_set_option(ld_.get(), option, LDAP_OPT_OFF), 0);
        EXPECT_EQ(get_int(ld_.get(), option), 0);
        // Any non-NULL pointer, even one that points at a zero.
        const int zero = 0;
        EXPECT_EQ(ldap_set_option(ld_.get(), option, &zero), 0);
        // A set flag reads as -1, all bits of the int, so a caller has to test for non-zero rather
        // than for 1.
        EXPECT_EQ(get_int(ld_.get(), option), -1);
        EXPECT_EQ(ldap_set_option(nullptr, option, nullptr), 0);
        EXPECT_EQ(get_int(nullptr, option), 0);
    }
    // Both flag bits are on, 1 + 2 = 3, though the loop switched the library-wide ones off.
    EXPECT_EQ(ld_->ld_options.ldo_booleans, 3u);
}

TEST_F(SessionOptions, ApiInfoIsATwoStepRead)
{
    LDAPAPIInfo info{};
    // The zeroed version is refused, but the call writes the supported version 1 back, so the
    // second call succeeds with the same struct.
    EXPECT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_API_INFO, &info), -1);
    EXPECT_EQ(info.ldapai_info_version, 1);
    EXPECT_EQ(info.ldapai_extensions, nullptr);
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_API_INFO, &info), 0);
    EXPECT_EQ(info.ldapai_api_version, 2004);
    EXPECT_EQ(info.ldapai_protocol_version, 3);
    EXPECT_STREQ(info.ldapai_vendor_name, "Marlevin");
    EXPECT_EQ(info.ldapai_vendor_version, 20015);
    ASSERT_NE(info.ldapai_extensions, nullptr);
    std::vector<std::string> ext;
    for (char **e = info.ldapai_extensions; *e != nullptr; ++e) ext.emplace_back(*e);
    EXPECT_EQ(ext, (std::vector<std::string>{"X_MARLEVIN", "X_MARLEVIN_V2_REFERRALS"}));
    // The caller owns both results: the array is released together with its strings, the vendor
    // name as a single block.
    ldap_charray_free(info.ldapai_extensions);
    ber_memfree(info.ldapai_vendor_name);
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_API_INFO, &info), -1);
}

TEST_F(SessionOptions, FeatureInfoLooksNamesUpExactly)
{
    // Names match whole and by case: the lower-case spelling and the V3 suffix both fail. The -7
    // placed in the struct survives a failed lookup, so an unchanged version marks a miss.
    const struct {
        int info_version;
        const char *name;
        int rc;
        int version;  // after the call
    } cases[] = {
        {1, "X_MARLEVIN_V2_REFERRALS", 0, 20015},
        {1, "X_MARLEVIN", 0, 20015},
        {1, "x_marlevin", -1, -7},
        {1, "X_MARLEVIN_V3", -1, -7},
        {1, nullptr, -1, -7},
        {0, "X_MARLEVIN", -1, -7},
        {2, "X_MARLEVIN", -1, -7},
    };
    for (const auto &c : cases) {
        char name[64] = "";
        if (c.name != nullptr) std::snprintf(name, sizeof name, "%s", c.name);
        LDAPAPIFeatureInfo fi{c.info_version, c.name != nullptr ? name : nullptr, -7};
        EXPECT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_API_FEATURE_INFO, &fi), c.rc)
            << (c.name ? c.name : "(null)") << " v" << c.info_version;
        EXPECT_EQ(fi.ldapaif_version, c.version);
        EXPECT_EQ(fi.ldapaif_info_version, 1) << "a wrong version is corrected";
    }
    // Its version is the accepted one, so the refusal comes from setting, not from the struct.
    LDAPAPIFeatureInfo fi{1, nullptr, 0};
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_API_FEATURE_INFO, &fi), -1);
}

TEST_F(SessionOptions, HostListResolvesPortsWhenSetAndReadsBackAsUrls)
{
    // Written directly, since no option sets the default port. alpha therefore becomes alpha:389,
    // while beta keeps its own 1389.
    ld_->ld_options.ldo_defport = 0;  // no default port: 389 is used
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_HOST_NAME, "alpha beta:1389"), 0);
    EXPECT_EQ(get_text(ld_.get(), LDAP_OPT_URI), "ldap://alpha:389/ ldap://beta:1389/");
    EXPECT_EQ(get_text(ld_.get(), LDAP_OPT_HOST_NAME), "alpha:389 beta:1389");

    ld_->ld_options.ldo_defport = 1636;
    // A bare name now takes 1636, the handle's default at the time of the call.
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_HOST_NAME, "gamma"), 0);
    EXPECT_EQ(get_text(ld_.get(), LDAP_OPT_URI), "ldap://gamma:1636/");

    // Refusals keep the list in force.
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_HOST_NAME, nullptr), -1);
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_URI, nullptr), -1);
    // The kind of code depends on the input: a bad host list gives LDAP_PARAM_ERROR, a bad URL
    // list an LDAP_URLERR code, and a null text -1.
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_HOST_NAME, "[::1"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_URI, "gopher://x/"), LDAP_URLERR_SCHEME);
    // The first URL is good, but the unclosed bracket in the second rejects the whole list.
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_URI, "ldap://a/ <ldap://b/"),
              LDAP_URLERR_ENCLOSURE);
    EXPECT_EQ(get_text(ld_.get(), LDAP_OPT_URI), "ldap://gamma:1636/");

    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_URI, "ldap://lib/"), 0);
    EXPECT_EQ(get_text(nullptr, LDAP_OPT_HOST_NAME), "lib:389");
    EXPECT_EQ(get_text(ld_.get(), LDAP_OPT_URI), "ldap://gamma:1636/");

    // An empty text empties the list; reading it gives NULL.
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_URI, ""), 0);
    EXPECT_EQ(get_text(ld_.get(), LDAP_OPT_URI), "(null)");
    EXPECT_EQ(get_text(ld_.get(), LDAP_OPT_HOST_NAME), "(null)");
}

TEST_F(SessionOptions, ControlListsAreCopiedBothWays)
{
    LDAPControl a{const_cast<char *>("1.1"), {0, nullptr}, 0};
    LDAPControl b{const_cast<char *>("1.2"), {2, const_cast<char *>("xy")}, 1};
    LDAPControl *list[] = {&a, &b, nullptr};
    for (int option : {LDAP_OPT_SERVER_CONTROLS, LDAP_OPT_CLIENT_CONTROLS}) {
        EXPECT_EQ(get_controls(ld_.get(), option), "(null)");
        ASSERT_EQ(ldap_set_option(ld_.get(), option, list), 0);
        list[0] = &b;  // the handle holds its own copy
        EXPECT_EQ(get_controls(ld_.get(), option), "1.1;1.2;");
        list[0] = &a;
        LDAPControl *empty[] = {nullptr};
        // An empty array is stored as no list at all: it reads back as null, not as an empty
        // array.
        ASSERT_EQ(ldap_set_option(ld_.get(), option, empty), 0);
        EXPECT_EQ(get_controls(ld_.get(), option), "(null)");
        ASSERT_EQ(ldap_set_option(ld_.get(), option, list), 0);
        ASSERT_EQ(ldap_set_option(ld_.get(), option, nullptr), 0);
        EXPECT_EQ(get_controls(ld_.get(), option), "(null)");
        ASSERT_EQ(ldap_set_option(nullptr, option, list), 0);
        EXPECT_EQ(get_controls(nullptr, option), "1.1;1.2;");
        EXPECT_EQ(get_controls(ld_.get(), option), "(null)");
    }
}

TEST_F(SessionOptions, TimeValuesAreCopiesOfTheirOwn)
{
    for (int option : {LDAP_OPT_TIMEOUT, LDAP_OPT_NETWORK_TIMEOUT}) {
        timeval *got = reinterpret_cast<timeval *>(1);
        ASSERT_EQ(ldap_get_option(ld_.get(), option, &got), 0);
        EXPECT_EQ(got, nullptr);

        timeval tv = {5, 6};
        ASSERT_EQ(ldap_set_option(ld_.get(), option, &tv), 0);
        // Changes the source after the call; the 5 read below shows that the library kept a copy.
        tv.tv_sec = 99;
        ASSERT_EQ(ldap_get_option(ld_.get(), option, &got), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->tv_sec, 5);
        EXPECT_EQ(got->tv_usec, 6);
        got->tv_sec = 1;  // the caller's copy
        ber_memfree(got);
        // A second read still gives 5, so the earlier one returned a copy and not the handle's own
        // value.
        ASSERT_EQ(ldap_get_option(ld_.get(), option, &got), 0);
        EXPECT_EQ(got->tv_sec, 5);
        ber_memfree(got);

        ASSERT_EQ(ldap_get_option(nullptr, option, &got), 0);
        EXPECT_EQ(got, nullptr) << "the library-wide block is untouched";
        // Null is a valid value here and removes the time-out, unlike for the integer options.
        ASSERT_EQ(ldap_set_option(ld_.get(), option, nullptr), 0);
        ASSERT_EQ(ldap_get_option(ld_.get(), option, &got), 0);
        EXPECT_EQ(got, nullptr);
    }
}

TEST_F(SessionOptions, ErrorFieldsBelongToHandlesOnly)
{
    const int code = LDAP_NO_SUCH_OBJECT;
    // The library-wide block offers no error fields, so a null handle is refused both ways.
    EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_ERROR_NUMBER, &code), -1);
    int n = 0;
    EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_ERROR_NUMBER, &n), -1);
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_ERROR_NUMBER, &code), 0);
    EXPECT_EQ(get_int(ld_.get(), LDAP_OPT_ERROR_NUMBER), LDAP_NO_SUCH_OBJECT);

    for (int option : {LDAP_OPT_ERROR_STRING, LDAP_OPT_MATCHED_DN}) {
        EXPECT_EQ(ldap_set_option(nullptr, option, "x"), -1);
        EXPECT_EQ(get_text(nullptr, option), "(failed)");
        EXPECT_EQ(get_text(ld_.get(), option), "(null)");
        ASSERT_EQ(ldap_set_option(ld_.get(), option, "first"), 0);
        ASSERT_EQ(ldap_set_option(ld_.get(), option, "second"), 0);
        EXPECT_EQ(get_text(ld_.get(), option), "second");
        EXPECT_EQ(ldap_set_option(ld_.get(), option, nullptr), -1);
    }
    // Setting a field from its own text is safe.
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_ERROR_STRING, ld_->ld_error), 0);
    // The source was the field itself, so the new copy has to be made before the old text is
    // freed.
    EXPECT_STREQ(ld_->ld_error, "second");
    EXPECT_EQ(ld_->ld_errno, LDAP_NO_SUCH_OBJECT) << "options leave ld_errno alone";
}

TEST_F(SessionOptions, RebindProcIsSetOnly)
{
    EXPECT_EQ(ldap_set_rebind_proc(ld_.get(), rebind), 0);
    EXPECT_EQ(ld_->ld_options.ldo_rebindproc, &rebind);
    void *out = nullptr;
    // The callback can be installed but not read back, so the test looks at the field.
    EXPECT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_REBIND_PROC, &out), -1);
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_REBIND_PROC, nullptr), 0);
    EXPECT_EQ(ld_->ld_options.ldo_rebindproc, nullptr);
    EXPECT_EQ(ldap_set_rebind_proc(nullptr, rebind), 0);
    EXPECT_EQ(ldap_int_global_options.ldo_rebindproc, &rebind);
    testsupport::Handle other(ldap_init(nullptr, 0));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->ld_options.ldo_rebindproc, &rebind) << "new handles copy the callback";
}

TEST_F(SessionOptions, RefusalsOfEveryKind)
{
    int v = 0;
    // Unknown numbers, including the hop limit and port, which have no option.
    for (int option : {0x05, 0x10, 0x14, 0x34, 0x5003, 0x7777, -1}) {
        EXPECT_EQ(ldap_get_option(ld_.get(), option, &v), -1) << option;
        EXPECT_EQ(ldap_set_option(ld_.get(), option, &v), -1) << option;
        EXPECT_EQ(ldap_set_option(nullptr, option, &v), -1) << option;
    }
    EXPECT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_DEREF, nullptr), -1);
    // The descriptor is a handle's matter, so a null handle is refused, and on a handle it can be
    // read but not set.
    EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_DESC, &v), -1);
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_DESC, &v), -1);

    // A block that is not a live handle's.
    ld_->ld_options.ldo_valid = LDAP_INT_INITIALIZED;
    // The marker now is that of the library-wide block, so the calls are refused although their
    // arguments are valid.
    const int three = 3;
    EXPECT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_DEREF, &v), -1);
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_PROTOCOL_VERSION, &three), -1);
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_REFERRALS, nullptr), -1);
    // Restored so that the option read below is accepted; the two checks then show that the
    // refused sets changed nothing.
    ld_->ld_options.ldo_valid = LDAP_INT_VALID_SESSION;
    EXPECT_EQ(ld_->ld_options.ldo_version, 2);
    EXPECT_EQ(get_int(ld_.get(), LDAP_OPT_REFERRALS), -1);
}

TEST(SessionOptionsInit, FirstOptionCallInitialisesTheLibrary)
{
    testsupport::SessionEnv world;
    world.write(world.sysconf(), "SIZELIMIT 11\n");
    EXPECT_EQ(ldap_int_global_options.ldo_valid, LDAP_INT_UNINITIALIZED);
    const int five = 5;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_TIMELIMIT, &five), 0);
    EXPECT_EQ(ldap_int_global_options.ldo_valid, LDAP_INT_INITIALIZED);
    EXPECT_EQ(get_int(nullptr, LDAP_OPT_SIZELIMIT), 11);
    // Initialisation has to run before the new value is stored; the other order could let the
    // defaults overwrite the 5.
    EXPECT_EQ(get_int(nullptr, LDAP_OPT_TIMELIMIT), 5);
}

TEST_F(SessionOptions, GetsThatAllocateFailCleanly)
{
    LDAPControl c{const_cast<char *>("1.1"), {1, const_cast<char *>("v")}, 1};
    // The same control twice, so that copying can also fail after one copy has been made.
    LDAPControl *list[] = {&c, &c, nullptr};
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_SERVER_CONTROLS, list), 0);
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_ERROR_STRING, "err"), 0);
    const timeval tv = {1, 1};
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_TIMEOUT, &tv), 0);
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_URI, "ldap://a/ ldap://b/"), 0);
    LDAP *ld = ld_.get();

    testsupport::sweep_allocations([ld](long k) {
        LDAPAPIInfo info{};
        info.ldapai_info_version = 1;
        const int rc = ldap_get_option(ld, LDAP_OPT_API_INFO, &info);
        EXPECT_EQ(rc, k == 0 ? 0 : -1) << k;
        if (rc == 0) {
            ldap_charray_free(info.ldapai_extensions);
            ber_memfree(info.ldapai_vendor_name);
        } else {
            EXPECT_EQ(info.ldapai_extensions, nullptr);
        }
    });
    for (int option : {LDAP_OPT_HOST_NAME, LDAP_OPT_URI, LDAP_OPT_ERROR_STRING, LDAP_OPT_TIMEOUT,
                       LDAP_OPT_SERVER_CONTROLS}) {
        testsupport::sweep_allocations([ld, option](long k) {
            // One void pointer serves text, time value and control list results, and starts null
            // so that freeing after a failed read has nothing to release.
            void *out = nullptr;
            const int rc = ldap_get_option(ld, option, &out);
            EXPECT_EQ(rc, k == 0 ? 0 : -1) << std::hex << option << " allocation " << k;
            // A control list consists of several blocks and needs its own release; the other
            // results are one block each.
            if (option == LDAP_OPT_SERVER_CONTROLS)
                ldap_controls_free(static_cast<LDAPControl **>(out));
            else
                ber_memfree(out);
        });
    }
}

TEST_F(SessionOptions, SetsThatAllocateKeepTheOldValueWhenMemoryRunsOut)
{
    LDAPControl c{const_cast<char *>("1.9"), {1, const_cast<char *>("v")}, 0};
    LDAPControl *list[] = {&c, nullptr};
    const timeval tv = {2, 0};
    LDAP *ld = ld_.get();
    ldapoptions &lo = ld->ld_options;

    // Each body checks by address that a failed set left the value alone.
    struct Sweep {
        const char *what;
        // Gives the address of the current value, as a pointer of one type so that differing
        // fields fit one table.
        void *(*field)(LDAP *);
        int (*set)(LDAP *, const void *);
        const void *value;
        // The code depends on the option: LDAP_NO_MEMORY for the two server lists, -1 for the
        // rest.
        int failure;
    };
    const Sweep sweeps[] = {
        {"host list", [](LDAP *l) -> void * { return l->ld_options.ldo_defludp; },
         [](LDAP *l, const void *v) { return ldap_set_option(l, LDAP_OPT_HOST_NAME, v); },
         "n1 n2:2", LDAP_NO_MEMORY},
        {"URL list", [](LDAP *l) -> void * { return l->ld_options.ldo_defludp; },
         [](LDAP *l, const void *v) { return ldap_set_option(l, LDAP_OPT_URI, v); },
         "ldap://n1/ ldap://n2/o=x?cn?one", LDAP_NO_MEMORY},
        {"server controls", [](LDAP *l) -> void * { return l->ld_options.ldo_sctrls; },
         [](LDAP *l, const void *v) { return ldap_set_option(l, LDAP_OPT_SERVER_CONTROLS, v); },
         list, -1},
        {"error string", [](LDAP *l) -> void * { return l->ld_error; },
         [](LDAP *l, const void *v) { return ldap_set_option(l, LDAP_OPT_ERROR_STRING, v); },
         "new", -1},
        {"time-out", [](LDAP *l) -> void * { return l->ld_options.ldo_tm_api; },
         [](LDAP *l, const void *v) { return ldap_set_option(l, LDAP_OPT_TIMEOUT, v); },
         &tv, -1},
    };
    for (const Sweep &sw : sweeps) {
        // The value in force is the one being set again, so that a run that
        // succeeds leaves as many blocks behind as it found.
        ASSERT_EQ(sw.set(ld, sw.value), 0) << sw.what;
        const long n = testsupport::sweep_allocations([&](long k) {
            // Read afresh in each run, because a successful set may replace the value and its
            // address.
            void *before = sw.field(ld);
            const int rc = sw.set(ld, sw.value);
            EXPECT_EQ(rc, k == 0 ? 0 : sw.failure) << sw.what << " allocation " << k;
            if (k != 0) {
                // An equal address means the old value was not swapped out before the new one was
                // complete.
                EXPECT_EQ(sw.field(ld), before) << sw.what << " allocation " << k;
            }
        });
        // Zero allocations would mean the sweep tested nothing.
        EXPECT_GT(n, 0) << sw.what;
    }
    // Equal addresses alone would not reveal freed contents, so the text is read as well.
    EXPECT_STREQ(lo.ldo_sctrls[0]->ldctl_oid, "1.9");
}
