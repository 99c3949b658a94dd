/*
 * Builds a small certificate world in a temporary directory: two CAs, then one key and certificate
 * per table row, each written as PEM under a name derived from its enumerator. The constructor
 * does all the generating and records in ok_ whether every step it checks succeeded, so callers
 * test ok() before using the paths. The accessors only compute paths or read the files back, which
 * is why they work only while the object, whose destructor deletes the directory, is alive.
 */
#include "tls_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace testsupport {

namespace {

// The names become file stems in cert_file and key_file, so two enumerators must not share one, or
// the later pair would overwrite the earlier.
const char *name_of(TestCerts::Which w)
{
    switch (w) {
    case TestCerts::Which::good: return "good";
    case TestCerts::Which::expired: return "expired";
    case TestCerts::Which::other_host: return "other_host";
    case TestCerts::Which::self_signed: return "self_signed";
    case TestCerts::Which::unknown_ca: return "unknown_ca";
    case TestCerts::Which::wildcard: return "wildcard";
    case TestCerts::Which::client: return "client";
    }
    return "?";
}

// EVP_EC_gen's expansion casts the curve name's constness away, which
// clang's -Wcast-qual refuses; the call it stands for takes a plain array.
EVP_PKEY *new_key()
{
    char curve[] = "P-256";
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
}

void add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Tells OpenSSL which certificates are issuer and subject, because the values "hash" and
    // "keyid" are computed from them and not taken literally.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext != nullptr) {
        // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it at the end.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// A certificate for key, signed by issuer_key (issuer NULL: self-signed),
// valid from `from` to `to` days from now.
X509 *make_cert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuer_key, long from_days,
                long to_days, const char *san, bool ca, long serial)
{
    X509 *cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Both ends are offsets in seconds from now. The expired row's -30 and -1 give -2592000 and
    // -86400, a validity that ended a day ago.
    X509_gmtime_adj(X509_getm_notBefore(cert), from_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), to_days * 86400);
    X509_set_pubkey(cert, key);
    // This name belongs to cert: entries added to it change the certificate, and it must not be
    // freed separately.
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509 *iss = issuer != nullptr ? issuer : cert;
    if (ca) {
        add_ext(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert, iss, NID_basic_constraints, "CA:FALSE");
    }
    // The hash is taken from the public key, so X509_set_pubkey has to come first. The "keyid"
    // below is copied from the issuer's own identifier, which the CAs have because they pass
    // through this line as well.
    add_ext(cert, iss, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) add_ext(cert, iss, NID_authority_key_identifier, "keyid");
    if (san != nullptr) add_ext(cert, iss, NID_subject_alt_name, san);
    // Signing comes last because the signature covers every field and extension; a change made
    // after it would invalidate the certificate.
    X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
    return cert;
}

bool write_cert(const std::string &path, X509 *cert)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = PEM_write_X509(f, cert) == 1;
    std::fclose(f);
    return ok;
}

bool write_key(const std::string &path, EVP_PKEY *key)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    // No cipher and no passphrase: the key is stored unencrypted, so server_ctx can load it
    // without a prompt.
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    return ok;
}

}  // namespace

