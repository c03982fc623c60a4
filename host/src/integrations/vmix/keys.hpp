#pragma once
// vMix's state keys: "vmix.connected", "vmix.streaming", "vmix.recording" and
// per input (by the slug of its key) ".name", ".live", ".preview", ".muted".
// An input vMix no longer lists keeps its keys, ".name" null and the flags
// false, set once.
#include <optional>

#include "integrations/vmix/settings.hpp"

namespace morvik {

// Writes the keys under one hold of the tree, then stores the snapshot.
void vmix_publish(VmixHandle& h, std::optional<VmixState> state);

}  // namespace morvik
