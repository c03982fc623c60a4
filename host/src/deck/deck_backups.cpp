#include "deck/deck_backups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "deck/deck_file.hpp"

namespace morvik {

namespace fs = std::filesystem;

namespace {

std::error_code backup_errno() { return std::error_code(errno, std::generic_category()); }

// A file name as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string backup_name_text(const fs::path& p) { return utf8_lossy(p.filename().string()); }

// Far above what a record of when a version was saved takes (a stamp and
// a hash).
constexpr size_t kSavedRecordMost = 4096;

std::string saved_record_text(std::string_view sha, std::string_view stamp) {
    return json_dump(Json{{"sha256", sha}, {"saved", stamp}}) + "\n";
}

// The stamp the record at `path` gives for bytes whose SHA-256 is `sha`;
// none when there is none, it is no record, or it speaks for other bytes.
std::optional<std::string> saved_record_read(const fs::path& path, std::string_view sha) {
    auto text = read_file(path, kSavedRecordMost);
    if (!text) return std::nullopt;
    const std::optional<Json> doc = json_try_parse(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const std::string* of = json_member_str(*doc, "sha256");
    const std::string* stamp = json_member_str(*doc, "saved");
    if (!of || *of != sha || !stamp || stamp->size() != 20 || !is_backup_name(*stamp)) return std::nullopt;
    return *stamp;
}

// Writes `record` (after the deck file's name) into the backup folder `name`.
void backup_record_write(const BackupsFolder& backups, const std::string& name, const std::string& record,
                         std::string_view text) {
    const int fd = ::openat(backups.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    FdCloser close_fd{fd};
    (void)write_new_file_at(fd, record, text, 0600);
}

// Beside the deck file in a backup folder, after its name: the SHA-256 (hex)
// of the file a host's own save wrote over the version that folder keeps.
constexpr std::string_view kHostSaveMark = ".host-save";
constexpr size_t kHostSaveMarkMost = 4096;

// The backup folders' names in "backups", newest first.
std::vector<std::string> backup_names_newest_first(const BackupsFolder& backups) {
    std::vector<std::string> stamps;
    auto names = list_folder(backups.fd);
    if (!names) return stamps;
    for (auto& name : *names)
        if (is_backup_name(backup_name_text(fs::path(name)))) stamps.push_back(std::move(name));
    std::sort(stamps.begin(), stamps.end(), std::greater<>());
    return stamps;
}

// The newest backup folder that holds a copy of `file_name`, and the copy's
// size. A folder the user linked in ends the look: none.
std::optional<std::pair<std::string, uintmax_t>> newest_copy_of(const BackupsFolder& backups,
                                                                const std::string& file_name) {
    for (const std::string& name : backup_names_newest_first(backups)) {
        struct stat folder {};
        if (::fstatat(backups.fd, name.c_str(), &folder, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(folder.st_mode)) return std::nullopt;
        const fs::path kept = backups.path / name / file_name;
        struct stat st {};
        if (::lstat(kept.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        return std::pair{name, static_cast<uintmax_t>(st.st_size)};
    }
    return std::nullopt;
}

}  // namespace

BackupsFolder::~BackupsFolder() {
    if (fd >= 0) ::close(fd);
}

std::expected<void, std::error_code> backups_open(BackupsFolder& into, const fs::path& data_dir, bool make) {
    into.path = data_dir / "backups";
    if (auto moved = data_folder_check(into.path)) return std::unexpected(moved);
    if (make) {
        if (auto r = create_dirs(into.path, 0700); !r) return std::unexpected(r.error());
    }
    auto fd = folder_open(into.path, true);
    if (!fd) return std::unexpected(fd.error());
    into.fd = *fd;
    return {};
}

Result<std::string> backup_make(const BackupsFolder& backups, const fs::path& file, std::string_view bytes,
                                std::string_view sha, std::chrono::system_clock::time_point now) {
    const std::string stamp = backup_stamp(now);
    // When this version was saved, as the save that wrote it recorded in
    // the newest backup folder of it.
    std::optional<std::string> saved;
    if (const auto newest = newest_copy_of(backups, file.filename().string()))
        saved = saved_record_read(backups.path / newest->first / (file.filename().string() + std::string(kNextRecord)),
                                  sha);
    std::string name = stamp;
    const std::string staging = tmp_path_for(backups.path / stamp).filename().string();
    (void)remove_tree_at(backups.fd, staging);
    if (::mkdirat(backups.fd, staging.c_str(), 0700) != 0)
        return fail(ctx_cannot_create(backups.path / name, backup_errno()));
    auto drop = [&] { (void)remove_tree_at(backups.fd, staging); };
    const int staged = ::openat(backups.fd, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (staged < 0) {
        auto cause = backup_errno();
        drop();
        return fail(ctx_cannot_back_up(file, cause));
    }
    {
        FdCloser close_staged{staged};
        // The system's own error stays: a full disk says so.
        if (auto w = write_new_file_at(staged, file.filename().string(), bytes, 0600); !w) {
            drop();
            return fail(ctx_cannot_back_up(file, w.error().ec));
        }
        // The copy keeps when its version was saved, where the store knows
        // it: a start that opens the deck from it names that time, not the
        // time of the save that replaced it. Hosts before the record read
        // the copy's modification time for it.
        if (saved)
            (void)write_new_file_at(staged, file.filename().string() + std::string(kSavedRecord),
                                    saved_record_text(sha, *saved), 0600);
        if (struct stat st {}; ::stat(file.c_str(), &st) == 0) {
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            (void)::utimensat(staged, file.filename().c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
    // Each save takes its own stamp: one that exists, or that another save
    // takes first, is passed over for the next number.
    for (unsigned n = 2;; ++n) {
        if (::renameat2(backups.fd, staging.c_str(), backups.fd, name.c_str(), RENAME_NOREPLACE) == 0) return name;
        if (errno != EEXIST && errno != ENOTEMPTY) {
            auto cause = backup_errno();
            drop();
            return fail(ctx_cannot_create(backups.path / name, cause));
        }
        name = fmt::format("{}-{}", stamp, n);
    }
}


std::string backup_stamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    if (ms < 0) ms = 0;
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

bool is_backup_name(std::string_view name) {
    std::string_view stamp = name.substr(0, name.find('-'));
    return stamp.size() == 20 && stamp[8] == 'T' && stamp[15] == '.' && stamp[19] == 'Z';
}

std::optional<std::string> backup_keeping(const BackupsFolder& backups, const std::string& file_name,
                                          std::string_view bytes, std::string_view sha) {
    const auto newest = newest_copy_of(backups, file_name);
    if (!newest) return std::nullopt;
    const std::string& name = newest->first;
    auto mark = read_file(backups.path / name / (file_name + std::string(kHostSaveMark)), kHostSaveMarkMost);
    if (mark && trim_space(*mark) == sha) return name;
    if (newest->second != bytes.size()) return std::nullopt;
    auto same = read_file(backups.path / name / file_name, kDeckFileMost);
    if (same && *same == bytes) return name;
    return std::nullopt;
}

void host_save_mark(const BackupsFolder& backups, const std::string& name, const std::string& file_name,
                    const std::string& sha) {
    backup_record_write(backups, name, file_name + std::string(kHostSaveMark), sha + "\n");
}

void backup_next_mark(const BackupsFolder& backups, const std::string& name, const std::string& file_name,
                      std::string_view sha, std::string_view stamp) {
    backup_record_write(backups, name, file_name + std::string(kNextRecord), saved_record_text(sha, stamp));
}

void backup_put_back_mark(const fs::path& data_dir, const fs::path& file, std::string_view bytes,
                          std::string_view stamp) {
    BackupsFolder backups;
    if (!backups_open(backups, data_dir, false)) return;
    const std::string file_name = file.filename().string();
    if (const auto newest = newest_copy_of(backups, file_name))
        backup_next_mark(backups, newest->first, file_name, bytes_sha256(bytes), stamp);
}


namespace {

// Whether the backup folder open as `fd` is complete: it holds a deck file.
bool backup_complete_at(int fd) {
    auto names = list_folder(fd);
    if (!names) return false;
    for (const auto& name : *names) {
        struct stat st {};
        if (!name.starts_with(".") && fs::path(name).extension() == ".json" &&
            ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            return true;
    }
    return false;
}


}  // namespace

std::vector<Error> backups_prune_in(const BackupsFolder& backups) {
    const fs::path& dir = backups.path;
    const int fd = backups.fd;
    std::vector<Error> failed;
    // Every folder in it is opened without following a link and checked to
    // be the one listed, and everything goes relative to it: a folder
    // swapped for a link in between never takes a removal outside.
    auto names = list_folder(fd);
    if (!names) {
        failed.push_back(ctx_cannot_read(dir, names.error()));
        return failed;
    }
    struct Kept {
        std::string name;  // as text, for the order
        std::string entry;
        struct stat listed;  // not followed
    };
    std::vector<Kept> kept;
    for (const auto& entry : *names) {
        struct stat st {};
        if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool link = S_ISLNK(st.st_mode);
        // A link counts as a backup when it leads to a folder, and only the
        // link itself ever goes.
        if (link) {
            struct stat to {};
            if (::fstatat(fd, entry.c_str(), &to, 0) != 0 || !S_ISDIR(to.st_mode)) continue;
        } else if (!S_ISDIR(st.st_mode)) {
            continue;
        }
        std::string name = backup_name_text(fs::path(entry));
        if (!is_backup_name(name)) continue;
        kept.push_back(Kept{std::move(name), entry, st});
    }
    // Removes one backup folder (a link goes itself). A save on another
    // thread may have removed it first.
    auto remove = [&](const Kept& k) {
        auto gone = remove_tree_at(fd, k.entry);
        if (!gone && gone.error() != std::errc::no_such_file_or_directory) {
            failed.push_back(ctx_cannot_remove(dir / k.entry, gone.error()));
            return false;
        }
        return true;
    };
    // Incomplete backups count for nothing and go; a link is never followed
    // into for this.
    std::erase_if(kept, [&](const Kept& k) {
        if (S_ISLNK(k.listed.st_mode)) return false;
        auto sub = open_listed_folder(fd, k.entry, k.listed);
        if (!sub) return false;
        FdCloser close_sub{*sub};
        if (backup_complete_at(*sub)) return false;
        remove(k);
        return true;
    });
    // The newest 20 stay. An older one that cannot go is passed over and the
    // rest still go, so one stuck folder never makes every later save keep
    // one more.
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.name < b.name; });
    for (size_t i = 0; i + kBackupsKept < kept.size(); ++i) remove(kept[i]);
    return failed;
}


std::vector<Error> backups_prune(const fs::path& data_dir) {
    BackupsFolder backups;
    if (auto opened = backups_open(backups, data_dir, false); !opened) {
        if (opened.error() == std::errc::no_such_file_or_directory) return {};
        return {ctx_cannot_read(backups.path, opened.error())};
    }
    return backups_prune_in(backups);
}

namespace {

// "2025-03-14 09:15:02 UTC" for a backup stamp.
std::string stamp_when(std::string_view name) {
    const std::string_view t = name.substr(0, 20);
    return fmt::format("{}-{}-{} {}:{}:{} UTC", t.substr(0, 4), t.substr(4, 2), t.substr(6, 2), t.substr(9, 2),
                       t.substr(11, 2), t.substr(13, 2));
}

}  // namespace

std::optional<BackupDeck> newest_backup_deck(const fs::path& data_dir, const fs::path& file) {
    BackupsFolder backups;
    if (!backups_open(backups, data_dir, false)) return std::nullopt;
    for (const std::string& stamp : backup_names_newest_first(backups)) {
        const fs::path copy = backups.path / stamp / file.filename();
        auto bytes = read_file(copy, kDeckFileMost);
        if (!bytes) continue;
        auto deck = deck_from_file_bytes(copy, *bytes);
        if (!deck) continue;
        std::string saved_stamp =
            saved_record_read(fs::path(copy.string() + std::string(kSavedRecord)), bytes_sha256(*bytes)).value_or("");
        std::string saved = saved_stamp.empty() ? std::string() : stamp_when(saved_stamp);
        return BackupDeck{copy, stamp_when(stamp), std::move(saved), std::move(saved_stamp), std::move(*bytes),
                          std::move(*deck)};
    }
    return std::nullopt;
}

}  // namespace morvik
