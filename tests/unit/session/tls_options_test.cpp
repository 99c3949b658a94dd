// The TLS settings: their options on a handle and library-wide (values,
// refusals, copies, what a key option hands out) and their keys in the
// configuration files and the environment.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ldap-int.h"
#include "session_env.h"

namespace {

using testsupport::HandleTest;
using testsupport::SessionEnv;

std::string get_text(LDAP *ld, int option)
{
    char *s = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_get_option(ld, option, &s), 0);
    std::string r = s != nullptr ? s : "(null)";
    ldap_memfree(s);
    return r;
}

int get_int(LDAP *ld, int option)
{
    int v = -12345;
    EXPECT_EQ(ldap_get_option(ld, option, &v), 0);
    return v;
}

using TlsOptions = HandleTest;

TEST_F(TlsOptions, DefaultsVerifyFullyFromTls12)
{
    EXPECT_EQ(get_int(ld_.get(), LDAP_OPT_X_TLS_VERIFY), LDAP_OPT_X_TLS_VERIFY_FULL);
    EXPECT_EQ(get_int(ld_.get(), LDAP_OPT_X_TLS_PROTOCOL_MIN), LDAP_OPT_X_TLS_PROTOCOL_TLS1_2);
    for (int opt : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR, LDAP_OPT_X_TLS_CERTFILE,
                    LDAP_OPT_X_TLS_KEYFILE, LDAP_OPT_X_TLS_CIPHER_SUITE})
        EXPECT_EQ(get_text(ld_.get(), opt), "(null)") << opt;
    EXPECT_EQ(get_int(ld_.get(), LDAP_OPT_X_TLS_ACTIVE), 0);
}

TEST_F(TlsOptions, TextsAreCopiedAndCleared)
{
    for (int opt : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR, LDAP_OPT_X_TLS_CERTFILE,
                    LDAP_OPT_X_TLS_KEYFILE, LDAP_OPT_X_TLS_CIPHER_SUITE}) {
        SCOPED_TRACE(opt);
        std::string value = "/etc/some/file-" + std::to_string(opt);
        ASSERT_EQ(ldap_set_option(ld_.get(), opt, value.c_str()), 0);
        value[1] = 'X';  // the option keeps its own copy
        EXPECT_EQ(get_text(ld_.get(), opt), "/etc/some/file-" + std::to_string(opt));
        EXPECT_EQ(ldap_set_option(ld_.get(), opt, nullptr), 0);
        EXPECT_EQ(get_text(ld_.get(), opt), "(null)");
    }
}

TEST_F(TlsOptions, NumbersOutsideTheirValuesAreRefused)
{
    struct Case {
        int option;
        int value;
        int ok;
    };
    const Case cases[] = {
        {LDAP_OPT_X_TLS_VERIFY, LDAP_OPT_X_TLS_VERIFY_NONE_INSECURE, 0},
        {LDAP_OPT_X_TLS_VERIFY, LDAP_OPT_X_TLS_VERIFY_CHAIN_ONLY, 0},
        {LDAP_OPT_X_TLS_VERIFY, 3, -1},
        {LDAP_OPT_X_TLS_VERIFY, -1, -1},
        {LDAP_OPT_X_TLS_PROTOCOL_MIN, LDAP_OPT_X_TLS_PROTOCOL_TLS1_3, 0},
        {LDAP_OPT_X_TLS_PROTOCOL_MIN, 0x0302, -1},  // TLS 1.1
        {LDAP_OPT_X_TLS_PROTOCOL_MIN, 0x0300, -1},  // SSL 3
        {LDAP_OPT_X_TLS_ACTIVE, 1, -1},             // read only
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.option) + " " + std::to_string(c.value));
        const int before = get_int(ld_.get(), c.option);
        EXPECT_EQ(ldap_set_option(ld_.get(), c.option, &c.value), c.ok);
        EXPECT_EQ(get_int(ld_.get(), c.option), c.ok == 0 ? c.value : before);
    }
    EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_TLS_VERIFY, nullptr), -1);
    int active = 0;
    EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_TLS_ACTIVE, &active), -1) << "handle only";
}

// The key option holds a file name; nothing of the file is read or handed
// out when it is set or read back.
TEST_F(TlsOptions, KeyOptionHandsOutTheNameOnly)
{
    const std::string key = world_.root() + "/client.key";
    world_.write(key, "-----BEGIN PRIVATE KEY-----\nSECRETKEYBYTES\n-----END PRIVATE KEY-----\n");
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_TLS_KEYFILE, key.c_str()), 0);
    EXPECT_EQ(get_text(ld_.get(), LDAP_OPT_X_TLS_KEYFILE), key);
}

