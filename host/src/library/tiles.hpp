#pragma once
// The builders of the button library's items and tiles: the item form every
// group ends in, the generic button, read-out, setup and PC tiles, the tiles
// of the integrations' live objects (entities, counters, queues, tracks,
// inputs, action groups) and the small trigger, feedback and text helpers the
// rows share.
//
// Every builder returns a fresh JSON value and cannot fail. Objects are
// `Json` maps, so members come out in ascending key order whatever the order
// they were set in. A builder that two callers know under two names has one
// body; the second name is an inline forward.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvik {

struct StateTree;
struct EliteControl;
struct XplaneControl;
struct NvbEffect;

// [width, height] in deck cells.
struct LibSize {
    uint32_t w = 1;
    uint32_t h = 1;
};

// A feedback rule's expression and the colour the tile lights in.
struct LitPair {
    std::string when;
    std::string colour;
};

// Colours that keep one meaning across the library.
inline constexpr std::string_view kLitGreen = "#3DE0A0";
inline constexpr std::string_view kLitRed = "#EF4444";
inline constexpr std::string_view kLitAmber = "#F59E0B";
inline constexpr std::string_view kLitPurple = "#A855F7";

// Adds a member to a fresh object: cheapest when members come in ascending
// key order, right in any order; an existing member is kept.
void lib_put(Json& obj, std::string_view key, Json value);

// {"id", "label", "size": [w, h], "tile"} and nothing else.
Json library_item(std::string id, std::string label, LibSize size, Json tile);
// An empty item list with room for `n` items.
Json lib_items_reserved(size_t n);
// {"id", "name", "hidden": false, "items"}.
Json library_row(std::string id, std::string name, Json items);

// {"action": verb, "v": 1, "settings": settings}.
Json lib_action(std::string_view verb, Json settings);
// {"down": [lib_action(verb, settings)]}.
Json lib_triggers_down(std::string_view verb, Json settings);
inline Json lib_triggers_down_b(std::string_view verb, Json settings) {
    return lib_triggers_down(verb, std::move(settings));
}
inline Json lib_triggers_down_v1(std::string_view verb, Json settings) {
    return lib_triggers_down(verb, std::move(settings));
}
inline Json lib_triggers_mcu_button(Json settings) { return lib_triggers_down("mcu.button", std::move(settings)); }
// [{"when": expression, "set": {"on": true, "bg": colour}}].
Json lib_feedback_when(std::string_view expression, std::string_view colour);
// The muted look: [{"when", "set": {"on": true, "bg": red, "icon"}}].
Json lib_feedback_muted(std::string expression, std::string_view icon);

// A [1, 1] "button" with style {label, icon}, "down" one action and, with a
// pair, feedback.
Json lib_tile_button(std::string id, std::string label, std::string_view icon, std::string_view verb, Json settings,
                     std::optional<LitPair> lit = std::nullopt);
inline Json lib_tile_button_owned(std::string id, std::string label, std::string_view icon, std::string_view verb,
                                  Json settings, std::optional<LitPair> lit = std::nullopt) {
    return lib_tile_button(std::move(id), std::move(label), icon, verb, std::move(settings), std::move(lit));
}
// As `lib_tile_button` with the item's label apart from the style's, and
// the style's badge when not empty.
Json lib_tile_button_styled(std::string id, std::string item_label, std::string style_label, std::string_view badge,
                            std::string_view icon, std::string_view verb, Json settings,
                            std::optional<LitPair> lit = std::nullopt);
// As `lib_tile_button`; with `live`, lit in purple while "twitch.live".
Json lib_tile_live_when(std::string id, std::string label, std::string_view icon, std::string_view verb,
                        Json settings, bool live);
// As `lib_tile_button` without feedback, the item marked "setup": true.
Json lib_tile_setup(std::string id, std::string label, std::string_view icon, std::string_view verb, Json settings);
// Style badge "IRACING"; lit in green while the expression holds, when given.
Json lib_tile_badged(std::string id, std::string label, std::string_view icon, std::string_view verb, Json settings,
                     std::optional<std::string> expression = std::nullopt);
// "system.window" with icon "monitor".
Json lib_tile_window(std::string id, std::string label, Json settings);
// "system.mouse" with icon "launch".
Json lib_tile_mouse(std::string id, std::string label, Json settings);
// An empty "system.hotkey" (hold 80 ms), icon "power", badge "ACC", lit by
// the expression; marked "setup".
Json lib_tile_hotkey(std::string id, std::string label, std::string_view expression, std::string_view colour);
// "pc_media_" + key, "system.media" {"key"}.
Json lib_tile_media(std::string_view key, std::string label, std::string_view icon);
// A read-out: style {label: template, badge}, nothing else.
Json lib_tile_label(std::string id, std::string item_label, std::string tile_label, std::string badge);
// The same with the id "xp_" + name.
Json lib_tile_label_b(std::string_view name, std::string item_label, std::string tile_label, std::string badge);
// The item with its tile's feedback replaced by one purple rule.
Json lib_item_set_lit(Json item, std::string_view expression);
inline Json lib_item_feedback_purple(Json item, std::string_view expression) {
    return lib_item_set_lit(std::move(item), expression);
}

// ---- integration tiles ----

// An object known by an id and a name (a counter, a queue, an entity).
struct LibObjectRef {
    std::string_view id;
    std::string_view name;
};

