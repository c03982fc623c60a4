/*
 * Writes the TeamSpeak row as text from a fixed table of three toggles, which share the verb
 * "ts.mute" and differ in their "what" setting. The row is the same whether or not TeamSpeak is
 * connected; only the note changes.
 */
#include "library/groups/teamspeak.hpp"

#include "library/item_text.hpp"

namespace morvik {

namespace {

struct TeamspeakButton {
    std::string_view what;
    std::string_view label;
    std::string_view icon;
    std::string_view key;
    std::string_view colour;
};

constexpr TeamspeakButton kButtons[] = {
    {"mic", "Mute mic", "mic", "ts.mic_muted", kLitRed},
    {"speakers", "Mute speakers", "headphones", "ts.speakers_muted", kLitRed},
    {"away", "Away", "power", "ts.away", kLitAmber},
};

}  // namespace

void teamspeak_items_write(LibText& w) {
    // One buffer serves each id in turn: the button call gets a view of it, and the next pass
    // overwrites it.
    std::string id;
    for (const TeamspeakButton& b : kButtons) {
        const LibField settings[] = {{"do", "toggle"}, {"what", b.what}};
        w.button({.id = id.assign("ts_").append(b.what), .label = b.label, .size = {1, 1}, .badge = "TEAMSPEAK",
                  .icon = b.icon, .style_label = b.label, .when = b.key, .colour = b.colour, .verb = "ts.mute",
                  .settings = settings});
    }
}

GroupBody teamspeak_group(const LibraryLateInputs& in) {
    GroupBody body;
    // Captures nothing, so the writer can run after `in` is gone.
    body.text = [](LibText& w) {
        w.row_open("ts_voice");
        teamspeak_items_write(w);
        w.row_close("Voice");
    };
    const bool connected = in.reads.teamspeak;
    body.note = connected ? std::string() : std::string(kTeamspeakLibraryNote);
    return body;
}

}  // namespace morvik
