/*
 * Turns the Streamer.bot action list into library rows. One pass drops the disabled actions and
 * files the others into buckets by exact group name; the buckets are then put in order, and each
 * becomes a row. A fixed setup row always closes the group. Rows come from the list whether or not
 * Streamer.bot is connected; the connection only decides the note.
 */
#include "library/groups/streamerbot.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/common/outside_name.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

// Serves both as the row name for a blank group and as the name the sort puts first, so a group
// really called "Actions" shares the same bucket.
constexpr std::string_view kUngrouped = "Actions";

struct Bucket {
    std::string name;
    Json items = Json::array();
};

Json action_item(const StreamerbotAction& a, const KeySegments& ids) {
    Json settings = Json::object();
    settings["action"] = a.id;
    // The id finds the action; a name longer than the verb sends is left
    // out rather than cut, so the button never names another action.
    if (char_count(a.name) <= kStreamerbotNameMost) settings["name"] = a.name;
    // Only the label passes through outside_name; the settings keep the name as it came.
    return lib_tile_button("sb_" + ids.of(a.id), std::string(outside_name(a.name)), "bolt", "streamerbot.run",
                           std::move(settings));
}

}  // namespace

GroupBody streamerbot_group(const LibraryLateInputs& in) {
    const std::vector<StreamerbotAction>& actions = in.lists.streamerbot;
    std::vector<Bucket> buckets;
    // Holds positions rather than pointers, because a push_back may move the buckets.
    std::unordered_map<std::string, size_t> index;  // exact name -> bucket
    // Built over the whole list, disabled actions included, so switching one off does not change
    // the set the ids are drawn from.
    const KeySegments ids = key_segments_by_id("streamerbot.action", actions);
    for (const StreamerbotAction& a : actions) {
        if (!a.enabled) continue;
        std::string name = outside_name_blank(a.group) ? std::string(kUngrouped) : a.group;
        // buckets.size() is the position a new bucket is about to take. Groups "B", "", "B" make
        // bucket 0 "B" and bucket 1 "Actions", and the third action goes back to bucket 0.
        auto [it, fresh] = index.try_emplace(name, buckets.size());
        if (fresh) buckets.push_back(Bucket{std::move(name)});
        buckets[it->second].items.push_back(action_item(a, ids));
    }
    if (buckets.size() >= 2) {
        std::vector<std::pair<std::string, size_t>> keys;  // lower-cased name, bucket
        keys.reserve(buckets.size());
        for (size_t i = 0; i < buckets.size(); ++i) keys.emplace_back(unicode_lower(buckets[i].name), i);
        // false sorts before true, so "Actions" leads. "Games" and "games" compare equal here but
        // stay two buckets, in the order they first appeared.
        std::stable_sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
            const bool xa = buckets[x.second].name != kUngrouped;
            const bool ya = buckets[y.second].name != kUngrouped;
            if (xa != ya) return xa < ya;
            return x.first < y.first;
        });
        std::vector<Bucket> sorted;
        sorted.reserve(buckets.size());
        // The comparator reads the bucket names, so they may be moved out only once the sort is
        // done.
        for (const auto& k : keys) sorted.push_back(std::move(buckets[k.second]));
        buckets = std::move(sorted);
    }
    GroupBody body;
    const KeySegments group_ids("streamerbot.group", buckets, [](const Bucket& b) -> const std::string& { return b.name; });
    for (Bucket& b : buckets)
        body.rows.push_back(lib_sb_group_row(outside_name(b.name), group_ids.of(b.name), std::move(b.items)));
    Json any = Json::object();
    any["action"] = "";
    any["name"] = "";
    body.rows.push_back(library_row("sb_any", "Any action by name",
                                    Json::array({lib_tile_setup("sb_run", "Run an action", "bolt", "streamerbot.run",
                                                                std::move(any))})));
    // A missing connection outranks an empty list. When connected with only disabled actions there
    // is no note, since the list itself is not empty.
    if (!in.reads.streamerbot)
        body.note =
            "Streamer.bot isn't connected. Open Streamer.bot, or check its setup with the gear beside Streamer.bot. "
            "Your actions appear here once it is.";
    else if (actions.empty())
        body.note = "Streamer.bot has no actions yet. Make one there, and it appears here.";
    return body;
}

}  // namespace morvik
