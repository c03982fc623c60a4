#pragma once
// Twitch's traffic: the device-code sign-in and the task that waits for it
// (and runs the 30-second status poll), the authorized Helix request with
// its one refresh, the sign-out and its revocation, the EventSub session and
// its supervisor, and the user lookup.
//
// Tokens are stored only while they are still the current ones: a refresh
// or a sign-in whose `session_generation` moved (a sign-out, another
// sign-in) is dropped, so a sign-out is final.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "integrations/common/tool_end.hpp"
#include "integrations/twitch/settings.hpp"
#include "net/json_keep.hpp"
#include "net/webjson.hpp"

namespace morvik {

inline constexpr auto kTwitchPollEvery = std::chrono::seconds(30);
inline constexpr auto kTwitchPassPause = std::chrono::milliseconds(500);
inline constexpr auto kEventSubRead = std::chrono::milliseconds(250);
inline constexpr auto kEventSubGrace = std::chrono::seconds(5);

inline constexpr std::string_view kTwitchNotSignedInError = "not signed in";
inline constexpr std::string_view kTwitchSignedOutByTwitch =
    "Twitch signed Morvik Deck out. Sign in again in Morvik Deck on your PC.";
inline constexpr std::string_view kTwitchUnregistered =
    "Twitch sign-in is coming: Morvik is waiting on its registration with Twitch.";
inline constexpr std::string_view kTwitchCodeRanOut = "The code ran out. Click Sign in with Twitch again.";
inline constexpr std::string_view kTwitchDidNotSignIn = "Twitch didn't sign in. Click Sign in with Twitch again.";

// An answer of Twitch (status and JSON) or the error text of a request that
// did not travel, or of the sign-in it needed.
using TwitchAnswer = std::expected<WebJsonAnswer, std::string>;

// The EventSub supervisor and the sign-in task, each for the whole run.
// What the events session keeps of each message Twitch sends.
const JsonKeepPtr& twitch_eventsub_keep();

void twitch_tasks_spawn(const TwitchRef& h, boost::asio::any_io_executor ex);

// One Helix request with the user's token; a 401 that is not about a scope
// renews the tokens once (shared by calls refused together) and repeats.
boost::asio::awaitable<TwitchAnswer> twitch_helix(TwitchRef h, std::string method, std::string path,
                                                  std::optional<Json> body);

// The Bench's "twitch_begin": asks for a device code; the view, or an error.
boost::asio::awaitable<Result<Json>> twitch_begin(TwitchRef h);
// Signs out (see settings.hpp for the view); the error is a failed deletion
// of "twitch.json", signed out all the same.
Status twitch_sign_out(TwitchHandle& h);

// The sign-in task: the device-code step, the status poll every 30 s, a
// 500 ms pause, for ever.
boost::asio::awaitable<void> twitch_sign_in_task(TwitchRef h);
// One pass's device-code step.
boost::asio::awaitable<void> twitch_device_step(TwitchRef h);

boost::asio::awaitable<void> twitch_status_poll(TwitchRef h);
// A login's user id, or "Twitch has no channel named {}." / "Twitch didn't
// find {} ({})" / the request's error.
boost::asio::awaitable<std::expected<std::string, std::string>> twitch_user_lookup(TwitchRef h, std::string login);

// Whether a "session_reconnect" to `to` may be followed from the session at
// `home`: the same scheme and the same host (Twitch's own EventSub host, or
// in tests the loopback host the test variable names), with no name or
// password before the host. Anything else could send the host anywhere.
bool eventsub_reconnect_allowed(std::string_view home, std::string_view to);

boost::asio::awaitable<void> eventsub_supervisor(TwitchRef h);
// One session to its end: none when the user signed out or in again, else
// the failure's text.
boost::asio::awaitable<std::optional<ToolEnd>> eventsub_session(TwitchRef h, uint64_t generation);

}  // namespace morvik
