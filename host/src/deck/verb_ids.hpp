#pragma once
// The verb ids this host runs, by family, and the one split rule every
// runner of actions applies: page moves to the pressing surface, held keys to
// the key holder, router ids to `run_integration_verb`, system ids to the PC's
// own verbs, and every other id with a family to the engine link.
//
// The recognisers are plain id tables. The integration modules use these
// same recognisers rather than keeping their own lists, so a verb is known in
// one place.
#include <cstddef>
#include <optional>
#include <string_view>

#include "deck/verb_family.hpp"

namespace morvik {

// ---- recognisers, one per family (ids compared byte for byte) ----
bool obs_verb_kind(std::string_view id) noexcept;       // the 18 OBS verbs
bool is_meld_verb(std::string_view id) noexcept;        // the 13 Meld Studio verbs
bool is_ha_verb(std::string_view id) noexcept;          // "ha.service", "ha.call"
bool is_vts_verb(std::string_view id) noexcept;         // "vts.hotkey", "vts.expression", "vts.model"
bool is_streamlabs_verb(std::string_view id) noexcept;  // "slobs.stream" … "slobs.mute"
bool is_light_verb(std::string_view id) noexcept;       // "light.power" … "light.color"
bool is_reaper_verb(std::string_view id) noexcept;      // "reaper.track", "reaper.action"
bool is_twitch_verb(std::string_view id) noexcept;      // the 16 Twitch verbs
bool is_firebot_verb(std::string_view id) noexcept;
bool is_mixitup_verb(std::string_view id) noexcept;
bool is_goxlr_verb(std::string_view id) noexcept;
bool is_mcu_verb(std::string_view id) noexcept;      // "mcu.fader", "mcu.button"
bool is_xplane_verb(std::string_view id) noexcept;   // "xp.command", "xp.press"
bool is_iracing_verb(std::string_view id) noexcept;  // "ir.capture", "ir.chat", "ir.pit"
bool is_sound_verb(std::string_view id) noexcept;
bool is_soundboard_verb(std::string_view id) noexcept;  // "soundboard.play", "soundboard.stop_all"
bool is_media_verb(std::string_view id) noexcept;       // "media.repeat", "media.shuffle"
bool is_timer_verb(std::string_view id) noexcept;       // "timer.stopwatch" … "timer.reset"
bool is_mac_verb(std::string_view id) noexcept;         // "mac.keyboard_maestro", "mac.shortcut"

// The 15 PC verbs that the system verb runner takes ("deck.wait" among them).
bool is_system_verb(std::string_view id) noexcept;
// "deck.next_page", "deck.prev_page", "deck.go_page".
bool is_page_move(std::string_view id) noexcept;
// The 13 logic and variable ids the steps engine runs itself.
bool is_logic_verb(std::string_view id) noexcept;
// The logic ids that finish at once: all but "logic.stop", "logic.repeat",
// "logic.run_flow" and "logic.while_held".
bool is_inline_logic_verb(std::string_view id) noexcept;

// ---- the router's families ----

// The integration that owns a router id, in the router's order of tests.
enum class RouterFamily {
    Obs,
    Osc,
    Streamerbot,
    Ha,
    Vts,
    Streamlabs,
    Midi,
    Light,
    Vmix,
    Reaper,
    Twitch,
    Meld,
    Firebot,
    Mixitup,
    Goxlr,
    Nvb,
    Mcu,
    Webcam,
    Calendar,
    Elite,
    Iracing,
    Xplane,
    Teamspeak,
    Sound,
    Soundboard,
    Media,
    Timer,
    Photoshop,
    Mac,
};

inline constexpr std::size_t kRouterFamilyCount = static_cast<std::size_t>(RouterFamily::Mac) + 1;

// The family of an id (as `verb_family` returned it), or none when no
// integration takes it.
std::optional<RouterFamily> router_family(std::string_view id) noexcept;
// True for the ids that `run_integration_verb` runs.
bool is_router_verb(std::string_view id) noexcept;
// The router ids a fader may drive with its level.
bool is_level_verb(std::string_view id) noexcept;

// ---- the split of one action step ----

enum class StepRoute {
    Unknown,    // no family: never reaches the PC, an integration or the engine
    PageMove,   // moves the pressing surface's page
    HoldKeys,   // "system.hold_keys"
    Router,     // `run_integration_verb`
    System,     // the PC's own verbs
    Engine,     // `send_engine_verb` with the family result
};

// Where a step's "action" goes. `family` receives `verb_family` of the id.
// Held keys are singled out only for runners that hold keys (the press
// road); for the others they are a system verb like any other.
StepRoute step_route(std::string_view action, std::optional<std::string_view>& family, bool holds_keys) noexcept;

}  // namespace morvik
