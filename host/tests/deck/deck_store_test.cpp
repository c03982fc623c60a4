#include <gtest/gtest.h>

#include <functional>
#include <openssl/sha.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "deck/deck.hpp"
#include "deck/deck_backups.hpp"
#include "deck/deck_names.hpp"
#include "deck/deck_store.hpp"
#include "core/fsutil.hpp"
#include "core/log.hpp"
#include "core/vault.hpp"
#include "support/log_capture.hpp"
#include "support/pinned_file.hpp"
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

// Each of the user's versions is kept once among the backups, whatever the
// host saved by itself in between: its own save keeps the user's version it
// replaces, and the user's next save keeps no copy of the host's form of it.
// A file someone else wrote since is kept; one put back from its newest
// backup is not kept twice.
TEST(DeckStore, WhatTheHostSavesByItselfTakesNoPlaceAmongTheBackups) {
    // Each step: "u" the user saves the label, "h" the host saves it, "x"
    // another PC writes it into the file, "p" the file is put back from the
    // newest backup.
    struct Step {
        char who;
        std::string label;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::string> kept;  // the labels in the backups, oldest first
    };
    const std::vector<Case> cases = {
        {"own save between two edits", {{'u', "a"}, {'h', "a+"}, {'u', "b"}, {'u', "c"}}, {"a", "b"}},
        {"two own saves in a row", {{'u', "a"}, {'h', "a+"}, {'h', "a++"}, {'u', "b"}}, {"a"}},
        {"own save of a deck that was never saved here", {{'x', "a"}, {'h', "a+"}, {'u', "b"}}, {"a"}},
        {"another PC wrote the file after the own save", {{'u', "a"}, {'h', "a+"}, {'x', "z"}, {'u', "b"}}, {"a", "z"}},
        {"another PC wrote it before the next own save", {{'u', "a"}, {'h', "a+"}, {'x', "z"}, {'h', "z+"}}, {"a", "z"}},
        {"put back from its backup", {{'u', "a"}, {'u', "b"}, {'p', ""}, {'u', "c"}}, {"a"}},
        {"the user's edits alone", {{'u', "a"}, {'u', "b"}, {'u', "c"}}, {"a", "b"}},
    };
    for (const Case& c : cases) {
        TempDir data;
        const fs::path file = data.path() / "decks" / "show.json";
        auto minute = kT0;
        for (const Step& step : c.steps) {
            minute += 1min;
            Deck deck = make_deck("show", step.label);
            if (step.who == 'x') {
                // What the host writes, written by another host sharing the file.
                TempDir other;
                ASSERT_TRUE(deck_save_at(other.path(), deck, minute));
                put(file, store_slurp(other.path() / "decks" / "show.json"));
                put(data.path() / "decks" / "current", "show");
            } else if (step.who == 'p') {
                std::vector<std::string> stamps = names_in(data.path() / "backups");
                put(file, store_slurp(data.path() / "backups" / stamps.back() / "show.json"));
            } else {
                const DeckSaveBy by = step.who == 'h' ? DeckSaveBy::host : DeckSaveBy::user;
                ASSERT_TRUE(deck_save_at(data.path(), deck, minute, by)) << c.name;
            }
        }
        std::vector<std::string> kept;
        if (fs::exists(data.path() / "backups"))
            for (const std::string& stamp : names_in(data.path() / "backups")) {
                auto doc = json_try_parse(store_slurp(data.path() / "backups" / stamp / "show.json"));
                kept.push_back(doc ? (*doc)["pages"][0]["tiles"][0]["style"].value("label", "?") : "?");
            }
        EXPECT_EQ(kept, c.kept) << c.name;
    }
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

// Backups kept on another disk: "backups" a link the user made to a folder
// there. The saves write through it and the prune follows it alike, so the
// folder keeps the newest twenty; a link met inside it still only goes itself.
TEST(DeckStore, BackupsThroughALinkAtTheirPlaceArePrunedAsTheyAreWritten) {
    TempDir data, other_disk;
    const fs::path kept = other_disk.path() / "deck-backups";
    fs::create_directories(kept);
    fs::create_directories(data.path());
    fs::create_directory_symlink(kept, data.path() / "backups");
    put(other_disk.path() / "precious" / "x.json", "keep");
    fs::create_directory_symlink(other_disk.path() / "precious", kept / "19990101T000000.000Z");
    LogCapture log;
    for (int i = 0; i < 26; ++i) {
        Deck d = make_deck("show", fmt::format("v{}", i));
        auto saved = deck_save_at(data.path(), d, kT0 + std::chrono::minutes(i));
        ASSERT_TRUE(saved) << saved.error().report();
    }
    auto names = names_in(kept);
    ASSERT_EQ(names.size(), 20u) << testing::PrintToString(names);
    EXPECT_EQ(names.front(), backup_stamp(kT0 + std::chrono::minutes(6)));
    EXPECT_EQ(names.back(), backup_stamp(kT0 + std::chrono::minutes(25)));
    EXPECT_TRUE(fs::is_symlink(data.path() / "backups"));
    EXPECT_EQ(store_slurp(other_disk.path() / "precious" / "x.json"), "keep");
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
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

    // A "current" the store cannot use is kept aside as it was, named with
    // why, and the host starts with no open deck: one deck there would
    // otherwise stop every start.
    struct Case {
        std::string current;
        std::string why;
    };
    const Case cases[] = {
        {" My_Deck ", "deck id \"My_Deck\" is not 1 to 64 of a-z, 0-9 and _"},
        {"\xEF\xBB\xBF" + std::string(64, 'a'),
         "deck id " + debug_quote("\xEF\xBB\xBF" + std::string(64, 'a')) + " is not 1 to 64 of a-z, 0-9 and _"},
        {"dk_mine 0001\n", "deck id \"dk_mine 0001\" is not 1 to 64 of a-z, 0-9 and _"},
        {"", "it is empty"},
        {" \r\n", "it is empty"},
        {"dk_\xFF", "it is not text"},
    };
    const fs::path current = data.path() / "decks" / "current";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        put(current, c.current);
        LogCapture log;
        auto l = decks_load(data.path());
        ASSERT_TRUE(l) << l.error().report();
        EXPECT_FALSE(*l);
        EXPECT_FALSE(fs::exists(current));
        std::vector<std::string> aside;
        for (const auto& name : names_in(data.path() / "decks"))
            if (name.starts_with("current.unreadable-")) aside.push_back(name);
        ASSERT_EQ(aside.size(), 1u);
        const fs::path kept = data.path() / "decks" / aside[0];
        EXPECT_EQ(store_slurp(kept), c.current);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[deck] " + current.string() + " can't be used (" +
                                                         log_escape(c.why) + "); it is kept as " + kept.string() +
                                                         " and the host starts with no open deck"});
        fs::remove(kept);
    }
    // A deck that is not there opens none, and says so.
    {
        put(data.path() / "decks" / "current", "gone");
        LogCapture log;
        auto none = decks_load(data.path());
        ASSERT_TRUE(none) << none.error().report();
        EXPECT_FALSE(*none);
        EXPECT_EQ(log.matching("gone.json is not there").size(), 1u);
    }
    put(data.path() / "decks" / "current", std::string(64, 'a') + "\n");
    EXPECT_EQ(decks_load(data.path()).value()->deck_id, std::string(64, 'a'));

    // A folder in its place is named and left alone.
    fs::remove(data.path() / "decks" / "current");
    fs::create_directories(data.path() / "decks" / "current");
    LogCapture log;
    auto folder = decks_load(data.path());
    ASSERT_TRUE(folder) << folder.error().report();
    EXPECT_FALSE(*folder);
    EXPECT_TRUE(fs::is_directory(data.path() / "decks" / "current"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[deck] " + (data.path() / "decks" / "current").string() +
                                                     " can't be used (Is a directory (os error 21)); it is left as "
                                                     "it is and the host starts with no open deck"});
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

    // Two and no `current`: the start goes on with no open deck and says why.
    put(decks / "a.json", deck_to_pretty(deck).value());
    {
        LogCapture log;
        auto several = decks_load(data.path());
        ASSERT_TRUE(several) << several.error().report();
        EXPECT_FALSE(*several);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[deck] " + decks.string() +
                                                         " has 2 decks and no `current` file naming one: a.json, "
                                                         "b.json; the host starts with no open deck"});
    }

    // Once the host kept a `current` it could not use aside, the starts
    // after the one that went on without it go on too, and say why.
    for (const std::string& bad : {std::string("\xEF\xBB\xBF" "b"), std::string(kDeckCurrentMost + 1, 'b')}) {
        put(decks / "current", bad);
        ASSERT_FALSE(decks_load(data.path()).value_or(std::nullopt));
        LogCapture log;
        for (int start = 0; start < 2; ++start) {
            auto next = decks_load(data.path());
            ASSERT_TRUE(next) << next.error().report();
            EXPECT_FALSE(*next);
        }
        const auto said = log.matching("has 2 decks and no `current` file naming one: a.json, b.json (the last one "
                                       "was kept as " + (decks / "current.unreadable-").string());
        EXPECT_EQ(said.size(), 2u) << testing::PrintToString(log.lines());
        for (const auto& name : names_in(decks))
            if (name.starts_with("current.")) fs::remove(decks / name);
    }
}

