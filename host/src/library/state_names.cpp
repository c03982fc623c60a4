/*
 * Finds named things in the state tree by keys of the form prefix, id, ".name", and turns them
 * into library buttons. The scan yields pairs of id and name, which are sorted by name before they
 * become items or a list of webcams. A separate part holds the fixed table of PC statistics and
 * builds its display tiles from whichever rows it is given.
 */
#include "library/state_names.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "integrations/common/outside_name.hpp"
#include "library/tiles.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

constexpr std::string_view kNameSuffix = ".name";

}  // namespace

// Reads a single key as a pair, by the same tests that `state_name_pairs` applies to a whole
// range; a change to one belongs in the other.
std::optional<NamePair> lib_state_name_entry(std::string_view prefix, const StateTree& t, std::string_view key) {
    // The length test stops prefix and suffix from sharing a dot. "webcam.name" has 11 characters
    // but "webcam." and ".name" need 12, and without the test the id's length would wrap below
    // zero. "webcam.3.name" has 13, which leaves the one-character id "3".
    if (!key.starts_with(prefix) || key.size() < prefix.size() + kNameSuffix.size() || !key.ends_with(kNameSuffix))
        return std::nullopt;
    const Json* v = state_get(t, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view id = key.substr(prefix.size(), key.size() - prefix.size() - kNameSuffix.size());
    return NamePair{std::string(id), v->get<std::string>()};
}

std::vector<NamePair> state_name_pairs(const StateTree& t, std::string_view prefix) {
    std::vector<NamePair> pairs;
    // Keys with the same prefix lie together in the ordered map, so the scan starts at the first
    // and ends at the first key without it. The pairs come out in key order, not name order.
    for (auto it = t.values.lower_bound(prefix); it != t.values.end() && it->first.starts_with(prefix); ++it) {
        const std::string& key = it->first;
        if (key.size() < prefix.size() + kNameSuffix.size() || !std::string_view(key).ends_with(kNameSuffix))
            continue;
        // A name that isn't text is passed over, and the scan goes on.
        if (!it->second.is_string()) continue;
        std::string_view id = std::string_view(key).substr(prefix.size(), key.size() - prefix.size() - kNameSuffix.size());
        pairs.push_back(NamePair{std::string(id), it->second.get<std::string>()});
    }
    return pairs;
}

void name_pairs_sort(std::vector<NamePair>& pairs) {
    by_name_sort(pairs, [](const NamePair& p) -> const std::string& { return p.name; });
}

std::vector<NamePair> lib_webcam_names(const StateTree& t) {
    std::vector<NamePair> cams = state_name_pairs(t, "webcam.");
    name_pairs_sort(cams);
    return cams;
}

Json lib_items_from_state_names(const StateTree& t, std::string_view prefix, std::string_view id_prefix,
                                std::string_view verb, std::string_view setting_key, std::string_view icon) {
    return lib_items_from_name_pairs(state_name_pairs(t, prefix), prefix, id_prefix, verb, setting_key, icon);
}

// Takes the pairs by value, so sorting and moving from them leaves the caller's list alone.
Json lib_items_from_name_pairs(std::vector<NamePair> pairs, std::string_view prefix, std::string_view id_prefix,
                               std::string_view verb, std::string_view setting_key, std::string_view icon) {
    name_pairs_sort(pairs);
    Json items = Json::array();
    for (NamePair& p : pairs) {
        Json settings = Json::object();
        // The setting keeps the name exactly as the state has it, while the visible label goes
        // through `outside_name`.
        settings[std::string(setting_key)] = p.name;
        // The lit key sits beside the name key: prefix "webcam." and id "3" give "webcam.3.on".
        std::string when = std::string(prefix) + p.id + ".on";
        items.push_back(lib_tile_button_owned(std::string(id_prefix) + "_" + p.id, std::string(outside_name(p.name)),
                                              icon, verb, std::move(settings),
                                              LitPair{std::move(when), std::string(kLitGreen)}));
    }
    return items;
}

std::span<const StatsRow> pc_stats_rows() {
    // The literals are split after \xB0 because C and F are hex digits and would be read as part
    // of the escape; the two bytes are the degree sign in UTF-8. The array is static, so the
    // returned span stays valid.
    static constexpr std::array<StatsRow, 9> kRows = {{
        {"cpu", "CPU load", "CPU {stats.cpu}%"},
        {"memory", "Memory in use", "RAM {stats.memory}%"},
        {"memory_gb", "Memory used (GB)", "RAM {stats.memory_gb} GB"},
        {"gpu", "GPU load", "GPU {stats.gpu}%"},
        {"gpu_temp", "GPU temperature (NVIDIA, \xC2\xB0" "C)", "GPU {stats.gpu_temp}\xC2\xB0" "C"},
        {"gpu_temp_f", "GPU temperature (NVIDIA, \xC2\xB0" "F)", "GPU {stats.gpu_temp_f}\xC2\xB0" "F"},
        {"download", "Download speed", "Down {stats.download}"},
        {"upload", "Upload speed", "Up {stats.upload}"},
        {"disk_free", "Disk space free", "{stats.disk_free} GB free"},
    }};
    return kRows;
}

Json stats_items_build(std::span<const StatsRow> rows) {
    Json items = Json::array();
    for (const StatsRow& r : rows) {
        Json style = Json::object();
        // The label goes in with its braces unfilled, and the tile gets no triggers: it shows a
        // value and has no action of its own.
        style["label"] = r.tile_label;
        Json tile = Json::object();
        tile["kind"] = "button";
        tile["style"] = std::move(style);
        items.push_back(library_item("pc_stats_" + std::string(r.key), std::string(r.label), {}, std::move(tile)));
    }
    return items;
}

}  // namespace morvik
