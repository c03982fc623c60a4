#pragma once
// The deck store: the user's deck documents as files in the data folder
// ("decks/<id>.json"), the open deck named by "decks/current", and a backup of
// the old file in "backups/<UTC stamp>/" every time a deck is saved over it.
// It keeps nothing in memory; every call does its file work on the caller's
// thread, and callers serialise saves.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deck/deck.hpp"
#include "core/error.hpp"

namespace morvik {

inline constexpr size_t kBackupsKept = 20;
// The most a deck file may hold: a deck of 1,000 tiles takes about 0.5 MB.
// Larger files are never read (nor written: a save of a deck past it is
// refused), so a stray huge file costs no memory.
inline constexpr size_t kDeckFileMost = size_t{64} << 20;
// The most "current" may hold: it names one deck id.
inline constexpr size_t kDeckCurrentMost = size_t{64} << 10;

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
// What a start that could not open the deck as it was saved did instead,
// for the user's own surfaces to tell (the log line says the same): why, the
// file kept aside, and the backup the deck opened from.
struct DeckStartNote {
    std::string problem;                             // what could not be used, and why
    std::optional<std::filesystem::path> kept_as;    // where the file that could not be used is now
    std::optional<std::filesystem::path> backup;     // the backup the deck opened from
    std::string backup_made;                         // its time, "2025-03-14 09:15:02 UTC"
    std::string text;                                // one sentence saying all of it
};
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
// Who a save is for: the user (the Bench's save), or the host itself (the
// key records it carries, the move to the engine's numbering).
enum class DeckSaveBy { user, host };

// Saves `deck` (an empty id gets "dk_" and 12 hex digits; schema becomes 2),
// backing up the file it replaces, makes it the open deck and prunes the
// backups. Each of the user's versions is kept once among the backups, and
// what the host saves by itself takes no place of its own there: no backup
// is made of a file that the newest backup of this deck already keeps (a
// deck put back from it), nor of one the host's own save wrote over the
// version that backup keeps (the user's version is kept, and the host's
// form of it is not one more). A host's own save marks its backup with the
// SHA-256 of the file it wrote, which is how a later save, after a restart
// too, knows that file. A file changed by anyone else since is backed up. A deck file the user linked in is written where the link leads;
// one that leads nowhere, or anything but a file at the deck's place, is
// refused and left as it is. A new deck whose "current" cannot be written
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
// Replaces `path` whole through its temporary file beside it (tmp_path_for).
Status deck_write_atomic(const std::filesystem::path& path, std::string_view bytes);
// The same with the text handed over in pieces by `write` as it makes them;
// a failure of `write` leaves no temporary file and is given back as it is.
Status deck_write_atomic_pieces(const std::filesystem::path& path,
                                const std::function<Status(const TextSink&)>& write);
// Keeps the newest 20 complete backup folders and removes incomplete ones
// (no deck file inside); other folders and files are left alone. One that
// cannot be removed is passed over (it is not one of the 20). Gives what
// could not be done, each naming its folder ("cannot remove <folder>").
std::vector<Error> backups_prune(const std::filesystem::path& data_dir);
// The deck's file text (`deck_to_pretty`) handed to `pretty` and, from the
// same walk, its compact text (`deck_to_string`) handed to `compact`, both in
// pieces of about 64 KiB: a save writes the one and hashes the other without
// holding either whole. On failure the pieces handed over are no text.
Status deck_write_pretty(const Deck& deck, const TextSink& pretty, const TextSink& compact);
// 16 lower-case hex digits: the first 8 bytes of SHA-256 of the compact text.
std::string deck_digest(const Deck& deck);
// The same digest of the text `write` hands, piece by piece, to the sink it
// is given: the text is never held whole.
std::string text_rev(const std::function<void(const TextSink&)>& write);

// "20250314T091502.042Z" for a UTC time (times before 1970 give 1970's first stamp).
std::string backup_stamp(std::chrono::system_clock::time_point t);
// A backups folder name: the part before the first "-" is a stamp's shape.
bool is_backup_name(std::string_view name);

}  // namespace morvik
