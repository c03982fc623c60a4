#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "deck/deck.hpp"
#include "deck/deck_store.hpp"
#include "core/fsutil.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Deck make_deck(std::string_view id, std::string_view label = "Go") {
    auto doc = json_parse(R"({"schema":2,"deck_id":")" + std::string(id) +
                          R"(","name":"Show","pages":[{"page_id":"main","name":"Main","tiles":[{"id":"t1",)"
                          R"("kind":"button","style":{"label":")" +
                          std::string(label) + R"("}}]}],"look":"dark"})");
    auto deck = deck_read(std::move(doc.value()));
    EXPECT_TRUE(deck) << (deck ? "" : deck.error().message());
    return deck.value_or(Deck{});
}

std::string sha256_hex16(std::string_view text) {
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash);
    std::string out;
    for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", hash[i]);
    return out;
}

std::string store_slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }
void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_whole_file(p, bytes));
}
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}
const auto kT0 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h + 15min + 2s + 42ms;

}  // namespace

TEST(DeckStore, StampsAndBackupNames) {
    EXPECT_EQ(backup_stamp(kT0), "20250314T091502.042Z");
    EXPECT_EQ(backup_stamp(std::chrono::system_clock::time_point(-5s)), "19700101T000000.000Z");
    EXPECT_TRUE(is_backup_name("20250314T091502.042Z"));
    EXPECT_TRUE(is_backup_name("20250314T091502.042Z-2"));
    EXPECT_FALSE(is_backup_name("keep-me"));
    EXPECT_FALSE(is_backup_name("20250314T091502.042"));
}

TEST(DeckStore, FirstSaveMakesTheDeckFileAndCurrent) {
    TempDir root;
    const fs::path data = root.path() / "morvik-deck";  // made by the first save
    EXPECT_FALSE(decks_load(data).value());

    Deck deck = make_deck("");
    deck.schema = 1;
    auto digest = deck_save(data, deck);
    struct stat st{};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_TRUE(std::regex_match(deck.deck_id, std::regex("dk_[0-9a-f]{12}")));
    EXPECT_EQ(deck.schema, 2u);
    EXPECT_TRUE(std::regex_match(*digest, std::regex("[0-9a-f]{16}")));
    EXPECT_EQ(*digest, deck_digest(deck));

    const fs::path file = data / "decks" / (deck.deck_id + ".json");
    EXPECT_EQ(store_slurp(file), deck_to_pretty(deck).value() + "\n");
    EXPECT_EQ(store_slurp(data / "decks" / "current"), deck.deck_id);
    EXPECT_FALSE(fs::exists(data / "backups"));
    EXPECT_EQ(names_in(data / "decks"), (std::vector<std::string>{"current", deck.deck_id + ".json"}));

    auto loaded = decks_load(data);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, deck);
}

TEST(DeckStore, EachLaterSaveBacksUpTheOldFile) {
    TempDir data;
    Deck deck = make_deck("show", "One");
    ASSERT_TRUE(deck_save_at(data.path(), deck, kT0));
    const std::string first = store_slurp(data.path() / "decks" / "show.json");

    deck = make_deck("show", "Two");
    ASSERT_TRUE(deck_save_at(data.path(), deck, kT0));
    const std::string second = store_slurp(data.path() / "decks" / "show.json");
    deck = make_deck("show", "Three");
    ASSERT_TRUE(deck_save_at(data.path(), deck, kT0));  // same millisecond: the stamp is taken
    deck = make_deck("show", "Four");
    ASSERT_TRUE(deck_save_at(data.path(), deck, kT0));

    EXPECT_EQ(names_in(data.path() / "backups"),
              (std::vector<std::string>{"20250314T091502.042Z", "20250314T091502.042Z-2", "20250314T091502.042Z-3"}));
    EXPECT_EQ(store_slurp(data.path() / "backups" / "20250314T091502.042Z" / "show.json"), first);
    EXPECT_EQ(store_slurp(data.path() / "backups" / "20250314T091502.042Z-2" / "show.json"), second);
    EXPECT_NE(store_slurp(data.path() / "decks" / "show.json").find("Four"), std::string::npos);
}

