#include "library/groups/homeassistant.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "library/tiles.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

struct RowKind {
    std::string_view name;
    std::vector<std::string_view> domains;
    std::string_view icon;
};

const std::vector<RowKind>& row_table() {
    static const std::vector<RowKind> rows = {
        {"Lights", {"light"}, "power"},
        {"Switches and plugs", {"switch"}, "power"},
        {"Fans", {"fan"}, "power"},
        {"Toggles", {"input_boolean"}, "check"},
        {"Locks", {"lock"}, "lock"},
        {"Blinds, doors and garages", {"cover"}, "launch"},
        {"Media players", {"media_player"}, "play_pause"},
        {"Thermostats", {"climate"}, "power"},
        {"Scenes", {"scene"}, "monitor"},
        {"Scripts", {"script"}, "bolt"},
        {"Buttons and Home Assistant automations", {"button", "input_button", "automation"}, "bolt"},
        {"Readings", {"sensor", "binary_sensor", "weather"}, "text"},
    };
    return rows;
}

Json label_style(std::string_view label, std::string_view icon) {
    Json style = Json::object();
    lib_put(style, "icon", icon);
    lib_put(style, "label", label);
    return style;
}

// A read-out's or a step's style: {"badge", "label"[, "icon"]}.
Json badged_style(std::string label, std::string_view badge, std::string_view icon = {}) {
    Json style = Json::object();
    lib_put(style, "badge", badge);
    if (!icon.empty()) lib_put(style, "icon", icon);
    lib_put(style, "label", std::move(label));
    return style;
}

// The items of one entity, by its domain.
void entity_items(const HaEntity& e, std::string_view domain, std::string_view icon, Json& items) {
    const std::string s = slug(e.entity_id);
    const std::string& n = e.name;
    const LibObjectRef ref{e.entity_id, n};
    auto call = [&](std::string_view word) {
        Json actions = Json::array();
        actions.get_ref<Json::array_t&>().push_back(lib_ha_call_action(ref, word));
        return actions;
    };
    auto key = [&](std::string_view field) { return "{ha.entity." + s + "." + std::string(field) + "}"; };
    if (domain == "scene" || domain == "script") {
        items.push_back(lib_tile_ha_entity(s, "", n, label_style(n, icon), call("run"), false));
    } else if (domain == "button" || domain == "input_button") {
        items.push_back(lib_tile_ha_entity(s, "", n, label_style(n, icon), call("press"), false));
    } else if (domain == "automation") {
        items.push_back(lib_tile_ha_entity(s, "", "Trigger " + n, label_style(n, icon), call("trigger"), true));
    } else if (domain == "sensor" || domain == "binary_sensor" || domain == "weather") {
        const std::string b = unicode_upper(n);
        items.push_back(lib_tile_ha_entity(s, "", n, badged_style(key("state"), b), Json::array(), false));
    } else if (domain == "media_player") {
        const std::string b = unicode_upper(n);
        items.push_back(lib_tile_ha_entity(s, "", n, label_style(n, "play_pause"), call("play_pause"), true));
        items.push_back(lib_tile_ha_entity(s, "_next", n + ": next",
                                           badged_style("Next", b, "next"), call("next"), false));
        items.push_back(lib_tile_ha_entity(s, "_playing", n + ": now playing", badged_style(key("title"), b),
                                           Json::array(), false));
    } else if (domain == "climate") {
        const std::string b = unicode_upper(n);
        items.push_back(lib_tile_ha_entity(s, "", n + ": temperature",
                                           badged_style(key("current") + "\u00b0", b), Json::array(), true));
        items.push_back(lib_tile_ha_entity(s, "_warmer", n + ": warmer", badged_style("Warmer", b),
                                           call("warmer"), false));
        items.push_back(lib_tile_ha_entity(s, "_cooler", n + ": cooler", badged_style("Cooler", b),
                                           call("cooler"), false));
    } else {
        items.push_back(lib_tile_ha_entity(s, "", n, label_style(n, icon), call("toggle"), true));
    }
}

}  // namespace

GroupBody homeassistant_group(const LibraryLateInputs& in) {
    const std::vector<HaEntity>& entities = in.lists.homeassistant;
    GroupBody body;
    for (const RowKind& row : row_table()) {
        // A row's entities first, so its list grows once: with hundreds of
        // entities each regrowth is a large block to copy and free.
        std::vector<std::pair<const HaEntity*, std::string_view>> mine;
        size_t n = 0;
        for (const HaEntity& e : entities) {
            std::string_view domain = std::string_view(e.entity_id).substr(0, e.entity_id.find('.'));
            if (std::find(row.domains.begin(), row.domains.end(), domain) == row.domains.end()) continue;
            mine.emplace_back(&e, domain);
            n += (domain == "media_player" || domain == "climate") ? 3 : 1;
        }
        Json items = lib_items_reserved(n);
        for (const auto& [e, domain] : mine) entity_items(*e, domain, row.icon, items);
        if (items.empty()) continue;
        body.rows.push_back(library_row("ha_" + std::string(row.domains.front()), std::string(row.name), std::move(items)));
    }
    Json any = Json::object();
    any["service"] = "";
    any["entity"] = "";
    any["data"] = "";
    body.rows.push_back(library_row(
        "ha_any", "Any service",
        Json::array({lib_tile_setup("ha_service", "Call a service", "bolt", "ha.service", std::move(any))})));
    if (!in.reads.homeassistant)
        body.note = "Home Assistant isn't connected. Check its setup with the gear beside Home Assistant. Your lights "
                    "and scenes appear here once it is.";
    else if (entities.empty())
        body.note = "Home Assistant has nothing a button can control or show yet.";
    return body;
}

}  // namespace morvik
