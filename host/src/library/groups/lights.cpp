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
    s["light"] = e.id;
    s["name"] = e.name;
    return s;
}

Json button(std::string id, std::string label, Json style, std::string_view verb, Json settings, Json feedback) {
    Json tile = Json::object();
    tile["kind"] = "button";
    tile["style"] = std::move(style);
    tile["triggers"] = Json{{"down", Json::array({lib_action(verb, std::move(settings))})}};
    if (!feedback.is_null()) tile["feedback"] = std::move(feedback);
    return library_item(std::move(id), std::move(label), {1, 1}, std::move(tile));
}

}  // namespace

Json light_items_build(const LightEntry& e) {
    const std::string& id = e.id;
    const std::string& n = e.name;
    Json items = lib_items_reserved(5 + std::min(e.scenes.size(), kScenesMax));

    Json power = light_settings(e);
    power["do"] = "toggle";
    items.push_back(button("light_" + id + "_power", n + " on or off", Json{{"label", n}, {"icon", "power"}},
                           "light.power", std::move(power), lib_feedback_when("light." + id + ".on", kAmber)));

    Json tile = Json::object();
    tile["kind"] = "fader";
    tile["style"] = Json{{"label", n}, {"dir", "side"}, {"hue", kAmber}};
    tile["label_from"] = "light." + id + ".name";
    tile["value"] = Json{{"read", "light." + id + ".level"}, {"write", lib_action("light.level", light_settings(e))}};
    items.push_back(library_item("light_" + id + "_level", "Brightness", {5, 1}, std::move(tile)));

    const std::string badge = unicode_upper(n);
    for (const Preset& p : kPresets) {
        Json s = light_settings(e);
        s["mode"] = p.white ? "white" : "color";
        if (p.white) s["kelvin"] = p.kelvin;
        else s["color"] = p.colour;
        items.push_back(button("light_" + id + "_" + std::string(p.word), n + ": " + unicode_lower(p.label),
                               Json{{"label", p.label}, {"bg", p.colour}, {"badge", badge}}, "light.color", std::move(s),
                               nullptr));
    }

    for (size_t i = 0; i < e.scenes.size() && i < kScenesMax; ++i) {
        const auto& [scene_id, scene_name] = e.scenes[i];
        Json s = light_settings(e);
        s["scene"] = scene_id;
        s["scene_name"] = scene_name;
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
    for (size_t i = 0; i < entries.size() && i < kEntriesMax; ++i) body.rows.push_back(light_items_build(entries[i]));
    if (entries.empty()) body.note = "No lights added yet. Use the gear beside Lights to find the lights on your network.";
    return body;
}

}  // namespace morvik
