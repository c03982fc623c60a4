/*
 * Decides which part of the host runs an action, by comparing its verb id with fixed tables.
 * `step_route` is the top of it: it gets the family text from `verb_family`, then asks the page,
 * router and system tables in turn and leaves whatever remains to the engine. `router_family` does
 * the finer split among integrations. There is no state, so calls may come in any order and from
 * any thread. A new id needs both a table entry here and a prefix that `verb_family` accepts, or
 * `step_route` answers `Unknown` before any table is read.
 */
#include "deck/verb_ids.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/text.hpp"

namespace morvik {

// Whole ids are compared, so "obs.scenes" is not a match although its prefix is known;
// `step_route` would send such an id to the engine.
bool obs_verb_kind(std::string_view id) noexcept {
    return one_of(id, {"obs.scene", "obs.preview", "obs.transition", "obs.transition_now", "obs.stream",
                       "obs.record", "obs.replay", "obs.virtualcam", "obs.studio", "obs.mute", "obs.volume",
                       "obs.source", "obs.filter", "obs.media", "obs.profile", "obs.collection", "obs.chapter",
                       "obs.screenshot"});
}

bool is_meld_verb(std::string_view id) noexcept {
    return one_of(id, {"meld.scene", "meld.staged", "meld.layer", "meld.effect", "meld.mute", "meld.gain",
                       "meld.monitor", "meld.stream", "meld.record", "meld.replay", "meld.clip", "meld.camera",
                       "meld.screenshot"});
}

bool is_ha_verb(std::string_view id) noexcept { return one_of(id, {"ha.service", "ha.call"}); }

bool is_vts_verb(std::string_view id) noexcept { return one_of(id, {"vts.hotkey", "vts.expression", "vts.model"}); }

bool is_streamlabs_verb(std::string_view id) noexcept {
    return one_of(id, {"slobs.stream", "slobs.record", "slobs.replay", "slobs.scene", "slobs.mute"});
}

bool is_light_verb(std::string_view id) noexcept {
    return one_of(id, {"light.power", "light.level", "light.scene", "light.color"});
}

bool is_reaper_verb(std::string_view id) noexcept { return one_of(id, {"reaper.track", "reaper.action"}); }

// A verb and its "_end" or "_cancel" partner are separate entries; listing "twitch.poll" does not
// cover "twitch.poll_end".
bool is_twitch_verb(std::string_view id) noexcept {
    return one_of(id, {"twitch.ad", "twitch.clip", "twitch.chat", "twitch.title", "twitch.marker", "twitch.poll",
                       "twitch.poll_end", "twitch.prediction", "twitch.prediction_end", "twitch.raid",
                       "twitch.raid_cancel", "twitch.clear_chat", "twitch.chat_mode", "twitch.shield",
                       "twitch.category", "twitch.shoutout"});
}

bool is_firebot_verb(std::string_view id) noexcept {
    return one_of(id, {"firebot.timer", "firebot.queue", "firebot.counter", "firebot.preset", "firebot.variable"});
}

bool is_mixitup_verb(std::string_view id) noexcept {
    return one_of(id, {"mixitup.run", "mixitup.state", "mixitup.counter"});
}

bool is_goxlr_verb(std::string_view id) noexcept {
    return one_of(id, {"goxlr.mute", "goxlr.cough", "goxlr.effect", "goxlr.preset", "goxlr.sample", "goxlr.volume",
                       "goxlr.profile"});
}

bool is_mcu_verb(std::string_view id) noexcept { return one_of(id, {"mcu.fader", "mcu.button"}); }

bool is_xplane_verb(std::string_view id) noexcept { return one_of(id, {"xp.command", "xp.press"}); }

bool is_iracing_verb(std::string_view id) noexcept { return one_of(id, {"ir.capture", "ir.chat", "ir.pit"}); }

bool is_sound_verb(std::string_view id) noexcept {
    return one_of(id, {"sound.mute", "sound.volume", "sound.input", "sound.output", "sound.app_volume",
                       "sound.app_mute"});
}

bool is_soundboard_verb(std::string_view id) noexcept {
    return one_of(id, {"soundboard.play", "soundboard.stop_all"});
}

// "system.media" is a different verb: it is in the system table and does not pass through the
// router.
bool is_media_verb(std::string_view id) noexcept { return one_of(id, {"media.repeat", "media.shuffle"}); }

bool is_timer_verb(std::string_view id) noexcept {
    return one_of(id, {"timer.stopwatch", "timer.countdown", "timer.pomodoro", "timer.reset"});
}

bool is_mac_verb(std::string_view id) noexcept { return one_of(id, {"mac.keyboard_maestro", "mac.shortcut"}); }

bool is_system_verb(std::string_view id) noexcept {
    // "deck.wait" is the one "deck." id here. The page moves share its prefix but have a table of
    // their own.
    return one_of(id, {"deck.wait", "system.web", "system.open", "system.keys", "system.text", "system.file",
                       "system.media", "system.close", "system.focus", "system.mouse", "system.power",
                       "system.hotkey", "system.window", "system.notify", "system.hold_keys"});
}

bool is_page_move(std::string_view id) noexcept {
    return one_of(id, {"deck.next_page", "deck.prev_page", "deck.go_page"});
}

// `step_route` does not ask this table: "var.set" has a family and comes out as `Engine`. A runner
// that handles logic itself has to test for it separately.
bool is_logic_verb(std::string_view id) noexcept {
    return one_of(id, {"var.set", "var.add", "var.toggle", "var.set_text", "var.append_text", "var.clear_text",
                       "logic.if", "logic.cycle", "logic.random", "logic.repeat", "logic.while_held", "logic.stop",
                       "logic.run_flow"});
}

bool is_inline_logic_verb(std::string_view id) noexcept {
    // The first test keeps unknown ids out. The second is a list of exceptions, so an id added to
    // `is_logic_verb` counts as inline unless it is added here as well.
    return is_logic_verb(id) &&
           !one_of(id, {"logic.stop", "logic.repeat", "logic.run_flow", "logic.while_held"});
}

std::optional<RouterFamily> router_family(std::string_view id) noexcept {
    using F = RouterFamily;
    // The ids tested here have a different prefix for each family, so at most one test can match
    // and the order does not change the answer. A new family needs its enumerator ahead of `Mac`,
    // from which `kRouterFamilyCount` is computed, and a test in this chain.
    if (obs_verb_kind(id)) return F::Obs;
    if (id == "osc.send") return F::Osc;
    if (id == "streamerbot.run") return F::Streamerbot;
    if (is_ha_verb(id)) return F::Ha;
    if (is_vts_verb(id)) return F::Vts;
    if (is_streamlabs_verb(id)) return F::Streamlabs;
    if (id == "midi.send") return F::Midi;
    if (is_light_verb(id)) return F::Light;
    if (id == "vmix.function") return F::Vmix;
    if (is_reaper_verb(id)) return F::Reaper;
    if (is_twitch_verb(id)) return F::Twitch;
    if (is_meld_verb(id)) return F::Meld;
    if (is_firebot_verb(id)) return F::Firebot;
    if (is_mixitup_verb(id)) return F::Mixitup;
    if (is_goxlr_verb(id)) return F::Goxlr;
    if (id == "nvb.effect") return F::Nvb;
    if (is_mcu_verb(id)) return F::Mcu;
    if (id == "webcam.adjust") return F::Webcam;
    if (id == "cal.join") return F::Calendar;
    if (id == "elite.press") return F::Elite;
    if (is_iracing_verb(id)) return F::Iracing;
    if (is_xplane_verb(id)) return F::Xplane;
    if (id == "ts.mute") return F::Teamspeak;
    if (is_sound_verb(id)) return F::Sound;
    if (is_soundboard_verb(id)) return F::Soundboard;
    if (is_media_verb(id)) return F::Media;
    if (is_timer_verb(id)) return F::Timer;
    if (id == "photoshop.action") return F::Photoshop;
    if (is_mac_verb(id)) return F::Mac;
    return std::nullopt;
}

// Derived from `router_family` rather than a second list, so the two cannot disagree about an id.
bool is_router_verb(std::string_view id) noexcept { return router_family(id).has_value(); }

bool is_level_verb(std::string_view id) noexcept {
    // Each of these is also in its own family's table. An entry made here alone would not make the
    // router take the id.
    return one_of(id, {"meld.gain", "mcu.fader", "light.level", "sound.volume", "goxlr.volume", "sound.app_volume"});
}

StepRoute step_route(std::string_view action, std::optional<std::string_view>& family, bool holds_keys) noexcept {
    // `family` is written on every path, and is none exactly when the answer is `Unknown`. The
    // tests below use it instead of `action` because engine ids have lost their "morvik." in it.
    family = verb_family(action);
    if (!family) return StepRoute::Unknown;
    // This has to come before the system test, which also matches "system.hold_keys" and is where
    // the id ends up when `holds_keys` is false.
    if (holds_keys && *family == "system.hold_keys") return StepRoute::HoldKeys;
    if (is_page_move(*family)) return StepRoute::PageMove;
    if (is_router_verb(*family)) return StepRoute::Router;
    if (is_system_verb(*family)) return StepRoute::System;
    // What is left is the mixer, persona and dsp ids, the logic and variable ids, and names that
    // no table lists behind a known prefix.
    return StepRoute::Engine;
}

}  // namespace morvik
