// What is checked of the server's certificate, and the words that tell the
// application why a connection was refused.
//
// Full verification (the default) checks the chain against the trusted
// certificates and the host of the URL against the certificate's subject
// alternative names only: DNS names, where "*" may stand for the whole
// leftmost label and nothing else, or IP addresses for an IP literal. The
// subject's common name is never taken for a host name.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

#include "tls/tls-int.h"

namespace {

void append(char *buf, std::size_t len, std::size_t *used, const char *text, std::size_t n)
{
    if (*used + 1 >= len) return;
    const std::size_t room = len - 1 - *used;
    if (n > room) n = room;
    std::memcpy(buf + *used, text, n);
    *used += n;
    buf[*used] = '\0';
}

// The subject alternative names of cert, as text: "a.example, 10.0.0.1".
void certificate_names(X509 *cert, char *buf, std::size_t len)
{
    std::size_t used = 0;
    buf[0] = '\0';
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    const int n = names != nullptr ? sk_GENERAL_NAME_num(names) : 0;
    for (int i = 0; i < n; ++i) {
        const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, i);
        char text[64];
        const char *p = nullptr;
        std::size_t plen = 0;
        if (gn->type == GEN_DNS) {
            p = reinterpret_cast<const char *>(ASN1_STRING_get0_data(gn->d.dNSName));
            plen = static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName));
        } else if (gn->type == GEN_IPADD && ASN1_STRING_length(gn->d.iPAddress) == 4) {
            const unsigned char *a = ASN1_STRING_get0_data(gn->d.iPAddress);
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            p = text;
            plen = std::strlen(text);
        } else if (gn->type == GEN_IPADD) {
            p = "(IPv6 address)";
            plen = std::strlen(p);
        } else {
            continue;
        }
        if (used != 0) append(buf, len, &used, ", ", 2);
        // A name is shown only as far as it is printable text.
        for (std::size_t k = 0; k < plen; ++k) {
            const char c = p[k] >= 0x20 && p[k] < 0x7f ? p[k] : '?';
            append(buf, len, &used, &c, 1);
        }
    }
    GENERAL_NAMES_free(names);
    if (used == 0) append(buf, len, &used, "no name", 7);
}

// Notes the names of a certificate that did not match; the verdict itself
// is OpenSSL's.
int verify_cb(int ok, X509_STORE_CTX *store)
{
    if (ok) return ok;
    const int err = X509_STORE_CTX_get_error(store);
    if (err != X509_V_ERR_HOSTNAME_MISMATCH && err != X509_V_ERR_IP_ADDRESS_MISMATCH) return ok;
    auto *ssl = static_cast<SSL *>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *tl = ssl != nullptr ? static_cast<ldap_int_tls_layer *>(SSL_get_app_data(ssl)) : nullptr;
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    if (tl != nullptr && cert != nullptr) certificate_names(cert, tl->tl_names, sizeof tl->tl_names);
    return ok;
}

const char *verify_text(long result)
{
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "certificate is not yet valid";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        return "unable to get local issuer certificate";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return "self-signed certificate";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "self-signed certificate in certificate chain";
    default:
        return X509_verify_cert_error_string(result);
    }
}

// Whether OpenSSL's last error is an alert the server sent.
bool alert_from_peer(unsigned long e)
{
    const int reason = ERR_GET_REASON(e);
    return ERR_GET_LIB(e) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET &&
           reason < SSL_AD_REASON_OFFSET + 256;
}

}  // namespace

int ldap_int_tls_prepare(SSL *ssl, const struct ldapoptions *lo, const char *host)
{
    if (lo->ldo_tls_verify == LDAP_OPT_X_TLS_VERIFY_NONE_INSECURE) {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, verify_cb);
    }
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    // An IP literal is checked against IP addresses alone, and a server
    // is told no name for it.
    const bool ip = X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
    if (ip && lo->ldo_tls_verify != LDAP_OPT_X_TLS_VERIFY_FULL)
        X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
    if (!ip) {
        if (SSL_set_tlsext_host_name(ssl, host) != 1) return -1;
        if (lo->ldo_tls_verify == LDAP_OPT_X_TLS_VERIFY_FULL) {
            X509_VERIFY_PARAM_set_hostflags(
                param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            if (X509_VERIFY_PARAM_set1_host(param, host, 0) != 1) return -1;
        }
    }
    ERR_clear_error();
    return 0;
}

void ldap_int_tls_failure_text(struct ldap_int_tls_layer *tl, ldap_int_tls_outcome outcome,
                               const char *host, char *buf, std::size_t len)
{
    SSL *ssl = tl->tl_ssl;
    const unsigned long e = ERR_peek_last_error();
    const long verdict = SSL_get_verify_result(ssl);
    if (outcome == ldap_int_tls_outcome::timed_out) {
        std::snprintf(buf, len, "TLS handshake timed out");
    } else if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        std::snprintf(buf, len, "host name mismatch: asked for %s, certificate names %s", host,
                      tl->tl_names[0] != '\0' ? tl->tl_names : "no name");
    } else if (verdict != X509_V_OK && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
        std::snprintf(buf, len, "%s", verify_text(verdict));
    } else if (e != 0 && alert_from_peer(e)) {
        const char *r = ERR_reason_error_string(e);
        std::snprintf(buf, len, "TLS handshake failed: %s", r != nullptr ? r : "alert");
    } else if (SSL_get_state(ssl) == TLS_ST_CW_CLNT_HELLO) {
        // Whatever came back (an LDAP answer, a close, bytes that are no
        // TLS record) was no server hello.
        std::snprintf(buf, len, "peer did not answer TLS");
    } else {
        const char *r = e != 0 ? ERR_reason_error_string(e) : nullptr;
        std::snprintf(buf, len, "TLS handshake failed: %s",
                      r != nullptr ? r : tl->tl_lower_eof ? "connection closed" : "connection lost");
    }
    ERR_clear_error();
}
