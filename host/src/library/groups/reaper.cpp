#include "library/groups/reaper.hpp"

#include <algorithm>

#include "library/tiles.hpp"

namespace morvik {

namespace {

constexpr std::size_t kTrackRowsMost = 100;

struct TransportButton {
    std::string_view id, label, icon;
    uint32_t command;
    std::optional<LitPair> lit;
};

struct TrackButton {
    std::string_view what, word, suffix, colour;
};

constexpr TrackButton kTrackButtons[] = {
    {"mute", "Mute", "muted", kLitRed},
    {"solo", "Solo", "soloed", kLitAmber},
    {"arm", "Arm", "armed", kLitRed},
};

Json transport_row() {
    const TransportButton buttons[] = {
        {"reaper_play", "Play", "play_pause", 1007, LitPair{"reaper.playing", std::string(kLitGreen)}},
        {"reaper_stop", "Stop", "play_pause", 1016, std::nullopt},
        {"reaper_record", "Record", "record", 1013, LitPair{"reaper.recording", std::string(kLitRed)}},
        {"reaper_pause", "Pause", "play_pause", 1008, LitPair{"reaper.paused", std::string(kLitAmber)}},
        {"reaper_click", "Metronome", "music", 40364, LitPair{"reaper.metronome", std::string(kLitGreen)}},
    };
    Json items = Json::array();
    for (const TransportButton& b : buttons)
        items.push_back(lib_tile_reaper_action(std::string(b.id), std::string(b.label), b.icon, b.command, b.lit));
    return library_row("reaper_transport", "Transport", std::move(items));
}

}  // namespace

GroupBody reaper_group(const LibraryLateInputs& in) {
    GroupBody body;
    const bool connected = in.reads.reaper;
    body.rows.get_ref<Json::array_t&>().reserve(1 + std::min(in.lists.reaper.size(), kTrackRowsMost));
    if (connected) body.rows.push_back(transport_row());
    std::size_t rows = 0;
    for (const ReaperTrack& t : in.lists.reaper) {
        if (t.number == 0) continue;  // the master track gets no row
        if (rows == kTrackRowsMost) break;
        Json items = lib_items_reserved(std::size(kTrackButtons));
        for (const TrackButton& b : kTrackButtons)
            items.push_back(lib_tile_reaper_track(t.number, t.name, b.what, b.word, b.suffix, b.colour));
        body.rows.push_back(library_row("reaper_track_" + std::to_string(t.number), t.name, std::move(items)));
        ++rows;
    }
    body.note = connected ? std::string() : std::string(kReaperLibraryNote);
    return body;
}

}  // namespace morvik
