/*
 * Turns the copied Firebot lists into rows in a fixed order: presets, a row per counter, timers, a
 * row per queue, then variables. Key segments made from the ids go into item ids and state keys,
 * while the button settings keep the real id and name. An empty list adds no row, except that the
 * variables row follows the connection instead. The note is chosen last, from the connection and
 * the same lists.
 */
#include "library/groups/firebot.hpp"

#include <unordered_set>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/firebot/keys.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

// A null `triggers` leaves the key out of the tile instead of writing it as null.
Json badged_tile(std::string label, std::string badge, Json triggers) {
    Json style = Json::object();
    style["label"] = std::move(label);
    style["badge"] = std::move(badge);
    Json tile = Json::object();
    tile["kind"] = "button";
    tile["style"] = std::move(style);
    if (!triggers.is_null()) tile["triggers"] = std::move(triggers);
    return tile;
}

// The row's three items share the segment `s`, which keeps their ids apart from those of other
// queues. Only the pause button has a lasting state to show, so it alone is lit.
Json queue_row(const FirebotQueue& q, const KeySegments& ids) {
    const std::string s = ids.of(q.id);
    const LibObjectRef ref{q.id, q.name};
    const std::string lower = unicode_lower(q.name);
    // The lower-case copy serves the test only, and the row keeps the name's own case: "Song
    // Queue" stays as it is, "Alerts" becomes "Alerts queue".
    std::string row_name = lower.ends_with("queue") ? q.name : q.name + " queue";
    Json items = Json::array();
    Json pause = badged_tile(q.name, "PAUSE", lib_firebot_queue_settings(ref, "toggle"));
    pause["feedback"] = lib_feedback_when("firebot.queue." + s + ".paused", kLitAmber);
    items.push_back(library_item("fb_queue_" + s + "_pause", "Pause or resume " + q.name, {}, std::move(pause)));
    items.push_back(library_item("fb_queue_" + s + "_clear", "Clear " + q.name, {},
                                 badged_tile(q.name, "CLEAR", lib_firebot_queue_settings(ref, "clear"))));
    items.push_back(lib_tile_label("fb_queue_" + s + "_waiting", "Show what waits in " + q.name,
                                   "{firebot.queue." + s + ".waiting} waiting", q.name));
    return library_row("fb_queue_" + s, std::move(row_name), std::move(items));
}

// Adding and taking are one operation, "add", with 1 and -1, while reset is "set" with 0: from 5
// the buttons lead to 6, 4 and 0.
Json counter_row(const FirebotCounter& c, const KeySegments& ids) {
    const std::string s = ids.of(c.id);
    const LibObjectRef ref{c.id, c.name};
    Json items = Json::array();
    items.push_back(lib_tile_firebot_counter(s, ref, "add", "Add 1 to " + c.name, "+1", 1, "add"));
    items.push_back(lib_tile_firebot_counter(s, ref, "take", "Take 1 from " + c.name, "-1", -1, "add"));
    items.push_back(lib_tile_firebot_counter(s, ref, "reset", "Reset " + c.name, "RESET", 0, "set"));
    items.push_back(lib_tile_label("fb_" + s + "_show", "Show " + c.name, "{firebot.counter." + s + ".value}", c.name));
    return library_row("fb_counter_" + s, c.name, std::move(items));
}

}  // namespace

Json firebot_preset_items_build(const std::vector<FirebotPreset>& presets) {
    Json items = lib_items_reserved(presets.size());
    const KeySegments ids("firebot.preset", presets, [](const FirebotPreset& p) -> const std::string& { return p.id; });
    for (const FirebotPreset& p : presets) {
        Json args = Json::object();
        // Each argument name becomes a key with an empty value to be filled in; a name listed
        // twice still gives one key.
        for (const std::string& a : p.args) args[a] = "";
        Json settings = Json::object();
        settings["preset"] = p.id;
        settings["name"] = p.name;
        settings["args"] = std::move(args);
        Json item = lib_tile_button("fb_preset_" + ids.of(p.id), p.name, "bolt", "firebot.preset", std::move(settings));
        // Only a preset with arguments is marked, since one without has nothing to fill in.
        if (!p.args.empty()) item["setup"] = true;
        items.push_back(std::move(item));
    }
    return items;
}

Json firebot_timer_items_build(const std::vector<FirebotTimer>& timers) {
    Json items = lib_items_reserved(timers.size());
    const KeySegments ids("firebot.timer", timers, [](const FirebotTimer& t) -> const std::string& { return t.id; });
    for (const FirebotTimer& t : timers) {
        const std::string s = ids.of(t.id);
        Json settings = Json::object();
        settings["timer"] = t.id;
        settings["name"] = t.name;
        settings["do"] = "toggle";
        // The press sends "toggle", but the light follows the timer's own ".on" key, so it stays
        // right when the timer is switched elsewhere.
        items.push_back(lib_tile_button("fb_timer_" + s, t.name, "power", "firebot.timer", std::move(settings),
                                        LitPair{"firebot.timer." + s + ".on", std::string(kLitGreen)}));
    }
    return items;
}

GroupBody firebot_group(const LibraryLateInputs& in) {
    const FirebotLists& l = in.lists.firebot;
    const bool connected = in.reads.firebot;
    GroupBody body;
    // These segments serve the counters, queues and variables; the preset and timer builders make
    // their own from the list they are given.
    const FirebotKeys ids = firebot_keys(l);
    if (!l.presets.empty())
        body.rows.push_back(library_row("fb_presets", "Preset effect lists", firebot_preset_items_build(l.presets)));
    for (const FirebotCounter& c : l.counters) body.rows.push_back(counter_row(c, ids.counters));
    if (!l.timers.empty()) body.rows.push_back(library_row("fb_timers", "Timers", firebot_timer_items_build(l.timers)));
    for (const FirebotQueue& q : l.queues) body.rows.push_back(queue_row(q, ids.queues));
    // The row appears even when there are no variables yet, because its first item is the button
    // for setting one, with name and text left empty for the user.
    if (connected) {
        Json set = Json::object();
        set["variable"] = "";
        set["text"] = "";
        Json items = Json::array({lib_tile_setup("fb_set_var", "Set a custom variable", "text", "firebot.variable",
                                                 std::move(set))});
        std::unordered_set<std::string> seen;
        for (const FirebotVariable& v : l.variables) {
            std::string s = ids.variables.of(v.name);
            // Two variables with the same segment would share one item id and one state key, so
            // the first in the list keeps it and later ones are dropped.
            if (!seen.insert(s).second) continue;
            items.push_back(lib_tile_label("fb_var_" + s, "Show " + v.name, "{firebot.var." + s + ".value}", v.name));
        }
        body.rows.push_back(library_row("fb_vars", "Custom variables", std::move(items)));
    }
    // The connection is tested first, because empty lists say nothing about Firebot while it is
    // away. Variables are not part of the second test: with variables alone, the note about having
    // no lists, counters, timers or queues still shows.
    if (!connected)
        body.note =
            "Firebot isn't connected. Open Firebot, or check its setup with the gear beside Firebot. Your preset effect "
            "lists, counters and timers appear here once it is.";
    else if (l.presets.empty() && l.counters.empty() && l.timers.empty() && l.queues.empty())
        body.note =
            "Firebot has no preset effect lists, counters, timers or queues yet. Make them in Firebot and they appear "
            "here.";
    return body;
}

}  // namespace morvik
