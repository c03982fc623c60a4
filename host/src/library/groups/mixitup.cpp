#include "library/groups/mixitup.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "deck/deck_names.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

Json command_item(const MixitupCommand& c, const KeySegments& ids) {
    Json settings = Json::object();
    settings["command"] = c.ID;
    settings["name"] = c.Name;
    settings["args"] = "";
    return lib_tile_button("mu_cmd_" + ids.of(c.ID), c.Name, "bolt", "mixitup.run", std::move(settings));
}

}  // namespace

GroupBody mixitup_group(const LibraryLateInputs& in) {
    const MixitupLists& l = in.lists.mixitup;
    const bool connected = in.reads.mixitup;
    GroupBody body;
    // The list comes sorted by Type without regard to case, so Types that
    // differ only in case may interleave (Chat, chat, Chat): a Type that
    // already has its row gets no second one, and its row holds every
    // command of that exact Type. One pass, kinds in first-seen order.
    std::vector<std::pair<std::string_view, Json>> kinds;
    std::unordered_map<std::string_view, size_t> kind_of;
    const KeySegments command_ids("mixitup.command", l.commands, [](const MixitupCommand& c) -> const std::string& { return c.ID; });
    for (const MixitupCommand& c : l.commands) {
        auto [it, fresh] = kind_of.try_emplace(c.Type, kinds.size());
        if (fresh) kinds.emplace_back(c.Type, Json::array());
        kinds[it->second].second.push_back(command_item(c, command_ids));
    }
    const KeySegments kind_ids("mixitup.kind", kinds, [](const auto& k) { return k.first; });
    for (auto& [type, items] : kinds)
        body.rows.push_back(library_row("mixitup_kind_" + kind_ids.of(type), std::string(type), std::move(items)));
    if (connected) {
        Json settings = Json::object();
        settings["command"] = "";
        settings["name"] = "";
        settings["do"] = "toggle";
        body.rows.push_back(library_row(
            "mixitup_more", "More",
            Json::array({lib_tile_setup("mu_state", "Turn a command on or off", "power", "mixitup.state",
                                        std::move(settings))})));
    }
    const KeySegments counter_ids("mixitup.counter", l.counters, [](const MixitupCounter& c) -> const std::string& { return c.Name; });
    std::unordered_set<std::string> seen;
    for (const MixitupCounter& c : l.counters) {
        const std::string s = counter_ids.of(c.Name);
        if (!seen.insert(s).second) continue;  // a name listed twice: one row, as one set of keys
        Json items = Json::array();
        items.push_back(lib_tile_mixitup_counter(s, c.Name, "add", "Add 1 to " + c.Name, "+1", 1, "add"));
        items.push_back(lib_tile_mixitup_counter(s, c.Name, "take", "Take 1 from " + c.Name, "-1", -1, "add"));
        items.push_back(lib_tile_mixitup_counter(s, c.Name, "reset", "Reset " + c.Name, "RESET", 0, "reset"));
        items.push_back(
            lib_tile_label("mu_" + s + "_show", "Show " + c.Name, "{mixitup.counter." + s + ".value}", c.Name));
        body.rows.push_back(library_row("mixitup_counter_" + s, c.Name, std::move(items)));
    }
    if (!connected)
        body.note =
            "Mix It Up isn't connected. Open it, and in its Services, click Connect beside Developer API. Then check "
            "its setup with the gear beside Mix It Up.";
    else if (l.commands.empty())
        body.note = "Mix It Up has no commands yet. Make them in Mix It Up and they appear here.";
    return body;
}

}  // namespace morvik
