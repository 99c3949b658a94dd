// Creating handles: what a new handle copies from the library-wide block,
// the three creation functions, and their behaviour when memory runs out.
#include <gtest/gtest.h>

#include <string>

#include "alloc_hooks.h"
#include "config_state.h"
#include "ldap_pvt.h"
#include "session_env.h"

namespace {

using Handle = ldapint::Holder<LDAP, ldap_int_destroy_handle>;

// Checks what ldap_create, ldap_init and ldap_initialize put into a handle by comparing its fields
// with the library-wide block or with expected text. SessionEnv supplies the configuration files
// and environment, so a test that uses it prepares those first and calls the library afterwards. A
// Holder owns the handles and releases them through ldap_int_destroy_handle. The last two tests
// repeat the creation while one allocation at a time fails.
Handle create()
{
    LDAP *ld = nullptr;
    // EXPECT is used because ASSERT cannot leave a function that returns a value; the caller's
    // ASSERT_TRUE on the handle stops the test instead.
    EXPECT_EQ(ldap_create(&ld), LDAP_SUCCESS);
    return Handle(ld);
}

LDAPControl *make_control(const char *oid, bool critical)
{
    LDAPControl *c = nullptr;
    // The control carries no value, and the caller owns it and must pass it to ldap_control_free.
    EXPECT_EQ(ldap_create_control(oid, nullptr, critical ? 1 : 0, &c), LDAP_SUCCESS);
    return c;
}

}  // namespace

TEST(SessionHandle, NewHandleHasTheBuiltInDefaultsUnderLdapNoInit)
{
    testsupport::SessionEnv world;
    // Both entries differ from the defaults, so the comparison below fails if the file is taken
    // into account.
    world.write(world.sysconf(), "BASE o=sys\nPORT 1\n");
    world.set("LDAPNOINIT", "");
    Handle ld = create();
    ASSERT_TRUE(ld);
    EXPECT_EQ(sessiontest::render(sessiontest::state_of(ld.get())),
              sessiontest::render(sessiontest::builtin_defaults()));
    EXPECT_EQ(ld->ld_options.ldo_valid, LDAP_INT_VALID_SESSION);
    EXPECT_EQ(ldap_int_global_options.ldo_valid, LDAP_INT_INITIALIZED);
    EXPECT_EQ(ld->ld_lberoptions, LBER_USE_DER);
    EXPECT_EQ(ld->ld_msgid, 0u);
    EXPECT_NE(ld->ld_sb, nullptr);
    EXPECT_NE(ld->ld_selectinfo, nullptr);
    EXPECT_EQ(ld->ld_defconn, nullptr);
    int fd = 0;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DESC, &fd), 0);
    EXPECT_EQ(fd, -1) << "nothing is connected yet";
}

TEST(SessionHandle, CopiesWhatItMayReplaceAndSharesTheConfiguredTexts)
{
    testsupport::SessionEnv world;
    world.write(world.sysconf(), "BASE o=sys\nDEREF always\n");
    world.write(world.home() + "/ldaprc", "BINDDN cn=me\n");

    const timeval tv = {7, 8};
    // This first library call reads both files, so they have to exist by now. The differing 7 and
    // 8 would show up swapped fields.
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_TIMEOUT, &tv), 0);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &tv), 0);
    LDAPControl *c = make_control("1.2.3", false);
    LDAPControl *list[] = {c, nullptr};
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_SERVER_CONTROLS, list), 0);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_CLIENT_CONTROLS, list), 0);
    // The library keeps its own copy, so the list can still be read at the end of the test.
    ldap_control_free(c);

    const ldapoptions &g = ldap_int_global_options;
    {
        Handle ld = create();
        ASSERT_TRUE(ld);
        const ldapoptions &lo = ld->ld_options;
        EXPECT_EQ(lo.ldo_deref, LDAP_DEREF_ALWAYS);
        // Default controls are not inherited.
        EXPECT_EQ(lo.ldo_sctrls, nullptr);
        EXPECT_EQ(lo.ldo_cctrls, nullptr);
        // Time values and the server list are the handle's own copies.
        ASSERT_NE(lo.ldo_tm_api, nullptr);
        // Different addresses with equal contents prove a deep copy; with a shared pointer,
        // releasing the handle would free the library's value.
        EXPECT_NE(lo.ldo_tm_api, g.ldo_tm_api);
        EXPECT_NE(lo.ldo_tm_net, g.ldo_tm_net);
        EXPECT_EQ(lo.ldo_tm_api->tv_sec, 7);
        EXPECT_EQ(lo.ldo_tm_net->tv_usec, 8);
        EXPECT_NE(lo.ldo_defludp, g.ldo_defludp);
        EXPECT_EQ(sessiontest::uri_of(ld.get()), "ldap://localhost:389/");
        // The configured texts belong to the library-wide block.
        EXPECT_EQ(lo.ldo_defbase, g.ldo_defbase);
        // Equal addresses mean that destroying a handle must leave these texts alone.
        EXPECT_EQ(lo.ldo_defbinddn, g.ldo_defbinddn);
        EXPECT_STREQ(lo.ldo_defbinddn, "cn=me");

        const timeval other = {1, 2};
        // Replacing values on the handle would damage the library-wide block if either pointer
        // were shared.
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &other), 0);
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_URI, "ldap://x/"), 0);
    }
    // The handle changed and released only its own copies.
    ASSERT_NE(g.ldo_tm_api, nullptr);
    EXPECT_EQ(g.ldo_tm_api->tv_sec, 7);
    EXPECT_EQ(g.ldo_tm_net->tv_sec, 7);
    EXPECT_STREQ(g.ldo_defbase, "o=sys");
    EXPECT_EQ(sessiontest::uri_of(nullptr), "ldap://localhost:389/");
    ASSERT_NE(g.ldo_sctrls, nullptr);
    EXPECT_STREQ(g.ldo_sctrls[0]->ldctl_oid, "1.2.3");
}