namespace {

enum class AtCurrent { link_to_nothing, fifo, socket, folder };

// Puts `what` at `current`; the text of why the store cannot use it.
std::string current_put(const fs::path& current, AtCurrent what) {
    switch (what) {
        case AtCurrent::link_to_nothing:
            fs::create_symlink("/media/usb-not-mounted/current", current);
            return "it is a link to /media/usb-not-mounted/current, which is not there";
        case AtCurrent::fifo:
            EXPECT_EQ(::mkfifo(current.c_str(), 0600), 0);
            return "it is a FIFO, not a regular file";
        case AtCurrent::socket: {
            const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, current.c_str(), sizeof addr.sun_path - 1);
            EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(sock);
            return "it is a socket, not a regular file";
        }
        case AtCurrent::folder: fs::create_directory(current); return "Is a directory (os error 21)";
    }
    return "";
}

}  // namespace

// Whatever stands at "current" and is not a file the store can read (a link
// to a deck on a disk not mounted, a FIFO, a socket, a folder) never stops
// the start, and no save replaces it: the deck is written, the answer says
// it was not opened and why, and the thing stays as it was.
TEST(DeckStore, WhatStandsAtCurrentNeverStopsTheStartNorIsReplaced) {
    const std::pair<AtCurrent, fs::file_type> cases[] = {
        {AtCurrent::link_to_nothing, fs::file_type::symlink},
        {AtCurrent::fifo, fs::file_type::fifo},
        {AtCurrent::socket, fs::file_type::socket},
        {AtCurrent::folder, fs::file_type::directory},
    };
    for (const auto& [what, type] : cases) {
        TempDir data;
        const fs::path decks = data.path() / "decks";
        const fs::path current = decks / "current";
        for (const char* id : {"a", "b"}) put(decks / (std::string(id) + ".json"), deck_to_pretty(make_deck(id)).value());
        const std::string why = current_put(current, what);
        SCOPED_TRACE(why);
        {
            LogCapture log;
            auto loaded = decks_load(data.path());
            ASSERT_TRUE(loaded) << loaded.error().report();
            EXPECT_FALSE(*loaded);
            EXPECT_EQ(log.lines(), std::vector<std::string>{"[deck] " + current.string() + " can't be used (" + why +
                                                             "); it is left as it is and the host starts with no "
                                                             "open deck"});
        }
        Deck c = make_deck("c");
        auto saved = deck_save_at(data.path(), c, kT0);
        ASSERT_FALSE(saved);
        EXPECT_TRUE(deck_save_not_opened(saved.error()));
        EXPECT_EQ(error_chain_text(saved.error()), "the deck was written to " + (decks / "c.json").string() +
                                                       " but could not be made the open deck: cannot use " +
                                                       current.string() + ": " + why + "; it is left as it is");
        EXPECT_EQ(fs::symlink_status(current).type(), type);
        EXPECT_TRUE(deck_load_file(decks / "c.json"));
        EXPECT_FALSE(decks_load(data.path()).value_or(Deck{}));
    }
}

