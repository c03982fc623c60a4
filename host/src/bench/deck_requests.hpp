#pragma once
// The Bench's deck: reading and saving it ("deck_get", "deck_put"), holding
// changes back from the devices ("show_set", "show_send") and installing a
// deck for the tick to hand to the devices.
//
// Lock order: the state tree may be taken while `saved_deck` is held, never
// the other way round; no request holds two of `saved_deck`, `next_deck` and
// `hold_changes` at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bench/dispatch.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "deck/deck.hpp"
#include "pages/served.hpp"

namespace morvik {

struct IntegrationHub;
struct StateTree;

inline constexpr std::string_view kDeckFileOnlyText =
    "This deck was opened from a file named when Morvik Deck started, so changes cannot be saved to it. Start "
    "Morvik Deck without --deck to edit your deck.";
inline constexpr std::string_view kDeckNeededText = "deck_put needs a deck.";
inline constexpr std::string_view kMorvikOlderText =
    "Morvik on this PC is older than this deck. Update Morvik to change the deck here.";

// The engine's hardware-output count: the reported outputs minus 6 when it
// reported 7 to 12, else the count it published, else none. The tree must
// be locked by the caller; the hub form takes the lock itself.
std::optional<uint32_t> engine_hw_outputs(const StateTree& tree);
std::optional<uint32_t> engine_hw_outputs(IntegrationHub& hub);

// A deck compiled and served for the devices. The served pages share the
// deck's trigger lists: a save may still give it its id, nothing else.
struct PreparedDeck {
    std::shared_ptr<Deck> deck;
    std::shared_ptr<const CompiledDeck> compiled;
    std::shared_ptr<const ServedPages> served;
};
// Compiles the deck and serves its pages against the persona picture of now
// (the state tree is locked only to take it). Fails with the compiler's
// message.
Result<PreparedDeck> deck_prepare(IntegrationHub& hub, Deck deck);

// For each page, tile or automation of the deck that the host will not show
// or run: its id and why (an automation's reason wins over a tile's).
Json refused_list(IntegrationHub& hub, const Deck& deck, const ServedPages& served);

Json deck_get_reply(IntegrationHub& hub);
Json deck_put(IntegrationHub& hub, const Json& request);
// The same, reading the deck out of the request instead of copying it.
Json deck_put(IntegrationHub& hub, Json&& request);

// Moves the deck to the engine's count (when known), prepares it and leaves
// it in `next_deck`. A deck that does not compile is logged and dropped; the
// compiler's message is given back.
Status deck_install(IntegrationHub& hub, Deck deck);
// The same for a deck of save number `seq` (a deck that waited while changes
// were held): it never replaces the deck of a later save. The shared deck is
// handed on as it is unless the engine's count moves it.
Status deck_install_saved(IntegrationHub& hub, Deck deck, uint64_t seq);
Status deck_install_saved(IntegrationHub& hub, std::shared_ptr<const Deck> deck, uint64_t seq);
// While changes are held, keeps `deck` (save number `seq`) as the one the
// devices get when holding ends, unless a later save is kept already: true
// when changes are held.
bool deck_keep_while_held(IntegrationHub& hub, const std::shared_ptr<const Deck>& deck, uint64_t seq);

Json hold_changes_reply(IntegrationHub& hub);
Json hold_changes_set(IntegrationHub& hub, bool on);
Json hold_changes_send(IntegrationHub& hub);

std::span<const BenchBranch> deck_request_branches();

}  // namespace morvik
