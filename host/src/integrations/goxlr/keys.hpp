#pragma once
// GoXLR's state keys: "goxlr.connected"; per fader ".muted" and ".channel";
// the cough button; the four effects and six presets (not on a Mini); the
// channel volumes; the sampler buttons; the profile.
#include <optional>

#include "integrations/goxlr/settings.hpp"

namespace morvik {

void goxlr_publish(GoxlrHandle& h, std::optional<GoxlrStatus> status);

}  // namespace morvik