TEST(DeckStore, KeepsTheNewestTwentyBackupsAndLeavesOtherThingsAlone) {
    TempDir data, outside;
    const fs::path backups = data.path() / "backups";
    for (int i = 0; i < 25; ++i) put(backups / backup_stamp(kT0 - std::chrono::hours(100 - i)) / "x.json", "old");
    fs::create_directories(backups / "keep-me");
    put(backups / "20000101T000000.000Z.txt", "a file, not a folder");
    // A link named like the oldest backup: the link goes, what it points to stays.
    put(outside.path() / "precious.json", "keep");
    fs::create_directory_symlink(outside.path(), backups / "19990101T000000.000Z");

    Deck deck = make_deck("show");
    put(data.path() / "decks" / "show.json", "{}");
    ASSERT_TRUE(deck_save_at(data.path(), deck, kT0));

    auto names = names_in(backups);
    std::vector<std::string> stamps;
    for (auto& n : names)
        if (is_backup_name(n) && fs::is_directory(backups / n)) stamps.push_back(n);
    ASSERT_EQ(stamps.size(), 20u);
    EXPECT_EQ(stamps.back(), "20250314T091502.042Z");
    EXPECT_EQ(stamps.front(), backup_stamp(kT0 - std::chrono::hours(100 - 6)));
    EXPECT_TRUE(fs::exists(backups / "keep-me"));
    EXPECT_TRUE(fs::exists(backups / "20000101T000000.000Z.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(backups / "19990101T000000.000Z")));
    EXPECT_EQ(store_slurp(outside.path() / "precious.json"), "keep");
}

TEST(DeckStore, DeckIdsThatBreakTheRuleAreRefused) {
    TempDir data;
    Deck bad = make_deck("Deck-1");
    auto r = deck_save(data.path(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "deck id \"Deck-1\" is not 1 to 64 of a-z, 0-9 and _");
    EXPECT_FALSE(fs::exists(data.path() / "decks"));

    Deck longest = make_deck(std::string(64, 'a'));
    ASSERT_TRUE(deck_save(data.path(), longest));
    EXPECT_TRUE(fs::exists(data.path() / "decks" / (std::string(64, 'a') + ".json")));

    struct Case {
        std::string current;
        std::string error;
    };
    const Case cases[] = {
        {" My_Deck ", "deck id \"My_Deck\" is not 1 to 64 of a-z, 0-9 and _"},
        {"\xEF\xBB\xBFshow", "deck id " + debug_quote("\xEF\xBB\xBFshow") + " is not 1 to 64 of a-z, 0-9 and _"},
        {"gone", "cannot read deck file " + (data.path() / "decks" / "gone.json").string()},
    };
    for (const auto& c : cases) {
        put(data.path() / "decks" / "current", c.current);
        auto l = decks_load(data.path());
        ASSERT_FALSE(l) << c.current;
        EXPECT_EQ(l.error().message(), c.error);
    }
    put(data.path() / "decks" / "current", std::string(64, 'a') + "\n");
    EXPECT_EQ(decks_load(data.path()).value()->deck_id, std::string(64, 'a'));

    fs::remove(data.path() / "decks" / "current");
    fs::create_directories(data.path() / "decks" / "current");
    auto folder = decks_load(data.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "cannot read " + (data.path() / "decks" / "current").string());
    EXPECT_FALSE(folder.error().causes().empty());
}

TEST(DeckStore, WithoutCurrentTheOnlyDeckFileIsOpened) {
    TempDir data;
    const fs::path decks = data.path() / "decks";
    put(decks / "notes.txt", "x");
    put(decks / "x.JSON", "x");
    put(decks / ".json", "x");
    EXPECT_FALSE(decks_load(data.path()).value());

    Deck deck = make_deck("whatever");
    put(decks / "b.json", deck_to_pretty(deck).value());
    EXPECT_EQ(decks_load(data.path()).value()->deck_id, "whatever");

    put(decks / "a.json", deck_to_pretty(deck).value());
    auto several = decks_load(data.path());
    ASSERT_FALSE(several);
    EXPECT_EQ(several.error().message(),
              decks.string() + " has 2 decks and no `current` file naming one: a.json, b.json");
}

TEST(DeckStore, SavingAnotherDeckSwitchesCurrentAndKeepsTheOld) {
    TempDir data;
    Deck a = make_deck("a"), b = make_deck("b");
    ASSERT_TRUE(deck_save(data.path(), a));
    ASSERT_TRUE(deck_save(data.path(), b));
    EXPECT_TRUE(fs::exists(data.path() / "decks" / "a.json"));
    EXPECT_EQ(store_slurp(data.path() / "decks" / "current"), "b");
    EXPECT_EQ(decks_load(data.path()).value()->deck_id, "b");
    EXPECT_FALSE(fs::exists(data.path() / "backups"));
}

TEST(DeckStore, DigestFollowsTheContent) {
    Deck a = make_deck("a", "Go"), same = make_deck("a", "Go"), other = make_deck("a", "Stop");
    EXPECT_EQ(deck_digest(a), deck_digest(same));
    EXPECT_NE(deck_digest(a), deck_digest(other));
    EXPECT_TRUE(std::regex_match(deck_digest(other), std::regex("[0-9a-f]{16}")));
    // The first 8 bytes of SHA-256 of the compact text, also for a deck of many pieces.
    EXPECT_EQ(deck_digest(make_deck("a", "Go")), sha256_hex16(deck_to_string(a).value()));
    Deck big = make_deck("a", std::string(300000, 'x'));
    EXPECT_EQ(deck_digest(big), sha256_hex16(deck_to_string(big).value()));
    TempDir data;
    EXPECT_EQ(deck_save(data.path(), big).value(), deck_digest(big));
}

TEST(DeckStore, ASaveWrittenInPiecesIsTheWholeText) {
    // Many tiles and a label longer than a piece, with escapes and UTF-8
    // near the cuts: the file is the pretty text byte for byte, the revision
    // the digest of the compact text.
    Deck deck = make_deck("big");
    deck.pages[0].tiles[0].style = Json{{"label", std::string(70000, 'y') + "\"\n\u00e9\u00e9" + std::string(70000, 'z')}};
    for (int i = 0; i < 3000; ++i) {
        Control tile = deck.pages[0].tiles[0];
        tile.id = fmt::format("t{}", i);
        tile.style = Json{{"label", fmt::format("Tile {} \u00e9", i)}, {"tint", "#3DE0A0"}};
        deck.pages[0].tiles.push_back(std::move(tile));
    }
    TempDir data;
    const std::string rev = deck_save(data.path(), deck).value();
    const std::string file = store_slurp(data.path() / "decks" / "big.json");
    ASSERT_GT(file.size(), size_t{300000});
    EXPECT_EQ(file, deck_to_pretty(deck).value() + "\n");
    EXPECT_EQ(rev, sha256_hex16(deck_to_string(deck).value()));
    EXPECT_EQ(**decks_load(data.path()), deck);
}

TEST(DeckStore, ADeckTooDeepToWriteLeavesTheOldFileAndNothingElse) {
    TempDir data;
    Deck deck = make_deck("show", "Old");
    ASSERT_TRUE(deck_save_at(data.path(), deck, kT0));
    const fs::path file = data.path() / "decks" / "show.json";
    const std::string old = store_slurp(file);

    // Written after the tiles: the file has had pieces when the walk fails.
    Deck deep = make_deck("show", std::string(200000, 'n'));
    Json nested = 1;
    for (int i = 0; i < kJsonMaxDepth + 1; ++i) nested = Json::array({std::move(nested)});
    deep.extra["zz"] = std::move(nested);
    auto r = deck_save_at(data.path(), deep, kT0 + 1h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recursion limit exceeded");
    EXPECT_EQ(store_slurp(file), old);
    EXPECT_EQ(names_in(data.path() / "decks"), (std::vector<std::string>{"current", "show.json"}));
    EXPECT_TRUE(names_in(data.path() / "backups").empty());
}

TEST(DeckStore, FailedRenameLeavesTheOldFileAndNoTemporary) {
    TempDir data;
    const fs::path target = data.path() / "x.json";
    put(target / "inside", "a folder stands where the file goes");
    auto r = deck_write_atomic(target, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot replace " + target.string());
    EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"x.json"});
    EXPECT_EQ(store_slurp(target / "inside"), "a folder stands where the file goes");

    auto none = deck_write_atomic("/", "x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no file name in /");
}

// Runs `body` in a child process whose files may grow to `limit` bytes at
// most, and gives back how it ended and what it wrote to its pipe.
struct ChildEnd {
    int status = 0;
    std::string said;
};
template <class F>
ChildEnd in_child_with_file_limit(rlim_t limit, bool killed_by_limit, F body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (!killed_by_limit) ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        struct rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        std::string said = body();
        (void)!::write(fds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildEnd end;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) end.said.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, &end.status, 0);
    return end;
}

TEST(DeckStore, ProcessKilledMidWriteLeavesTheOldFileIntact) {
    TempDir data;
    Deck deck = make_deck("show", "Old");
    ASSERT_TRUE(deck_save(data.path(), deck));
    const fs::path file = data.path() / "decks" / "show.json";
    const std::string old = store_slurp(file);

    // The system ends the child in the middle of its write, at the 4 KiB mark.
    auto end = in_child_with_file_limit(4096, true, [&] {
        (void)deck_write_atomic(file, std::string(1 << 20, 'n'));
        return std::string("finished");
    });
    ASSERT_TRUE(WIFSIGNALED(end.status));
    EXPECT_EQ(WTERMSIG(end.status), SIGXFSZ);
    EXPECT_TRUE(end.said.empty());

    EXPECT_EQ(store_slurp(file), old);
    EXPECT_EQ(decks_load(data.path()).value()->deck_id, "show");
}

TEST(DeckStore, FailureTexts) {
    TempDir data;
    const fs::path decks = data.path() / "decks";

    // "decks" cannot be made where a file stands.
    put(decks, "a file");
    Deck deck = make_deck("show");
    auto no_decks = deck_save_at(data.path(), deck, kT0);
    ASSERT_FALSE(no_decks);
    EXPECT_EQ(no_decks.error().message(), "cannot create " + decks.string());
    fs::remove(decks);

    // A backup folder cannot be made where a file stands in for "backups".
    ASSERT_TRUE(deck_save_at(data.path(), deck, kT0));
    put(data.path() / "backups", "a file");
    auto no_backups = deck_save_at(data.path(), deck, kT0);
    ASSERT_FALSE(no_backups);
    EXPECT_EQ(no_backups.error().message(), "cannot create " + (data.path() / "backups" / "20250314T091502.042Z").string());
    fs::remove(data.path() / "backups");

    // A temporary file that cannot be made keeps its text, even with something in its way.
    const fs::path file = decks / "show.json";
    fs::create_directories(tmp_path_for(file) / "x");
    auto no_tmp = deck_write_atomic(file, "new");
    ASSERT_FALSE(no_tmp);
    EXPECT_EQ(no_tmp.error().message(), "cannot write " + tmp_path_for(file).string());
    EXPECT_EQ(no_tmp.error().causes(), std::vector<std::string>{Error::from_code(std::make_error_code(std::errc::file_exists)).message()});
    fs::remove_all(tmp_path_for(file));

    // The old deck file cannot be copied into its backup folder: the file limit stops the copy.
    Deck big = make_deck("show", std::string(20000, 'x'));
    ASSERT_TRUE(deck_save_at(data.path(), big, kT0));
    auto end = in_child_with_file_limit(4096, false, [&] {
        Deck again = make_deck("show", "small");
        auto r = deck_save_at(data.path(), again, kT0 + 1h);
        return r ? std::string("saved") : r.error().message();
    });
    ASSERT_TRUE(WIFEXITED(end.status));
    EXPECT_EQ(end.said, "cannot back up " + file.string());
}

TEST(DeckStore, AnOldBackupThatCannotBeRemovedEndsThePrune) {
    TempDir data;
    const fs::path backups = data.path() / "backups";
    for (int i = 0; i < 22; ++i) put(backups / backup_stamp(kT0 - std::chrono::hours(100 - i)) / "x.json", "old");
    // An immutable file keeps the oldest folder from going, even for root.
    const fs::path oldest = backups / backup_stamp(kT0 - std::chrono::hours(100));
    const fs::path pinned = oldest / "x.json";
    int fd = ::open(pinned.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!immutable && ::geteuid() != 0) immutable = ::chmod(oldest.c_str(), 0500) == 0;
    if (!immutable) {
        ::close(fd);
        GTEST_SKIP() << "this file system cannot pin a file";
    }
    auto r = backups_prune(data.path());
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    ::chmod(oldest.c_str(), 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot remove " + oldest.string());
    // Folders later in the list stay.
    EXPECT_TRUE(fs::exists(backups / backup_stamp(kT0 - std::chrono::hours(99))));
}

TEST(DeckStore, SavesFromSeveralThreadsAllLand) {
    TempDir data;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                Deck own = make_deck(fmt::format("deck_{}", t), fmt::format("L{}", i));
                Deck shared = make_deck("shared", fmt::format("T{}-{}", t, i));
                if (auto r = deck_save(data.path(), own); !r) ADD_FAILURE() << r.error().report();
                if (auto r = deck_save(data.path(), shared); !r) ADD_FAILURE() << r.error().report();
            }
        });
    }
    for (auto& th : threads) th.join();
    // "current" names a deck that is there, and every deck file reads.
    auto current = decks_load(data.path());
    ASSERT_TRUE(current) << current.error().message();
    ASSERT_TRUE(*current);
    for (int t = 0; t < 6; ++t) EXPECT_TRUE(deck_load_file(data.path() / "decks" / fmt::format("deck_{}.json", t)));
    EXPECT_TRUE(deck_load_file(data.path() / "decks" / "shared.json"));
    // No temporary file is left behind.
    for (const auto& name : names_in(data.path() / "decks")) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST(DeckStore, FailedSavesKeepTheBackupHistory) {
    TempDir data;
    const fs::path backups = data.path() / "backups";
    Deck deck = make_deck("show", "v0");
    ASSERT_TRUE(deck_save_at(data.path(), deck, kT0));
    for (int i = 1; i <= 22; ++i) {
        Deck next = make_deck("show", fmt::format("v{}", i));
        ASSERT_TRUE(deck_save_at(data.path(), next, kT0 + std::chrono::minutes(i)));
    }
    const auto before = names_in(backups);
    ASSERT_EQ(before.size(), 20u);

    // 25 saves of a deck too big for the process's file limit: each backs up
    // the small old file, then fails to write the new one.
    for (int i = 0; i < 25; ++i) {
        auto end = in_child_with_file_limit(8192, false, [&] {
            Deck big = make_deck("show", std::string(20000, 'x'));
            auto r = deck_save_at(data.path(), big, kT0 + std::chrono::hours(1) + std::chrono::minutes(i));
            return r ? std::string("saved") : r.error().report();
        });
        ASSERT_TRUE(WIFEXITED(end.status));
        EXPECT_NE(end.said.find("File too large"), std::string::npos) << end.said;
    }
    EXPECT_EQ(names_in(backups), before);  // each failed save took back its backup
    EXPECT_EQ(names_in(data.path() / "decks"), (std::vector<std::string>{"current", "show.json"}));

    Deck good = make_deck("show", "good");
    ASSERT_TRUE(deck_save_at(data.path(), good, kT0 + std::chrono::hours(2)));
    auto after = names_in(backups);
    ASSERT_EQ(after.size(), 20u);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.end() - 1), std::vector<std::string>(before.begin() + 1, before.end()));
    for (const auto& n : after) EXPECT_EQ(names_in(backups / n), std::vector<std::string>{"show.json"}) << n;
}

