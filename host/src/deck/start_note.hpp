#pragma once
// What a start that could not open the deck as it was saved did instead,
// for the user's own surfaces to tell: why, the file kept aside, and the
// backup the deck opened from. A user who did not look during that start is
// still told at the next ones: the note is kept in the data folder's
// "deck-note.json" until the user saves a deck from the Bench.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

struct DeckStartNote {
    std::string problem;                           // what could not be used, and why
    std::optional<std::filesystem::path> kept_as;  // where the file that could not be used is now
    std::optional<std::filesystem::path> backup;   // the backup the deck opened from
    std::string backup_made;  // when that backup was made (by the save that replaced its version), "… UTC"
    std::string saved;        // when the version it keeps was saved, "2025-03-14 09:15:02 UTC"
    std::string text;         // one sentence saying all of it
};

inline constexpr std::string_view kDeckNoteFile = "deck-note.json";
// Far above what the notes it keeps take (a few paths and reasons each).
inline constexpr std::size_t kDeckNoteFileMost = std::size_t{256} << 10;
// The most starts' notes kept: the first (what went wrong) and the newest.
inline constexpr std::size_t kDeckNotesKept = 8;

// The note the user is shown after this start: the notes kept from earlier
// starts (since the user's last save from the Bench) with this start's own,
// `this_start`, when it tells something new. The newest leads and names the
// file kept aside and the backup when it has none of its own; the earlier
// ones follow it. The file is rewritten when what it keeps changed. A
// "deck-note.json" that cannot be read (not a file, too big, not a note) is
// kept aside and named, as the data folder's other files are, and one that
// cannot be kept aside is never written over.
std::optional<DeckStartNote> deck_note_carry(const std::filesystem::path& data_dir,
                                             std::optional<DeckStartNote> this_start);
// The user saved a deck from the Bench: the kept notes are done (only when
// the file is a note file this host can read). A plain file goes; one the
// user linked in keeps the link, and the file it leads to is written to
// hold no note.
void deck_note_forget(const std::filesystem::path& data_dir);

}  // namespace morvik
