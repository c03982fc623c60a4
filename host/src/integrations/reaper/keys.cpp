/*
 * Writes the result of one REAPER check to the state tree in one `with` call, then to the handle's
 * snapshot.
 */
#include "integrations/reaper/keys.hpp"

#include <set>

#include "integrations/common/prune.hpp"

namespace morvik {

void reaper_publish(ReaperHandle& h, std::optional<ReaperState> state) {
    h.state->with([&](StateTree& t) {
        state_publish(t, "reaper.connected", state.has_value());
        // Without a state the other keys keep their last values; just "reaper.connected" turns
        // false.
        if (!state) return;
        // Play states overlap: 5 sets both playing and recording, 6 both recording and paused.
        const uint64_t p = state->play_state;
        state_publish(t, "reaper.playing", p == 1 || p == 5);
        state_publish(t, "reaper.recording", p == 5 || p == 6);
        state_publish(t, "reaper.paused", p == 2 || p == 6);
        if (state->metronome) state_publish(t, "reaper.metronome", *state->metronome);
        std::set<std::string, std::less<>> kept;
        for (const ReaperTrack& tr : state->tracks) {
            std::string n = std::to_string(tr.number);
            std::string base = "reaper.track." + n + ".";
            state_publish(t, base + "name", tr.name);
            state_publish(t, base + "muted", tr.muted);
            state_publish(t, base + "soloed", tr.soloed);
            state_publish(t, base + "armed", tr.armed);
            kept.insert(std::move(n));
        }
        prune_vanished(t, "reaper.track.", kept);
    });
    // Comes last because it moves away the state read above.
    h.lists.set(std::move(state));
}

}  // namespace morvik
