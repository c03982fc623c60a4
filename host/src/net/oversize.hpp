#pragma once
// What a peer sent that was longer than the host takes (a WebSocket message,
// an HTTP answer), and the failure of a web request that carries it as a kind
// of its own: the peer is there and answering, so a caller keeps what it
// showed before and tells the user what was too long and by how much, where
// any other failure means the peer could not be read at all.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace morvik {

struct Oversize {
    std::uint64_t size = 0;  // its length in bytes; with `more`, it was longer than this
    bool more = false;
    std::uint64_t limit = 0;
    bool operator==(const Oversize&) const = default;
};

// "2,097,153 bytes (2.0 MiB)", or "more than 2,097,152 bytes (2 MiB)" with `more`.
std::string oversize_size_text(const Oversize& o);
// "2,097,152 bytes (2 MiB)": the limit as the same texts name it.
std::string oversize_limit_text(const Oversize& o);
// Both at once: "2,097,153 bytes (2.0 MiB), more than the 2,097,152 bytes
// (2 MiB)", or, for what is only known to be longer than the limit, "more
// than the 2,097,152 bytes (2 MiB)". The caller goes on with who reads it.
std::string oversize_against_limit(const Oversize& o);

// A web request's failure: its text (an `Error`, which every caller that
// only words a failure takes as it is) and, for an answer over the caller's
// limit, its size.
struct HttpFailure : Error {
    HttpFailure(Error e) : Error(std::move(e)) {}  // NOLINT: any failure converts
    HttpFailure(Error e, Oversize o) : Error(std::move(e)), too_big(o) {}
    std::optional<Oversize> too_big;
};

template <class T>
using HttpResult = std::expected<T, HttpFailure>;

}  // namespace morvik
