// The library-wide option block and its one-time initialisation.
//
// Every handle starts as a copy of this block, so it must be filled before
// the first handle exists; the first ldap_create, ldap_get_option or
// ldap_set_option does that. The sources are applied in a fixed order and
// each later one overwrites what an earlier one set:
//   1. built-in defaults (the block is marked initialised here, so option
//      calls made by the configuration readers do not start over);
//   2. unless LDAPNOINIT is set (to anything, even empty):
//      the system file, the user files for "ldaprc", the file named by
//      LDAPCONF (read as a system file), the user files for the name in
//      LDAPRC, and the LDAP-prefixed environment variables.
// Configuration is read once per process; later changes to the files or
// the environment have no effect. Nothing here is locked: the first call
// must not race another library call.
#include <cstdlib>

#include "ldap-int.h"
#include "ldap_defaults.h"
#include "ldap_log.h"
#include "ldap_pvt.h"

struct ldapoptions ldap_int_global_options;

namespace {

const char *sysconf_override = nullptr;

// Reads the file named by the variable env through reader, with the trace
// that shows which variables were seen.
void read_named_by(const char *env, void (*reader)(const char *))
{
    const char *file = std::getenv(env);
    if (file == nullptr) {
        ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_init: %s env is NULL\n", env);
        return;
    }
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_init: %s env is %s\n", env, file);
    reader(file);
}

}  // namespace

const char *ldap_int_sysconf_path()
{
    return sysconf_override != nullptr ? sysconf_override : LDAP_CONF_FILE;
}

void ldap_int_initialize_global_options(struct ldapoptions *gopts, int *dbglvl)
{
    gopts->ldo_debug = dbglvl != nullptr ? *dbglvl : 0;
    gopts->ldo_tm_api = nullptr;
    gopts->ldo_tm_net = nullptr;
    gopts->ldo_version = LDAP_VERSION2;
    gopts->ldo_deref = LDAP_DEREF_NEVER;
    gopts->ldo_timelimit = LDAP_NO_LIMIT;
    gopts->ldo_sizelimit = LDAP_NO_LIMIT;
    // Out of memory here leaves no default server; a handle then has
    // nothing to connect to until a list is set.
    gopts->ldo_defludp = nullptr;
    (void)ldap_url_parselist(&gopts->ldo_defludp, LDAP_DEFAULT_URI);
    gopts->ldo_defport = LDAP_PORT;
    gopts->ldo_defbase = nullptr;
    gopts->ldo_defbinddn = nullptr;
    gopts->ldo_refhoplimit = 5;
    gopts->ldo_sctrls = nullptr;
    gopts->ldo_cctrls = nullptr;
    gopts->ldo_rebindproc = nullptr;
    gopts->ldo_booleans = 0;
    gopts->ldo_max_incoming = LDAP_INT_DEFAULT_MAX_INCOMING;
    ldap_int_bool_set(gopts, LDAP_BOOL_REFERRALS, true);
    ldap_int_tls_default_options(gopts);
    gopts->ldo_valid = LDAP_INT_INITIALIZED;
}

void ldap_int_initialize(struct ldapoptions *gopts, int * /* dbglvl */)
{
    if (gopts->ldo_valid == LDAP_INT_INITIALIZED) return;

    ldap_int_initialize_global_options(gopts, nullptr);
    if (std::getenv("LDAPNOINIT") != nullptr) return;

    ldap_int_init_w_sysconf(ldap_int_sysconf_path());
    ldap_int_init_w_userconf(LDAP_USERRC_FILE);
    read_named_by("LDAPCONF", ldap_int_init_w_sysconf);
    read_named_by("LDAPRC", ldap_int_init_w_userconf);
    ldap_int_init_w_env(gopts, nullptr);
    // No SASL mechanism is built in, so there is no SASL state to set up.
}

void ldap_int_test_reset_globals()
{
    ldapoptions &g = ldap_int_global_options;
    if (g.ldo_valid == LDAP_INT_UNINITIALIZED) return;  // owns nothing yet
    ldap_free_urllist(g.ldo_defludp);
    ber_memfree(g.ldo_tm_api);
    ber_memfree(g.ldo_tm_net);
    ber_memfree(g.ldo_defbase);
    ber_memfree(g.ldo_defbinddn);
    ldap_controls_free(g.ldo_sctrls);
    ldap_controls_free(g.ldo_cctrls);
    ldap_int_tls_free_options(&g);
    g = ldapoptions{};
}

void ldap_int_set_sysconf_path(const char *path) { sysconf_override = path; }
