// Property: whatever a server sends, the client side of the TLS handshake
// and record layer ends cleanly: the start fails with a connect error and a
// reason (or succeeds), no read goes past a buffer, nothing hangs, and
// every OpenSSL object and library block is released with the socket
// buffer.
//
// The bytes reach the TLS layer through the scripted in-memory layer, no
// socket: the first input byte chooses how they are cut into reads (one
// byte at a time up to whole), whether the peer then closes or merely
// falls silent, the verification level and whether the read-ahead layer
// is in place (as for StartTLS) or not. After a successful start the rest
// is read as LDAP messages.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "ldap-int.h"
#include "scripted_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;

    // One handle for the whole run, as an application keeps one: its TLS
    // context is built once. The trusted certificates are an empty
    // directory, so no run pays for parsing the system's store.
    static LDAP *ld = [] {
        LDAP *h = nullptr;
        CHECK(ldap_create(&h) == LDAP_SUCCESS, "ldap_create");
        CHECK(ldap_set_option(h, LDAP_OPT_X_TLS_CACERTDIR, "/nonexistent-ca-directory") == 0, "CA dir");
        return h;
    }();
    const int levels[] = {LDAP_OPT_X_TLS_VERIFY_NONE_INSECURE, LDAP_OPT_X_TLS_VERIFY_FULL};
    const int verify = levels[(control >> 4) & 1];
    CHECK(ldap_set_option(ld, LDAP_OPT_X_TLS_VERIFY, &verify) == 0, "verify level");

    testsupport::ScriptedIO io;
    io.feed({data, size});
    const std::size_t chunks[] = {1, 2, 5, 7, 64, 300, 4096, 0};
    io.set_fallback({chunks[control & 7], (control & 8) != 0 ? EWOULDBLOCK : 0});

    Sockbuf *sb = ber_sockbuf_alloc();
    CHECK(sb != nullptr, "ber_sockbuf_alloc");
    CHECK(io.install(sb) == 0, "install");
    if ((control & 0x20) != 0)
        CHECK(ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, SB_LEVEL_PROVIDER, nullptr) == 0,
              "read-ahead");

    const int rc = ldap_int_tls_start(ld, sb, (control & 0x40) != 0 ? "127.0.0.1" : "localhost");
    if (rc != 0) {
        CHECK(ld->ld_errno == LDAP_CONNECT_ERROR, std::to_string(ld->ld_errno));
        CHECK(ld->ld_error != nullptr && ld->ld_error[0] != '\0', "a failure says why");
        CHECK(ldap_int_tls_active(sb) == 0, "a failed start leaves no TLS layer");
    } else {
        // Whatever follows the handshake is read as messages until the
        // stream ends or breaks.
        for (int i = 0; i < 64; ++i) {
            BerElement *ber = ber_alloc_t(LBER_USE_DER);
            CHECK(ber != nullptr, "ber_alloc_t");
            ber_len_t len = 0;
            const ber_tag_t tag = ber_get_next(sb, &len, ber);
            ber_free(ber, 1);
            if (tag == LBER_DEFAULT) break;
        }
    }
    ber_sockbuf_free(sb);
    return 0;
}