// Every start that could not open a deck the store had leaves a note for
// the user's surfaces, saying what its log line says; a deck opened as it
// was saved, and an empty store, leave none.
TEST(DeckStore, AStartThatOpensNoDeckItHadLeavesANote) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> lay;
        std::string text;  // with <decks> for the folder; empty: no note
        bool kept;
    };
    const Case cases[] = {
        {"two decks and no current",
         [](const fs::path& d) {
             for (const char* id : {"a", "b"}) put(d / (std::string(id) + ".json"), deck_to_pretty(make_deck(id)).value());
         },
         "No deck is open: <decks> has 2 decks and no `current` file naming one: a.json, b.json.", false},
        {"current names a deck that is not there", [](const fs::path& d) { put(d / "current", "gone"); },
         "No deck is open: <decks>/current names the deck gone, whose file <decks>/gone.json is not there.", false},
        {"current is empty",
         [](const fs::path& d) {
             put(d / "a.json", deck_to_pretty(make_deck("a")).value());
             put(d / "current", "");
         },
         "No deck is open: <decks>/current can't be used (it is empty); it is kept as ", true},
        {"one deck that reads", [](const fs::path& d) { put(d / "a.json", deck_to_pretty(make_deck("a")).value()); },
         "", false},
        {"no deck at all", [](const fs::path& d) { fs::create_directories(d); }, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        const fs::path decks = data.path() / "decks";
        c.lay(decks);
        LogCapture log;
        auto loaded = decks_load_noted(data.path());
        ASSERT_TRUE(loaded) << loaded.error().report();
        if (c.text.empty()) {
            EXPECT_FALSE(loaded->note);
            continue;
        }
        ASSERT_TRUE(loaded->note);
        std::string text = c.text;
        for (size_t at; (at = text.find("<decks>")) != std::string::npos;) text.replace(at, 7, decks.string());
        EXPECT_TRUE(loaded->note->text.starts_with(text)) << loaded->note->text;
        EXPECT_EQ(loaded->note->kept_as.has_value(), c.kept);
        EXPECT_FALSE(loaded->note->backup);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find(loaded->note->problem), std::string::npos) << log.lines()[0];
    }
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
    EXPECT_EQ(no_tmp.error().message(), "cannot write " + file.string());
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