// "ha_" + slug + suffix; "down" the actions when any; lit in amber while
// "ha.entity." + slug + ".on" when asked.
Json lib_tile_ha_entity(std::string_view slug, std::string_view suffix, std::string label, Json style, Json actions,
                        bool lit);
// {"action": "ha.call", "v": 1, "settings": {"entity", "name", "do"}}.
Json lib_ha_call_action(LibObjectRef entity, std::string_view what);
inline Json lib_ha_service_settings(LibObjectRef entity, std::string_view what) {
    return lib_ha_call_action(entity, what);
}
// "mu_" + slug + "_" + step: "mixitup.counter" {"counter": name, "name", "value", "do"}.
Json lib_tile_mixitup_counter(std::string_view slug, std::string_view counter_name, std::string_view step,
                              std::string label, std::string badge, int64_t value, std::string_view what);
// "fb_" + slug + "_" + step: "firebot.counter" {"counter": id, "name", "value", "do"}.
Json lib_tile_firebot_counter(std::string_view slug, LibObjectRef counter, std::string_view step, std::string label,
                              std::string badge, int64_t value, std::string_view what);
// {"down": ["firebot.queue" {"queue": id, "name", "do"}]}.
Json lib_triggers_firebot_queue(LibObjectRef queue, std::string_view what);
inline Json lib_firebot_queue_settings(LibObjectRef queue, std::string_view what) {
    return lib_triggers_firebot_queue(queue, what);
}
// "reaper.action" with the command as decimal text.
Json lib_tile_reaper_action(std::string id, std::string label, std::string_view icon, uint32_t command,
                            std::optional<LitPair> lit = std::nullopt);
// "reaper_t" + n + "_" + what: "reaper.track" {"track": n, "do", "name"},
// badge the label upper-cased, lit by "reaper.track." + n + "." + state.
Json lib_tile_reaper_track(uint64_t number, std::string_view track_name, std::string_view what,
                           std::string_view label, std::string_view state, std::string_view colour);
// A vMix input: its key and title.
struct LibVmixInputRef {
    std::string_view key;
    std::string_view title;
};
// {"down": ["vmix.function" {"function"[, "input": key, "name": title]}]}.
Json lib_triggers_vmix_function(std::string_view function, std::optional<LibVmixInputRef> input = std::nullopt);
inline Json lib_vmix_function_settings(std::string_view function,
                                       std::optional<LibVmixInputRef> input = std::nullopt) {
    return lib_triggers_vmix_function(function, input);
}
// {"id": "sb_group_" + segment, "name", "hidden": false, "items"}; the segment is
// the group name's key segment among the groups listed.
Json lib_sb_group_row(std::string_view group_name, std::string_view segment, Json items);

// ---- buttons from the integrations' fixed tables ----

// One [1, 1] button per table row whose group (for the effect table: side)
// is exactly `group`, in table order: "elite_" + control, badge "ELITE",
// "elite.press" {"control"}, lit in amber by "elite." + state name; "xp_" +
// control, badge "X-PLANE", "xp.press" {"control"}, lit in green by "xp." +
// state name; "nvb_" + effect, badge "NVIDIA", "nvb.effect" {"effect", "do":
// "toggle"}, lit in NVIDIA green by "nvb." + effect + ".on". A row without a
// state name has no "feedback" member; every effect has one.
Json elite_group_items(std::span<const EliteControl> table, std::string_view group);
Json xplane_group_items(std::span<const XplaneControl> table, std::string_view group);
Json nvb_source_items(std::span<const NvbEffect> table, std::string_view source);
// Appends the four rows of a control table, one per group in the order
// Ship, Defense, Travel, Power (Elite) or Aircraft, Lights, Autopilot, Sim
// (X-Plane): "elite_" or "xp_" + the group in lower case, named by the group.
void elite_control_rows(Json& rows);
void xplane_control_rows(Json& rows);
inline Json elite_control_item_build(std::span<const EliteControl> table, std::string_view group) {
    return elite_group_items(table, group);
}
inline Json xplane_control_item_build(std::span<const XplaneControl> table, std::string_view group) {
    return xplane_group_items(table, group);
}
inline Json nvb_effect_item_build(std::span<const NvbEffect> table, std::string_view side) {
    return nvb_source_items(table, side);
}

// One colour of a flag read-out: the key after the prefix, its colour and
// the text the tile shows while it holds.
struct LibFlag {
    std::string_view key;
    std::string_view colour;
    std::string_view label;
};
// A [1, 1] read-out {"label": "Flag", "badge"} with no triggers, lit by one
// rule per flag, in order: {"when": prefix + key, "set": {"on", "bg", "label"}}.
Json lib_tile_flag(std::string id, std::string_view badge, std::string_view key_prefix,
                   std::span<const LibFlag> flags);

// ---- shared row helpers ----

// The key's text when it holds a JSON string (an empty one too), else the
// default. The caller holds the tree's lock.
std::string state_text_or(const StateTree& t, std::string_view key, std::string_view fallback);

// A webcam as the library lists it: the id part of its state keys and its name.
struct LibWebcamRef {
    std::string_view key;
    std::string_view name;
};
// "webcam_" + key + "_" + control + "_" + step: "webcam.adjust" {"camera":
// name, "control", "do": step}, style {label, icon, badge upper-cased}.
Json webcam_step_item_build(LibWebcamRef camera, std::string_view control, std::string_view badge,
                            std::string_view step, std::string label, std::string_view icon);

}  // namespace morvik
