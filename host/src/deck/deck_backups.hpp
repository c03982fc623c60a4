#pragma once
// The deck store's backups: "backups/<UTC stamp>/" in the data folder, each
// holding a deck file as it was before a save replaced it (with the time
// that version was saved as the copy's own modification time), the newest
// 20 kept. Each of the user's versions is kept once, and what the host saves
// by itself takes no place of its own there: its save marks the folder of
// the version it replaced with the SHA-256 of the file it wrote.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "deck/deck.hpp"

namespace morvik {

inline constexpr size_t kBackupsKept = 20;

// "20250314T091502.042Z" for a UTC time (times before 1970 give 1970's first stamp).
std::string backup_stamp(std::chrono::system_clock::time_point t);
// A backups folder name: the part before the first "-" is a stamp's shape.
bool is_backup_name(std::string_view name);
// Keeps the newest 20 complete backup folders and removes incomplete ones
// (no deck file inside); other folders and files are left alone. One that
// cannot be removed is passed over (it is not one of the 20). Gives what
// could not be done, each naming its folder ("cannot remove <folder>").
std::vector<Error> backups_prune(const std::filesystem::path& data_dir);

// ---- what the store's saves and its start do with them ----

// The data folder's "backups", open for the work of one save or prune: a
// link the user made at its own place leads where it leads (backups kept on
// another disk), and the writer and the pruner both reach it so. Every
// backup in it is made, undone and removed relative to this descriptor, so
// "backups" swapped for a link while they run never takes a removal there.
struct BackupsFolder {
    std::filesystem::path path;
    int fd = -1;
    BackupsFolder() = default;
    BackupsFolder(const BackupsFolder&) = delete;
    BackupsFolder& operator=(const BackupsFolder&) = delete;
    ~BackupsFolder();
};
// Opens "backups", made first (private) when `make` and it is not there.
std::expected<void, std::error_code> backups_open(BackupsFolder& into, const std::filesystem::path& data_dir,
                                                  bool make);
// Copies `file` (its `bytes`, read by the caller) into a new backup folder
// under the save's stamp, keeping the file's modification time (when that
// version was saved), and gives the folder's name. The copy is made and
// flushed in a hidden folder first and then renamed to its stamp, so a
// folder with a stamp is always whole.
Result<std::string> backup_make(const BackupsFolder& backups, const std::filesystem::path& file,
                                std::string_view bytes, std::chrono::system_clock::time_point now);
// The newest backup folder of the deck file `file_name` when it already
// keeps what `bytes` (the file a save is about to replace) stands for: the
// same bytes (a deck put back from it), or the file a host's own save wrote
// over the version it keeps. A folder the user linked in is never taken for
// one: the file is backed up.
std::optional<std::string> backup_keeping(const BackupsFolder& backups, const std::string& file_name,
                                          std::string_view bytes);
// Marks the backup folder `name` as followed by a host's own save that
// wrote the file whose SHA-256 is `sha`. A mark that cannot be written
// costs only a backup more at the next save.
void host_save_mark(const BackupsFolder& backups, const std::string& name, const std::string& file_name,
                    const std::string& sha);
// The prune of the backups folder open in `backups`.
std::vector<Error> backups_prune_in(const BackupsFolder& backups);

// The newest backup of the deck file `file` that reads as a deck: each
// backup folder holds the file as it was before a save replaced it, under
// its own name.
struct BackupDeck {
    std::filesystem::path path;
    std::string made;   // the folder's stamp: when the save that replaced this version was made
    std::string saved;  // when this version was saved (the copy's modification time)
    std::string bytes;
    Deck deck;
};
std::optional<BackupDeck> newest_backup_deck(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& file);

}  // namespace morvik
