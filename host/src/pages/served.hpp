#pragma once
// The served pages record: the deck's pages compiled for surfaces that show
// pages, the pages document they are sent, which pages stand in the strip and
// which opens first. The hub publishes it with the compiled deck strip as the
// deck view that every session, the tick and the press tasks follow.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "pages/compile.hpp"

namespace morvik {

// One entry of the pages document: a page as a surface may show it.
struct ServedPage {
    std::string page_id;
    std::string name;
    std::string kind;
    bool generated = false;  // every kind but "custom"
    Json rev;                // the compiled picture's "rev", or null
    bool strip = false;
    std::string avail = "ready";
    std::string why;

    // The entry for a deck page and its compiled form.
    static ServedPage of(const Page& page, const CompiledPage& compiled, bool strip);
    Json to_json() const;
};

struct ServedPages {
    std::vector<std::shared_ptr<const CompiledPage>> pages;  // in served order
    std::vector<std::size_t> strip_indices;                  // ascending positions in `pages`
    // Why tiles naming a voice that cannot be used now are left off.
    std::vector<std::pair<std::string, std::string>> hidden_refusals;
    Json doc;                     // {"t": "pages", "pages": [...], "open": id or null}
    std::size_t open_index = 0;   // 0 when no page is served
};

// The record for these pages and their entries (same order, same length):
// strip positions from the entries, the document with the open page's id.
ServedPages served_pages_make(std::vector<std::shared_ptr<const CompiledPage>> pages,
                              std::span<const ServedPage> entries, std::size_t open_index,
                              std::vector<std::pair<std::string, std::string>> hidden_refusals);

// The position of the first served page with this id (byte for byte), or none.
std::optional<std::size_t> page_index(const ServedPages& served, std::string_view page_id);

// What sessions, the tick and page moves work from; both parts come from the
// same deck document. The hub publishes it on its `DeckViewWatch` (pages/deck_view.hpp).
struct DeckView {
    std::uint64_t deck_generation = 0;
    std::shared_ptr<const CompiledDeck> compiled;  // none before the first install
    std::shared_ptr<const ServedPages> served;     // none before the first install
};

}  // namespace morvik
