#pragma once
// Now playing: the "media" thread publishes the "media." keys while the deck
// shows them, and the verbs "media.repeat" and "media.shuffle" change the
// current player's repeat and shuffle.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/reader_log.hpp"
#include "platform/media_session.hpp"

namespace morvik {

class SharedState;
struct IntegrationHub;

inline constexpr std::string_view kNothingPlayingText = "Nothing is playing on your PC now.";

// The seven "media." keys under one hold of the lock; none: nothing playing.
void media_publish(SharedState& state, const std::optional<NowPlaying>& record);

Status media_verb_check(std::string_view id, const Json& settings);

// A name for the player in messages ("The app playing" for ids that name nothing).
std::string media_app_label(std::string_view app);

// The change, then the record read after it (none: nothing plays any more).
// Blocking.
Result<std::optional<NowPlaying>> media_control(MediaSession& media, std::string_view id, const Json& settings);

// What the "media" thread remembers between its passes.
struct MediaReader {
    // The last published answer: unset before any, then a record or nothing playing.
    std::optional<std::optional<NowPlaying>> last;
    // A failed read told once, again when it changes, and the reads' return.
    ReaderLog log{"media", "what plays on this PC can be read again"};

    // One pass: reads only while the deck mentions "media."; publishes what
    // changed; blanks the keys when the deck stops mentioning them, and while
    // the players cannot be read (nothing shown is known to play).
    void pass(bool mentioned, MediaSession& media, SharedState& state);
};

// Starts the "media" thread over the hub's desktop media session.
void media_start(std::shared_ptr<IntegrationHub> hub);

// The router's branch: check, the change on the blocking pool, the publish.
boost::asio::awaitable<Status> media_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings);

}  // namespace morvik
