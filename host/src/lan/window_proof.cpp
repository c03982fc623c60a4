/*
 * Compares secrets, picks values out of a request's query and computes the hash that proves a
 * window. A proof request runs through proof_query_value, check_window_proof and window_proof in
 * turn, the middle step giving the name of the file whose bytes are hashed.
 */
#include "lan/window_proof.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "net/lan_addresses.hpp"
#include "net/tcp_listen.hpp"

namespace morvik {

namespace ip = boost::asio::ip;

bool equal_constant_time(std::string_view a, std::string_view b) {
    // Unequal lengths return at once, so the length itself is not hidden.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Calls `f` with each "&"-separated piece of the target's query; stops when
// `f` returns true and says so.
template <class F>
bool any_query_piece(std::string_view target, F f) {
    // Pieces are passed on undecoded and may be empty: "/?a&&b" gives "a", "" and "b".
    size_t q = target.find('?');
    if (q == std::string_view::npos) return false;
    std::string_view rest = target.substr(q + 1);
    for (;;) {
        size_t amp = rest.find('&');
        if (f(rest.substr(0, amp))) return true;
        if (amp == std::string_view::npos) return false;
        rest.remove_prefix(amp + 1);
    }
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool phone_key_ok(const std::optional<std::string>& key, std::string_view target) {
    if (!key) return false;
    const std::string wanted = "k=" + *key;
    // Every piece is compared, so the time taken says nothing of where a
    // guess went wrong.
    bool found = false;
    // Returning false keeps the walk going after a match. With the key "abc", "/?x=1&k=abc"
    // matches on its second piece.
    any_query_piece(target, [&](std::string_view piece) {
        found |= equal_constant_time(piece, wanted);
        return false;
    });
    return found;
}

// The result points into `target` and must not outlive it. "q=" alone gives an empty value, not
// none.
std::optional<std::string_view> proof_query_value(std::string_view target) {
    std::optional<std::string_view> value;
    any_query_piece(target, [&](std::string_view piece) {
        if (piece.size() >= 2 && piece.starts_with("q=")) {
            value = piece.substr(2);
            return true;
        }
        return false;
    });
    return value;
}

std::optional<std::string> check_window_proof(std::string_view value) {
    if (value.size() != 32) return std::nullopt;
    // Allowing hex digits alone keeps slashes and dots out, so the result is always a single file
    // name.
    for (char c : value)
        if (!is_lower_hex(c)) return std::nullopt;
    std::string name = "window-proof-";
    name.append(value);
    return name;
}

std::string window_proof(std::string_view bytes) {
    static_assert(kWindowProofLabel.size() == 25);
    std::string input;
    input.reserve(kWindowProofLabel.size() + bytes.size());
    // The label sets these hashes apart from a plain SHA-256 of the same bytes; changing it breaks
    // the page's check.
    input.append(kWindowProofLabel).append(bytes);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

}  // namespace morvik