TEST(DeckStore, ThePruneCountsCompleteBackupsOnly) {
    TempDir data;
    const fs::path backups = data.path() / "backups";
    // What failed saves of an older version left: empty folders and one
    // holding only a half-made temporary file.
    for (int i = 0; i < 25; ++i) fs::create_directories(backups / backup_stamp(kT0 + std::chrono::minutes(i)));
    put(backups / backup_stamp(kT0 + 1h) / ".show.json.tmp-1-1", "{\"sch");
    for (int i = 0; i < 5; ++i) put(backups / backup_stamp(kT0 - std::chrono::hours(i + 1)) / "show.json", "{}");
    fs::create_directories(backups / "keep-me");
    ASSERT_TRUE(backups_prune(data.path()));
    auto names = names_in(backups);
    EXPECT_EQ(names.size(), 6u);
    for (const auto& n : names)
        if (n != "keep-me") {
            EXPECT_EQ(names_in(backups / n), std::vector<std::string>{"show.json"}) << n;
        }
}

TEST(DeckStore, AFailedBackupKeepsTheSystemsError) {
    TempDir data;
    Deck big = make_deck("show", std::string(20000, 'x'));
    ASSERT_TRUE(deck_save_at(data.path(), big, kT0));
    auto end = in_child_with_file_limit(4096, false, [&] {
        Deck again = make_deck("show", "small");
        auto r = deck_save_at(data.path(), again, kT0 + 1h);
        return r ? std::string("saved") : r.error().report();
    });
    ASSERT_TRUE(WIFEXITED(end.status));
    EXPECT_NE(end.said.find("cannot back up"), std::string::npos) << end.said;
    EXPECT_NE(end.said.find("File too large"), std::string::npos) << end.said;
    EXPECT_EQ(end.said.find("Input/output error"), std::string::npos) << end.said;
    EXPECT_FALSE(fs::exists(data.path() / "backups") && !names_in(data.path() / "backups").empty());
}