TestCerts::TestCerts()
{
    char tmpl[] = "/tmp/ldap-tls-XXXXXX";
    const char *d = mkdtemp(tmpl);
    // Leaves dir_ empty and ok_ false; the destructor then has nothing to remove.
    if (d == nullptr) return;
    dir_ = d;
    ca_file_ = dir_ + "/ca.pem";
    ca_dir_ = dir_ + "/cadir";
    std::filesystem::create_directory(ca_dir_);

    EVP_PKEY *ca_key = new_key();
    // The rogue CA's certificate is not written to the directory, so a client given ca_file() or
    // ca_dir() cannot find the issuer of unknown_ca.
    EVP_PKEY *rogue_key = new_key();
    X509 *ca = make_cert(ca_key, "ldap test CA", nullptr, nullptr, -1, 30, nullptr, true, 1);
    X509 *rogue = make_cert(rogue_key, "ldap rogue CA", nullptr, nullptr, -1, 30, nullptr, true, 2);
    bool ok = ca != nullptr && rogue != nullptr && write_cert(ca_file_, ca);
    // The hashed name OpenSSL looks for in a CA directory.
    char hashed[32];
    // The suffix numbers certificates whose subject hashes are equal, starting at 0, and here
    // there is just one. A hash of 0x1a2b3c would give /001a2b3c.0.
    std::snprintf(hashed, sizeof hashed, "/%08lx.0", X509_subject_name_hash(ca));
    ok = ok && write_cert(ca_dir_ + hashed, ca);

    struct Wanted {
        Which w;
        const char *cn;
        bool signed_by_ca;
        bool by_rogue;
        long from, to;
        const char *san;
    };
    // signed_by_ca is looked at before by_rogue; a row with both false signs itself. Apart from
    // the wildcard and client rows, the CN is localhost throughout, so the bad rows differ in
    // dates, SAN or signer.
    const Wanted wanted[] = {
        {Which::good, "localhost", true, false, -1, 30, "DNS:localhost,IP:127.0.0.1"},
        {Which::expired, "localhost", true, false, -30, -1, "DNS:localhost,IP:127.0.0.1"},
        {Which::other_host, "localhost", true, false, -1, 30, "DNS:other.example"},
        {Which::self_signed, "localhost", false, false, -1, 30, "DNS:localhost,IP:127.0.0.1"},
        {Which::unknown_ca, "localhost", false, true, -1, 30, "DNS:localhost,IP:127.0.0.1"},
        {Which::wildcard, "wildcard", true, false, -1, 30, "DNS:*.example.test"},
        {Which::client, "ldap client", true, false, -1, 30, nullptr},
    };
    // Starts clear of the CAs' serials 1 and 2; the seven rows take 10 to 16, one each, whichever
    // branch runs.
    long serial = 10;
    for (const Wanted &s : wanted) {
        EVP_PKEY *key = new_key();
        X509 *cert = nullptr;
        if (s.signed_by_ca)
            cert = make_cert(key, s.cn, ca, ca_key, s.from, s.to, s.san, false, serial++);
        else if (s.by_rogue)
            cert = make_cert(key, s.cn, rogue, rogue_key, s.from, s.to, s.san, false, serial++);
        else
            cert = make_cert(key, s.cn, nullptr, nullptr, s.from, s.to, s.san, false, serial++);
        // After a failure ok stays false and later writes are skipped, but the loop goes on so
        // that each row's key and certificate are freed.
        ok = ok && key != nullptr && cert != nullptr && write_cert(cert_file(s.w), cert) &&
             write_key(key_file(s.w), key);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    X509_free(ca);
    X509_free(rogue);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(rogue_key);
    ok_ = ok;
}

TestCerts::~TestCerts()
{
    // The error_code overload reports failure without throwing, as a destructor needs.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string TestCerts::cert_file(Which w) const { return dir_ + "/" + name_of(w) + ".pem"; }
std::string TestCerts::key_file(Which w) const { return dir_ + "/" + name_of(w) + ".key"; }

std::string TestCerts::key_pem(Which w) const
{
    // If the file cannot be opened, nothing is copied and the result is an empty string.
    std::ifstream in(key_file(w));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

SSL_CTX *TestCerts::server_ctx(Which w, bool require_client) const
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The certificate is loaded first, so that loading the key also checks that the two belong
    // together.
    if (SSL_CTX_use_certificate_file(ctx, cert_file(w).c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file(w).c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (require_client) {
        SSL_CTX_load_verify_locations(ctx, ca_file_.c_str(), nullptr);
        // SSL_VERIFY_PEER alone would ask for a certificate but accept a client that sends none;
        // the second flag makes that handshake fail.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return ctx;
}

}  // namespace testsupport
