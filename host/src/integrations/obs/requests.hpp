#pragma once
// Requests to OBS Studio (obs-websocket 5, op 6) and their replies (op 7).
// Two kinds of request id share the handle's counter: "deck:<n>" for a
// caller that waits (`obs_request`, through the pending map) and the host's
// own "init:..." requests, whose replies become state keys.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_error.hpp"
#include "integrations/obs/handle.hpp"

namespace morvik {

// The compact request frame {"d":{"requestData","requestId","requestType"},"op":6}.
std::string obs_request_frame(std::string_view type, std::string_view id, const Json& data);

// How `obs_request` failed: its message, and for a refusal the sentence a
// user understands when there is one.
struct ObsRequestError {
    std::string message;
    std::optional<std::string> user_text;
};

// The error as a verb's: a refusal with a user text is shown as that text;
// everything else ("OBS is not connected", "OBS went away", no answer, a
// refusal without one) is shown through the press road's fallback text.
VerbError obs_verb_error(const ObsRequestError& e);

// What a reply "d" to a request of `type` means: OBS's "responseData" (null
// when none) or the refusal, with its sentence when the table has one.
std::expected<Json, ObsRequestError> obs_reply_outcome(std::string_view type, const Json& d);

// Sends one request and waits at most 3 seconds: OBS's "responseData" (null
// when none) or the error.
boost::asio::awaitable<std::expected<Json, ObsRequestError>> obs_request(ObsHandlePtr h, std::string type,
                                                                         Json data);

// A request under a given id ("init:mute:<name>" and the like).
void obs_send_with_id(WsOutSender& out, std::string_view type, std::string_view id, const Json& data);

// The sentence for a refusal, by request type, code and comment; none when
// the table has none.
std::optional<std::string> obs_error_text(std::string_view type, uint64_t code, std::string_view comment);

}  // namespace morvik
