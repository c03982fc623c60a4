#pragma once
// The GoXLR group, from the last status GoXLR Utility gave: fader mutes and
// the cough button, the voice effects and presets, the sampler pads, a fader
// per channel and a button per profile; nothing but a note without a status.
#include <optional>
#include <span>

#include "integrations/goxlr/settings.hpp"
#include "library/document.hpp"

namespace morvik {

inline constexpr std::size_t kGoxlrProfilesOffered = 40;

inline constexpr std::string_view kGoxlrLibraryNote =
    "GoXLR Utility isn't connected. Open it, or check its setup with the gear beside GoXLR. Your faders and "
    "effects appear here once it is.";

// A mute per fader, tagged with its channel in upper case ("Fader B" when none).
void goxlr_mute_items_write(std::span<const GoxlrFader> faders, LibText& out);
// The four voice effects: fx, robot, megaphone, hardtune.
void goxlr_effect_items_write(LibText& out);
// A [5, 1] fader per channel the status reports a level for.
void goxlr_volume_items_write(std::span<const GoxlrVolume> volumes, LibText& out);
// A button for each of the first `limit` profiles whose name the profile
// verb takes.
void goxlr_profile_items_write(std::span<const std::string> profiles, std::size_t limit, LibText& out);

GroupBody goxlr_group(const LibraryLateInputs& in);

}  // namespace morvik
