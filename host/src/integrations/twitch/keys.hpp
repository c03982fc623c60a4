#pragma once
// The "twitch." keys: the channel's events turned into "twitch.last." names
// and amounts, "twitch.live", reward names and pulses (a key true for one
// second, then false for 200 ms, once per event, at most 20 owed per key and
// one task per pulsing key); the chat-mode and prediction readers the status
// poll and the verbs share.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/json.hpp"
#include "integrations/twitch/settings.hpp"

namespace morvik {

inline constexpr auto kTwitchPulseOn = std::chrono::milliseconds(1000);
inline constexpr auto kTwitchPulseOff = std::chrono::milliseconds(200);
inline constexpr uint32_t kTwitchPulsesOwedMost = 20;
// Rewards with "twitch.reward." keys: the most recently redeemed or listed,
// well above the custom rewards a channel can have.
inline constexpr std::size_t kTwitchRewardsKept = 200;
// Reward pulse tasks at once. A reward let go ends its task only at the
// task's next wake, so a flood of new rewards would otherwise leave a
// second's worth of them waiting; past this a new reward shows without
// its pulse.
inline constexpr std::size_t kTwitchRewardPulseTasksMost = 2 * kTwitchRewardsKept;

// Publishes one "twitch." key under the state tree's lock.
void twitch_publish(SharedState& state, std::string_view key, Json value);
// A name out of Twitch's JSON: a string without control characters, at most
// its first 64 characters, trimmed; empty for anything else.
std::string twitch_name_text(const Json* value);
// One EventSub notification.
void twitch_eventsub_event(const TwitchRef& h, std::string_view type, const Json& event,
                           boost::asio::any_io_executor ex);
// A reward redeemed or listed: it becomes the most recent reward and its
// "twitch.reward.{slug}.name" shows the title. Past `kTwitchRewardsKept`, the
// least recent reward's keys leave the state (its pulses end). Gives the
// slug of the id.
std::string twitch_reward_seen(TwitchHandle& h, std::string_view id, const std::string& title);
// Owes `key` one more pulse; the first owed pulse starts the key's task
// (for a reward's key, while fewer than `kTwitchRewardPulseTasksMost` run).
void twitch_pulse(const TwitchRef& h, std::string key, boost::asio::any_io_executor ex);

// The chat-mode keys from a chat-settings answer's "/data/0".
void twitch_publish_chat_modes(TwitchHandle& h, const Json& answer);
// "twitch.prediction.active" and "twitch.prediction.locked"; null: none.
void twitch_publish_prediction(TwitchHandle& h, const Json& prediction);

// The value at a JSON pointer ("/data/0/id"), or nullptr.
const Json* twitch_json_at(const Json& v, std::string_view pointer);

// The chat-settings member of a mode ("emote_mode" for an unknown one).
std::string_view twitch_chat_mode_member(std::string_view mode);

}  // namespace morvik
