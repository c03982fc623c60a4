#pragma once
// The saved deck: the one story of every save of the open deck, the user's
// (the Bench's "deck_put") and those the host makes by itself (the key
// records it carries, the move to the engine's numbering of outputs). Under
// one lock a save checks the revision it was made from, writes the deck's
// file through the deck store (deck/deck_store.hpp, which keeps the backups:
// deck/deck_backups.hpp), numbers the save and becomes the saved deck. The
// note of a start that could not open the deck as it was saved
// (deck/start_note.hpp) is kept here too, until the user's next save.
// Handing a saved deck to the devices is not the room's: the caller, or the
// function the start-up code hands in, does it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "deck/deck.hpp"
#include "deck/deck_store.hpp"
#include "deck/start_note.hpp"

namespace morvik {

// A deck no one changes any more, shared by every stage that holds it (the
// Bench's, the waiting, the next and the live deck): handing it on copies
// no tile. A stage that changes a deck makes a new one.
using DeckRef = std::shared_ptr<const Deck>;

// The deck the Bench saved last, with its revision text (`deck_digest`).
struct SavedDeck {
    DeckRef deck;  // never null
    std::string rev;
    // The number of the save that made it: saves are numbered under the
    // saved-deck lock, so a later save never gives way to an earlier one.
    uint64_t save_seq = 0;
    // The revisions that only the host's own saves (records carried, a
    // renumbering) replaced since the user's last save: the Bench may still
    // hold one, and a save made from it is the user's next save.
    std::vector<std::string> own_replaced;
};

// One save of the open deck asked for, the user's (the Bench's) or one the
// host makes by itself.
struct DeckSaveRequest {
    DeckSaveBy by = DeckSaveBy::user;
    // The user's: the revision the edit started from (none for the first
    // deck). It is the open deck's, or one that only the host's own saves
    // replaced since the user's last save; any other gets the conflict.
    std::optional<std::string> base;
    // The host's own: the saved deck it was made from. A deck saved
    // meanwhile makes the save stale, and the caller makes it again from
    // that one.
    std::shared_ptr<const Deck> from;
    // The host's own: whether the deck's file is written. A change that
    // tells nothing the file does not stays in memory.
    bool write = true;
};
// What became of a save asked for.
struct DeckSaveResult {
    // The user's save was made from a revision that is not the saved
    // deck's: `rev_now` is the saved deck's (none without one).
    bool conflict = false;
    std::optional<std::string> rev_now;
    bool stale = false;
    std::optional<Error> error;  // the store's; nothing changed
    std::string open_now;        // with `error`: which deck stays open
    // The user's save was made from a revision the host's own saves
    // replaced: what they carried is settled into it again.
    bool over_own = false;
    std::string rev;
    uint64_t seq = 0;
    std::shared_ptr<const Deck> deck;  // the saved deck
};

// Whether a user's save made from `base` may follow `saved`: the saved
// deck's revision, or one only the host's own saves replaced since.
bool saved_deck_base_accepted(const std::optional<SavedDeck>& saved, const std::optional<std::string>& base);

class SavedDeckRoom {
public:
    // The saved deck, held for one read or write (lock order: the state tree
    // may be taken inside, never the other way round).
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lk(mu_);
        return f(saved_);
    }
    std::optional<SavedDeck> copy() {
        std::lock_guard lk(mu_);
        return saved_;
    }
    void set(std::optional<SavedDeck> v) {
        std::lock_guard lk(mu_);
        saved_ = std::move(v);
    }

    // The data folder whose deck store the saves go to; none while the host
    // runs a read-only deck given at start. Set at start, before any save.
    void store_set(std::optional<std::filesystem::path> data_dir) { store_ = std::move(data_dir); }
    const std::optional<std::filesystem::path>& store() const { return store_; }

    // Under the saved deck's lock: the check, the file write (`deck_save`,
    // for the user or the host), the save's number and the swap. A user's
    // save that worked ends the start's note. The caller hands the deck on
    // to the devices.
    DeckSaveResult save(std::shared_ptr<Deck> deck, const DeckSaveRequest& request);

    // At start: what the start could not open as saved (`decks_load_noted`),
    // with the notes kept from earlier starts since the user's last save.
    void start_noted(std::optional<DeckStartNote> this_start);
    std::optional<DeckStartNote> start_note() const;

private:
    std::mutex mu_;
    std::optional<SavedDeck> saved_;
    uint64_t seq_ = 0;  // the number of the last save, counted under `mu_`
    std::optional<std::filesystem::path> store_;
    mutable std::mutex note_mu_;
    std::optional<DeckStartNote> note_;
};

// The host's own saves. `hand_on` takes a saved deck whose meaning for the
// devices changed (with its save number), to hand it to them.
using SavedDeckHandOn = std::function<void(DeckRef, uint64_t)>;
// Settles the saved deck with this PC's key memory (`deck_keys_settle`):
// when that changed it, saves it (its file written only when it tells
// more: records of slugs it did not carry) and hands it on when its
// bindings moved.
void saved_deck_keys_carry(SavedDeckRoom& room, const SavedDeckHandOn& hand_on);
// Moves the saved deck of the store to the engine's count of hardware
// outputs `engine_outputs`, once, with a save, and hands it on.
void saved_deck_renumber(SavedDeckRoom& room, uint32_t engine_outputs, const SavedDeckHandOn& hand_on);

}  // namespace morvik
