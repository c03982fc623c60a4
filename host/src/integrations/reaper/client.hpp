#pragma once
// REAPER's poll: twice a second one GET of the transport, the tracks and the
// metronome's state, published as "reaper." keys and kept as the snapshot;
// and the start check a pressed play or record button waits on.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "integrations/reaper/settings.hpp"

namespace morvik {

inline constexpr std::string_view kReaperStatePath = "/_/TRANSPORT;TRACK;GET/40364";
inline constexpr std::string_view kReaperNotAnswering =
    "REAPER is not answering. Open it, and add its web interface in Preferences, Control/OSC/web.";
inline constexpr std::string_view kReaperConnected = "Connected to REAPER.";
inline constexpr std::string_view kReaperDidNotStart =
    "REAPER didn't start. Check its audio device (Preferences, Audio, Device).";
inline constexpr std::chrono::milliseconds kReaperStartLimit{2000};
inline constexpr std::chrono::milliseconds kReaperStartPace{250};
inline constexpr std::size_t kReaperTracksMost = 256;

boost::asio::awaitable<void> reaper_check(std::shared_ptr<ReaperHandle> h);

// The lines of one reply; none when it has no usable "TRANSPORT" line or a
// broken "TRANSPORT" or "TRACK" line.
std::optional<ReaperState> reaper_parse_reply(std::string_view reply);

// Waits until `key` ("reaper.playing" or "reaper.recording") is true,
// checking REAPER every 250 ms for 2 seconds, and sends {"ok": true}, or
// {"ok": false, "text": ...} once the 2 seconds have passed.
boost::asio::awaitable<void> reaper_start_check(std::shared_ptr<ReaperHandle> h, std::string key,
                                                AnswerSender<Json> reply);

}  // namespace morvik
