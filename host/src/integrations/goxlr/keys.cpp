/*
 * Writes a device status into the state tree as "goxlr." keys, then stores the same status as the
 * handle's snapshot, which the verbs read. All keys of one call are written inside a single `with`
 * on the state. Without a status only "goxlr.connected" is written, as false, and the snapshot is
 * emptied.
 */
#include "integrations/goxlr/keys.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "integrations/common/outside_name.hpp"

namespace morvik {

namespace {

std::string_view button_key(std::string_view button) {
    if (button == "TopLeft") return "top_left";
    if (button == "TopRight") return "top_right";
    if (button == "BottomLeft") return "bottom_left";
    // The parser produces just four button names, so what is left here is "BottomRight".
    return "bottom_right";
}

}  // namespace

void goxlr_publish(GoxlrHandle& h, std::optional<GoxlrStatus> status) {
    h.state->with([&](StateTree& t) {
        state_publish(t, "goxlr.connected", status.has_value());
        if (!status) return;
        for (const GoxlrFader& f : status->faders) {
            std::string base = "goxlr.fader." + ascii_lower(f.fader) + ".";
            state_publish(t, base + "muted", f.muted);
            state_publish(t, base + "channel", f.channel);
        }
        state_publish(t, "goxlr.cough.muted", status->cough_muted);
        // A device without effects gets none of these keys.
        if (const auto& e = status->effects) {
            state_publish(t, "goxlr.fx.on", e->fx);
            state_publish(t, "goxlr.robot.on", e->robot);
            state_publish(t, "goxlr.megaphone.on", e->megaphone);
            state_publish(t, "goxlr.hardtune.on", e->hardtune);
            // Writes all six, so the preset that was active before turns off in the same pass.
            for (int n = 1; n <= 6; ++n) state_publish(t, fmt::format("goxlr.preset.{}.on", n), e->active_preset == n);
        }
        for (const GoxlrVolume& v : status->volumes) state_publish(t, "goxlr.volume." + ascii_lower(v.channel), v.level);
        for (const GoxlrSample& s : status->samples)
            state_publish(t, fmt::format("goxlr.sample.{}.{}.playing", ascii_lower(s.bank), button_key(s.button)),
                          s.playing);
        // The profiles stay whole to be loaded by name; the key shows one as
        // any outside name is shown.
        state_publish(t, "goxlr.profile", std::string(outside_name(status->profile)));
    });
    // Must come after the block above, which still reads `status` by reference.
    h.lists.set(std::move(status));
}

}  // namespace morvik
