#include "deck/saved_deck.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/vault.hpp"
#include "deck/deck_keys.hpp"
#include "deck/deck_store.hpp"
#include "deck/numbering.hpp"

namespace morvik {

namespace {

// How many revisions replaced by the host's own saves are remembered: a
// burst of scenes made in OBS saves the deck a few times, never this often
// between two edits.
constexpr std::size_t kOwnReplacedMost = 64;

// How often a host's own save is made again from a deck saved meanwhile
// before it waits for the next change: each try follows a save that was
// settled on its own.
constexpr int kOwnSaveTries = 4;

// A failure of a host's own save, told once until it changes or the save
// works.
void own_save_told(std::string& told, const std::optional<Error>& error, std::string_view what) {
    if (!error) {
        told.clear();
        return;
    }
    std::string why = error_chain_text(*error);
    if (why != told) logf("host", "{}: {}", what, why);
    told = std::move(why);
}

DeckRef saved_now(SavedDeckRoom& room) {
    return room.with([](std::optional<SavedDeck>& saved) { return saved ? saved->deck : DeckRef(); });
}

}  // namespace

bool saved_deck_base_accepted(const std::optional<SavedDeck>& saved, const std::optional<std::string>& base) {
    if (!base) return !saved;
    if (!saved) return false;
    return saved->rev == *base ||
           std::find(saved->own_replaced.begin(), saved->own_replaced.end(), *base) != saved->own_replaced.end();
}

DeckSaveResult SavedDeckRoom::save(std::shared_ptr<Deck> deck, const DeckSaveRequest& request) {
    DeckSaveResult out;
    const bool own = request.by == DeckSaveBy::host;
    std::lock_guard lk(mu_);
    std::optional<SavedDeck>& saved = saved_;
    if (!own && !saved_deck_base_accepted(saved, request.base)) {
        out.conflict = true;
        if (saved) out.rev_now = saved->rev;
        return out;
    }
    if (own && (!saved || saved->deck != request.from)) {
        out.stale = true;
        return out;
    }
    std::string rev;
    if (store_ && (!own || request.write)) {
        auto written = deck_save(*store_, *deck, request.by);
        if (!written) {
            out.error = std::move(written.error());
            if (saved)
                out.open_now = fmt::format("The deck \"{}\" ({}) stays open", saved->deck->name, saved->deck->deck_id);
            else
                out.open_now = "No deck is open";
            return out;
        }
        rev = std::move(*written);
    } else {
        rev = deck_digest(*deck);
    }
    std::vector<std::string> own_replaced;
    if (own) {
        own_replaced = std::move(saved->own_replaced);
        own_replaced.push_back(saved->rev);
        if (own_replaced.size() > kOwnReplacedMost)
            own_replaced.erase(own_replaced.begin(), own_replaced.end() - kOwnReplacedMost);
    } else {
        out.over_own = saved && request.base && saved->rev != *request.base;
        // The deck is the user's own again: the start's note is done, at
        // this start and the next.
        std::lock_guard note_lk(note_mu_);
        if (note_) {
            note_.reset();
            if (store_) deck_note_forget(*store_);
        }
    }
    out.seq = ++seq_;
    out.rev = rev;
    out.deck = std::move(deck);
    saved = SavedDeck{out.deck, std::move(rev), out.seq, std::move(own_replaced)};
    return out;
}

void SavedDeckRoom::start_noted(std::optional<DeckStartNote> this_start) {
    std::optional<DeckStartNote> shown = store_ ? deck_note_carry(*store_, std::move(this_start)) : std::move(this_start);
    std::lock_guard lk(note_mu_);
    note_ = std::move(shown);
}

std::optional<DeckStartNote> SavedDeckRoom::start_note() const {
    std::lock_guard lk(note_mu_);
    return note_;
}

void saved_deck_keys_carry(SavedDeckRoom& room, const SavedDeckHandOn& hand_on) {
    static std::mutex told_mu;
    static std::string told;
    for (int tries = 0; tries < kOwnSaveTries; ++tries) {
        // Settled off the lock: a big deck's walk never holds the Bench's saves.
        const DeckRef before = saved_now(room);
        if (!before) return;
        auto deck = std::make_shared<Deck>(*before);
        const DeckKeysSettled settled = deck_keys_settle(*deck);
        if (!settled.changed) return;
        // The file is written only when it would tell more: a record of a
        // slug it binds that it did not carry. Bindings moved to this PC's
        // keys for names the file tells of already mean the same, so a deck
        // two PCs share is not rewritten at each start on each.
        DeckSaveResult saved =
            room.save(std::move(deck), DeckSaveRequest{DeckSaveBy::host, {}, before, settled.recorded > 0});
        if (saved.stale) continue;
        {
            std::lock_guard lk(told_mu);
            own_save_told(told, saved.error, "the deck could not be saved with which items its keys were made for");
        }
        if (saved.error) return;
        if (settled.moved > 0)
            logf("host", "{} text{} of the deck moved to this PC's keys for the items {} made for", settled.moved,
                 settled.moved == 1 ? "" : "s", settled.moved == 1 ? "it was" : "they were");
        // Only the records it carries changed: the devices' deck means the same.
        if (settled.moved > 0 && hand_on) hand_on(std::move(saved.deck), saved.seq);
        return;
    }
}

void saved_deck_renumber(SavedDeckRoom& room, uint32_t engine_outputs, const SavedDeckHandOn& hand_on) {
    if (!room.store()) return;
    static std::mutex told_mu;
    static std::string told;
    for (int tries = 0; tries < kOwnSaveTries; ++tries) {
        const DeckRef before = saved_now(room);
        if (!before) return;
        const uint32_t old_count = deck_hw_count(*before);
        if (old_count >= engine_outputs) return;
        auto deck = std::make_shared<Deck>(deck_renumber_outputs(*before, engine_outputs));
        DeckSaveResult saved = room.save(std::move(deck), DeckSaveRequest{DeckSaveBy::host, {}, before, true});
        if (saved.stale) continue;
        {
            std::lock_guard lk(told_mu);
            own_save_told(told, saved.error, "the deck could not be moved to Morvik's numbering");
        }
        if (saved.error) return;
        logf("host", "the deck now numbers Morvik's outputs as Morvik does: {} hardware outputs moved to {}, saved once",
             old_count, engine_outputs);
        if (hand_on) hand_on(std::move(saved.deck), saved.seq);
        return;
    }
}

}  // namespace morvik
