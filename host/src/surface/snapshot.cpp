/*
 * Builds a page's snapshot from its slot index and the state tree, with values and patch number
 * settled under one hold of the tree's lock.
 */
#include "surface/snapshot.hpp"

#include <string>

#include "hub/hub.hpp"
#include "state/state.hpp"
#include "pages/compile.hpp"

namespace morvik {

std::uint64_t session_seq_for_changes(IntegrationHub& hub, const CompiledPage& page, const StateKeySet& changed) {
    for (std::string_view key : changed) {
        if (page.slot_index.contains(std::string(key))) {
            // The counter's old value comes back, so 41 gives 42; one number covers all the
            // pending changes.
            const std::uint64_t seq = hub.patch_seq.fetch_add(1) + 1;
            page.seq.store(seq);
            return seq;
        }
    }
    return page.seq.load();
}

Json full_picture_locked(const CompiledPage& page, IntegrationHub& hub, const StateTree& tree) {
    Json v = Json::object();
    // A slot whose key the tree lacks is left out, not sent as null.
    for (const auto& [key, slot] : page.slot_index)
        if (const Json* value = state_get(tree, key)) v[std::to_string(slot)] = *value;
    // The pending set is only read here, so its changes stay for the tick to take.
    return Json{{"t", "snapshot"}, {"seq", session_seq_for_changes(hub, page, tree.changed)}, {"v", std::move(v)}};
}

Json full_picture(const CompiledPage& page, IntegrationHub& hub) {
    auto tree = hub.state->lock();
    return full_picture_locked(page, hub, *tree);
}

}  // namespace morvik
