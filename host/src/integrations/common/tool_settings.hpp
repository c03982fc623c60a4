#pragma once
// The settings record of a stream tool reached over WebSocket: an address and
// one secret (an API token, a password or a granted token), and the check of
// an address the Bench stores.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace morvik {

struct UrlSecret {
    std::string url;
    std::string secret;
};

// A JSON object with the text "url" and the optional text `secret_member`
// (absent reads as ""), unknown members passed over; or an array of the two
// values in member order. A missing "url" or a member of the wrong type is
// refused with the member and what it must be (`settings_refused`).
Result<UrlSecret> url_secret_read(const Json& doc, std::string_view secret_member);

// The file's text: two-space indented JSON, "url" then `secret_member`.
std::string url_secret_text(std::string_view url, std::string_view secret, std::string_view secret_member);

// A stored address: "ws://" or "wss://", at most 256 bytes, no white space
// (ASCII or Unicode).
bool tool_address_ok(std::string_view address);

}  // namespace morvik
