#include "deck/deck_store.hpp"

#include <openssl/evp.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "deck/deck_names.hpp"
#include "core/fsutil.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"

namespace morvik {

namespace fs = std::filesystem;

namespace {

// How the error of a save that wrote its deck but could not make it the
// open deck begins.
constexpr std::string_view kDeckWrittenNotOpened = "the deck was written to";

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

// A file name as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string name_text(const fs::path& p) { return utf8_lossy(p.filename().string()); }

// The data folder's "backups", open for the work of one save or prune: a
// link the user made at its own place leads where it leads (backups kept on
// another disk), and the writer and the pruner both reach it so. Every
// backup in it is made, undone and removed relative to this descriptor, so
// "backups" swapped for a link while they run never takes a removal there.
struct BackupsFolder {
    fs::path path;
    int fd = -1;
    BackupsFolder() = default;
    BackupsFolder(const BackupsFolder&) = delete;
    BackupsFolder& operator=(const BackupsFolder&) = delete;
    ~BackupsFolder() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens "backups", made first (private) when `make` and it is not there.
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

// Copies `file` into a new backup folder in `backups` under the save's stamp
// and gives that folder's name. The copy is made and flushed in a hidden
// folder first and then renamed to its stamp, so a folder with a stamp is
// always whole.
Result<std::string> backup_make(const BackupsFolder& backups, const fs::path& file, std::string_view bytes,
                                std::chrono::system_clock::time_point now) {
    const std::string stamp = backup_stamp(now);
    std::string name = stamp;
    const std::string staging = tmp_path_for(backups.path / stamp).filename().string();
    (void)remove_tree_at(backups.fd, staging);
    if (::mkdirat(backups.fd, staging.c_str(), 0700) != 0)
        return fail(ctx_cannot_create(backups.path / name, errno_code()));
    auto drop = [&] { (void)remove_tree_at(backups.fd, staging); };
    const int staged = ::openat(backups.fd, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (staged < 0) {
        auto cause = errno_code();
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
    }
    // Each save takes its own stamp: one that exists, or that another save
    // takes first, is passed over for the next number.
    for (unsigned n = 2;; ++n) {
        if (::renameat2(backups.fd, staging.c_str(), backups.fd, name.c_str(), RENAME_NOREPLACE) == 0) return name;
        if (errno != EEXIST && errno != ENOTEMPTY) {
            auto cause = errno_code();
            drop();
            return fail(ctx_cannot_create(backups.path / name, cause));
        }
        name = fmt::format("{}-{}", stamp, n);
    }
}

}  // namespace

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

namespace {

// SHA-256 over a text fed in pieces; the revision is its first 8 bytes in hex.
class Digest {
public:
    Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(ctx_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void add(std::string_view piece) { EVP_DigestUpdate(ctx_, piece.data(), piece.size()); }
    std::string rev() { return hex(8); }
    // The first `bytes` bytes of the hash (at most 32) in lower-case hex.
    std::string hex(unsigned int bytes) {
        unsigned char hash[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx_, hash, &size);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < std::min(bytes, size); ++i) {
            out += kHex[hash[i] >> 4];
            out += kHex[hash[i] & 15];
        }
        return out;
    }

private:
    // Fetched once: a compile digests every page, and each fetch by name
    // costs more than digesting a small page.
    static const EVP_MD* sha256() {
        static const EVP_MD* const md = [] {
            const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
            return fetched ? fetched : EVP_sha256();
        }();
        return md;
    }
    EVP_MD_CTX* ctx_;
};

}  // namespace

std::string text_rev(const std::function<void(const TextSink&)>& write) {
    Digest digest;
    write([&](std::string_view piece) { digest.add(piece); });
    return digest.rev();
}

std::string deck_digest(const Deck& deck) {
    Digest digest;
    // A deck too deep to write digests as the empty text.
    if (!deck_write_compact(deck, [&](std::string_view piece) { digest.add(piece); })) return Digest().rev();
    return digest.rev();
}

namespace {

// Beside the deck file in a backup folder, after its name: the SHA-256 (hex)
// of the file a host's own save wrote over the version that folder keeps.
constexpr std::string_view kHostSaveMark = ".host-save";
constexpr size_t kHostSaveMarkMost = 4096;

std::string bytes_sha256(std::string_view bytes) {
    Digest digest;
    digest.add(bytes);
    return digest.hex(32);
}

// The backup folders' names in "backups", newest first.
std::vector<std::string> backup_names_newest_first(const BackupsFolder& backups) {
    std::vector<std::string> stamps;
    auto names = list_folder(backups.fd);
    if (!names) return stamps;
    for (auto& name : *names)
        if (is_backup_name(name_text(fs::path(name)))) stamps.push_back(std::move(name));
    std::sort(stamps.begin(), stamps.end(), std::greater<>());
    return stamps;
}

// The newest backup folder of the deck file `file_name` when it already
// keeps what `bytes` (the file a save is about to replace) stands for: the
// same bytes (a deck put back from it), or the file a host's own save wrote
// over the version it keeps. A folder the user linked in is never taken for
// one: the file is backed up.
std::optional<std::string> backup_keeping(const BackupsFolder& backups, const std::string& file_name,
                                          std::string_view bytes) {
    for (const std::string& name : backup_names_newest_first(backups)) {
        struct stat folder {};
        if (::fstatat(backups.fd, name.c_str(), &folder, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(folder.st_mode)) return std::nullopt;
        const fs::path kept = backups.path / name / file_name;
        struct stat st {};
        if (::lstat(kept.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto mark = read_file(backups.path / name / (file_name + std::string(kHostSaveMark)), kHostSaveMarkMost);
        if (mark && trim_space(*mark) == bytes_sha256(bytes)) return name;
        if (static_cast<uintmax_t>(st.st_size) != bytes.size()) return std::nullopt;
        auto same = read_file(kept, kDeckFileMost);
        if (same && *same == bytes) return name;
        return std::nullopt;
    }
    return std::nullopt;
}

// Marks the backup folder `name` as followed by a host's own save that
// wrote the file whose SHA-256 is `sha`. A mark that cannot be written
// costs only a backup more at the next save.
void host_save_mark(const BackupsFolder& backups, const std::string& name, const std::string& file_name,
                    const std::string& sha) {
    const int fd = ::openat(backups.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    FdCloser close_fd{fd};
    (void)write_new_file_at(fd, file_name + std::string(kHostSaveMark), sha + "\n", 0600);
}

}  // namespace

namespace {

// A new file (made as `write_new_file` makes one: exclusive, never through a
// link) written piece by piece as the pieces come, then flushed and closed.
// The first failure is kept and later pieces are dropped.
class PieceFile {
public:
    explicit PieceFile(const fs::path& p) {
        ::unlink(p.c_str());
        fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0) error_ = errno_code();
    }
    ~PieceFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    PieceFile(const PieceFile&) = delete;
    PieceFile& operator=(const PieceFile&) = delete;

    bool created() const { return fd_ >= 0 || closed_; }
    const std::error_code& error() const { return error_; }

    void add(std::string_view bytes) {
        while (!error_ && !bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error_ = errno_code();
            else bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Flushes and closes; false with `error()` set when anything failed.
    bool finish() {
        if (!error_ && ::fsync(fd_) != 0) error_ = errno_code();
        const int fd = std::exchange(fd_, -1);
        closed_ = true;
        if (::close(fd) != 0 && !error_) error_ = errno_code();
        return !error_;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::error_code error_;
};

}  // namespace

Status deck_write_atomic(const fs::path& path, std::string_view bytes) {
    return deck_write_atomic_pieces(path, [&](const TextSink& sink) -> Status {
        sink(bytes);
        return {};
    });
}

Status deck_write_atomic_pieces(const fs::path& path, const std::function<Status(const TextSink&)>& write) {
    if (!path.has_filename()) return fail(fmt::format("no file name in {}", display_path(path)));
    if (auto moved = data_folder_check(path)) return fail(ctx_cannot_write(path, moved));
    // A deck file the user linked in from elsewhere is written where it is.
    auto real = write_target(path);
    if (!real) return fail(ctx_cannot_write(path, real.error()));
    const fs::path tmp = tmp_path_for(*real);
    {
        PieceFile out(tmp);
        // A failure names the file the user knows, never the temporary one;
        // after a failed write or flush the temporary file stays for a look.
        if (!out.created()) return fail(ctx_cannot_write(path, out.error()));
        Status made = write([&](std::string_view piece) { out.add(piece); });
        const bool written = out.finish();
        if (!made) {
            ::unlink(tmp.c_str());
            return fail(std::move(made.error()));
        }
        if (!written) return fail(ctx_cannot_write(path, out.error()));
    }
    if (::rename(tmp.c_str(), real->c_str()) != 0) {
        auto ec = errno_code();
        ::unlink(tmp.c_str());
        return fail(ctx_cannot_replace(path, ec));
    }
    return {};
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

namespace {

// The prune of the backups folder open in `backups`.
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
        std::string name = name_text(fs::path(entry));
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

}  // namespace

std::vector<Error> backups_prune(const fs::path& data_dir) {
    BackupsFolder backups;
    if (auto opened = backups_open(backups, data_dir, false); !opened) {
        if (opened.error() == std::errc::no_such_file_or_directory) return {};
        return {ctx_cannot_read(backups.path, opened.error())};
    }
    return backups_prune_in(backups);
}

namespace {

// Keeps a store file larger than its cap aside, unread, and says so in one
// log line naming it and its size. True when it was moved.
bool too_big_aside(const fs::path& p, const std::error_code& too_big, size_t most) {
    const std::string what = fmt::format("{} is too big to read: {} ({})", log_escape(display_path(p)),
                                         too_big.message(), size_text(most));
    auto aside = set_aside_unreadable(p);
    if (!aside) {
        logf("deck", "{}; it cannot be kept aside ({}), and it is left unread", what,
             Error::from_code(aside.error()).message());
        return false;
    }
    logf("deck", "{}; it is kept as {}", what, log_escape(display_path(*aside)));
    return true;
}

// What stands at "decks/current", as the start and a save read it.
struct CurrentLook {
    enum class Kind { none, id, too_big, unusable };
    Kind kind = Kind::none;
    std::string id;           // `id`
    std::string why;          // `unusable`: what was found there
    std::error_code too_big;  // `too_big`
};

CurrentLook current_look(const fs::path& current) {
    using Kind = CurrentLook::Kind;
    auto unusable = [](std::string why) { return CurrentLook{Kind::unusable, {}, std::move(why), {}}; };
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return unusable(Error::from_code(errno_code()).message());
    }
    auto text = read_file(current, kDeckCurrentMost);
    if (!text && is_too_big(text.error())) return CurrentLook{Kind::too_big, {}, {}, text.error()};
    if (!text) {
        // Something stands there: a link to nothing (a deck on a disk not
        // mounted) is a `current` the host cannot use, never "no current".
        if (S_ISLNK(st.st_mode) && text.error() == std::errc::no_such_file_or_directory) {
            std::error_code ec;
            const fs::path to = fs::read_symlink(current, ec);
            return unusable(fmt::format("it is a link to {}, which is not there", display_path(to)));
        }
        return unusable(Error::from_code(text.error()).message());
    }
    if (!utf8_valid(*text)) return unusable("it is not text");
    std::string_view id = trim_space(*text);
    if (id.empty()) return unusable("it is empty");
    if (auto ok = deck_id_check(id); !ok) return unusable(ok.error().message());
    return CurrentLook{Kind::id, std::string(id), {}, {}};
}

// Whether what stands at `current` is a file (or a link to one) that the
// store may keep aside; anything else (a folder, a FIFO, a socket, a link to
// nothing) is the user's own and left as it is.
bool current_is_file(const fs::path& current) {
    struct stat st {};
    return ::stat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A "current" the store cannot use: named in the log with `why`, and the
// host starts with no open deck. A file is kept aside, so no save replaces
// what the user may still want; anything else (a folder, a FIFO) is left
// as it is.
DecksLoaded current_unusable(const fs::path& current, std::string_view why) {
    DeckStartNote note;
    note.problem = fmt::format("{} can't be used ({})", display_path(current), why);
    const std::string what = log_escape(note.problem);
    std::string kept;
    std::string_view and_then = " and";
    if (!current_is_file(current)) {
        kept = "it is left as it is";
    } else if (auto aside = set_aside_unreadable(current); !aside) {
        kept = fmt::format("it cannot be kept aside ({})", Error::from_code(aside.error()).message());
        and_then = ", and";
    } else {
        note.kept_as = *aside;
        kept = fmt::format("it is kept as {}", display_path(*aside));
    }
    logf("deck", "{}; {}{} the host starts with no open deck", what, log_escape(kept), and_then);
    note.text = fmt::format("No deck is open: {}; {}.", note.problem, kept);
    return DecksLoaded{std::nullopt, std::move(note)};
}

// "2025-03-14 09:15:02 UTC" for a backup folder's stamp.
std::string stamp_when(std::string_view name) {
    const std::string_view t = name.substr(0, 20);
    return fmt::format("{}-{}-{} {}:{}:{} UTC", t.substr(0, 4), t.substr(4, 2), t.substr(6, 2), t.substr(9, 2),
                       t.substr(11, 2), t.substr(13, 2));
}

// The newest backup of the deck file `file` that reads as a deck: each
// backup folder holds the file as it was before a save replaced it, under
// its own name.
struct BackupDeck {
    fs::path path;
    std::string when;
    std::string bytes;
    Deck deck;
};

std::optional<BackupDeck> newest_backup_deck(const fs::path& data_dir, const fs::path& file) {
    BackupsFolder backups;
    if (!backups_open(backups, data_dir, false)) return std::nullopt;
    for (const std::string& stamp : backup_names_newest_first(backups)) {
        const fs::path copy = backups.path / stamp / file.filename();
        auto bytes = read_file(copy, kDeckFileMost);
        if (!bytes) continue;
        auto deck = deck_from_file_bytes(copy, *bytes);
        if (!deck) continue;
        return BackupDeck{copy, stamp_when(stamp), std::move(*bytes), std::move(*deck)};
    }
    return std::nullopt;
}

// Why the deck file could not be read, with the file named.
std::string deck_read_problem(const fs::path& file, const std::error_code& ec) {
    const std::string cannot = fmt::format("cannot read deck file {}", display_path(file));
    if (is_too_big(ec))
        return fmt::format("{} is too big to read: {} ({})", display_path(file), ec.message(), size_text(kDeckFileMost));
    if (is_dangling_link(ec)) return fmt::format("{}: {}", cannot, dangling_link_text(file));
    return error_chain_text(Error::from_code(ec).context(cannot));
}

// The open deck's file, read. One that cannot be read (cut short, not JSON,
// not a file, a link to a disk that is not there, too big) never ends the
// start: a file (or a link to one) is kept aside as it was, anything else (a
// folder, a FIFO, a link to nothing) is left as it is, and the deck opens
// from its newest backup that reads, put back in the file's place when the
// file was kept aside; with no such backup there is no open deck. Each way
// is one log line saying why.
DecksLoaded deck_file_take(const fs::path& data_dir, const fs::path& file) {
    DeckStartNote note;
    std::string& problem = note.problem;
    if (auto bytes = read_file(file, kDeckFileMost); !bytes) {
        problem = deck_read_problem(file, bytes.error());
    } else {
        auto deck = deck_from_file_bytes(file, *bytes);
        if (deck) return DecksLoaded{std::move(*deck), std::nullopt};
        problem = error_chain_text(deck.error());
    }
    std::string kept;
    bool moved = false;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        auto aside = set_aside_unreadable(file);
        moved = aside.has_value();
        if (aside) note.kept_as = *aside;
        kept = aside ? fmt::format("it is kept as {}", display_path(*aside))
                     : fmt::format("it cannot be kept aside ({}), and is left as it is",
                                   Error::from_code(aside.error()).message());
    } else {
        kept = "it is left as it is";
    }
    std::optional<BackupDeck> backup = newest_backup_deck(data_dir, file);
    if (!backup) {
        logf("deck", "{}; {}; no backup of it reads, so the host starts with no open deck", log_escape(problem),
             log_escape(kept));
        note.text = fmt::format("No deck is open: {}; {}; no backup of it reads.", problem, kept);
        return DecksLoaded{std::nullopt, std::move(note)};
    }
    // The copy goes back in the file's place, so the next start finds it
    // there; a link or anything else the user put there stays theirs.
    std::string placed;
    if (moved) {
        if (auto put = deck_write_atomic(file, backup->bytes); put)
            placed = ", and that copy is put in its place";
        else
            placed = fmt::format(", and that copy could not be put in its place ({})", error_chain_text(put.error()));
    }
    logf("deck", "{}; {}; the deck \"{}\" ({}) opens from its newest backup that reads, {}, made {}{}",
         log_escape(problem), log_escape(kept), log_escape(backup->deck.name), backup->deck.deck_id,
         log_escape(display_path(backup->path)), backup->when, log_escape(placed));
    note.text = fmt::format(
        "The deck \"{}\" opened from its newest backup that reads, made {} ({}), so what was saved after that "
        "backup is not in it: {}; {}{}.",
        backup->deck.name, backup->when, display_path(backup->path), problem, kept, placed);
    note.backup = std::move(backup->path);
    note.backup_made = std::move(backup->when);
    return DecksLoaded{std::move(backup->deck), std::move(note)};
}

// The deck files in "decks", by name, and the last `current` kept aside
// there; none when the folder is not there.
struct DeckFiles {
    std::vector<fs::path> decks;
    std::optional<fs::path> kept_aside;  // a `current` this host could not use
};

Result<DeckFiles> deck_files_list(const fs::path& decks) {
    DeckFiles out;
    std::error_code ec;
    fs::directory_iterator it(decks, ec);
    if (ec == std::errc::no_such_file_or_directory) return out;
    if (ec) return fail(Error::from_code(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".json") out.decks.push_back(it->path());
        else if (is_unreadable_name_of(it->path().filename().string(), "current")) out.kept_aside = it->path();
    }
    if (ec) return fail(Error::from_code(ec));
    std::sort(out.decks.begin(), out.decks.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return out;
}

}  // namespace

Result<std::optional<Deck>> decks_load(const fs::path& data_dir) {
    auto loaded = decks_load_noted(data_dir);
    if (!loaded) return fail(std::move(loaded).error());
    return std::move(loaded->deck);
}

Result<DecksLoaded> decks_load_noted(const fs::path& data_dir) {
    const fs::path decks = data_dir / "decks";
    const fs::path current = decks / "current";
    using Kind = CurrentLook::Kind;
    const CurrentLook look = current_look(current);
    if (look.kind == Kind::id) {
        const fs::path file = decks / (look.id + ".json");
        std::error_code gone;
        if (!fs::exists(fs::symlink_status(file, gone))) {
            DeckStartNote note;
            note.problem = fmt::format("{} names the deck {}, whose file {} is not there", display_path(current),
                                       look.id, display_path(file));
            logf("deck", "{}; the host starts with no open deck", log_escape(note.problem));
            note.text = fmt::format("No deck is open: {}.", note.problem);
            return DecksLoaded{std::nullopt, std::move(note)};
        }
        return deck_file_take(data_dir, file);
    }
    if (look.kind == Kind::too_big) {
        // As if there were none: the only deck file, if there is one, opens.
        if (!too_big_aside(current, look.too_big, kDeckCurrentMost)) {
            log_line("deck", "the host starts with no open deck");
            DeckStartNote note;
            note.problem = fmt::format("{} is too big to read: {} ({})", display_path(current),
                                       look.too_big.message(), size_text(kDeckCurrentMost));
            note.text = fmt::format("No deck is open: {}.", note.problem);
            return DecksLoaded{std::nullopt, std::move(note)};
        }
    } else if (look.kind == Kind::unusable) {
        return current_unusable(current, look.why);
    }

    auto listed = deck_files_list(decks);
    if (!listed) return fail(std::move(listed).error());
    const std::vector<fs::path>& found = listed->decks;
    const std::optional<fs::path>& kept_aside = listed->kept_aside;
    if (found.empty()) return DecksLoaded{};
    if (found.size() > 1) {
        std::string names;
        for (const auto& p : found) {
            if (!names.empty()) names += ", ";
            names += p.filename().string();
        }
        std::string several =
            fmt::format("{} has {} decks and no `current` file naming one: {}", display_path(decks), found.size(), names);
        // No state of `current` ever ends a start: the host goes on with no
        // open deck, and the Bench opens one by saving it.
        if (kept_aside)
            logf("deck", "{} (the last one was kept as {}); the host starts with no open deck", log_escape(several),
                 log_escape(display_path(*kept_aside)));
        else
            logf("deck", "{}; the host starts with no open deck", log_escape(several));
        DeckStartNote note;
        note.problem = std::move(several);
        note.kept_as = kept_aside;
        note.text = kept_aside ? fmt::format("No deck is open: {} (the last one was kept as {}).", note.problem,
                                             display_path(*kept_aside))
                               : fmt::format("No deck is open: {}.", note.problem);
        return DecksLoaded{std::nullopt, std::move(note)};
    }
    return deck_file_take(data_dir, found.front());
}

bool decks_none(const fs::path& data_dir) {
    auto listed = deck_files_list(data_dir / "decks");
    return listed && listed->decks.empty();
}

namespace {

// Makes `current` name `id`. What stands there and is not a `current` the
// store can read is never replaced unread: a file is kept aside first (as a
// start would keep it), and anything else (a FIFO, a socket, a folder, a
// link to nothing) is left as it is and the save says so.
Status current_open(const fs::path& current, const std::string& id) {
    using Kind = CurrentLook::Kind;
    const CurrentLook look = current_look(current);
    if (look.kind == Kind::id && look.id == id) return {};
    if (look.kind == Kind::too_big || look.kind == Kind::unusable) {
        const std::string why = look.kind == Kind::too_big ? look.too_big.message() : look.why;
        if (!current_is_file(current))
            return fail(fmt::format("cannot use {}: {}; it is left as it is", display_path(current), why));
        auto aside = set_aside_unreadable(current);
        if (!aside)
            return fail(Error::from_code(aside.error())
                            .context(fmt::format("cannot keep {} aside ({})", display_path(current), why)));
        logf("deck", "{} can't be used ({}); it is kept as {}", log_escape(display_path(current)), log_escape(why),
             log_escape(display_path(*aside)));
    }
    return deck_write_atomic(current, id);
}

}  // namespace

bool deck_save_not_opened(const Error& e) { return e.message().starts_with(kDeckWrittenNotOpened); }

Result<std::string> deck_save(const fs::path& data_dir, Deck& deck, DeckSaveBy by) {
    return deck_save_at(data_dir, deck, std::chrono::system_clock::now(), by);
}

Result<std::string> deck_save_at(const fs::path& data_dir, Deck& deck, std::chrono::system_clock::time_point now,
                                 DeckSaveBy by) {
    if (deck.deck_id.empty()) deck.deck_id = "dk_" + random_hex(12);
    if (auto ok = deck_id_check(deck.deck_id); !ok) return fail(std::move(ok.error()));
    deck.schema = kDeckSchema;

    const fs::path decks = data_dir / "decks";
    // Folders made here are private, like the data folder they may have to make too.
    if (auto r = create_dirs(decks, 0700); !r) return fail(ctx_cannot_create(decks, r.error()));
    const fs::path file = decks / (deck.deck_id + ".json");

    // What stands at the deck's place and is no file (a FIFO, a folder) is
    // the user's and stays; a link is written through, or refused when it
    // leads nowhere.
    if (struct stat st {}; ::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(ctx_cannot_write(file, file_kind_error(st.st_mode)));
    BackupsFolder backups;
    std::optional<std::string> backup;
    // The backup folder that keeps the version a host's own save replaces:
    // it is marked with what that save wrote.
    std::optional<std::string> to_mark;
    std::error_code ec;
    const bool new_file = !fs::exists(fs::symlink_status(file, ec));
    if (fs::is_regular_file(file, ec)) {
        if (auto opened = backups_open(backups, data_dir, true); !opened)
            return fail(ctx_cannot_create(backups.path / backup_stamp(now), opened.error()));
        auto bytes = read_file(file, kDeckFileMost);
        if (!bytes) return fail(ctx_cannot_back_up(file, bytes.error()));
        to_mark = backup_keeping(backups, file.filename().string(), *bytes);
        if (!to_mark) {
            auto made = backup_make(backups, file, *bytes, now);
            if (!made) return fail(std::move(made.error()));
            backup = std::move(*made);
            to_mark = backup;
        }
    }

    // A save that fails from here on takes back what it made: a backup of a
    // file that was not replaced would push a real one out of the newest 20.
    auto undo = [&] {
        if (backup) (void)remove_tree_at(backups.fd, *backup);
        auto real = write_target(file);
        (void)remove_tree(tmp_path_for(real ? *real : file));
    };
    // The file's pretty text and the revision's compact text come from one
    // walk; the one goes to the file and the other to the hash as they are
    // written, so neither is ever held whole.
    Digest digest;
    Digest file_digest;
    // A deck file past the cap would be kept aside unread at the next start:
    // such a deck is refused here instead.
    size_t size = 0;
    auto written = deck_write_atomic_pieces(file, [&](const TextSink& to_file) -> Status {
        auto counted = [&](std::string_view piece) {
            size += piece.size();
            if (size > kDeckFileMost) return;
            to_file(piece);
            file_digest.add(piece);
        };
        if (auto w = deck_write_pretty(deck, counted, [&](std::string_view piece) { digest.add(piece); }); !w)
            return w;
        counted("\n");
        if (size > kDeckFileMost)
            return fail(fmt::format("the deck's file would be {}, more than a deck file may hold ({})",
                                    size_text(size), size_text(kDeckFileMost)));
        return {};
    });
    if (!written) {
        undo();
        return fail(std::move(written.error()));
    }
    // The deck is written. "current" is rewritten only when it names another
    // deck; if that fails the deck that was open stays the open one, here and
    // at the next start, and the answer says so.
    if (auto opened = current_open(decks / "current", deck.deck_id); !opened) {
        // With no `current`, the next start opens the only deck file there
        // is, or none of several: a new deck's file left behind would change
        // which, against what the answer says stays open. It is taken back,
        // and the save did not happen.
        if (new_file && current_look(decks / "current").kind == CurrentLook::Kind::none && !file_remove(file))
            return fail(std::move(opened.error()));
        return fail(std::move(opened.error()).context(fmt::format("{} {} but could not be made the open deck",
                                                                   kDeckWrittenNotOpened, display_path(file))));
    }
    if (by == DeckSaveBy::host && to_mark) host_save_mark(backups, *to_mark, file.filename().string(), file_digest.hex(32));
    // The save has worked: an old backup that cannot go is logged, once per
    // folder, and stays.
    for (const Error& e : backups.fd >= 0 ? backups_prune_in(backups) : backups_prune(data_dir)) {
        static std::mutex mu;
        static std::set<std::string> told;
        std::lock_guard lk(mu);
        if (!told.insert(e.message()).second) continue;
        logf("deck", "an old backup could not be pruned and stays: {}", log_escape(error_chain_text(e)));
    }
    return digest.rev();
}

}  // namespace morvik
