#include "integrations/vmix/keys.hpp"

#include <set>

#include "deck/deck_names.hpp"
#include "integrations/common/prune.hpp"

namespace morvik {

void vmix_publish(VmixHandle& h, std::optional<VmixState> state) {
    h.state->with([&](StateTree& t) {
        state_publish(t, "vmix.connected", state.has_value());
        if (!state) return;
        state_publish(t, "vmix.streaming", state->streaming);
        state_publish(t, "vmix.recording", state->recording);
        std::set<std::string, std::less<>> kept;
        for (const VmixInput& in : state->inputs) {
            std::string base = "vmix.input." + slug(in.key) + ".";
            state_publish(t, base + "name", in.title);
            state_publish(t, base + "live", in.number == state->active);
            state_publish(t, base + "preview", in.number == state->preview);
            state_publish(t, base + "muted", in.muted);
            kept.insert(slug(in.key));
        }
        prune_vanished(t, "vmix.input.", kept);
    });
    h.lists.set(std::move(state));
}

}  // namespace morvik
