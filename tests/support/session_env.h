// A private configuration world for tests of the session layer: a fresh
// temporary directory holding the system file, a home directory and a
// working directory; HOME and the current directory point into it, every
// variable that the configuration reader looks at is unset, and the
// library-wide block is released so that the next library call reads this
// world. Everything is put back when the object goes away.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ldap-int.h"

namespace testsupport {

class SessionEnv {
public:
    SessionEnv()
    {
        char tmpl[] = "/tmp/ldap-session-XXXXXX";
        const char *dir = mkdtemp(tmpl);
        if (dir == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        root_ = dir;
        std::filesystem::create_directory(root_ / "home");
        std::filesystem::create_directory(root_ / "cwd");
        sysconf_ = (root_ / "ldap.conf").string();
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(root_ / "cwd");
        for (const char *name : kVariables) unset(name);
        set("HOME", home().c_str());
        ldap_int_set_sysconf_path(sysconf_.c_str());
        ldap_int_test_reset_globals();
    }

    ~SessionEnv()
    {
        ldap_int_test_reset_globals();
        ldap_int_set_sysconf_path(nullptr);
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
        std::error_code ec;
        std::filesystem::current_path(old_cwd_, ec);
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }

    SessionEnv(const SessionEnv &) = delete;
    SessionEnv &operator=(const SessionEnv &) = delete;

    const std::string &sysconf() const { return sysconf_; }
    std::string root() const { return root_.string(); }
    std::string home() const { return (root_ / "home").string(); }
    std::string cwd() const { return (root_ / "cwd").string(); }

    // Writes text to path (absolute, or relative to the temporary root).
    void write(const std::string &path, const std::string &text) const
    {
        const std::filesystem::path p =
            path.front() == '/' ? std::filesystem::path(path) : root_ / path;
        std::ofstream(p, std::ios::binary) << text;
    }

    void set(const char *name, const char *value)
    {
        remember(name);
        setenv(name, value, 1);
    }
    void unset(const char *name)
    {
        remember(name);
        unsetenv(name);
    }

    // Every variable the configuration reader consults.
    static constexpr const char *kVariables[] = {
        "LDAPNOINIT", "LDAPCONF", "LDAPRC", "LDAPDEREF", "LDAPSIZELIMIT", "LDAPTIMELIMIT",
        "LDAPBINDDN", "LDAPBASE", "LDAPPORT", "LDAPHOST", "LDAPURI", "LDAPREFERRALS",
        "LDAPRESTART", "LDAPTLS_CACERT", "LDAPTLS_CACERTDIR", "LDAPTLS_CERT", "LDAPTLS_KEY",
        "LDAPTLS_VERIFY", "LDAPTLS_PROTO_MIN", "LDAPTLS_CIPHERS", "HOME"};

private:
    void remember(const char *name)
    {
        for (const auto &s : saved_) {
            if (s.first == name) return;
        }
        const char *v = std::getenv(name);
        saved_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }

    std::filesystem::path root_;
    std::filesystem::path old_cwd_;
    std::string sysconf_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A handle owned by a test; released as a handle that never connected.
using Handle = lber::Holder<LDAP, ldap_int_destroy_handle>;

// A test with one handle of built-in defaults in a private configuration
// world.
class HandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        world_.set("LDAPNOINIT", "1");
        LDAP *ld = nullptr;
        ASSERT_EQ(ldap_create(&ld), 0);
        ld_.reset(ld);
    }
    void TearDown() override { ld_.reset(); }

    SessionEnv world_;
    Handle ld_;
};

}  // namespace testsupport