TEST(SessionHandle, CreateRefusesANullResultPointer)
{
    EXPECT_EQ(ldap_create(nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_initialize(nullptr, "ldap://h/"), LDAP_PARAM_ERROR);
}

TEST(SessionHandle, InitTable)
{
    testsupport::SessionEnv world;
    world.write(world.sysconf(), "URI ldap://configured:1/\n");
    // A port in the host text wins over the argument: with 636, h1 becomes h1:636 while h2:5 keeps
    // 5. A null host takes the configured list unchanged, yet the port argument still lands in
    // ldo_defport, where 0 gives 389.
    const struct {
        const char *host;
        int port;
        const char *uri;  // NULL: no handle
        int defport;
    } cases[] = {
        {"h", 0, "ldap://h:389/", 389},
        {"h", 1389, "ldap://h:1389/", 1389},
        {nullptr, 0, "ldap://configured:1/", 389},
        {nullptr, 1389, "ldap://configured:1/", 1389},
        {"h1, h2:5", 636, "ldap://h1:636/ ldap://h2:5/", 636},
        {"", 0, "-", 389},
        {"[::1", 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        Handle ld(ldap_init(c.host, c.port));
        const std::string label = std::string(c.host ? c.host : "(null)") + " " +
                                  std::to_string(c.port);
        if (c.uri == nullptr) {
            EXPECT_FALSE(ld) << label;
            continue;
        }
        ASSERT_TRUE(ld) << label;
        EXPECT_EQ(sessiontest::uri_of(ld.get()), c.uri) << label;
        EXPECT_EQ(ld->ld_options.ldo_defport, c.defport) << label;
    }
}

TEST(SessionHandle, InitializeTable)
{
    testsupport::SessionEnv world;
    const struct {
        const char *url;
        int rc;
        const char *uri;
    } cases[] = {
        {nullptr, 0, "ldap://localhost:389/"},
        {"ldap://a/ ldap://b:1389/", 0, "ldap://a:389/ ldap://b:1389/"},
        {"ldaps://s,ldap://t", 0, "ldaps://s:636/ ldap://t:389/"},
        {"http://x/", LDAP_URLERR_SCHEME, nullptr},
        {"ldap://ok/ ldap://[::1", LDAP_URLERR_SYNTAX, nullptr},
        {"ldap://h/??bogus", LDAP_URLERR_SCOPE, nullptr},
    };
    for (const auto &c : cases) {
        LDAP *raw = reinterpret_cast<LDAP *>(&world);  // must be overwritten
        const int rc = ldap_initialize(&raw, c.url);
        // Wrapped on success only: if a failing call left raw untouched, the Holder would destroy
        // world as though it were a handle.
        Handle ld(rc == 0 ? raw : nullptr);
        const std::string label = c.url ? c.url : "(null)";
        EXPECT_EQ(rc, c.rc) << label;
        if (c.uri == nullptr) {
            EXPECT_EQ(raw, nullptr) << label;
            continue;
        }
        ASSERT_TRUE(ld) << label;
        EXPECT_EQ(sessiontest::uri_of(ld.get()), c.uri) << label;
    }
}

TEST(SessionHandle, CreateFailsCleanlyAtEveryAllocation)
{
    testsupport::SessionEnv world;
    world.set("LDAPNOINIT", "1");
    // Time values set library-wide, so that copying them is part of the sweep.
    const timeval tv = {3, 0};
    // Also initialises the library before the sweep, so that work is not counted among the
    // handle's allocations.
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_TIMEOUT, &tv), 0);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &tv), 0);
    // k names the allocation that fails; 0 is the run in which none does.
    const long allocations = testsupport::sweep_allocations([](long k) {
        LDAP *ld = reinterpret_cast<LDAP *>(&k);
        const int rc = ldap_create(&ld);
        if (k == 0) {
            EXPECT_EQ(rc, LDAP_SUCCESS);
        } else {
            EXPECT_EQ(rc, LDAP_NO_MEMORY) << "allocation " << k;
            EXPECT_EQ(ld, nullptr) << "allocation " << k;
        }
        ldap_int_destroy_handle(rc == 0 ? ld : nullptr);
    });
    // Handle, two time values, the server list, descriptor sets, socket buffer.
    EXPECT_GE(allocations, 6);
}

TEST(SessionHandle, InitializeWithAUrlListFailsCleanlyAtEveryAllocation)
{
    testsupport::SessionEnv world;
    world.set("LDAPNOINIT", "1");
    (void)sessiontest::state_of(nullptr);
    testsupport::sweep_allocations([](long k) {
        LDAP *ld = nullptr;
        // With two URLs, the second carrying a base, attribute and scope, failures also strike
        // while the list is partly built.
        const int rc = ldap_initialize(&ld, "ldap://a/ ldap://b:1389/o=x?cn?sub");
        EXPECT_EQ(rc, k == 0 ? LDAP_SUCCESS : LDAP_NO_MEMORY) << "allocation " << k;
        EXPECT_EQ(ld == nullptr, rc != 0);
        ldap_int_destroy_handle(ld);
    });
    testsupport::sweep_allocations([](long k) {
        // ldap_init returns no code, so a null handle is its one sign of failure.
        LDAP *ld = ldap_init("a b:1389", 0);
        EXPECT_EQ(ld == nullptr, k != 0) << "allocation " << k;
        ldap_int_destroy_handle(ld);
    });
}
