#pragma once
// What the 16 ms tick and the start-up do for the Bench's deck: hand the
// deck waiting in `next_deck` to the surfaces once no surface holds a control
// down, move the decks to the engine's numbering of hardware outputs, serve
// the pages again when the state changed them, and remember across runs that
// the engine was seen on this PC (the seen marker file).
#include <cstdint>
#include <filesystem>
#include <optional>

#include "deck/deck.hpp"
#include "pages/persona.hpp"
#include "pages/served.hpp"
#include "surface/tick.hpp"

namespace morvik {

struct IntegrationHub;
struct StateTree;

// The seen marker's exact bytes.
inline constexpr std::string_view kSeenMarkerText = "{\"seen\": true}\n";
// The seen marker holds a few bytes: a larger file is never read.
inline constexpr std::uintmax_t kSeenMarkerFileMax = std::uintmax_t{1} << 20;

// True when an open surface session holds a control down.
bool any_surface_holding(IntegrationHub& hub);

// The hand-over of `next_deck`; true when a deck was handed over.
bool hw_outputs_sync(IntegrationHub& hub);
// The same, then what the deck it replaced held goes back to the system on
// the work pool. The tick makes it each beat; a save makes it at once, so
// the deck it answers for is the one presses use.
bool deck_hand_over(IntegrationHub& hub);
// Settles the saved deck with this PC's key memory (`deck_keys_settle`):
// when that changed it, saves it (when the deck is the store's) and hands
// it to the devices when its bindings moved.
void deck_keys_carry(IntegrationHub& hub);
// Moves the saved deck (once, with a save) and the deck on its way to the
// surfaces to the engine's count of hardware outputs.
void deck_numbering_migrate(IntegrationHub& hub);
// Serves the pages again; true when new pages were left in `next_deck`.
// Pages served (by `served_make`) against the persona picture of now are
// not served again: nothing they are made from moved.
bool pages_refresh_if_changed(IntegrationHub& hub);
// The deck's pages served against `persona`, remembering that picture.
std::shared_ptr<const ServedPages> served_make(const Deck& deck, PersonaSnapshot persona);
std::shared_ptr<const ServedPages> served_make(const std::shared_ptr<const Deck>& deck, PersonaSnapshot persona);
// True when `served` was made by `served_make` against a picture equal to `persona`.
bool served_against(const std::shared_ptr<const ServedPages>& served, const PersonaSnapshot& persona);
// Stores each tile's availability from the served pages.
void tile_avail_publish(StateTree& tree, const ServedPages& served);

// Reads the marker at start (at most `kSeenMarkerFileMax` bytes, by the rules
// of `plain_file_read`); true when it says the engine was seen.
bool seen_marker_load(IntegrationHub& hub, const std::filesystem::path& path);
// Writes the marker once the engine's snapshot arrived, unless saves over it
// are refused (`save_refusal`); false while no marker path is known.
bool seen_marker_save(IntegrationHub& hub);

// The tick's deck chores over this hub.
TickChores bench_tick_chores(std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik
