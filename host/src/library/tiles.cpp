/*
 * Turns ids, labels, verbs and settings into the JSON items and rows of the button library. Data
 * flows inwards out: settings are wrapped into an action, the action into a "down" trigger, the
 * trigger with a style and optional feedback into a tile, and the tile into an item that a row can
 * collect. The generic button builders, the integration tiles and the table-driven buttons differ
 * mainly in the settings, ids and colours they feed into that path. Nothing is kept between calls,
 * so builders can be called in any order; only the row appenders change an argument, and only the
 * state text helper reads the state tree.
 */
#include "library/tiles.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/elite/verbs.hpp"
#include "integrations/nvbroadcast/settings.hpp"
#include "integrations/xplane/verbs.hpp"
#include "library/item_text.hpp"
#include "state/state.hpp"

namespace morvik {

// The object must already exist: get_ref throws a type error on a null value, so callers start
// from Json::object() rather than a default-constructed Json.
void lib_put(Json& obj, std::string_view key, Json value) {
    auto& members = obj.get_ref<Json::object_t&>();
    // The end hint makes each insertion amortised constant while keys ascend, which is why the
    // builders below set members alphabetically. With a duplicate key the map keeps the old value
    // and drops the new one, so code that has to replace a member uses operator[] instead.
    members.emplace_hint(members.end(), key, std::move(value));
}

namespace {

void put(Json& obj, std::string_view key, Json value) { lib_put(obj, key, std::move(value)); }

// Leaves feedback out; callers that want it add it to the returned tile afterwards.
Json button_tile(Json style, std::string_view verb, Json settings) {
    Json tile = Json::object();
    put(tile, "kind", "button");
    put(tile, "style", std::move(style));
    put(tile, "triggers", lib_triggers_down(verb, std::move(settings)));
    return tile;
}

}  // namespace

// Callers pass {} as the size to get LibSize's defaults, which come out as [1, 1].
Json library_item(std::string id, std::string label, LibSize size, Json tile) {
    Json item = Json::object();
    put(item, "id", std::move(id));
    put(item, "label", std::move(label));
    Json cells = Json::array();
    // Working on the underlying vector allows one exact allocation for the two numbers. Width has
    // to go in before height, since position alone tells them apart.
    auto& wh = cells.get_ref<Json::array_t&>();
    wh.reserve(2);
    wh.emplace_back(size.w);
    wh.emplace_back(size.h);
    put(item, "size", std::move(cells));
    put(item, "tile", std::move(tile));
    return item;
}

// Rows start out visible; the items value is stored as given, so an empty list still makes a valid
// row.
Json library_row(std::string id, std::string name, Json items) {
    Json row = Json::object();
    put(row, "hidden", false);
    put(row, "id", std::move(id));
    put(row, "items", std::move(items));
    put(row, "name", std::move(name));
    return row;
}

// Settings are stored untouched, so their shape is a matter between the caller and the verb. The
// version is written as an unsigned number.
Json lib_action(std::string_view verb, Json settings) {
    Json action = Json::object();
    put(action, "action", verb);
    put(action, "settings", std::move(settings));
    put(action, "v", 1u);
    return action;
}

// The action sits in a list even though there is just one, the same shape lib_tile_ha_entity uses
// when it has several.
Json lib_triggers_down(std::string_view verb, Json settings) {
    Json down = Json::array();
    down.get_ref<Json::array_t&>().push_back(lib_action(verb, std::move(settings)));
    Json triggers = Json::object();
    put(triggers, "down", std::move(down));
    return triggers;
}

namespace {

// The expression is moved in: most are built for the one tile. With an
// icon, the rule also swaps the tile's icon while it holds.
Json feedback_of(std::string expression, std::string_view colour, std::string_view icon = {}) {
    // The result is a list holding one rule, so it can be stored directly as a tile's "feedback",
    // where lib_tile_flag puts several rules. The colour and icon views are copied into the JSON
    // and need to live only for this call.
    Json set = Json::object();
    put(set, "bg", colour);
    if (!icon.empty()) put(set, "icon", icon);
    put(set, "on", true);
    Json rule = Json::object();
    put(rule, "set", std::move(set));
    put(rule, "when", std::move(expression));
    Json list = Json::array();
    list.get_ref<Json::array_t&>().push_back(std::move(rule));
    return list;
}

}  // namespace

// Only capacity is set aside; the list still has size zero, so items must be appended and not
// assigned by index.
Json lib_items_reserved(size_t n) {
    Json items = Json::array();
    items.get_ref<Json::array_t&>().reserve(n);
    return items;
}

// Copies the expression because the shared builder takes ownership of a string; lib_feedback_muted
// receives one by value and can move it.
Json lib_feedback_when(std::string_view expression, std::string_view colour) {
    return feedback_of(std::string(expression), colour);
}

Json lib_feedback_muted(std::string expression, std::string_view icon) {
    return feedback_of(std::move(expression), kLitRed, icon);
}

Json lib_tile_button(std::string id, std::string label, std::string_view icon, std::string_view verb, Json settings,
                     std::optional<LitPair> lit) {
    // The copy is made in its own statement because argument evaluation order is unspecified:
    // copying inside the call could read the label after it had been moved from.
    std::string shown = label;
    return lib_tile_button_styled(std::move(id), std::move(label), std::move(shown), {}, icon, verb,
                                  std::move(settings), std::move(lit));
}

// The item label names the entry in the library, while the style label is the text put on the
// tile; lib_tile_button passes the same text for both.
Json lib_tile_button_styled(std::string id, std::string item_label, std::string style_label, std::string_view badge,
                            std::string_view icon, std::string_view verb, Json settings, std::optional<LitPair> lit) {
    Json style = Json::object();
    if (!badge.empty()) put(style, "badge", badge);
    put(style, "icon", icon);
    put(style, "label", std::move(style_label));
    Json tile = Json::object();
    // Moving the expression leaves the colour string intact, and the view of it stays valid
    // because the pair lives until this function returns. Without a pair the member is absent, not
    // an empty list.
    if (lit) put(tile, "feedback", feedback_of(std::move(lit->when), lit->colour));
    put(tile, "kind", "button");
    put(tile, "style", std::move(style));
    put(tile, "triggers", lib_triggers_down(verb, std::move(settings)));
    return library_item(std::move(id), std::move(item_label), {}, std::move(tile));
}

// The flag decides whether the rule exists at all, not whether the tile is lit now. With false the
// tile has no "feedback" member.
Json lib_tile_live_when(std::string id, std::string label, std::string_view icon, std::string_view verb,
                        Json settings, bool live) {
    std::optional<LitPair> lit;
    if (live) lit = LitPair{"twitch.live", std::string(kLitPurple)};
    return lib_tile_button(std::move(id), std::move(label), icon, verb, std::move(settings), std::move(lit));
}

Json lib_tile_setup(std::string id, std::string label, std::string_view icon, std::string_view verb, Json settings) {
    Json item = lib_tile_button(std::move(id), std::move(label), icon, verb, std::move(settings));
    // "setup" sorts between "label" and "size", so the end hint does not fit here; the map then
    // does a normal lookup and still places it correctly.
    put(item, "setup", true);
    return item;
}

Json lib_tile_badged(std::string id, std::string label, std::string_view icon, std::string_view verb, Json settings,
                     std::optional<std::string> expression) {
    Json style = Json::object();
    put(style, "badge", "IRACING");
    put(style, "icon", icon);
    // The label is copied here because it is moved into the item at the end.
    put(style, "label", label);
    Json tile = button_tile(std::move(style), verb, std::move(settings));
    if (expression) tile["feedback"] = lib_feedback_when(*expression, kLitGreen);
    return library_item(std::move(id), std::move(label), {}, std::move(tile));
}

Json lib_tile_window(std::string id, std::string label, Json settings) {
    return lib_tile_button(std::move(id), std::move(label), "monitor", "system.window", std::move(settings));
}

Json lib_tile_mouse(std::string id, std::string label, Json settings) {
    return lib_tile_button(std::move(id), std::move(label), "launch", "system.mouse", std::move(settings));
}

Json lib_tile_hotkey(std::string id, std::string label, std::string_view expression, std::string_view colour) {
    Json style = Json::object();
    put(style, "badge", "ACC");
    put(style, "icon", "power");
    put(style, "label", label);
    Json settings = Json::object();
    put(settings, "hold_ms", 80u);
    put(settings, "keys", "");
    Json tile = button_tile(std::move(style), "system.hotkey", std::move(settings));
    tile["feedback"] = lib_feedback_when(expression, colour);
    Json item = library_item(std::move(id), std::move(label), {}, std::move(tile));
    item["setup"] = true;
    return item;
}

// The key serves twice: a key of "next" gives the id "pc_media_next" and the settings {"key":
// "next"}.
Json lib_tile_media(std::string_view key, std::string label, std::string_view icon) {
    Json settings = Json::object();
    settings["key"] = key;
    return lib_tile_button(fmt::format("pc_media_{}", key), std::move(label), icon, "system.media",
                           std::move(settings));
}

// Unlike lib_tile_button_styled, this writes the badge even when it is empty. The tile has no
// "triggers" member.
Json lib_tile_label(std::string id, std::string item_label, std::string tile_label, std::string badge) {
    Json style = Json::object();
    put(style, "badge", std::move(badge));
    put(style, "label", std::move(tile_label));
    Json tile = Json::object();
    put(tile, "kind", "button");
    put(tile, "style", std::move(style));
    return library_item(std::move(id), std::move(item_label), {}, std::move(tile));
}

// These ids share the "xp_" prefix with the X-Plane control buttons, so a name equal to a control
// id would produce the same item id.
Json lib_tile_label_b(std::string_view name, std::string item_label, std::string tile_label, std::string badge) {
    return lib_tile_label(fmt::format("xp_{}", name), std::move(item_label), std::move(tile_label), std::move(badge));
}

// An item that is not an object comes back unchanged.
Json lib_item_set_lit(Json item, std::string_view expression) {
    if (item.is_object()) {
        // operator[] inserts a null "tile" when the member is missing; the object test below then
        // skips the feedback.
        Json& tile = item["tile"];
        // Assignment replaces the whole list, so earlier rules are lost. lib_put would keep the
        // old feedback here.
        if (tile.is_object()) tile["feedback"] = lib_feedback_when(expression, kLitPurple);
    }
    return item;
}

// ---- integration tiles ----

Json lib_tile_ha_entity(std::string_view slug, std::string_view suffix, std::string label, Json style, Json actions,
                        bool lit) {
    Json tile = Json::object();
    // For the slug "desk" the rule's expression is "ha.entity.desk.on".
    if (lit) put(tile, "feedback", feedback_of(fmt::format("ha.entity.{}.on", slug), kLitAmber));
    put(tile, "kind", "button");
    put(tile, "style", std::move(style));
    // Null, an empty list or a value that is not a list all give a tile without triggers. A filled
    // list is stored whole, in the caller's order.
    if (actions.is_array() && !actions.empty()) {
        Json triggers = Json::object();
        put(triggers, "down", std::move(actions));
        put(tile, "triggers", std::move(triggers));
    }
    return library_item(fmt::format("ha_{}{}", slug, suffix), std::move(label), {}, std::move(tile));
}

// Returns a complete action, not wrapped in a trigger, so several can be gathered into the list
// that lib_tile_ha_entity takes. The forward lib_ha_service_settings returns the same whole
// action, not bare settings.
Json lib_ha_call_action(LibObjectRef entity, std::string_view what) {
    Json settings = Json::object();
    put(settings, "do", what);
    put(settings, "entity", entity.id);
    put(settings, "name", entity.name);
    return lib_action("ha.call", std::move(settings));
}

namespace {

// The tile shows the counter's own name, while the label, which may describe the step, goes only
// to the library entry.
Json counter_item(std::string id, std::string label, std::string_view shown, std::string badge,
                  std::string_view verb, Json settings) {
    Json style = Json::object();
    put(style, "badge", std::move(badge));
    put(style, "label", shown);
    Json tile = button_tile(std::move(style), verb, std::move(settings));
    return library_item(std::move(id), std::move(label), {}, std::move(tile));
}

// The value is signed, so a negative amount survives as it is.
Json counter_settings(std::string_view counter, std::string_view name, int64_t value, std::string_view what) {
    Json settings = Json::object();
    put(settings, "counter", counter);
    put(settings, "do", what);
    put(settings, "name", name);
    put(settings, "value", value);
    return settings;
}

}  // namespace

// The counter is addressed by its name here, hence the name goes into both "counter" and "name".
// The step appears only in the id: slug "deaths" and step "up" give "mu_deaths_up".
Json lib_tile_mixitup_counter(std::string_view slug, std::string_view counter_name, std::string_view step,
                              std::string label, std::string badge, int64_t value, std::string_view what) {
    return counter_item(fmt::format("mu_{}_{}", slug, step), std::move(label), counter_name, std::move(badge),
                        "mixitup.counter", counter_settings(counter_name, counter_name, value, what));
}

// The counter is addressed by its id and the name goes along as text. The item id uses the slug,
// not the counter's id.
Json lib_tile_firebot_counter(std::string_view slug, LibObjectRef counter, std::string_view step, std::string label,
                              std::string badge, int64_t value, std::string_view what) {
    return counter_item(fmt::format("fb_{}_{}", slug, step), std::move(label), counter.name, std::move(badge),
                        "firebot.counter", counter_settings(counter.id, counter.name, value, what));
}

// Returns the whole triggers object, as does the forward lib_firebot_queue_settings.
Json lib_triggers_firebot_queue(LibObjectRef queue, std::string_view what) {
    Json settings = Json::object();
    put(settings, "do", what);
    put(settings, "name", queue.name);
    put(settings, "queue", queue.id);
    return lib_triggers_down("firebot.queue", std::move(settings));
}

Json lib_tile_reaper_action(std::string id, std::string label, std::string_view icon, uint32_t command,
                            std::optional<LitPair> lit) {
    // The lambda captures parameters by reference, so it must run before this function returns and
    // must not be stored.
    return lib_item_json([&](LibText& w) { lib_text_reaper_action(w, id, label, icon, command, lit); });
}

Json lib_tile_reaper_track(uint64_t number, std::string_view track_name, std::string_view what,
                           std::string_view label, std::string_view state, std::string_view colour) {
    return lib_item_json(
        [&](LibText& w) { lib_text_reaper_track(w, number, track_name, what, label, state, colour); });
}

// Without an input both "input" and "name" are left out instead of being written empty.
Json lib_triggers_vmix_function(std::string_view function, std::optional<LibVmixInputRef> input) {
    Json settings = Json::object();
    put(settings, "function", function);
    if (input) {
        put(settings, "input", input->key);
        put(settings, "name", input->title);
    }
    return lib_triggers_down("vmix.function", std::move(settings));
}

// The segment is used as given; keeping it unique among the groups is up to the caller.
Json lib_sb_group_row(std::string_view group_name, std::string_view segment, Json items) {
    return library_row("sb_group_" + std::string(segment), std::string(group_name), std::move(items));
}

// ---- buttons from the integrations' fixed tables ----

namespace {

// What sets one table's buttons apart.
struct TableFamily {
    // Starts the button ids and, for the control tables, the row ids as well.
    std::string_view id_prefix;
    std::string_view badge;
    std::string_view verb;
    // Used only for buttons that have an expression to light them.
    std::string_view colour;
};

constexpr TableFamily kEliteFamily{"elite_", "ELITE", "elite.press", kLitAmber};
constexpr TableFamily kXplaneFamily{"xp_", "X-PLANE", "xp.press", kLitGreen};
constexpr TableFamily kNvbFamily{"nvb_", "NVIDIA", "nvb.effect", "#76B900"};

// A [1, 1] button of the family, lit while `when` holds (none when empty).
Json table_item(const TableFamily& family, std::string_view id, std::string_view label, Json settings,
                std::string when) {
    Json style = Json::object();
    put(style, "badge", family.badge);
    put(style, "label", label);
    Json tile = Json::object();
    // An empty expression means that the button never lights, so no rule is written.
    if (!when.empty()) put(tile, "feedback", feedback_of(std::move(when), family.colour));
    put(tile, "kind", "button");
    put(tile, "style", std::move(style));
    put(tile, "triggers", lib_triggers_down(family.verb, std::move(settings)));
    std::string item_id;
    item_id.reserve(family.id_prefix.size() + id.size());
    item_id.append(family.id_prefix).append(id);
    return library_item(std::move(item_id), std::string(label), {}, std::move(tile));
}

// The control tables share their shape: control id, label, state name and group.
template <class Control>
Json control_items(std::span<const Control> table, std::string_view group, const TableFamily& family,
                   std::string_view key_prefix) {
    Json items = Json::array();
    for (const Control& c : table) {
        // The match is exact and case-sensitive; a group that no control names gives an empty
        // list.
        if (c.group != group) continue;
        Json settings = Json::object();
        put(settings, "control", c.id);
        std::string when;
        // The prefix is added only when there is a state name. Otherwise the expression would be a
        // bare "elite.", which is not empty, and table_item would write a rule for it.
        if (!c.state.empty()) when.append(key_prefix).append(c.state);
        items.push_back(table_item(family, c.id, c.label, std::move(settings), std::move(when)));
    }
    return items;
}

// One row per group, in order: the family's prefix + the group in lower
// case, named by the group.
template <class Control>
void control_rows(Json& rows, std::span<const Control> table, std::span<const std::string_view> groups,
                  const TableFamily& family, std::string_view key_prefix) {
    for (std::string_view group : groups) {
        std::string id(family.id_prefix);
        // Lowers ASCII letters only, independent of locale: in "Defense", 'D' is 3 past 'A' and
        // becomes 'd', giving "elite_defense".
        for (char c : group) id += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        // The items are matched with the group's original spelling, not the lowered one. A group
        // without controls still gets its row.
        rows.push_back(library_row(std::move(id), std::string(group), control_items(table, group, family, key_prefix)));
    }
}

// The order here is the order of the rows, and the spelling must equal the group text in the
// control table. A control whose group is not listed appears in no row.
constexpr std::string_view kEliteGroups[] = {"Ship", "Defense", "Travel", "Power"};
constexpr std::string_view kXplaneGroups[] = {"Aircraft", "Lights", "Autopilot", "Sim"};

}  // namespace

void elite_control_rows(Json& rows) {
    control_rows(rows, elite_controls(), kEliteGroups, kEliteFamily, "elite.");
}

void xplane_control_rows(Json& rows) {
    // Naming the span type gives template deduction an exact std::span argument, since deduction
    // does not consider conversions.
    control_rows(rows, std::span<const XplaneControl>(xplane_controls()), kXplaneGroups, kXplaneFamily, "xp.");
}

// Works on the table the caller passes and returns bare items, whereas elite_control_rows reads
// the built-in table and wraps them in rows.
Json elite_group_items(std::span<const EliteControl> table, std::string_view group) {
    return control_items(table, group, kEliteFamily, "elite.");
}

Json xplane_group_items(std::span<const XplaneControl> table, std::string_view group) {
    return control_items(table, group, kXplaneFamily, "xp.");
}

Json nvb_source_items(std::span<const NvbEffect> table, std::string_view source) {
    Json items = Json::array();
    for (const NvbEffect& e : table) {
        if (e.side != source) continue;
        Json settings = Json::object();
        put(settings, "do", "toggle");
        put(settings, "effect", e.id);
        // The expression is built from the effect's id, so no state name is needed: the id "blur"
        // gives the item "nvb_blur", lit by "nvb.blur.on".
        items.push_back(table_item(kNvbFamily, e.id, e.name, std::move(settings), fmt::format("nvb.{}.on", e.id)));
    }
    return items;
}

Json lib_tile_flag(std::string id, std::string_view badge, std::string_view key_prefix,
                   std::span<const LibFlag> flags) {
    // With no flags the member is still written, as an empty list.
    Json rules = Json::array();
    rules.get_ref<Json::array_t&>().reserve(flags.size());
    for (const LibFlag& f : flags) {
        Json set = Json::object();
        put(set, "bg", f.colour);
        put(set, "label", f.label);
        put(set, "on", true);
        Json rule = Json::object();
        put(rule, "set", std::move(set));
        // Prefix and key are joined without a separator, so the prefix must bring its own dot:
        // "sim.flag." and "blue" give "sim.flag.blue".
        put(rule, "when", fmt::format("{}{}", key_prefix, f.key));
        rules.push_back(std::move(rule));
    }
    Json style = Json::object();
    put(style, "badge", badge);
    put(style, "label", "Flag");
    Json tile = Json::object();
    put(tile, "feedback", std::move(rules));
    put(tile, "kind", "button");
    put(tile, "style", std::move(style));
    return library_item(std::move(id), "Flag", {}, std::move(tile));
}

// ---- shared row helpers ----

std::string state_text_or(const StateTree& t, std::string_view key, std::string_view fallback) {
    // A missing key and a value of another type, such as a number or null, both lead to the
    // fallback. The text is returned as a copy, so the result stays valid after the caller
    // releases the lock.
    const Json* v = state_get(t, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::string(fallback);
}

// The item id uses the camera's key but the action finds it by name. Key "cam1", control "zoom"
// and step "in" give "webcam_cam1_zoom_in".
Json webcam_step_item_build(LibWebcamRef camera, std::string_view control, std::string_view badge,
                            std::string_view step, std::string label, std::string_view icon) {
    Json style = Json::object();
    put(style, "badge", unicode_upper(badge));
    put(style, "icon", icon);
    put(style, "label", label);
    Json settings = Json::object();
    put(settings, "camera", camera.name);
    put(settings, "control", control);
    put(settings, "do", step);
    Json tile = button_tile(std::move(style), "webcam.adjust", std::move(settings));
    return library_item(fmt::format("webcam_{}_{}_{}", camera.key, control, step), std::move(label), {},
                        std::move(tile));
}

}  // namespace morvik