using morvik::test::PinnedFile;

TEST(DeckStore, AnOldBackupThatCannotBeRemovedIsPassedOver) {
    TempDir data;
    const fs::path backups = data.path() / "backups";
    for (int i = 0; i < 23; ++i) put(backups / backup_stamp(kT0 - std::chrono::hours(100 - i)) / "x.json", "old");
    const fs::path oldest = backups / backup_stamp(kT0 - std::chrono::hours(100));
    PinnedFile pin(oldest / "x.json");
    if (!pin.pinned()) GTEST_SKIP() << "this file system cannot pin a file";
    auto failed = backups_prune(data.path());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message(), "cannot remove " + oldest.string());
    // The ones after it still go: the newest 20 and the stuck one stay.
    EXPECT_FALSE(fs::exists(backups / backup_stamp(kT0 - std::chrono::hours(99))));
    EXPECT_FALSE(fs::exists(backups / backup_stamp(kT0 - std::chrono::hours(98))));
    EXPECT_EQ(names_in(backups).size(), 21u);
    EXPECT_EQ(store_slurp(oldest / "x.json"), "old");
}

// The save of a deck whose file and "current" are written has worked, even
// when an old backup cannot be pruned: it is logged once, the deck on disk
// is the one answered, and later saves keep twenty backups beside it.
TEST(DeckStore, ASaveIsAnsweredByWhatBecameOfTheDeckNotByThePrune) {
    TempDir data;
    const fs::path backups = data.path() / "backups";
    for (int i = 0; i <= 20; ++i) {
        Deck d = make_deck("show", fmt::format("v{}", i));
        ASSERT_TRUE(deck_save_at(data.path(), d, kT0 + std::chrono::minutes(i)));
    }
    ASSERT_EQ(names_in(backups).size(), 20u);
    const fs::path oldest = backups / names_in(backups).front();
    PinnedFile pin(oldest / "show.json");
    if (!pin.pinned()) GTEST_SKIP() << "this file system cannot pin a file";

    LogCapture log;
    for (int i = 21; i <= 24; ++i) {
        Deck d = make_deck("show", fmt::format("v{}", i));
        auto saved = deck_save_at(data.path(), d, kT0 + std::chrono::minutes(i));
        ASSERT_TRUE(saved) << saved.error().report();
        EXPECT_EQ(*saved, deck_digest(d));
        auto back = decks_load(data.path());
        ASSERT_TRUE(back && *back);
        EXPECT_EQ(deck_digest(**back), deck_digest(d));
        EXPECT_EQ(names_in(backups).size(), 21u) << i;
    }
    const auto said = log.matching("could not be pruned");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(oldest.string()), std::string::npos) << said[0];
    EXPECT_EQ(said[0].rfind("[deck] ", 0), 0u) << said[0];
    EXPECT_TRUE(fs::exists(oldest / "show.json"));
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
    // Each keeps its copy and the records of when versions were saved, and
    // nothing a failed save left.
    for (const auto& n : after) {
        std::vector<std::string> names = names_in(backups / n);
        std::erase_if(names, [](const std::string& f) { return f == "show.json.next" || f == "show.json.saved"; });
        EXPECT_EQ(names, std::vector<std::string>{"show.json"}) << n;
    }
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
    ASSERT_TRUE(backups_prune(data.path()).empty());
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

