#include "deck/deck_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "deck/deck_backups.hpp"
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
        if (auto put = deck_write_atomic(file, backup->bytes); put) {
            placed = ", and that copy is put in its place";
            // Put back, it is still the version saved when the copy says.
            if (!backup->saved_stamp.empty())
                backup_put_back_mark(data_dir, file, backup->bytes, backup->saved_stamp);
            if (struct stat kept_st {}; ::stat(backup->path.c_str(), &kept_st) == 0) {
                const struct timespec times[2] = {kept_st.st_atim, kept_st.st_mtim};
                (void)::utimensat(AT_FDCWD, file.c_str(), times, 0);
            }
        } else {
            placed = fmt::format(", and that copy could not be put in its place ({})", error_chain_text(put.error()));
        }
    }
    // When the version was saved is named only where a record of it says
    // so; otherwise what is known is when the backup was made.
    const std::string from = display_path(backup->path);
    if (backup->saved.empty()) {
        logf("deck", "{}; {}; the deck \"{}\" ({}) opens from its newest backup that reads, {}, made {}{}",
             log_escape(problem), log_escape(kept), log_escape(backup->deck.name), backup->deck.deck_id,
             log_escape(from), backup->made, log_escape(placed));
        note.text = fmt::format(
            "The deck \"{}\" opened from its newest backup that reads, made {} ({}), so what was saved after that "
            "backup is not in it: {}; {}{}.",
            backup->deck.name, backup->made, from, problem, kept, placed);
    } else {
        logf("deck",
             "{}; {}; the deck \"{}\" ({}) opens from its newest backup that reads, {}, the version saved {} (backed "
             "up {}){}",
             log_escape(problem), log_escape(kept), log_escape(backup->deck.name), backup->deck.deck_id,
             log_escape(from), backup->saved, backup->made, log_escape(placed));
        note.text = fmt::format(
            "The deck \"{}\" opened from its newest backup that reads ({}), the version saved {}, so what was "
            "saved after it is not in it: {}; {}{}.",
            backup->deck.name, from, backup->saved, problem, kept, placed);
    }
    note.backup = std::move(backup->path);
    note.backup_made = std::move(backup->made);
    note.saved = std::move(backup->saved);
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
    // The backup folder that keeps the version this save replaces: it is
    // marked with what the save wrote and when (and, for a host's own save,
    // as the host's).
    std::optional<std::string> to_mark;
    std::error_code ec;
    const bool new_file = !fs::exists(fs::symlink_status(file, ec));
    if (fs::is_regular_file(file, ec)) {
        if (auto opened = backups_open(backups, data_dir, true); !opened)
            return fail(ctx_cannot_create(backups.path / backup_stamp(now), opened.error()));
        auto bytes = read_file(file, kDeckFileMost);
        if (!bytes) return fail(ctx_cannot_back_up(file, bytes.error()));
        const std::string sha = bytes_sha256(*bytes);
        to_mark = backup_keeping(backups, file.filename().string(), *bytes, sha);
        if (!to_mark) {
            auto made = backup_make(backups, file, *bytes, sha, now);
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
    Sha256 digest;
    Sha256 file_digest;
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
    // What this save wrote and when, recorded with the backup of the version
    // it replaced, for the backup the next save makes of it.
    const std::string file_sha = file_digest.hex(32);
    const std::string stamp = backup_stamp(now);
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
        if (to_mark) backup_next_mark(backups, *to_mark, file.filename().string(), file_sha, stamp);
        return fail(std::move(opened.error()).context(fmt::format("{} {} but could not be made the open deck",
                                                                   kDeckWrittenNotOpened, display_path(file))));
    }
    if (to_mark) backup_next_mark(backups, *to_mark, file.filename().string(), file_sha, stamp);
    if (by == DeckSaveBy::host && to_mark) host_save_mark(backups, *to_mark, file.filename().string(), file_sha);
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
