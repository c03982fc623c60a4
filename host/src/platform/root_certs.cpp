/*
 * Collects trusted root certificates as DER strings from PEM files. Both providers share one
 * reader, which keeps only certificates fit for checking servers now. The system provider tries
 * its candidate files in order and returns the roots of the first that yields any; bundles are not
 * merged.
 */
#include "platform/root_certs.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace morvik {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// X509_cmp_current_time gives 0 when it cannot read a time, so both tests count that as unusable.
bool usable_for_servers(X509* cert) {
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) return false;  // not yet valid
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) return false;   // expired
    // A root whose extended key usage leaves out server authentication is not for sites.
    return X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 1) != 0;
}

std::vector<std::string> roots_of_pem_file(const std::string& path) {
    std::vector<std::string> out;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return out;
    for (;;) {
        std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) break;  // the end of the file, or an entry that does not read: stop quietly
        if (!usable_for_servers(cert.get())) continue;
        unsigned char* der = nullptr;
        // With der null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free has to
        // release it.
        int n = i2d_X509(cert.get(), &der);
        if (n <= 0) continue;
        out.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
    }
    // Reading past the last certificate leaves an error in this thread's OpenSSL queue, where a
    // later TLS call could take it for its own.
    ERR_clear_error();
    return out;
}

}  // namespace

std::vector<std::string> SystemRootCertificates::server_roots() {
    std::vector<std::string> candidates;
    if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) candidates.emplace_back(env);
    candidates.emplace_back(X509_get_default_cert_file());
    candidates.emplace_back("/etc/ssl/certs/ca-certificates.crt");
    for (const auto& path : candidates) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        auto roots = roots_of_pem_file(path);
        if (!roots.empty()) return roots;
    }
    return {};
}

std::vector<std::string> PemFileRootCertificates::server_roots() { return roots_of_pem_file(path_); }

}  // namespace morvik
