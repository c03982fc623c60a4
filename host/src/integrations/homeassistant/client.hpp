#pragma once
// The connection to Home Assistant's WebSocket API: authenticate with the
// token, read every entity's state, follow state changes, hand each service
// call's answer to its waiter, and reconnect with the integrations' back-off.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "net/json_keep.hpp"

namespace morvik {

struct HaHandle;

inline constexpr std::string_view kHaConnected = "Connected to Home Assistant.";
inline constexpr std::string_view kHaNeedsToken =
    "Home Assistant needs a long-lived access token. Paste it in Morvik Deck, under Home Assistant.";
inline constexpr std::string_view kHaRefused =
    "Home Assistant refused the token. Make a new long-lived access token in your Home Assistant profile.";

// Handles one message of an open connection; the attempt's end text, or none
// to go on.
// What the client keeps of each message Home Assistant sends.
const JsonKeepPtr& ha_keep();
std::optional<std::string> ha_handle_message(HaHandle& h, const Json& msg, const std::string& token,
                                             ChannelSender<std::string>& sender);
boost::asio::awaitable<void> ha_client(std::shared_ptr<HaHandle> h);

}  // namespace morvik
