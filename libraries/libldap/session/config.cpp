// Readers of the configuration sources: files of "KEYWORD value" lines and
// the LDAP-prefixed environment variables. Both apply values through one
// table, attrs, so a keyword means the same wherever it appears.
//
// File lines are read with fgets into a 128-byte buffer: a line longer than
// 127 characters is handled as several lines, piece by piece. A line whose
// first character is '#' is a comment; leading and trailing white space is
// dropped, the keyword runs to the next white space, and the value is the
// rest of the line with its inner blanks. A keyword without a value, an
// unknown keyword and a value that the keyword refuses are skipped without
// a word. Rows marked user-only (the bind DN) are not taken from the system
// file, which is shared by every user of the machine.
//
// The files and variables only ever set option values: nothing they say is
// run, and no file they name is opened.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "ldap-int.h"
#include "ldap_defaults.h"
#include "ldap_log.h"
#include "ldap_pvt.h"

namespace {

enum class Kind { boolean = 1, integer = 2, keyword = 3, text = 4, option = 5 };

struct ol_keyvalue {
    const char *key;
    int value;
};

constexpr ol_keyvalue deref_kv[] = {
    {"never", LDAP_DEREF_NEVER},
    {"searching", LDAP_DEREF_SEARCHING},
    {"finding", LDAP_DEREF_FINDING},
    {"always", LDAP_DEREF_ALWAYS},
};

// Words of TLS_VERIFY: what is checked of the server's certificate.
constexpr ol_keyvalue tls_verify_kv[] = {
    {"full", LDAP_OPT_X_TLS_VERIFY_FULL},
    {"chain", LDAP_OPT_X_TLS_VERIFY_CHAIN_ONLY},
    {"none", LDAP_OPT_X_TLS_VERIFY_NONE_INSECURE},
};

constexpr ol_keyvalue tls_protocol_kv[] = {
    {"1.2", LDAP_OPT_X_TLS_PROTOCOL_TLS1_2},
    {"TLS1.2", LDAP_OPT_X_TLS_PROTOCOL_TLS1_2},
    {"1.3", LDAP_OPT_X_TLS_PROTOCOL_TLS1_3},
    {"TLS1.3", LDAP_OPT_X_TLS_PROTOCOL_TLS1_3},
};

// One keyword: where its value goes depends on the kind.
struct ol_attribute {
    bool useronly;
    Kind type;
    const char *name;
    std::span<const ol_keyvalue> data{};  // keyword: the accepted words
    int ldapoptions::*number = nullptr;    // integer, keyword
    char *ldapoptions::*text = nullptr;    // text
    unsigned bit = 0;                      // boolean: bit of ldo_booleans
    int option = 0;                        // option: set through ldap_set_option
};

constexpr ol_attribute attrs[] = {
    {false, Kind::keyword, "DEREF", deref_kv, &ldapoptions::ldo_deref},
    {false, Kind::integer, "SIZELIMIT", {}, &ldapoptions::ldo_sizelimit},
    {false, Kind::integer, "TIMELIMIT", {}, &ldapoptions::ldo_timelimit},
    {true, Kind::text, "BINDDN", {}, nullptr, &ldapoptions::ldo_defbinddn},
    {false, Kind::text, "BASE", {}, nullptr, &ldapoptions::ldo_defbase},
    {false, Kind::integer, "PORT", {}, &ldapoptions::ldo_defport},
    // The host list takes its default port when it is set, so a PORT line
    // has to come before the HOST line it is meant for.
    {false, Kind::option, "HOST", {}, nullptr, nullptr, 0, LDAP_OPT_HOST_NAME},
    {false, Kind::option, "URI", {}, nullptr, nullptr, 0, LDAP_OPT_URI},
    {false, Kind::boolean, "REFERRALS", {}, nullptr, nullptr, LDAP_BOOL_REFERRALS},
    {false, Kind::boolean, "RESTART", {}, nullptr, nullptr, LDAP_BOOL_RESTART},
    {false, Kind::text, "TLS_CACERT", {}, nullptr, &ldapoptions::ldo_tls_cacertfile},
    {false, Kind::text, "TLS_CACERTDIR", {}, nullptr, &ldapoptions::ldo_tls_cacertdir},
    // A client identity is the user's own, never one the machine's shared
    // file hands to everybody.
    {true, Kind::text, "TLS_CERT", {}, nullptr, &ldapoptions::ldo_tls_certfile},
    {true, Kind::text, "TLS_KEY", {}, nullptr, &ldapoptions::ldo_tls_keyfile},
    {false, Kind::keyword, "TLS_VERIFY", tls_verify_kv, &ldapoptions::ldo_tls_verify},
    {false, Kind::keyword, "TLS_PROTO_MIN", tls_protocol_kv, &ldapoptions::ldo_tls_protocol_min},
    {false, Kind::text, "TLS_CIPHERS", {}, nullptr, &ldapoptions::ldo_tls_ciphers},
};

// The environment prefix is cut to this many characters.
constexpr std::size_t kPrefixMax = 8;

constexpr std::size_t longest_keyword()
{
    std::size_t n = 0;
    for (const ol_attribute &a : attrs) n = std::max(n, std::string_view(a.name).size());
    return n;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool is_on(const char *value)
{
    return strcasecmp(value, "on") == 0 || strcasecmp(value, "yes") == 0 ||
           strcasecmp(value, "true") == 0;
}

// The leading decimal number of value as atoi reads it (blanks, a sign,
// digits; none: 0), held to the range of an int where atoi would be
// undefined.
int leading_int(const char *value)
{
    const long n = std::strtol(value, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// Applies value to g by the row's kind; lists go to the library-wide block
// through the option that parses them. from_env: an empty text clears the
// field instead of storing "".
void apply(ldapoptions &g, const ol_attribute &row, const char *value, bool from_env)
{
    switch (row.type) {
    case Kind::boolean:
        ldap_int_bool_set(&g, row.bit, is_on(value));
        return;
    case Kind::integer:
        g.*row.number = leading_int(value);
        return;
    case Kind::keyword:
        for (const ol_keyvalue &kv : row.data) {
            if (strcasecmp(value, kv.key) == 0) {
                g.*row.number = kv.value;
                return;
            }
        }
        return;
    case Kind::text: {
        char *copy = nullptr;
        if (!from_env || *value != '\0') {
            copy = lber::dup_bytes(value, std::strlen(value));
            // Out of memory keeps the text that was there.
            if (copy == nullptr) return;
        }
        ber_memfree(g.*row.text);
        g.*row.text = copy;
        return;
    }
    case Kind::option:
        // A list that does not parse leaves the previous one in place.
        (void)ldap_set_option(nullptr, row.option, value);
        return;
    }
}

const ol_attribute *find_row(const char *keyword, bool userconf)
{
    for (const ol_attribute &row : attrs) {
        if ((userconf || !row.useronly) && strcasecmp(keyword, row.name) == 0) return &row;
    }
    return nullptr;
}

// One line (or piece of a line) of a configuration file; line is ours to cut.
void apply_line(char *line, bool userconf)
{
    if (line[0] == '#') return;
    char *p = line;
    while (is_space(*p)) ++p;
    if (*p == '\0') return;
    char *end = p + std::strlen(p);
    while (end > p && is_space(end[-1])) --end;
    *end = '\0';

    char *keyword = p;
    while (*p != '\0' && !is_space(*p)) ++p;
    if (*p == '\0') return;  // a keyword without a value
    *p++ = '\0';
    while (is_space(*p)) ++p;

    const ol_attribute *row = find_row(keyword, userconf);
    if (row != nullptr) apply(ldap_int_global_options, *row, p, false);
}

void read_user_file(const char *file) { ldap_int_init_w_conf(file, 1); }

}  // namespace

void ldap_int_init_w_conf(const char *file, int userconf)
{
    if (file == nullptr) return;
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_init: trying %s\n", file);
    std::FILE *fp = std::fopen(file, "r");
    if (fp == nullptr) return;
    ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_init: using %s\n", file);

    char linebuf[128];
    while (std::fgets(linebuf, sizeof linebuf, fp) != nullptr) apply_line(linebuf, userconf != 0);
    std::fclose(fp);
}

void ldap_int_init_w_sysconf(const char *file) { ldap_int_init_w_conf(file, 0); }

void ldap_int_init_w_userconf(const char *file)
{
    if (file == nullptr) return;
    const char *home = std::getenv("HOME");
    if (home == nullptr) {
        ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_init: HOME env is NULL\n");
    } else {
        ldap_log_printf(nullptr, LDAP_DEBUG_TRACE, "ldap_init: HOME env is %s\n", home);
        // Room for "HOME/.file" and its terminator, sized from the texts so
        // that no HOME is too long for it.
        const std::size_t home_len = std::strlen(home);
        const std::size_t file_len = std::strlen(file);
        ber_len_t size;
        if (home_len < UINT32_MAX && file_len < UINT32_MAX &&
            lber::add_len(static_cast<ber_len_t>(home_len), static_cast<ber_len_t>(file_len),
                          &size) &&
            lber::add_len(size, 3, &size)) {
            lber::Owned<char> path(static_cast<char *>(ber_memalloc(size)));
            if (path) {
                std::snprintf(path.get(), size, "%s/%s", home, file);
                read_user_file(path.get());
                std::snprintf(path.get(), size, "%s/.%s", home, file);
                read_user_file(path.get());
            }
        }
    }
    read_user_file(file);
}

void ldap_int_init_w_env(struct ldapoptions *gopts, const char *prefix)
{
    if (prefix == nullptr) prefix = LDAP_ENV_PREFIX;
    char name[22];
    static_assert(kPrefixMax + longest_keyword() < sizeof name);
    const std::size_t plen = strnlen(prefix, kPrefixMax);
    std::memcpy(name, prefix, plen);
    for (const ol_attribute &row : attrs) {
        std::strcpy(name + plen, row.name);
        const char *value = std::getenv(name);
        if (value != nullptr) apply(*gopts, row, value, true);
    }
}
