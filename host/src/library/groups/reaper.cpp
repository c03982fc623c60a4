/*
 * Writes its rows as text through a callback stored in the group body, instead of building JSON
 * rows up front. The transport row depends on a live connection, while track rows come from the
 * last list and appear either way. Rows are streamed: open with an id, write the buttons, close
 * with the title.
 */
#include "library/groups/reaper.hpp"

#include <algorithm>

#include "library/item_text.hpp"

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

// Stop has no lit state, so it passes nullopt; the others pair a state name with a colour.
void transport_row(LibText& w) {
    const TransportButton buttons[] = {
        {"reaper_play", "Play", "play_pause", 1007, LitPair{"reaper.playing", std::string(kLitGreen)}},
        {"reaper_stop", "Stop", "play_pause", 1016, std::nullopt},
        {"reaper_record", "Record", "record", 1013, LitPair{"reaper.recording", std::string(kLitRed)}},
        {"reaper_pause", "Pause", "play_pause", 1008, LitPair{"reaper.paused", std::string(kLitAmber)}},
        {"reaper_click", "Metronome", "music", 40364, LitPair{"reaper.metronome", std::string(kLitGreen)}},
    };
    w.row_open("reaper_transport");
    for (const TransportButton& b : buttons) lib_text_reaper_action(w, b.id, b.label, b.icon, b.command, b.lit);
    w.row_close("Transport");
}

}  // namespace

GroupBody reaper_group(const LibraryLateInputs& in) {
    GroupBody body;
    const bool connected = in.reads.reaper;
    // The callback keeps a pointer to the track list, not a copy, so the inputs must outlive its
    // last call. The connection flag is captured by value.
    body.text = [tracks = &in.lists.reaper, connected](LibText& w) {
        if (connected) transport_row(w);
        std::size_t rows = 0;
        std::string id;
        for (const ReaperTrack& t : *tracks) {
            // Skipped before the limit is tested and without counting, so the master track does
            // not use up one of the 100 rows.
            if (t.number == 0) continue;  // the master track gets no row
            if (rows == kTrackRowsMost) break;
            w.row_open(id.assign("reaper_track_").append(std::to_string(t.number)));
            for (const TrackButton& b : kTrackButtons)
                lib_text_reaper_track(w, t.number, t.name, b.what, b.word, b.suffix, b.colour);
            w.row_close(t.name);
            ++rows;
        }
    };
    body.note = connected ? std::string() : std::string(kReaperLibraryNote);
    return body;
}

}  // namespace morvik
