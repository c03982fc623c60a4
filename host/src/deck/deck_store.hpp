#pragma once
// The deck store: the user's deck documents as files in the data folder
// ("decks/<id>.json"), the open deck named by "decks/current", and a backup of
// the old file (deck/deck_backups.hpp) every time a deck is saved over it.
// It keeps nothing in memory; every call does its file work on the caller's
// thread, and callers serialise saves (deck/saved_deck.hpp does).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "deck/deck.hpp"
#include "deck/deck_file.hpp"
#include "deck/start_note.hpp"

namespace morvik {

// The most "current" may hold: it names one deck id (a deck file may hold
// `kDeckFileMost`).
inline constexpr std::size_t kDeckCurrentMost = std::size_t{64} << 10;

// Who a save is for: the user (the Bench's save), or the host itself (the
// key records it carries, the move to the engine's numbering).
enum class DeckSaveBy { user, host };

// The open deck: the one "current" names, else the only ".json" file in
// "decks"; none when there is no deck yet. A "current" or deck file larger
// than its cap is kept aside unread (`set_aside_unreadable`, with one log
// line naming it and its size): past "current" the store reads as if it had
// none. A deck file that cannot be read (too big, cut short, not JSON, not a
// file, a link to nothing) is kept aside when it is a file (or a link to
// one) and left as it is when it is not, and the deck opens from its newest
// backup that reads (put back in the file's place when the file was kept
// aside); with none there is no open deck. One log line says which way and
// why. A "current" naming a deck
// whose file is not there gives no open deck either, with a log line; so
// does one the store cannot use (not text, empty, not a deck id, not
// readable), which is kept aside when it is a file and left as it is when
// it is not (a folder, a FIFO).
Result<std::optional<Deck>> decks_load(const std::filesystem::path& data_dir);
struct DecksLoaded {
    std::optional<Deck> deck;
    // None when the deck opened as it was saved, or there is no deck at all.
    std::optional<DeckStartNote> note;
};
// `decks_load` with what it did told: every way but a plain open or an
// empty store gives a note.
Result<DecksLoaded> decks_load_noted(const std::filesystem::path& data_dir);
// Whether "decks" holds no deck file at all (a store that has decks but no
// open one says so when it is loaded).
bool decks_none(const std::filesystem::path& data_dir);

// Saves `deck` (an empty id gets "dk_" and 12 hex digits; schema becomes 2),
// backing up the file it replaces, makes it the open deck and prunes the
// backups. Each of the user's versions is kept once among the backups, and
// what the host saves by itself takes no place of its own there: no backup
// is made of a file that the newest backup of this deck already keeps (a
// deck put back from it), nor of one the host's own save wrote over the
// version that backup keeps (the user's version is kept, and the host's
// form of it is not one more). A host's own save marks its backup with the
// SHA-256 of the file it wrote, which is how a later save, after a restart
// too, knows that file. A file changed by anyone else since is backed up.
// Each save records what it wrote and when with the backup of the version it
// replaced (`backup_next_mark`), and the backup made of its version keeps
// that time. A deck file the user linked in is written where the link
// leads; one that leads nowhere, or anything but a file at the deck's place,
// is refused and left as it is. A new deck whose "current" cannot be written
// while there is no "current" at all is taken back (the next start would
// otherwise open it, or no deck of several), and the save fails. Returns the saved deck's digest, its new revision. The answer
// says what became of the deck: once its file and "current" are written the
// save has worked, and an old backup that cannot be removed is logged (once
// per folder) and left.
Result<std::string> deck_save(const std::filesystem::path& data_dir, Deck& deck, DeckSaveBy by = DeckSaveBy::user);
// Whether a failed save's error is that of a deck whose file was written but
// which could not be made the open deck ("current" could not be rewritten):
// the deck that was open stays the open one.
bool deck_save_not_opened(const Error& e);
// The same with the time of the save given (its backup stamp), for tests.
Result<std::string> deck_save_at(const std::filesystem::path& data_dir, Deck& deck,
                                 std::chrono::system_clock::time_point now, DeckSaveBy by = DeckSaveBy::user);
}  // namespace morvik
