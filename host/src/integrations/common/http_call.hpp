#pragma once
// The HTTP call of one verb of an application that the host polls over a
// small plain-HTTP API (Firebot, Mix It Up, and the production apps after
// them): built by the integration's verb module, sent by `http_call_send` to
// the saved host and port through `lan_request_json` (3 seconds, 2 MiB).
//
// Use:
//   auto send_op = http_verb_send(s.host, s.port, firebot_verb_request(id, settings), "Firebot", why);
//   VerbResult sent = co_await std::move(send_op);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "net/lanhttp.hpp"

namespace morvik {

struct HttpCall {
    std::string method;  // "GET", "POST", "PATCH"
    std::string path;    // "/api/v1/...", query included
    std::optional<Json> body;
    bool operator==(const HttpCall&) const = default;
};

boost::asio::awaitable<HttpResult<LanJsonAnswer>> http_call_send(std::string host, uint16_t port, HttpCall call);

// The status of a poll whose request failed: an answer over the limit said
// as such, with the app's name, the sizes and `what` was asked for ("its
// custom variables"); any other failure `away` (the app is not answering).
// A status is logged when it changes, so a list that stays too big is told
// once.
std::string http_failed_status(std::string_view app, std::string_view what, const HttpFailure& failure,
                               std::string_view away);

// A status from 200 to 299.
constexpr bool http_status_ok(uint16_t status) noexcept { return status >= 200 && status <= 299; }

// The most of an application's own error text a surface is shown.
inline constexpr std::size_t kPeerTextMax = 200;

// A text member of an application's answer as a surface may see it: control
// characters dropped, cut to 200 characters, trimmed; empty when the member
// is absent or not a text.
std::string peer_text(const Json& body, std::string_view member);

// "<app> answered <status>: <text>".
std::string answered_text(std::string_view app, uint16_t status, std::string_view text);

// A verb's call: a transport failure is the verb's error as the transport
// words it; a status outside 200 to 299 fails with "<app> answered <status>:
// <text>", `why` reading the text from the answer's body.
boost::asio::awaitable<VerbResult> http_verb_send(std::string host, uint16_t port, HttpCall call, std::string app,
                                                  std::string (*why)(const Json& body));

}  // namespace morvik