namespace {

// A file of `bytes` zero bytes that takes no disk space.
void store_sparse(const fs::path& p, std::uintmax_t bytes) {
    fs::create_directories(p.parent_path());
    fs::remove(p);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> names_with(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& n : names_in(dir))
        if (n.starts_with(prefix)) out.push_back(n);
    return out;
}

}  // namespace

// A "current" or deck file past its cap is never read: it is kept aside
// whole, with one log line naming it and its size, and the store reads as if
// it were not there.
TEST(DeckStore, OversizedStoreFilesAreKeptAsideUnread) {
    struct Case {
        const char* name;
        std::string file;  // under decks/
        std::uintmax_t size;
        const char* size_said;
        bool deck_opens;  // the only deck still opens
    };
    const Case cases[] = {
        {"current of 64 MiB", "current", 64ull << 20, "it is 64 MiB (67108864 bytes)", true},
        {"current of 1 GiB", "current", 1ull << 30, "it is 1 GiB (1073741824 bytes)", true},
        {"current just past its cap", "current", kDeckCurrentMost + 1, "it is 64.0 KiB (65537 bytes)", true},
        {"deck file past its cap", "show.json", kDeckFileMost + 1, "it is 64.0 MiB (67108865 bytes)", false},
        {"deck file of 1 GiB", "show.json", 1ull << 30, "it is 1 GiB (1073741824 bytes)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        const fs::path decks = data.path() / "decks";
        Deck deck = make_deck("show");
        ASSERT_TRUE(deck_save(data.path(), deck));
        store_sparse(decks / c.file, c.size);

        LogCapture log;
        auto loaded = decks_load(data.path());
        ASSERT_TRUE(loaded) << loaded.error().report();
        EXPECT_EQ(loaded->has_value(), c.deck_opens);
        if (c.deck_opens) {
            EXPECT_EQ((*loaded)->deck_id, "show");
        }

        const auto aside = names_with(decks, c.file + ".unreadable-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(fs::file_size(decks / aside[0]), c.size);
        EXPECT_FALSE(fs::exists(decks / c.file));
        const auto said = log.matching("too big to read");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find((decks / c.file).string() + " is too big to read: " + c.size_said), std::string::npos)
            << said[0];
        EXPECT_NE(said[0].find("kept as " + (decks / aside[0]).string()), std::string::npos) << said[0];

        // The next start finds the same: no deck when its file went aside.
        log.clear();
        auto again = decks_load(data.path());
        ASSERT_TRUE(again) << again.error().report();
        EXPECT_EQ(again->has_value(), c.deck_opens);
        EXPECT_TRUE(log.matching("too big").empty());
        if (!c.deck_opens) {
            EXPECT_EQ(log.matching("is not there").size(), 1u);
        }
    }

    // Up to the cap, "current" reads.
    TempDir data;
    Deck deck = make_deck("show");
    ASSERT_TRUE(deck_save(data.path(), deck));
    put(data.path() / "decks" / "current", "show" + std::string(kDeckCurrentMost - 4, '\n'));
    auto loaded = decks_load(data.path());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->deck_id, "show");
}

