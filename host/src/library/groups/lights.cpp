#include "library/groups/lights.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

constexpr size_t kEntriesMax = 200;
constexpr size_t kScenesMax = 60;
constexpr std::string_view kAmber = "#F59E0B";

struct Preset {
    std::string_view word;
    std::string_view label;
    std::string_view colour;
    bool white;
    int kelvin;
};
constexpr Preset kPresets[] = {
    {"warm", "Warm white", "#F59E0B", true, 2700},
    {"daylight", "Daylight", "#E4E4E7", true, 6500},
    {"color", "Purple", "#8B5CF6", false, 0},
};

Json light_settings(const LightEntry& e) {
    Json s = Json::object();
    lib_put(s, "light", e.id);
    lib_put(s, "name", e.name);
    return s;
}

Json button(std::string id, std::string label, Json style, std::string_view verb, Json settings, Json feedback) {
    Json tile = Json::object();
    if (!feedback.is_null()) lib_put(tile, "feedback", std::move(feedback));
    lib_put(tile, "kind", "button");
    lib_put(tile, "style", std::move(style));
    lib_put(tile, "triggers", lib_triggers_down(verb, std::move(settings)));
    return library_item(std::move(id), std::move(label), {1, 1}, std::move(tile));
}

Json style_of(std::string_view label, std::string_view icon) {
    Json style = Json::object();
    lib_put(style, "icon", icon);
    lib_put(style, "label", label);
    return style;
}

}  // namespace

Json light_items_build(const LightEntry& e) {
    const std::string& id = e.id;
    const std::string& n = e.name;
    Json items = lib_items_reserved(5 + std::min(e.scenes.size(), kScenesMax));

    Json power = Json::object();
    lib_put(power, "do", "toggle");
    lib_put(power, "light", e.id);
    lib_put(power, "name", e.name);
    items.push_back(button("light_" + id + "_power", n + " on or off", style_of(n, "power"),
                           "light.power", std::move(power), lib_feedback_when("light." + id + ".on", kAmber)));

    Json fader_style = Json::object();
    lib_put(fader_style, "dir", "side");
    lib_put(fader_style, "hue", kAmber);
    lib_put(fader_style, "label", n);
    Json value = Json::object();
    lib_put(value, "read", "light." + id + ".level");
    lib_put(value, "write", lib_action("light.level", light_settings(e)));
    Json tile = Json::object();
    lib_put(tile, "kind", "fader");
    lib_put(tile, "label_from", "light." + id + ".name");
    lib_put(tile, "style", std::move(fader_style));
    lib_put(tile, "value", std::move(value));
    items.push_back(library_item("light_" + id + "_level", "Brightness", {5, 1}, std::move(tile)));

    const std::string badge = unicode_upper(n);
    for (const Preset& p : kPresets) {
        Json s = Json::object();
        if (!p.white) lib_put(s, "color", p.colour);
        if (p.white) lib_put(s, "kelvin", p.kelvin);
        lib_put(s, "light", e.id);
        lib_put(s, "mode", p.white ? "white" : "color");
        lib_put(s, "name", e.name);
        Json style = Json::object();
        lib_put(style, "badge", badge);
        lib_put(style, "bg", p.colour);
        lib_put(style, "label", p.label);
        items.push_back(button("light_" + id + "_" + std::string(p.word), n + ": " + unicode_lower(p.label),
                               std::move(style), "light.color", std::move(s), nullptr));
    }

    for (size_t i = 0; i < e.scenes.size() && i < kScenesMax; ++i) {
        const auto& [scene_id, scene_name] = e.scenes[i];
        Json s = light_settings(e);
        lib_put(s, "scene", scene_id);
        lib_put(s, "scene_name", scene_name);
        // Up to 60 a light and 200 lights: the plain button builder, which
        // adds members in key order, keeps 13,000 of them quick.
        items.push_back(lib_tile_button("light_" + id + "_scene_" + slug(scene_id), scene_name, "bolt", "light.scene",
                                        std::move(s)));
    }
    return library_row("light_" + id, n, std::move(items));
}

GroupBody lights_group(const LibraryLateInputs& in) {
    GroupBody body;
    const std::vector<LightEntry>& entries = in.lists.lights;
    const size_t count = std::min(entries.size(), kEntriesMax);
    body.rows.get_ref<Json::array_t&>().reserve(count);
    for (size_t i = 0; i < count; ++i) body.rows.push_back(light_items_build(entries[i]));
    if (entries.empty()) body.note = "No lights added yet. Use the gear beside Lights to find the lights on your network.";
    return body;
}

}  // namespace morvik
