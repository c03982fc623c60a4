#pragma once
// The PC's trusted root certificates, for checking secure sites.
#include <string>
#include <vector>

namespace morvik {

class RootCertificates {
public:
    virtual ~RootCertificates() = default;
    // The DER bytes of every trusted root that is within its validity period
    // and allowed for server authentication. Unreadable entries are skipped
    // without a word; an unreadable store gives an empty list.
    virtual std::vector<std::string> server_roots() = 0;
};

// The system's trust bundle as OpenSSL finds it (SSL_CERT_FILE, else the
// library's default file, else Debian's "/etc/ssl/certs/ca-certificates.crt").
class SystemRootCertificates final : public RootCertificates {
public:
    std::vector<std::string> server_roots() override;
};

// Roots read from one PEM file; tests trust their own authority this way.
class PemFileRootCertificates final : public RootCertificates {
public:
    explicit PemFileRootCertificates(std::string path) : path_(std::move(path)) {}
    std::vector<std::string> server_roots() override;

private:
    std::string path_;
};

}  // namespace morvik
