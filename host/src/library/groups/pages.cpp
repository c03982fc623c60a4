/*
 * Builds a single row of page buttons: three fixed items first, then one for each entry in the
 * inputs' page list. Tiles start as a bare labelled button and gain either a "down" trigger or an
 * "opens" member before being wrapped as library items. With no pages the row still holds the
 * three fixed items.
 */
#include "library/groups/pages.hpp"

#include "library/tiles.hpp"

namespace morvik {

namespace {

Json labelled_button(std::string_view label) {
    Json style = Json::object();
    style["label"] = label;
    Json tile = Json::object();
    tile["kind"] = "button";
    tile["style"] = std::move(style);
    return tile;
}

// A page move without settings.
Json move_item(std::string id, std::string label, std::string_view verb) {
    // The label is copied into the tile here, before it is moved into the library item below.
    Json tile = labelled_button(label);
    Json action = Json::object();
    action["action"] = verb;
    action["v"] = 1u;
    tile["triggers"]["down"] = Json::array({std::move(action)});
    return library_item(std::move(id), std::move(label), {}, std::move(tile));
}

}  // namespace

GroupBody pages_group(const LibraryInputs& in) {
    Json items = Json::array();
    items.push_back(move_item("deck_next", "Next page", "deck.next_page"));
    items.push_back(move_item("deck_prev", "Previous page", "deck.prev_page"));
    {
        Json tile = labelled_button("More");
        tile["opens"] = "*";
        items.push_back(library_item("deck_drawer", "Drawer", {}, std::move(tile)));
    }
    // A page with id "p1" and name "Main" becomes item "deck_go_p1", titled "Go to Main", on a
    // tile that reads just "Main".
    for (const auto& [id, name] : in.pages) {
        Json tile = labelled_button(name);
        Json settings = Json::object();
        settings["page"] = id;
        tile["triggers"] = lib_triggers_down("deck.go_page", std::move(settings));
        items.push_back(library_item("deck_go_" + id, "Go to " + name, {}, std::move(tile)));
    }
    GroupBody body;
    body.rows.push_back(library_row("pages_nav", "Move between pages", std::move(items)));
    return body;
}

}  // namespace morvik
