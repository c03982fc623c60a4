#pragma once
// Compiling deck pages for the surfaces. A page becomes a picture (the JSON
// object a surface draws, written once as its text), a table of state slots that the picture, the
// feedback bytecode and the patches refer to by number, and the compiled
// controls that the press road runs. A tile that breaks a rule never fails its
// page: it is logged, given a short reason for the Bench and, on served pages,
// drawn as a placeholder that cannot run.
//
// The deck strip (the first custom page marked `strip`) compiles to the
// `CompiledDeck` that surfaces without pages run against.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "deck/deck.hpp"
#include "deck/feedback.hpp"
#include "deck/label.hpp"
#include "ir/expr.hpp"

namespace morvik {

class SharedState;

using PageIdSet = std::set<std::string, std::less<>>;

// What a page compile is handed.
struct PageCompileInput {
    Json sections;       // "sections" of a layout picture; null is written as []
    Json style;          // "style" of a layout picture unless null
    std::string page_id;
    std::string name;    // the deck strip passes the deck's name
    std::string kind;    // "custom", "mixer", "persona", …
    std::string flow;    // "grid" for custom pages
    std::string note;    // empty when none
    PageIdSet page_ids;  // the deck's page ids: page moves must name one
    bool served = false;         // a served page (layout picture) or the deck strip
    bool fires_on_lift = false;  // every tile fires on lift (the page scrolls)
    std::span<const Control> tiles;
    std::set<std::size_t> repeated;  // positions in `tiles` whose id was met earlier in the deck
    // Feedback texts compiled so far, shared by the pages of one deck's
    // compile; each page compile keeps its own when none.
    FeedbackCompileCache* feedback = nullptr;
};

// The value binding a fader writes through.
struct CompiledValue {
    std::string read;
    deck::Action write;
};

// One compiled tile, as the press road runs it.
struct CompiledControl {
    std::optional<CompiledValue> value;
    // Never null. Shared with the deck the page was compiled from where its
    // owner was handed to the compile, rather than copied.
    std::shared_ptr<const Triggers> triggers = triggers_none();
    static const std::shared_ptr<const Triggers>& triggers_none();
    bool release_on_link_loss = false;
    bool hold = false;      // has "hold" or "hold_release"
    bool double_ = false;   // has "double"
    bool fires_on_lift = false;
};

// A tile drawn as a placeholder: its code and the text a press answers with.
struct Unavailable {
    std::string code;
    std::string text;
    bool operator==(const Unavailable&) const = default;
};

// One compiled page. Made whole by `compile_page` and shared read-only from
// then on; only `seq` changes afterwards.
struct CompiledPage {
    // Slots whose keys are not meters, by slot number.
    std::vector<std::pair<std::uint16_t, std::string>> state_slots;
    std::string page_id;
    // Label templates by tile id, in byte order of the ids.
    std::vector<std::pair<std::string, LabelPieces>> labels;
    // The compact JSON text of the picture sent to surfaces ("t" "layout" or
    // "deck"); never changed.
    std::shared_ptr<const std::string> picture;
    // The served picture's "rev"; empty for the deck strip.
    std::string rev;
    std::unordered_map<std::string, std::uint16_t> slot_index;
    std::map<std::string, CompiledControl, std::less<>> controls;
    std::map<std::string, Unavailable, std::less<>> unavailable;
    // Why a tile was left out or not served, worded for the Bench.
    std::map<std::string, std::string, std::less<>> why;
    // The latest patch sequence number that touched the page's slots.
    mutable std::atomic<std::uint64_t> seq{0};
};

// The deck strip compiled for surfaces that do not show pages.
using CompiledDeck = CompiledPage;

// What one tile compiles to: its control object for the picture, its
// compiled control, its label template (served pages only: the page keeps
// the one copy in `CompiledPage::labels`), and for a calendar view its
// pressable lines.
struct TileCompiled {
    std::string object;  // compact JSON text
    CompiledControl control;
    std::optional<LabelPieces> label;
    std::vector<std::pair<std::string, CompiledControl>> lines;
};

// The placeholder code and text of a tile that cannot run.
inline constexpr std::string_view kNotNowCode = "not_now";
inline constexpr std::string_view kNotNowText = "Morvik Deck on your PC can't run this button.";

// A tile compiled in place: borrowed for the compile, drawn with `style`
// instead of its own when given, and sharing `triggers` (the tile's own
// lists, kept alive by their owner) when given instead of copying them.
struct TileRef {
    const Control* tile = nullptr;
    const std::optional<Json>* style = nullptr;
    std::shared_ptr<const Triggers> triggers;
};

// Compiles a page. Never fails as a whole; problems stay with their tiles.
std::shared_ptr<const CompiledPage> compile_page(const PageCompileInput& input);
// The same over borrowed tiles (`input.tiles` is not read).
std::shared_ptr<const CompiledPage> compile_page(const PageCompileInput& input, std::span<const TileRef> tiles);
// The same over tiles the caller gives up (`input.tiles` is not read): their
// styles, value bindings and trigger lists move into the compiled page
// instead of being copied, and what is left of them is no longer a tile.
std::shared_ptr<const CompiledPage> compile_page(const PageCompileInput& input, std::vector<Control>&& tiles);

// Compiles one tile against the page's working slot table, interning every
// key it watches; on an error the caller drops what was interned.
std::expected<TileCompiled, std::string> compile_control(const Control& tile, const PageCompileInput& input,
                                                         SlotTable& slots);

// The settings check of a verb the compile does not judge itself (the PC's
// own verbs and the router's families): none when the settings pass, else the
// first broken rule.
using VerbSettingsCheck = std::function<std::optional<std::string>(std::string_view verb, const Json& settings)>;
// Handed in once by the start-up code, before the first deck is compiled.
// Until then every such verb is not one this PC can run.
void compile_verb_check_install(VerbSettingsCheck check);

// The check of one plain trigger action on this page: the verb id as
// `verb_family` gives it, and the action's settings. None when it passes.
std::optional<std::string> tile_action_check(const PageCompileInput& input, std::string_view verb,
                                             const Json& settings);

// The slot of the state key a tile's value binding reads, or none.
std::optional<std::uint16_t> control_value_slot(const CompiledPage& page, std::string_view tile_id);

// A compile error worded for the Bench.
std::string check_feedback(std::string_view message);

// Page position -> positions of the tiles whose id was met earlier in the deck.
using RepeatedTiles = std::map<std::size_t, std::set<std::size_t>>;
RepeatedTiles find_repeated_tile_ids(std::span<const Page> pages);

// Compiles the deck strip. Every deck compiles; one without a strip gives an
// empty page.
std::shared_ptr<const CompiledDeck> compile_deck(const Deck& deck);
// The same over a shared deck: its compiled controls share the deck's
// trigger lists (and keep the deck alive) instead of copying them.
std::shared_ptr<const CompiledDeck> compile_deck(const std::shared_ptr<const Deck>& deck);

// The picture's text to send to a surface with these caps (the register
// frame's "caps", or null/none): the page's own shared text when the surface
// can show everything in it, otherwise the text of a copy without what it
// cannot.
std::shared_ptr<const std::string> surface_caps(const CompiledPage& page, const Json* caps);

// What a surface is told when an engine verb could not be sent. Takes the
// state lock for the read.
std::string engine_refusal_text(SharedState& state);

}  // namespace morvik