// The host never writes a deck file it would not read back, and never
// replaces one it could not read whole to back it up.
TEST(DeckStore, DeckFilesPastTheCapAreNeitherWrittenNorReplaced) {
    TempDir data;
    const fs::path file = data.path() / "decks" / "show.json";
    Deck small = make_deck("show", "small");
    ASSERT_TRUE(deck_save(data.path(), small));
    const std::string before = store_slurp(file);

    Deck huge = make_deck("show", std::string(kDeckFileMost, 'x'));
    auto refused = deck_save(data.path(), huge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the deck's file would be 64.0 MiB, more than a deck file may hold (64 MiB)");
    EXPECT_EQ(store_slurp(file), before);
    EXPECT_EQ(names_in(data.path() / "decks"), (std::vector<std::string>{"current", "show.json"}));
    EXPECT_TRUE(names_in(data.path() / "backups").empty());  // the refused save took its backup back

    store_sparse(file, kDeckFileMost + 1);
    auto no_backup = deck_save(data.path(), small);
    ASSERT_FALSE(no_backup);
    EXPECT_EQ(no_backup.error().message(), "cannot back up " + file.string());
    EXPECT_EQ(no_backup.error().causes(),
              std::vector<std::string>{"it is 64.0 MiB (67108865 bytes), more than this file may hold"});
    EXPECT_EQ(fs::file_size(file), kDeckFileMost + 1);

    // A deck file named on the command line is never moved: it is refused unread.
    auto named = deck_load_file(file);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message(), "cannot read deck file " + file.string());
    EXPECT_EQ(named.error().causes(),
              std::vector<std::string>{"it is 64.0 MiB (67108865 bytes), more than this file may hold"});
    EXPECT_EQ(fs::file_size(file), kDeckFileMost + 1);
}

// A bad id is quoted by an escaped head only, whatever its length.
TEST(DeckStore, ABadDeckIdIsQuotedByItsHeadOnly) {
    const std::string tail = " is not 1 to 64 of a-z, 0-9 and _";
    struct Case {
        std::string id;
        std::string said;
    };
    const Case cases[] = {
        {std::string(72, 'A'), "deck id \"" + std::string(72, 'A') + "\"" + tail},
        {std::string(73, 'A'), "deck id \"" + std::string(72, 'A') + "\"… (73 bytes)" + tail},
        {std::string(1 << 20, 'A'), "deck id \"" + std::string(72, 'A') + "\"… (1048576 bytes)" + tail},
        {"\x1b[2J\n" + std::string(100, 'b'),
         "deck id \"\\u{1b}[2J\\n" + std::string(67, 'b') + "\"… (105 bytes)" + tail},
        {std::string(71, 'a') + "\xC3\xA9" + "zz", "deck id \"" + std::string(71, 'a') + "\xC3\xA9\"… (75 bytes)" + tail},
    };
    for (const auto& c : cases) {
        auto r = deck_id_check(c.id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.said);
    }
    // From a file: the start's line stays short.
    TempDir data;
    put(data.path() / "decks" / "current", std::string(60000, 'Q'));
    LogCapture log;
    auto l = decks_load(data.path());
    ASSERT_TRUE(l);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_LT(log.lines()[0].size(), 400u);
}

// A deck file that says it is small and reads on (a link to a file of the
// system's, of size 0) is cut off at the cap while it is read: kept aside
// like any deck file past it, the link moved and what it leads to untouched,
// and the start goes on without an open deck.
TEST(DeckStore, ADeckFileThatReadsOnPastTheCapIsKeptAsideWhileReading) {
    TempDir data;
    const fs::path decks = data.path() / "decks";
    Deck deck = make_deck("show");
    ASSERT_TRUE(deck_save(data.path(), deck));
    ASSERT_EQ(fs::file_size("/proc/self/pagemap"), 0u);
    fs::remove(decks / "show.json");
    fs::create_symlink("/proc/self/pagemap", decks / "show.json");

    LogCapture log;
    auto loaded = decks_load(data.path());
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_FALSE(loaded->has_value());
    const auto aside = names_with(decks, "show.json.unreadable-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::read_symlink(decks / aside[0]), "/proc/self/pagemap");
    EXPECT_FALSE(fs::exists(fs::symlink_status(decks / "show.json")));
    const auto said = log.matching("too big to read");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find((decks / "show.json").string() + " is too big to read: it is 64.0 MiB (67108865 bytes)"),
              std::string::npos)
        << said[0];
    EXPECT_EQ(log.matching("the host starts with no open deck").size(), 1u);
}

