#pragma once
// The served pages of a deck: every page this host can serve, compiled for
// surfaces that show pages, in the order they list them (the Mixer page, the
// Persona page, then the rest in document order), with the pages document,
// the strip and the page that opens first. Tiles that name a persona voice
// that cannot be used now are withheld, and their why texts kept for the
// deck editor. A pure function of the deck and a persona snapshot.
#include <memory>

#include "core/json.hpp"
#include "deck/deck.hpp"
#include "pages/served.hpp"

namespace morvik {

struct PersonaSnapshot;

// Never fails: a page of a kind this host does not serve is logged and left out.
ServedPages serve_pages(const Deck& deck, const PersonaSnapshot& snapshot);
// The same over a shared deck: the compiled controls share its tiles'
// trigger lists (and so keep it alive) instead of copying them.
ServedPages serve_pages(const std::shared_ptr<const Deck>& deck, const PersonaSnapshot& snapshot);

// Tile id -> why text over every served page, then the withheld tiles; a
// later entry for an id replaces an earlier one.
Json served_texts_map(const ServedPages& served);

// The app ids of a page's "apps" setting, normalised, empty ones left out.
std::vector<std::string> page_apps(const Page& page);

// The page follows apps: "app_only" true and a non-empty app list.
bool page_app_only(const Page& page);

// Pinned to every custom page: "pinned" true and neither "in_drawer" nor "opens".
bool tile_is_pinned(const Control& tile);

}  // namespace morvik
