// Configuration files and host lists of arbitrary bytes.
//
// Each input is written to a file that is read once as the system file and
// once as a user file, on top of the built-in defaults; the same bytes, up
// to the first NUL, are then set as a handle's host list.
//
// Properties, for every input:
//  - only what the keywords name changes: the protocol version and the hop
//    limit stay, dereferencing stays one of the four values;
//  - the system file never sets the bind DN;
//  - every stored text is a whole value: not empty, no white space at either
//    end, and no longer than one 127-byte piece of a line;
//  - the server list, whatever set it, renders to a URL list that parses
//    back, and renders the same from the third round on;
//  - the host-list option accepts the text or refuses it with the host
//    parser's code, keeping the old list;
//  - nothing leaks once the handle and the library-wide block are released.
// Reads and writes outside any buffer are left to the sanitizers.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap-int.h"
#include "fuzz_check.h"
#include "ldap_pvt.h"

namespace {

std::string path;

std::string take(char *s)
{
    std::string out = s != nullptr ? s : "(null)";
    ber_memfree(s);
    return out;
}

void check_text(const char *t, const char *what)
{
    if (t == nullptr) return;
    const std::size_t n = std::strlen(t);
    CHECK(n > 0 && n <= 126, what);
    CHECK(!std::isspace(static_cast<unsigned char>(t[0])), what);
    CHECK(!std::isspace(static_cast<unsigned char>(t[n - 1])), what);
}

// Rendering and parsing settle after at most two rounds: a port of 0 is not
// rendered and reads back as the default, and a negative one (a "PORT -1"
// line is taken as written) renders as text that reads back as 0.
void check_list(const LDAPURLDesc *list, const std::string &in)
{
    if (list == nullptr) return;
    std::string r[4];
    r[0] = take(ldap_url_list2urls(list));
    for (int i = 1; i < 4; ++i) {
        CHECK(r[i - 1] != "(null)", in);
        LDAPURLDesc *back = nullptr;
        CHECK(ldap_url_parselist(&back, r[i - 1].c_str()) == 0, in + " -> " + r[i - 1]);
        r[i] = take(ldap_url_list2urls(back));
        ldap_free_urllist(back);
    }
    CHECK(r[2] == r[3], in + " -> " + r[2] + " -> " + r[3]);
}

void check_block(const ldapoptions &g, const std::string &in)
{
    CHECK(g.ldo_valid == LDAP_INT_INITIALIZED, in);
    CHECK(g.ldo_version == LDAP_VERSION2, in);
    CHECK(g.ldo_refhoplimit == 5, in);
    CHECK(g.ldo_deref >= LDAP_DEREF_NEVER && g.ldo_deref <= LDAP_DEREF_ALWAYS, in);
    CHECK((g.ldo_booleans & ~3u) == 0, in);
    check_text(g.ldo_defbase, "base");
    check_text(g.ldo_defbinddn, "binddn");
    check_list(g.ldo_defludp, in);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Only the files of the inputs are read: no system, user or environment
    // configuration of the machine running the fuzzer.
    setenv("LDAPNOINIT", "1", 1);
    char tmpl[] = "/tmp/config-fuzz-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    close(fd);
    path = tmpl;
    std::atexit([] { std::remove(path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (path.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    std::FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) return 0;
    if (size != 0) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    const std::string in(reinterpret_cast<const char *>(data), size);

    ldap_int_test_reset_globals();
    ldap_int_ensure_initialized();
    ldapoptions &g = ldap_int_global_options;

    ldap_int_init_w_sysconf(path.c_str());
    CHECK(g.ldo_defbinddn == nullptr, "the system file set the bind DN");
    check_block(g, in);
    ldap_int_init_w_conf(path.c_str(), 1);
    check_block(g, in);

    LDAP *ld = nullptr;
    CHECK(ldap_create(&ld) == 0, in);
    const std::string text(in.c_str());
    LDAPURLDesc *before = ld->ld_options.ldo_defludp;
    const int rc = ldap_set_option(ld, LDAP_OPT_HOST_NAME, text.c_str());
    CHECK(rc == 0 || rc == LDAP_PARAM_ERROR, text);
    if (rc != 0) CHECK(ld->ld_options.ldo_defludp == before, text);
    check_list(ld->ld_options.ldo_defludp, text);
    char *hosts = nullptr;
    CHECK(ldap_get_option(ld, LDAP_OPT_HOST_NAME, &hosts) == 0, text);
    if (hosts != nullptr) {
        // The rendering is a host list that is accepted again.
        LDAP *again = nullptr;
        CHECK(ldap_create(&again) == 0, text);
        CHECK(ldap_set_option(again, LDAP_OPT_HOST_NAME, hosts) == 0, text + " -> " + hosts);
        ldap_int_destroy_handle(again);
    }
    ber_memfree(hosts);
    ldap_int_destroy_handle(ld);
    ldap_int_test_reset_globals();
    return 0;
}
