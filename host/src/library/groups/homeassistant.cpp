/*
 * Turns the entity list into library rows by walking a fixed table of row kinds and, for each
 * kind, scanning the whole list for entities whose domain belongs to it. The group function stores
 * a callback that writes the rows when it is run, and sets the note at once from the connection
 * state and the list. Inside the callback one set of text buffers passes from the row loop to the
 * entity writer and on to the item writer, each step overwriting what the last one left there. An
 * entity whose domain no row kind names gets no item.
 */
#include "library/groups/homeassistant.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "library/item_text.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

struct RowKind {
    std::string_view name;
    // The first domain also makes the row's id, so the row of buttons and automations is
    // "ha_button"; reordering the list changes that id.
    std::vector<std::string_view> domains;
    std::string_view icon;
};

const std::vector<RowKind>& row_table() {
    // Rows appear in this order. No domain stands in two rows, so an entity is written once at
    // most. A domain added here without a branch of its own in entity_items gets a plain toggle
    // button.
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

// Texts of one entity's items, built in buffers that keep their room from
// entity to entity.
struct EntityTexts {
    // The lambdas and the item writer hand out views into these strings, so a view holds only
    // until the same buffer is assigned again.
    std::string slug, id, label, style_label, when, badge;
};

// The entity's item with the id suffix: "ha_" + slug + suffix; "down" one
// "ha.call" with this word (none when empty); lit in amber while
// "ha.entity." + slug + ".on" when asked.
void entity_item(LibText& w, const HaEntity& e, EntityTexts& t, std::string_view suffix, std::string_view label,
                 std::optional<std::string_view> badge, std::string_view icon, std::string_view style_label,
                 std::string_view word, bool lit) {
    t.id.assign("ha_").append(t.slug).append(suffix);
    // Written only for a lit item; otherwise the buffer may still hold the key of an earlier item,
    // which is why the button below takes an empty view instead of t.when.
    if (lit) t.when.assign("ha.entity.").append(t.slug).append(".on");
    const LibField settings[] = {{"do", word}, {"entity", e.entity_id}, {"name", e.name}};
    w.button({.id = t.id, .label = label, .badge = badge, .icon = icon, .style_label = style_label,
              .when = lit ? std::string_view(t.when) : std::string_view(), .colour = kLitAmber,
              .verb = word.empty() ? std::string_view() : "ha.call", .settings = settings});
}

// The items of one entity, by its domain.
void entity_items(LibText& w, const HaEntity& e, std::string_view domain, std::string_view icon, EntityTexts& t) {
    // The publisher's segment; an entity the list gave none is alone in it.
    t.slug = e.key.empty() ? key_segment(e.entity_id) : e.key;
    const std::string& n = e.name;
    // Builds a live text for the tile: slug "hall" and field "state" give
    // "{ha.entity.hall.state}". The view points into t.style_label, so a second call changes what
    // the first returned.
    auto key = [&](std::string_view field) -> std::string_view {
        return t.style_label.assign("{ha.entity.").append(t.slug).append(".").append(field).append("}");
    };
    auto named = [&](std::string_view tail) -> std::string_view { return t.label.assign(n).append(tail); };
    if (domain == "scene" || domain == "script") {
        entity_item(w, e, t, "", n, std::nullopt, icon, n, "run", false);
    } else if (domain == "button" || domain == "input_button") {
        entity_item(w, e, t, "", n, std::nullopt, icon, n, "press", false);
    } else if (domain == "automation") {
        entity_item(w, e, t, "", t.label.assign("Trigger ").append(n), std::nullopt, icon, n, "trigger", true);
    } else if (domain == "sensor" || domain == "binary_sensor" || domain == "weather") {
        // A read-out's tile text is the live value, so the name moves to the badge to tell the
        // tiles apart.
        t.badge = unicode_upper(n);
        entity_item(w, e, t, "", n, t.badge, {}, key("state"), {}, false);
    } else if (domain == "media_player") {
        t.badge = unicode_upper(n);
        // No badge here, since the tile already shows the name; the two items after it show other
        // text and carry the name as badge.
        entity_item(w, e, t, "", n, std::nullopt, "play_pause", n, "play_pause", true);
        entity_item(w, e, t, "_next", named(": next"), t.badge, "next", "Next", "next", false);
        entity_item(w, e, t, "_playing", named(": now playing"), t.badge, {}, key("title"), {}, false);
    } else if (domain == "climate") {
        t.badge = unicode_upper(n);
        // Called for its effect on t.style_label, not for its result: the next line adds the
        // degree sign to that buffer, giving "{ha.entity.hall.current}°".
        key("current");
        t.style_label += "\u00b0";
        // The empty word leaves this item without a verb, so it shows the temperature and still
        // lights by the entity's "on" key.
        entity_item(w, e, t, "", named(": temperature"), t.badge, {}, t.style_label, {}, true);
        entity_item(w, e, t, "_warmer", named(": warmer"), t.badge, {}, "Warmer", "warmer", false);
        entity_item(w, e, t, "_cooler", named(": cooler"), t.badge, {}, "Cooler", "cooler", false);
    } else {
        // Takes what the branches above leave of the table: lights, switches, fans,
        // input_booleans, locks and covers.
        entity_item(w, e, t, "", n, std::nullopt, icon, n, "toggle", true);
    }
}

}  // namespace

GroupBody homeassistant_group(const LibraryLateInputs& in) {
    const std::vector<HaEntity>& entities = in.lists.homeassistant;
    GroupBody body;
    // The callback keeps a pointer to the caller's list, not a copy, so the inputs must outlive
    // the returned body's text.
    body.text = [list = &entities](LibText& w) {
        EntityTexts t;
        for (const RowKind& row : row_table()) {
            bool open = false;
            for (const HaEntity& e : *list) {
                // "light.kitchen" gives "light"; an id without a dot gives the whole id, because
                // find then returns npos.
                std::string_view domain = std::string_view(e.entity_id).substr(0, e.entity_id.find('.'));
                if (std::find(row.domains.begin(), row.domains.end(), domain) == row.domains.end()) continue;
                // The row opens at its first matching entity, so a kind with no entities leaves no
                // empty row. t.id is reused by the first item straight after.
                if (!open) w.row_open(t.id.assign("ha_").append(row.domains.front()));
                open = true;
                entity_items(w, e, domain, row.icon, t);
            }
            if (open) w.row_close(row.name);
        }
        // The fields start empty and the button is marked setup, for the user to fill in. This row
        // is written even when the list is empty.
        static const LibField any[] = {{"data", ""}, {"entity", ""}, {"service", ""}};
        w.row_open("ha_any");
        w.button({.id = "ha_service", .label = "Call a service", .icon = "bolt", .style_label = "Call a service",
                  .verb = "ha.service", .settings = any, .setup = true});
        w.row_close("Any service");
    };
    // A missing connection takes precedence over an empty list. Either way just the note is chosen
    // here; entities still in the list are written as rows.
    if (!in.reads.homeassistant)
        body.note = "Home Assistant isn't connected. Check its setup with the gear beside Home Assistant. Your lights "
                    "and scenes appear here once it is.";
    else if (entities.empty())
        body.note = "Home Assistant has nothing a button can control or show yet.";
    return body;
}

}  // namespace morvik
