#pragma once
// Mix It Up's state keys: "mixitup.connected", and each command under the
// slug of its lower-case id and each counter under the slug of its name.
// Items Mix It Up no longer lists keep their keys with ".name" null
// (commands ".on" false, counters ".value" null), set once by the next
// successful refresh.
#include <optional>

#include "integrations/mixitup/settings.hpp"

namespace morvik {

// Writes the keys of one refresh under one hold of the tree, then stores the
// lists (none: only "mixitup.connected" := false).
void mixitup_publish(MixitupHandle& h, std::optional<MixitupLists> lists);

}  // namespace morvik
