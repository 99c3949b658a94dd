// Renders the library-wide option block as "key=value" pairs, so that a
// test compares the whole configured state in one assertion.
#pragma once

#include <map>
#include <string>

#include "ldap-int.h"
#include "lber_pvt.h"

namespace sessiontest {

using State = std::map<std::string, std::string>;

inline std::string text_or_dash(const char *s) { return s != nullptr ? s : "-"; }

inline std::string uri_of(LDAP *ld)
{
    char *uri = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_URI, &uri) != 0) return "(get failed)";
    lber::Owned<char> owned(uri);
    return text_or_dash(uri);
}

// The state of ld's block, or of the library-wide one for NULL (which this
// initialises).
inline State state_of(LDAP *ld = nullptr)
{
    const std::string uri = uri_of(ld);
    const ldapoptions &o = ld != nullptr ? ld->ld_options : ldap_int_global_options;
    return {
        {"deref", std::to_string(o.ldo_deref)},
        {"size", std::to_string(o.ldo_sizelimit)},
        {"time", std::to_string(o.ldo_timelimit)},
        {"port", std::to_string(o.ldo_defport)},
        {"base", text_or_dash(o.ldo_defbase)},
        {"binddn", text_or_dash(o.ldo_defbinddn)},
        {"uri", uri},
        {"referrals", ldap_int_bool_get(&o, LDAP_BOOL_REFERRALS) ? "1" : "0"},
        {"restart", ldap_int_bool_get(&o, LDAP_BOOL_RESTART) ? "1" : "0"},
        {"version", std::to_string(o.ldo_version)},
        {"hops", std::to_string(o.ldo_refhoplimit)},
        {"debug", std::to_string(o.ldo_debug)},
    };
}

inline State builtin_defaults()
{
    return {{"deref", "0"},     {"size", "0"},     {"time", "0"},
            {"port", "389"},    {"base", "-"},     {"binddn", "-"},
            {"uri", "ldap://localhost:389/"},          {"referrals", "1"},
            {"restart", "0"},   {"version", "2"},  {"hops", "5"},
            {"debug", "0"}};
}

inline std::string render(const State &s)
{
    std::string out;
    for (const auto &[k, v] : s) out += k + "=" + v + "\n";
    return out;
}

}  // namespace sessiontest
