#include "library/groups/teamspeak.hpp"

#include "library/tiles.hpp"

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

void teamspeak_items_build(Json& items) {
    for (const TeamspeakButton& b : kButtons) {
        Json style = Json::object();
        lib_put(style, "badge", "TEAMSPEAK");
        lib_put(style, "icon", b.icon);
        lib_put(style, "label", b.label);
        Json settings = Json::object();
        lib_put(settings, "do", "toggle");
        lib_put(settings, "what", b.what);
        Json tile = Json::object();
        lib_put(tile, "feedback", lib_feedback_when(b.key, b.colour));
        lib_put(tile, "kind", "button");
        lib_put(tile, "style", std::move(style));
        lib_put(tile, "triggers", lib_triggers_down("ts.mute", std::move(settings)));
        items.push_back(library_item("ts_" + std::string(b.what), std::string(b.label), {1, 1}, std::move(tile)));
    }
}

GroupBody teamspeak_group(const LibraryLateInputs& in) {
    GroupBody body;
    Json items = Json::array();
    teamspeak_items_build(items);
    body.rows.push_back(library_row("ts_voice", "Voice", std::move(items)));
    const bool connected = in.reads.teamspeak;
    body.note = connected ? std::string() : std::string(kTeamspeakLibraryNote);
    return body;
}

}  // namespace morvik
