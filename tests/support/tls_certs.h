// Certificates for TLS tests, made when the tests run (nothing with a
// private key is kept in the tree): a test CA, a server certificate for
// 127.0.0.1 and localhost signed by it, and the bad ones (expired, for
// another host, self-signed, signed by a CA nobody trusts), a wildcard
// certificate and a client certificate. Everything is written as PEM into
// a temporary directory that goes away with the object; server contexts
// for the test servers are built from the same material.
//
//   testsupport::TestCerts certs;                 // once per test process
//   SSL_CTX *ctx = certs.server_ctx(TestCerts::Which::good);
//   ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, certs.ca_file().c_str());
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace testsupport {

class TestCerts {
public:
    enum class Which {
        good,          // CA-signed, SAN DNS:localhost, IP:127.0.0.1
        expired,       // CA-signed, valid until yesterday
        other_host,    // CA-signed, SAN DNS:other.example only
        self_signed,   // SAN DNS:localhost, IP:127.0.0.1, its own issuer
        unknown_ca,    // signed by a CA that is not in the CA file
        wildcard,      // CA-signed, SAN DNS:*.example.test
        client,        // CA-signed client certificate, CN "ldap client"
    };

    TestCerts();
    ~TestCerts();
    TestCerts(const TestCerts &) = delete;
    TestCerts &operator=(const TestCerts &) = delete;

    bool ok() const { return ok_; }
    // PEM file of the test CA alone.
    const std::string &ca_file() const { return ca_file_; }
    // A directory holding nothing but the CA, in OpenSSL's hashed layout.
    const std::string &ca_dir() const { return ca_dir_; }
    // PEM files of one certificate and of its key.
    std::string cert_file(Which w) const;
    std::string key_file(Which w) const;
    // The PEM text of a key (for tests that look for it in output).
    std::string key_pem(Which w) const;
    const std::string &dir() const { return dir_; }

    // A new server context presenting certificate w (TLS 1.2 and up); with
    // require_client, the client must present a certificate of the test CA.
    // The caller frees it with SSL_CTX_free.
    SSL_CTX *server_ctx(Which w, bool require_client = false) const;

private:
    bool ok_ = false;
    std::string dir_;
    std::string ca_file_;
    std::string ca_dir_;
};

}  // namespace testsupport
