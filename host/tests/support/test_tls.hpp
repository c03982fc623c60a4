#pragma once
// Test certificates made at test time: a throw-away authority and server
// certificates it signs, as PEM files in a folder of the caller's.
#include <filesystem>
#include <string>
#include <functional>
#include <vector>

#include "net/wsclient.hpp"

namespace morvik::test {

struct TestCert {
    std::filesystem::path cert_pem;
    std::filesystem::path key_pem;
};

class TestAuthority {
public:
    // A new authority (P-256 key, valid for a day) written into `dir`.
    explicit TestAuthority(std::filesystem::path dir);
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    // The authority's own certificate.
    const std::filesystem::path& ca_pem() const { return ca_pem_; }
    std::string ca_der() const;
    // A server certificate for these names ("DNS:localhost", "IP:127.0.0.1").
    TestCert issue(const std::string& file_stem, const std::vector<std::string>& subject_alt_names);

private:
    std::filesystem::path dir_;
    std::filesystem::path ca_pem_;
    void* key_ = nullptr;   // EVP_PKEY*
    void* cert_ = nullptr;  // X509*
};

// A temporary folder with a fresh authority, and a configuration source for
// clients that trust that authority alone.
struct TestTrust {
    TestTrust();
    ~TestTrust();
    std::filesystem::path dir;
    TestAuthority ca;
    // A `TlsConfigSource`: the TLS client configuration over this authority.
    std::function<Result<TlsConfig>()> source() const;
};

}  // namespace morvik::test
