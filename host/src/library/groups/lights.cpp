/*
 * Writes one row per light through a single row writer, which serves both the whole group and the
 * build of one light's row. The group stores a callback over the caller's list and reuses one set
 * of text buffers for all lights; the single build collects the writer's output as Json and takes
 * out the row. Within a row, the item ids, live keys and settings all use the entry's own id.
 */
#include "library/groups/lights.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "library/item_text.hpp"

namespace morvik {

namespace {

constexpr size_t kEntriesMax = 200;
// With both caps reached, a light has one power button, one fader, three presets and 60 scenes: 65
// items, and 200 lights make 13,000.
constexpr size_t kScenesMax = 60;
constexpr std::string_view kAmber = "#F59E0B";

struct Preset {
    std::string_view word;
    std::string_view label;
    std::string_view colour;
    // Chooses which settings the button sends: kelvin in "white" mode, or the colour in "color"
    // mode. For a white preset the colour is just the tile's background, and for the others kelvin
    // is not sent.
    bool white;
    int kelvin;
};
constexpr Preset kPresets[] = {
    {"warm", "Warm white", "#F59E0B", true, 2700},
    {"daylight", "Daylight", "#E4E4E7", true, 6500},
    {"color", "Purple", "#8B5CF6", false, 0},
};

// Texts of one light's items, built in buffers that keep their room from
// item to item.
struct LightTexts {
    // Texts that go into the same call need separate buffers; the fader, for one, uses id, from
    // and read together.
    std::string id, label, when, read, from, badge, lower;
};

void light_row_write(LibText& w, const LightEntry& e, LightTexts& t) {
    const std::string& id = e.id;
    const std::string& n = e.name;
    // Returns the buffer itself so a caller can append more: id "desk" with "_" and then "warm"
    // gives "light_desk_warm". The next call overwrites it.
    auto item_id = [&](std::string_view tail) -> std::string& {
        return t.id.assign("light_").append(id).append(tail);
    };
    w.row_open(item_id(""));

    const LibField power[] = {{"do", "toggle"}, {"light", e.id}, {"name", e.name}};
    w.button({.id = item_id("_power"), .label = t.label.assign(n).append(" on or off"), .size = {1, 1},
              .icon = "power", .style_label = n, .when = t.when.assign("light.").append(id).append(".on"),
              .colour = kAmber, .verb = "light.power", .settings = power});

    const LibField level[] = {{"light", e.id}, {"name", e.name}};
    w.fader({.id = item_id("_level"), .label = "Brightness", .dir = "side", .hue = kAmber, .style_label = n,
             .label_from = t.from.assign("light.").append(id).append(".name"),
             .read = t.read.assign("light.").append(id).append(".level"), .verb = "light.level",
             .settings = level});

    // Made once before the loop, as the three presets share it.
    t.badge = unicode_upper(n);
    for (const Preset& p : kPresets) {
        // Both arrays are built each time because the settings are passed as a span, which needs
        // an array that lives through the call.
        const LibField white[] = {{"kelvin", p.kelvin}, {"light", e.id}, {"mode", "white"}, {"name", e.name}};
        const LibField colour[] = {{"color", p.colour}, {"light", e.id}, {"mode", "color"}, {"name", e.name}};
        t.lower = unicode_lower(p.label);
        w.button({.id = item_id("_").append(p.word), .label = t.label.assign(n).append(": ").append(t.lower),
                  .size = {1, 1}, .badge = t.badge, .bg = p.colour, .style_label = p.label, .verb = "light.color",
                  .settings = p.white ? std::span<const LibField>(white) : std::span<const LibField>(colour)});
    }

    // Up to 60 a light and 200 lights: 13,000 of them at the caps.
    const KeySegments scene_ids("light.scene", e.scenes, [](const auto& s) -> const std::string& { return s.first; });
    // Scenes past the cap are left out, though scene_ids above was made from the full list.
    for (size_t i = 0; i < e.scenes.size() && i < kScenesMax; ++i) {
        const auto& [scene_id, scene_name] = e.scenes[i];
        const LibField s[] = {{"light", e.id}, {"name", e.name}, {"scene", scene_id}, {"scene_name", scene_name}};
        w.button({.id = item_id("_scene_").append(scene_ids.of(scene_id)), .label = scene_name, .icon = "bolt",
                  .style_label = scene_name, .verb = "light.scene", .settings = s});
    }
    w.row_close(n);
}

}  // namespace

Json light_items_build(const LightEntry& e) {
    Json rows = lib_rows_json([&e](LibText& w) {
        LightTexts t;
        light_row_write(w, e, t);
    });
    // The writer's single row is moved out of the array; an empty array gives a null Json.
    return rows.empty() ? Json() : std::move(rows[0]);
}

GroupBody lights_group(const LibraryLateInputs& in) {
    GroupBody body;
    const std::vector<LightEntry>& entries = in.lists.lights;
    const size_t count = std::min(entries.size(), kEntriesMax);
    // The callback holds a pointer to the list and a count taken now, so the list must stay alive
    // and must not shrink before the text is written.
    body.text = [list = &entries, count](LibText& w) {
        LightTexts t;
        for (size_t i = 0; i < count; ++i) light_row_write(w, (*list)[i], t);
    };
    if (entries.empty()) body.note = "No lights added yet. Use the gear beside Lights to find the lights on your network.";
    return body;
}

}  // namespace morvik
