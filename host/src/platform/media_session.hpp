#pragma once
// The PC's current media player: what it plays, and its shuffle and repeat.
// On Linux: MPRIS players on the D-Bus session bus.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morvik {

enum class RepeatMode { Off, All, One };

struct NowPlaying {
    std::string title;
    std::string artist;
    std::string app;  // the player's name as the system knows it
    bool playing = false;
    std::optional<bool> shuffle;        // none: the player does not offer or report it
    std::optional<RepeatMode> repeat;   // none: the player does not offer or report it
    bool operator==(const NowPlaying&) const = default;
};

// Why a call failed when the session's bus cannot be reached, in the user's
// words (the bus's own text follows as its cause).
inline constexpr std::string_view kMediaBusAway =
    "Morvik Deck can't reach the media players on your PC: your desktop session's message bus (D-Bus) isn't "
    "running.";

class MediaSession {
public:
    virtual ~MediaSession() = default;
    // The current player's state; none when no player is there.
    virtual Result<std::optional<NowPlaying>> now_playing() = 0;
    // Asks the current player to change: true when it did, false when it
    // refused, none when no player is there.
    virtual Result<std::optional<bool>> set_repeat(RepeatMode mode) = 0;
    virtual Result<std::optional<bool>> set_shuffle(bool on) = 0;
};

// MPRIS players on the session bus at `address` (empty: the user's session
// bus). The current player is the first (by bus name) that plays, else the
// first that is paused, else the first one.
std::shared_ptr<MediaSession> mpris_media(const std::string& address = {});

}  // namespace morvik
