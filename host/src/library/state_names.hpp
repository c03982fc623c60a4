#pragma once
// Live objects the integrations publish as named state entries (a prefix, the
// object's id and ".name", holding its name as text): the matcher, the pairs
// of one prefix in name order, the webcams, one button per pair, and the PC
// statistics read-outs whose labels show live values.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"

namespace morvik {

struct StateTree;

struct NamePair {
    std::string id;
    std::string name;
};

// (id, name) when `key` is prefix + id + ".name" and holds text.
std::optional<NamePair> lib_state_name_entry(std::string_view prefix, const StateTree& t, std::string_view key);
// Every pair of the prefix, in key order.
std::vector<NamePair> state_name_pairs(const StateTree& t, std::string_view prefix);
// Stable, by the names lower-cased (full Unicode) and compared byte by byte;
// `name_of` gives an element's name.
template <class T, class NameOf>
void by_name_sort(std::vector<T>& list, NameOf name_of) {
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) keys.emplace_back(unicode_lower(name_of(list[i])), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<T> sorted;
    sorted.reserve(list.size());
    for (auto& key : keys) sorted.push_back(std::move(list[key.second]));
    list = std::move(sorted);
}
void name_pairs_sort(std::vector<NamePair>& pairs);
// The cameras under "webcam.", in name order.
std::vector<NamePair> lib_webcam_names(const StateTree& t);
// One button per pair of the prefix, in name order: id prefix + "_" + id,
// {setting key: name}, lit green while prefix + id + ".on"; its label is the
// name as an outside name is shown (`outside_name`).
Json lib_items_from_state_names(const StateTree& t, std::string_view prefix, std::string_view id_prefix,
                                std::string_view verb, std::string_view setting_key, std::string_view icon);
// The same from pairs already read (in key order) and sorted here.
Json lib_items_from_name_pairs(std::vector<NamePair> pairs, std::string_view prefix, std::string_view id_prefix,
                               std::string_view verb, std::string_view setting_key, std::string_view icon);

// One statistic: its key, the item's label and the tile's label template.
struct StatsRow {
    std::string_view key;
    std::string_view label;
    std::string_view tile_label;
};
// The nine statistics of the PC stats row, in order.
std::span<const StatsRow> pc_stats_rows();
// One read-out item per row: "pc_stats_" + key, style {"label": template}.
Json stats_items_build(std::span<const StatsRow> rows);

}  // namespace morvik
