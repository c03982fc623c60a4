/*
 * Builds the Twitch rows from fixed tables of buttons, each with its verb, its settings as JSON
 * text and an optional state key that lights it. Nothing is read from a list: the signed-in check
 * comes first, and past it the same four rows are made each time. The tables pass through row and
 * item, which turn each entry into a library item and choose its lighting.
 */
#include "library/groups/twitch.hpp"

#include "library/tiles.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

constexpr std::string_view kSignedOut = "Twitch isn't signed in. Use the gear beside Twitch to sign in.";

// One fixed button: lit in purple by `when` (none: unlit); `live` lights it
// while the stream is live.
struct Fixed {
    const char* id;
    const char* label;
    const char* icon;
    const char* verb;
    // Parsed anew for each item built, so it must be valid JSON; a button without settings uses
    // "{}".
    const char* settings;  // JSON text
    const char* when;      // nullptr: no feedback
};

// Live lighting wins over `when`: an entry given both would get only the live one, because the
// purple feedback is added just when `live` is false.
Json item(const Fixed& f, bool live) {
    Json it = lib_tile_live_when(f.id, f.label, f.icon, f.verb, Json::parse(f.settings), live);
    if (f.when && !live) it = lib_item_feedback_purple(std::move(it), f.when);
    return it;
}

// `live_first_two` ties the first two entries of the row to the live stream, so the order of the
// table matters there.
Json row(const char* id, const char* name, std::initializer_list<Fixed> fixed, bool live_first_two = false) {
    Json items = Json::array();
    int n = 0;
    // n counts up only when the flag is set, as && stops early otherwise. With it set, n is 0 and
    // 1 for the first two entries, which pass true, and 2 or more for the rest, which pass false.
    for (const Fixed& f : fixed) items.push_back(item(f, live_first_two && n++ < 2));
    return library_row(id, name, std::move(items));
}

}  // namespace

GroupBody twitch_group(const LibraryInputs& in) {
    GroupBody body;
    // Compared with true, so the rows are built only on a positive sign-in; otherwise the body
    // leaves with the note alone.
    if (state_get_bool(in.state, "twitch.connected") != true) {
        body.note = std::string(kSignedOut);
        return body;
    }
    // The only row that passes true for `live_first_two`, which lights Marker and Clip while live.
    // Keep those two at the front: a new entry placed before them would take over the live
    // lighting. Empty strings in the settings are texts for the user to fill in, while the ad
    // starts with a length of 30.
    body.rows.push_back(row("twitch_stream", "Your stream",
                            {
                                {"twitch_marker", "Marker", "bolt", "twitch.marker", R"({"description":""})", nullptr},
                                {"twitch_clip", "Clip", "record", "twitch.clip", "{}", nullptr},
                                {"twitch_chat", "Chat message", "text", "twitch.chat", R"({"message":""})", nullptr},
                                {"twitch_ad", "Run an ad", "broadcast", "twitch.ad", R"({"length":30})", nullptr},
                                {"twitch_title", "Set the title", "text", "twitch.title", R"({"title":""})", nullptr},
                                {"twitch_category", "Set the category", "game", "twitch.category",
                                 R"({"category":""})", nullptr},
                            },
                            true));
    // The five chat modes share the verb "twitch.chat_mode" and are told apart by "mode" in their
    // settings; each lights from its own state key. Slow mode also carries its number of seconds.
    // Clear chat passes no key and stays unlit.
    body.rows.push_back(row(
        "twitch_chat", "Your chat",
        {
            {"twitch_chat_follower", "Followers only", "lock", "twitch.chat_mode", R"({"mode":"follower","do":"toggle"})",
             "twitch.chat.follower"},
            {"twitch_chat_slow", "Slow mode", "text", "twitch.chat_mode", R"({"mode":"slow","do":"toggle","seconds":30})",
             "twitch.chat.slow"},
            {"twitch_chat_subscriber", "Subscribers only", "lock", "twitch.chat_mode",
             R"({"mode":"subscriber","do":"toggle"})", "twitch.chat.subscriber"},
            {"twitch_chat_emote", "Emotes only", "face", "twitch.chat_mode", R"({"mode":"emote","do":"toggle"})",
             "twitch.chat.emote"},
            {"twitch_chat_unique", "Unique chat", "text", "twitch.chat_mode", R"({"mode":"unique","do":"toggle"})",
             "twitch.chat.unique"},
            {"twitch_shield", "Shield Mode", "lock", "twitch.shield", R"({"do":"toggle"})", "twitch.shield"},
            {"twitch_clear_chat", "Clear chat", "power", "twitch.clear_chat", "{}", nullptr},
        }));
    // Starting and ending a poll light from the same key, so both buttons are lit while a poll
    // runs. Lock, win and cancel all use "twitch.prediction_end" and differ by "do"; the "outcome"
    // number counts from 1, matching the labels.
    body.rows.push_back(row(
        "twitch_polls", "Polls and predictions",
        {
            {"twitch_poll", "Start a poll", "check", "twitch.poll", R"({"title":"","choices":"","seconds":60})",
             "twitch.poll.active"},
            {"twitch_poll_end", "End the poll", "power", "twitch.poll_end", "{}", "twitch.poll.active"},
            {"twitch_prediction", "Start a prediction", "check", "twitch.prediction",
             R"({"title":"","outcomes":"","seconds":120})", "twitch.prediction.active"},
            {"twitch_prediction_lock", "Lock the prediction", "lock", "twitch.prediction_end", R"({"do":"lock"})",
             "twitch.prediction.locked"},
            {"twitch_prediction_win1", "Outcome 1 wins", "check", "twitch.prediction_end",
             R"({"do":"win","outcome":1})", nullptr},
            {"twitch_prediction_win2", "Outcome 2 wins", "check", "twitch.prediction_end",
             R"({"do":"win","outcome":2})", nullptr},
            {"twitch_prediction_cancel", "Cancel the prediction", "power", "twitch.prediction_end",
             R"({"do":"cancel"})", nullptr},
        }));
    // No entry here has a state key, so the whole row stays unlit.
    body.rows.push_back(row("twitch_raids", "Raids and shoutouts",
                            {
                                {"twitch_raid", "Raid a channel", "launch", "twitch.raid", R"({"channel":""})", nullptr},
                                {"twitch_raid_cancel", "Cancel the raid", "power", "twitch.raid_cancel", "{}", nullptr},
                                {"twitch_shoutout", "Shout out the last raider", "broadcast", "twitch.shoutout",
                                 R"({"channel":""})", nullptr},
                            }));
    return body;
}

}  // namespace morvik
