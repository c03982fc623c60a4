/*
 * Writes one vMix state into the state tree and then stores it as the handle's snapshot. All keys
 * change under a single hold, so a reader of the tree never sees half of an update.
 */
#include "integrations/vmix/keys.hpp"

#include <set>

#include "deck/deck_names.hpp"
#include "integrations/common/prune.hpp"

namespace morvik {

void vmix_publish(VmixHandle& h, std::optional<VmixState> state) {
    h.state->with([&](StateTree& t) {
        state_publish(t, "vmix.connected", state.has_value());
        // Without a state only "vmix.connected" changes; the other keys keep their last values,
        // while the snapshot below is still replaced.
        if (!state) return;
        state_publish(t, "vmix.streaming", state->streaming);
        state_publish(t, "vmix.recording", state->recording);
        std::set<std::string, std::less<>> kept;
        const KeySegments segments("vmix.input", state->inputs, [](const VmixInput& in) -> const std::string& { return in.key; });
        for (const VmixInput& in : state->inputs) {
            const std::string segment = segments.of(in.key);
            std::string base = "vmix.input." + segment + ".";
            state_publish(t, base + "name", in.title);
            state_publish(t, base + "live", in.number == state->active);
            state_publish(t, base + "preview", in.number == state->preview);
            state_publish(t, base + "muted", in.muted);
            kept.insert(segment);
        }
        prune_vanished(t, "vmix.input.", kept);
    });
    // Moved only now, since the lambda above reads `state` by reference.
    h.lists.set(std::move(state));
}

}  // namespace morvik
