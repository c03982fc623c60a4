#pragma once
// Building one deck page for the surfaces that show pages. A custom page gets
// its look (background, grid, theme), copies of the deck's pinned tiles where
// they fit, tints, default icons and the picture rules, and loses the tiles
// that are withheld; a Mixer or Persona page gets its generated tiles. Either
// way the page ends in one compile. The deck document is never changed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "deck/deck.hpp"
#include "pages/compile.hpp"

namespace morvik {

struct PersonaSnapshot;

// One rectangle of a tile in grid cells.
struct Placement {
    uint32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Placement&) const = default;
};

// A pinned tile of the deck with the position of the page that holds it.
using PinnedTile = std::pair<std::size_t, Control>;
using TileIdSet = std::unordered_set<std::string>;

// Everything a page compile needs, owned: what `build_page` hands over.
struct PageBuild {
    Json sections;
    Json style;
    std::string flow;
    std::string note;
    bool fires_on_lift = false;
    std::vector<Control> tiles;
    std::set<std::size_t> repeated;  // positions in `tiles`
};

inline constexpr std::string_view kEmptyPageNote =
    "Nothing here yet. In Morvik Deck on your PC, drag a button from the list on the left onto this page. It shows up "
    "here right away.";

// The page as it is to be compiled; none for a kind this host does not build.
std::optional<PageBuild> page_build_input(const Page& page, std::size_t page_position,
                                          std::span<const PinnedTile> pinned, const std::set<std::size_t>& repeated,
                                          const PersonaSnapshot& snapshot, const TileIdSet& withheld,
                                          const Json* deck_look);

// The page built and compiled; null for a kind this host does not build.
std::shared_ptr<const CompiledPage> build_page(const Page& page, std::size_t page_position,
                                               std::span<const PinnedTile> pinned, const PageIdSet& page_ids,
                                               const std::set<std::size_t>& repeated,
                                               const PersonaSnapshot& snapshot, const TileIdSet& withheld,
                                               const Json* deck_look);
// The same with the deck's page ids lent to the compile (they come back
// unchanged), so a deck of many pages does not copy them for every page. A
// custom page's own tiles are compiled in place; given `owner`, which keeps
// `page` alive, its compiled controls share their trigger lists. Given
// `feedback`, the pages of one deck compile each feedback text once.
std::shared_ptr<const CompiledPage> build_page_lending(const Page& page, std::size_t page_position,
                                                       std::span<const PinnedTile> pinned, PageIdSet& page_ids,
                                                       const std::set<std::size_t>& repeated,
                                                       const PersonaSnapshot& snapshot, const TileIdSet& withheld,
                                                       const Json* deck_look,
                                                       const std::shared_ptr<const void>& owner = {},
                                                       FeedbackCompileCache* feedback = nullptr);

// The copies of pinned tiles that a custom page takes, in the pinned list's order.
std::vector<Control> pinned_copies(const Page& page, std::size_t page_position, std::span<const PinnedTile> pinned,
                                   std::span<const Control* const> grid);

// The page's own tiles that are not in a drawer, in order.
std::vector<const Control*> grid_tiles(std::span<const Control> tiles);

// Four whole numbers 0 to 4294967295 in an array; none for anything else.
std::optional<Placement> placement_read(const Json& value);

// True when the tile's "up" and "side" placements collide with no grid tile's.
bool placement_is_clear(const Control& tile, std::span<const Control* const> grid);

}  // namespace morvik
