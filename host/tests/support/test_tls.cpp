/*
 * Makes throw-away TLS certificates with OpenSSL: a self-signed authority, then server
 * certificates signed with its key. Each certificate is filled in, given its extensions and signed
 * last, because the signature covers the rest. Certificates and server keys are written as PEM
 * files, while the authority's key stays in memory. TestTrust ties a fresh folder to an authority
 * and turns its DER form into a client configuration.
 */
#include "support/test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "core/text.hpp"

namespace morvik::test {

namespace {

EVP_PKEY* new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("test key");
    return k;
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. X509_add_ext stores a copy, so the one made here is freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    X509* cert = X509_new();
    // Versions count from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, so a clock slightly behind still accepts it, until 24 hours from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    (void)issuer_key;
    return cert;
}

void write_pem(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(p.c_str(), "w");
    if (!f) throw std::runtime_error("test pem file");
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

}  // namespace

TestAuthority::TestAuthority(std::filesystem::path dir) : dir_(std::move(dir)), ca_pem_(dir_ / "ca.pem") {
    EVP_PKEY* key = new_key();
    // A name of its own: two test authorities must not pass for each other.
    std::string name = "Morvik Test Authority " + random_hex(8);
    X509* cert = new_cert(key, name.c_str(), nullptr, key, 1);
    add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, cert, NID_subject_key_identifier, "hash");
    X509_sign(cert, key, EVP_sha256());
    write_pem(ca_pem_, cert, nullptr);
    key_ = key;
    cert_ = cert;
}

TestAuthority::~TestAuthority() {
    X509_free(static_cast<X509*>(cert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

std::string TestAuthority::ca_der() const {
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it is freed with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_X509(static_cast<X509*>(cert_), &der);
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

TestCert TestAuthority::issue(const std::string& file_stem, const std::vector<std::string>& subject_alt_names) {
    // Shared by the authorities of this process: the first certificate issued gets 101, the next
    // 102.
    static long serial = 100;
    auto* ca = static_cast<X509*>(cert_);
    auto* ca_key = static_cast<EVP_PKEY*>(key_);
    EVP_PKEY* key = new_key();
    X509* cert = new_cert(key, file_stem.c_str(), ca, ca_key, ++serial);
    std::string sans;
    // Names carry their type, so "DNS:a" and "DNS:b" become "DNS:a,DNS:b"; without names the
    // extension is left out.
    for (const auto& n : subject_alt_names) sans += (sans.empty() ? "" : ",") + n;
    add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
    if (!sans.empty()) add_ext(cert, ca, NID_subject_alt_name, sans.c_str());
    X509_sign(cert, ca_key, EVP_sha256());
    TestCert out{dir_ / (file_stem + ".cert.pem"), dir_ / (file_stem + ".key.pem")};
    write_pem(out.cert_pem, cert, nullptr);
    write_pem(out.key_pem, nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

namespace {
std::filesystem::path fresh_folder() {
    auto dir = std::filesystem::temp_directory_path() / ("morvik-tls-" + random_hex(12));
    std::filesystem::create_directories(dir);
    return dir;
}
}  // namespace

// The folder member is declared before the authority, so it exists when the authority writes its
// PEM file there.
TestTrust::TestTrust() : dir(fresh_folder()), ca(dir) {}

TestTrust::~TestTrust() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::function<Result<TlsConfig>()> TestTrust::source() const {
    // The DER bytes are copied into the function, which may therefore outlive this object and its
    // folder.
    std::string der = ca.ca_der();
    return [der] { return tls_client_config_build({der}); };
}

}  // namespace morvik::test