// A start that opens the deck from a backup names when that version was
// saved only where the store knows it: kept with the backup when it was
// made, it survives a copy of the data folder (with times or without), and
// a backup an older host made, or one whose copy was changed since, says
// only when the backup was made.
TEST(DeckStore, ADeckOpenedFromABackupNamesItsSaveTimeOnlyWhereItIsKnown) {
    const std::string made = "2025-03-14 09:15:10 UTC";  // the third save's
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> after;  // given the data folder
        std::string saved;                           // empty: not known
    };
    const fs::path newest = fs::path("backups") / backup_stamp(kT0 + 8s) / "show.json";
    const Case cases[] = {
        {"saved by this host", [](const fs::path&) {}, "2025-03-14 09:15:06 UTC"},
        {"copied with cp -r", [](const fs::path&) {}, "2025-03-14 09:15:06 UTC"},
        {"copied with cp -a", [](const fs::path&) {}, "2025-03-14 09:15:06 UTC"},
        {"made by an older host",
         [&](const fs::path& d) {
             // The copy alone, with the time the backup was made.
             const fs::path folder = (d / newest).parent_path();
             const std::string bytes = store_slurp(d / newest);
             fs::remove_all(folder);
             put(d / newest, bytes);
             const std::time_t t = std::chrono::system_clock::to_time_t(kT0 + 8s);
             const struct timespec times[2] = {{t, 0}, {t, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, (d / newest).c_str(), times, 0), 0);
         },
         ""},
        {"changed since",
         [&](const fs::path& d) { put(d / newest, deck_to_pretty(make_deck("show", "Other")).value()); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir saved_in, copied_to;
        for (int i = 0; i < 3; ++i) {
            Deck d = make_deck("show", std::array{"One", "Two", "Three"}[i]);
            ASSERT_TRUE(deck_save_at(saved_in.path(), d, kT0 + 4s * i));
        }
        fs::path data = saved_in.path();
        const std::string how = c.name;
        if (how.starts_with("copied")) {
            data = copied_to.path() / "data";
            const std::string cp = (how.ends_with("-a") ? "cp -a " : "cp -r ") + saved_in.path().string() + " " +
                                   data.string();
            ASSERT_EQ(std::system(cp.c_str()), 0);
        }
        c.after(data);
        put(data / "decks" / "show.json", "{");
        LogCapture log;
        auto loaded = decks_load_noted(data);
        ASSERT_TRUE(loaded && loaded->deck && loaded->note);
        const DeckStartNote& note = *loaded->note;
        EXPECT_EQ(note.backup, data / newest);
        EXPECT_EQ(note.backup_made, made);
        EXPECT_EQ(note.saved, c.saved);
        if (c.saved.empty()) {
            EXPECT_NE(note.text.find("opened from its newest backup that reads, made " + made + " ("),
                      std::string::npos)
                << note.text;
            EXPECT_EQ(note.text.find("the version saved"), std::string::npos) << note.text;
        } else {
            EXPECT_NE(note.text.find("), the version saved " + c.saved + ", so"), std::string::npos) << note.text;
        }
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find(c.saved.empty() ? ", made " + made : "the version saved " + c.saved +
                                                                               " (backed up " + made + ")"),
                  std::string::npos)
            << log.lines()[0];
    }
}

// A version put back in the file's place from an older backup (the newest
// one damaged too) is still the version saved when its record says: backed
// up again by the next save, a later start names that time, not the time it
// was put back.
TEST(DeckStore, AVersionPutBackKeepsItsSaveTimeWhenBackedUpAgain) {
    TempDir data;
    for (int i = 0; i < 4; ++i) {
        Deck d = make_deck("show", std::array{"One", "Two", "Three", "Four"}[i]);
        ASSERT_TRUE(deck_save_at(data.path(), d, kT0 + 4s * i));
    }
    const fs::path file = data.path() / "decks" / "show.json";
    put(data.path() / "backups" / backup_stamp(kT0 + 12s) / "show.json", "{");
    put(file, "{");
    LogCapture log;
    auto first = decks_load_noted(data.path());
    ASSERT_TRUE(first && first->deck && first->note);
    EXPECT_EQ(*first->deck, make_deck("show", "Two"));
    EXPECT_EQ(first->note->saved, "2025-03-14 09:15:06 UTC");

    Deck five = make_deck("show", "Five");
    ASSERT_TRUE(deck_save_at(data.path(), five, kT0 + 16s));
    put(file, "{");
    auto second = decks_load_noted(data.path());
    ASSERT_TRUE(second && second->deck && second->note);
    EXPECT_EQ(*second->deck, make_deck("show", "Two"));
    EXPECT_EQ(second->note->backup, data.path() / "backups" / backup_stamp(kT0 + 16s) / "show.json");
    EXPECT_EQ(second->note->backup_made, "2025-03-14 09:15:18 UTC");
    EXPECT_EQ(second->note->saved, "2025-03-14 09:15:06 UTC");
}
