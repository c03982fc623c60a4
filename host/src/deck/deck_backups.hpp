#pragma once
// The deck store's backups: "backups/<UTC stamp>/" in the data folder, each
// holding a deck file as it was before a save replaced it (with the record
// of when that version was saved, where the store knows it), the newest 20
// kept. Each of the user's versions is kept once, and what the host saves by
// itself takes no place of its own there: its save marks the folder of the
// version it replaced with the SHA-256 of the file it wrote.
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

// ---- when a version was saved ----
// A file's own modification time is not when its version was saved once
// anything copied it (a data folder copied to another PC with `cp -r`, a
// backup an older host made), so the backups keep it as records beside
// their copy, each the SHA-256 of the bytes it speaks for and a stamp:
// "<file name>.next", written by each save into the folder of the version
// it replaced, tells what that save wrote and when; "<file name>.saved",
// written with a new backup from the newest folder's ".next", tells when
// the copy's version was saved. A record speaks only for the bytes it
// names, so a file changed since is never given its time, and a version
// with no record (saved by an older host, the first save of a deck, a file
// changed by hand) has no known save time.
inline constexpr std::string_view kSavedRecord = ".saved";
inline constexpr std::string_view kNextRecord = ".next";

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
// Copies `file` (its `bytes`, read by the caller, whose SHA-256 is `sha`) into a new backup folder
// under the save's stamp, with the record of when that version was saved
// where the newest backup folder of it has one that speaks for its bytes
// (and the file's modification time, which older hosts read as that), and
// gives the folder's name. The copy is made and flushed in a hidden folder
// first and then renamed to its stamp, so a folder with a stamp is always
// whole.
Result<std::string> backup_make(const BackupsFolder& backups, const std::filesystem::path& file,
                                std::string_view bytes, std::string_view sha,
                                std::chrono::system_clock::time_point now);
// The newest backup folder of the deck file `file_name` when it already
// keeps what `bytes` (the file a save is about to replace, whose SHA-256 is
// `sha`) stands for: the
// same bytes (a deck put back from it), or the file a host's own save wrote
// over the version it keeps. A folder the user linked in is never taken for
// one: the file is backed up.
std::optional<std::string> backup_keeping(const BackupsFolder& backups, const std::string& file_name,
                                          std::string_view bytes, std::string_view sha);
// Marks the backup folder `name` as followed by a host's own save that
// wrote the file whose SHA-256 is `sha`. A mark that cannot be written
// costs only a backup more at the next save.
void host_save_mark(const BackupsFolder& backups, const std::string& name, const std::string& file_name,
                    const std::string& sha);
// Records in the backup folder `name` that the version after its copy is
// the file whose SHA-256 is `sha`, saved at the backup stamp `stamp` (the
// ".next" record). One that cannot be written costs only the save time a
// later start could name.
void backup_next_mark(const BackupsFolder& backups, const std::string& name, const std::string& file_name,
                      std::string_view sha, std::string_view stamp);
// The deck file `file` holds `bytes` again, the version saved at `stamp`
// (put back from its backup at start): the newest backup folder of it
// records so, for the backup the next save makes of it.
void backup_put_back_mark(const std::filesystem::path& data_dir, const std::filesystem::path& file,
                          std::string_view bytes, std::string_view stamp);
// The prune of the backups folder open in `backups`.
std::vector<Error> backups_prune_in(const BackupsFolder& backups);

// The newest backup of the deck file `file` that reads as a deck: each
// backup folder holds the file as it was before a save replaced it, under
// its own name.
struct BackupDeck {
    std::filesystem::path path;
    std::string made;  // the folder's stamp: when the save that replaced this version was made
    // When this version was saved, "2025-03-14 09:15:02 UTC", and its
    // stamp; both empty when no record of it speaks for the copy.
    std::string saved;
    std::string saved_stamp;
    std::string bytes;
    Deck deck;
};
std::optional<BackupDeck> newest_backup_deck(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& file);

}  // namespace morvik