// Library-wide settings reach handles created afterwards as copies of
// their own; a handle's change stays with it.
TEST(TlsOptionsGlobal, HandlesCopyTheLibraryWideSettings)
{
    SessionEnv world;
    world.set("LDAPNOINIT", "1");
    const int chain = LDAP_OPT_X_TLS_VERIFY_CHAIN_ONLY;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, "/g/ca.pem"), 0);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_VERIFY, &chain), 0);
    LDAP *ld = nullptr;
    ASSERT_EQ(ldap_create(&ld), 0);
    testsupport::Handle h(ld);
    EXPECT_EQ(get_text(ld, LDAP_OPT_X_TLS_CACERTFILE), "/g/ca.pem");
    EXPECT_EQ(get_int(ld, LDAP_OPT_X_TLS_VERIFY), chain);
    EXPECT_NE(ld->ld_options.ldo_tls_cacertfile, ldap_int_global_options.ldo_tls_cacertfile);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, "/h/ca.pem"), 0);
    EXPECT_EQ(get_text(nullptr, LDAP_OPT_X_TLS_CACERTFILE), "/g/ca.pem");
}

// ---- Configuration keys and variables ------------------------------------

struct ConfCase {
    const char *name;
    std::string sysconf;
    std::string userrc;  // HOME/ldaprc
    std::vector<std::pair<const char *, const char *>> env;
    std::string cacert, cacertdir, cert, key, ciphers;
    int verify;
    int proto;
};

constexpr int kFull = LDAP_OPT_X_TLS_VERIFY_FULL;
constexpr int kT12 = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;

TEST(TlsConfig, KeysAndVariables)
{
    const ConfCase cases[] = {
        {"nothing", "", "", {}, "-", "-", "-", "-", "-", kFull, kT12},
        {"system file",
         "TLS_CACERT /etc/ca.pem\nTLS_CACERTDIR /etc/certs\nTLS_VERIFY chain\n"
         "TLS_PROTO_MIN 1.3\nTLS_CIPHERS HIGH:!aNULL\n",
         "", {}, "/etc/ca.pem", "/etc/certs", "-", "-", "HIGH:!aNULL",
         LDAP_OPT_X_TLS_VERIFY_CHAIN_ONLY, LDAP_OPT_X_TLS_PROTOCOL_TLS1_3},
        {"client identity only from the user", "TLS_CERT /sys/c.pem\nTLS_KEY /sys/c.key\n",
         "TLS_CERT /home/c.pem\n", {}, "-", "-", "/home/c.pem", "-", "-", kFull, kT12},
        {"an unknown word keeps the level", "TLS_VERIFY none\nTLS_VERIFY maybe\nTLS_PROTO_MIN 1.1\n",
         "", {}, "-", "-", "-", "-", "-", LDAP_OPT_X_TLS_VERIFY_NONE_INSECURE, kT12},
        {"the environment wins", "TLS_CACERT /etc/ca.pem\nTLS_VERIFY chain\n", "",
         {{"LDAPTLS_CACERT", "/env/ca.pem"}, {"LDAPTLS_VERIFY", "FULL"}, {"LDAPTLS_KEY", "/env/k"},
          {"LDAPTLS_CERT", "/env/c"}, {"LDAPTLS_PROTO_MIN", "TLS1.3"}},
         "/env/ca.pem", "-", "/env/c", "/env/k", "-", kFull, LDAP_OPT_X_TLS_PROTOCOL_TLS1_3},
        {"an empty variable clears", "TLS_CACERT /etc/ca.pem\n", "", {{"LDAPTLS_CACERT", ""}},
         "-", "-", "-", "-", "-", kFull, kT12},
    };
    auto text = [](const char *s) { return std::string(s != nullptr ? s : "-"); };
    for (const ConfCase &c : cases) {
        SCOPED_TRACE(c.name);
        SessionEnv world;
        world.write(world.sysconf(), c.sysconf);
        world.write(world.home() + "/ldaprc", c.userrc);
        for (const auto &[k, v] : c.env) world.set(k, v);
        LDAP *ld = nullptr;
        ASSERT_EQ(ldap_create(&ld), 0);
        testsupport::Handle h(ld);
        const ldapoptions &o = ld->ld_options;
        EXPECT_EQ(text(o.ldo_tls_cacertfile), c.cacert);
        EXPECT_EQ(text(o.ldo_tls_cacertdir), c.cacertdir);
        EXPECT_EQ(text(o.ldo_tls_certfile), c.cert);
        EXPECT_EQ(text(o.ldo_tls_keyfile), c.key);
        EXPECT_EQ(text(o.ldo_tls_ciphers), c.ciphers);
        EXPECT_EQ(o.ldo_tls_verify, c.verify);
        EXPECT_EQ(o.ldo_tls_protocol_min, c.proto);
    }
}

}  // namespace
