#pragma once
// The hub's bookkeeping of connected surfaces (session numbers, the table of
// their busy marks, the pages they show and the "page.{}.shown" keys that
// follow), and the host's own frames that every session builds.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace morvik {

struct IntegrationHub;
struct PressBook;
struct CompiledPage;
struct DeckView;
struct Deck;
class SavedDeckRoom;
template <class T>
class Guarded;

// ---- session table ----

// Registers a starting session's press book and fader flag; returns its
// number (0 for the first session of a run, never reused).
std::uint64_t session_add(IntegrationHub& hub, std::shared_ptr<Guarded<PressBook>> press_book,
                          std::shared_ptr<std::atomic<bool>> fader_touched);
// Takes the session out of the table, then records that it shows no page.
void session_remove(IntegrationHub& hub, std::uint64_t session);
// Records the page the session shows (none: no page) and keeps the pages'
// shown keys in step: a page's key is true while some session shows it.
// Locks the shown-page table, then (released first) the state tree.
void page_shown_update(IntegrationHub& hub, std::uint64_t session, std::optional<std::string> page_id);
// True while some session touches a fader or holds a control.
bool surfaces_busy(IntegrationHub& hub);
// True while some session's press book has the control down.
bool control_held_anywhere(IntegrationHub& hub, std::string_view control);
// True while a deck handed to the tick is still being installed: it waits
// for the tick (and no surface holds a control, which would keep it
// waiting), or the tick has not yet had a beat with the deck it publishes.
bool deck_install_under_way(IntegrationHub& hub);

// The compiled page a session works against: the deck strip for a surface
// without pages; the served page at `index` for one with pages.
std::shared_ptr<const CompiledPage> surface_deck_for(const DeckView& view, bool shows_pages,
                                                     std::optional<std::size_t> index);

// ---- host frames ----

// The greeting: the LAN form offers pairing, the session form names the host.
Json hello_frame(bool pairing_offer);
Json notice_frame(std::string_view code, std::string_view text, bool stop);

inline constexpr std::string_view kNoDeckCode = "no_deck";
inline constexpr std::string_view kNoDeckText = "Your PC has no deck yet. Open Morvik Deck on your PC to make one.";
inline constexpr std::string_view kDeckNotOpenedText =
    "Your PC's deck couldn't be opened. Open Morvik Deck on your PC to see why.";
// What a surface is told while there is no deck to show: after a start that
// could not open the deck it had (its file kept aside, or not found), that
// it could not be opened, never that the PC has none.
std::string_view no_deck_text(const SavedDeckRoom& room);
inline constexpr std::string_view kNotPairedCode = "not_paired";
inline constexpr std::string_view kNotPairedText =
    "This phone is not paired with your PC anymore. To pair again, click Pair a device on your PC and scan the "
    "QR code.";

// Adds "page_id" (the page's id) for a surface that shows pages.
Json page_id_of(Json frame, const CompiledPage& page, bool shows_pages);
// The stamped frame as text; none without a frame or a page.
std::optional<std::string> patch_text(std::optional<Json> frame, const CompiledPage* page, bool shows_pages);
// {"t":"keyframe","seq","hash"} stamped, as text; none without a page.
std::optional<std::string> keyframe_text(const CompiledPage* page, std::uint64_t seq, std::uint32_t hash,
                                         bool shows_pages);
// {"t":"goto","page_id",...} as text; none without a page id.
std::optional<std::string> goto_text(const std::optional<std::string>& page_id);

// Where the host last sent a surface and where an undo brings it back.
struct PageHistory {
    std::optional<std::string> sent_page;
    std::uint64_t goto_number = 0;
    std::optional<std::string> return_page;
};
std::optional<std::string> goto_with_history(bool move, PageHistory& history,
                                             const std::optional<std::string>& current, std::uint64_t number,
                                             const std::string& target);

// The "ts" a down's result echoes: a copy of it (null when absent) on a
// surface that shows pages, none otherwise.
std::optional<Json> down_ts(const Json& down, bool shows_pages);

// What the button library needs of the current deck: its pages in document
// order and the first persona page's settings (null without one).
struct LibraryDeckContext {
    std::vector<std::pair<std::string, std::string>> pages;  // (page_id, name)
    Json persona_settings;
};
std::optional<LibraryDeckContext> library_deck_context(const Deck* deck);

}  // namespace morvik
