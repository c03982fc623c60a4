/*
 * Computes the answer by running one hash-and-encode helper twice, the first result becoming the
 * front half of the second input.
 */
#include "integrations/common/ws_auth.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace morvik {

namespace {

std::string sha256_base64(std::string_view a, std::string_view b) {
    std::string joined;
    joined.reserve(a.size() + b.size());
    joined.append(a);
    joined.append(b);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // The 32 digest bytes make 11 groups of up to three, so 44 characters, plus one for the NUL
    // that EVP_EncodeBlock writes but does not count.
    unsigned char out[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace

std::string ws_auth_response(std::string_view password, std::string_view salt, std::string_view challenge) {
    std::string secret = sha256_base64(password, salt);
    return sha256_base64(secret, challenge);
}

}  // namespace morvik
