#pragma once
// Verb families: which verb ids this host knows how to route. An id is a
// family prefix with its dot and a name ("system.hotkey", "obs.scene"); engine
// verbs are written "morvik.mixer.…", "morvik.persona.…", "morvik.dsp.…" and
// known inside the host without their "morvik.".
#include <array>
#include <optional>
#include <string_view>

namespace morvik {

// The 33 family prefixes. None is the beginning of another.
inline constexpr std::array<std::string_view, 33> kVerbFamilies = {
    "deck.",   "system.", "logic.",   "var.",    "obs.",   "streamerbot.", "osc.",    "ha.",    "vts.",
    "slobs.",  "midi.",   "light.",   "vmix.",   "reaper.", "twitch.",     "meld.",   "firebot.", "mixitup.",
    "sound.",  "soundboard.", "media.", "timer.", "photoshop.", "mac.",     "goxlr.",  "nvb.",   "mcu.",
    "ts.",     "webcam.", "cal.",     "elite.",  "xp.",    "ir.",
};

// The id itself when it starts with a family prefix; for "morvik." followed
// by "mixer.", "persona." or "dsp.", the id without "morvik."; none for every
// other id (other "morvik." ids included). The answer is a view into `id`.
std::optional<std::string_view> verb_family(std::string_view id) noexcept;

}  // namespace morvik
