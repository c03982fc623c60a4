// Files of the data folder the user linked elsewhere, or that a crash or a
// missing disk left unreadable, met through the real binary: the open deck's
// own file damaged or out of reach opens from its newest backup that reads;
// a file linked elsewhere is written where the link leads and a link to
// nothing is named and left alone; an editor's byte order mark is read past.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/vault.hpp"
#include "deck/deck_file.hpp"
#include "support/host_e2e.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace data_folder_links {

class DataFolderLinksE2e : public HostE2eTest {
protected:
    fs::path data() const { return tmp.path() / "data"; }
    // The host's run with its data folder's store (no deck given), its
    // command line behind `wrapper` when one is given.
    void start_store(std::vector<std::string> wrapper = {}) {
        for (const std::string& a : host_run_args(tmp.path(), engine.url())) wrapper.push_back(a);
        host = std::make_unique<RunningProcess>(wrapper, host_run_env(tmp.path()));
        ASSERT_TRUE(host->wait_for_err("[host] listening on ws://127.0.0.1:", 20s)) << host->err();
        std::smatch m;
        const std::string err = host->err();
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    void stop() {
        host->signal(SIGINT);
        ProcessResult end = host->finish(20s);
        EXPECT_EQ(end.status, 0) << end.err;
    }
    static std::string deck_text(const std::string& id, const std::string& name) {
        Json deck = json_try_parse(deck_of(Json::array({button("b", 0, name)}))).value_or(Json());
        deck["deck_id"] = id;
        deck["name"] = name;
        return deck.dump(2);
    }
};

std::vector<fs::path> kept_aside_of(const fs::path& file) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with(file.filename().string() + ".unreadable-"))
            out.push_back(e.path());
    return out;
}

// ---- the open deck's own file ----

enum class Damage { cut_in_half, zero_filled, empty, fifo, folder, link_to_missing_disk };

struct DeckCase {
    Damage damage;
    bool backup;      // a readable backup is there
    bool two_decks;   // another deck beside it, `current` naming this one
};

std::string damage_name(Damage d) {
    switch (d) {
        case Damage::cut_in_half: return "cut in half";
        case Damage::zero_filled: return "zero-filled";
        case Damage::empty: return "empty";
        case Damage::fifo: return "a FIFO";
        case Damage::folder: return "a folder";
        case Damage::link_to_missing_disk: return "a link to a disk not mounted";
    }
    return "?";
}

// Each way the open deck's file can be damaged or out of reach, with one
// deck and with two: the start goes on. With a readable backup the deck
// opens from the newest that reads (a newer damaged one is passed over),
// the line says which and from when, a damaged file is kept aside as it was
// and the backup put in its place, and what is no file is left as it is;
// with none the host starts with no open deck and says why.
TEST_F(DataFolderLinksE2e, TheOpenDecksFileDamagedOrOutOfReachOpensFromItsNewestReadableBackup) {
    const std::string id = "dk_first00000001";
    const std::string good = deck_text(id, "first");
    std::vector<DeckCase> cases;
    for (Damage d : {Damage::cut_in_half, Damage::zero_filled, Damage::empty, Damage::fifo, Damage::folder,
                     Damage::link_to_missing_disk})
        for (bool backup : {true, false})
            for (bool two : {false, true}) cases.push_back({d, backup, two});

    struct Run {
        const DeckCase* c;
        fs::path data;
        std::string bytes;  // what the damaged file held
        std::unique_ptr<RunningProcess> host;
    };
    constexpr size_t kAtOnce = 8;
    for (size_t first = 0; first < cases.size(); first += kAtOnce) {
        std::vector<Run> runs;
        for (size_t i = first; i < std::min(cases.size(), first + kAtOnce); ++i) {
            const DeckCase& c = cases[i];
            const fs::path root = tmp.path() / fmt::format("deck-{}", i);
            const fs::path d = root / "data";
            const fs::path file = d / "decks" / (id + ".json");
            fs::create_directories(d / "decks");
            if (c.two_decks) {
                std::ofstream(d / "decks" / "dk_other0000001.json") << deck_text("dk_other0000001", "other");
                std::ofstream(d / "decks" / "current") << id;
            }
            std::string bytes;
            switch (c.damage) {
                case Damage::cut_in_half: bytes = good.substr(0, good.size() / 2); break;
                case Damage::zero_filled: bytes = std::string(good.size(), '\0'); break;
                case Damage::empty: break;
                case Damage::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
                case Damage::folder: fs::create_directories(file); break;
                case Damage::link_to_missing_disk: fs::create_symlink("/media/not-mounted/" + id + ".json", file); break;
            }
            if (c.damage == Damage::cut_in_half || c.damage == Damage::zero_filled || c.damage == Damage::empty) {
                ASSERT_TRUE(write_whole_file(file, bytes));
            }
            // The newest backup is damaged too; the one before it reads.
            fs::create_directories(d / "backups" / "20261201T101010.000Z");
            std::ofstream(d / "backups" / "20261201T101010.000Z" / (id + ".json")) << good.substr(0, 10);
            if (c.backup) {
                fs::create_directories(d / "backups" / "20261130T090807.123Z");
                const fs::path copy = d / "backups" / "20261130T090807.123Z" / (id + ".json");
                std::ofstream(copy) << good;
                // The backup keeps the record of when its version was saved:
                // 2026-11-29 08:00:00 UTC.
                std::ofstream(copy.string() + ".saved")
                    << R"({"saved":"20261129T080000.000Z","sha256":")" << bytes_sha256(good) << "\"}\n";
            }
            std::vector<std::string> args = host_run_args(root, engine.url());
            runs.push_back({&c, d, bytes, std::make_unique<RunningProcess>(args, host_run_env(root))});
        }
        for (Run& r : runs) {
            const DeckCase& c = *r.c;
            SCOPED_TRACE(damage_name(c.damage) + (c.backup ? ", a backup reads" : ", no backup reads") +
                         (c.two_decks ? ", two decks" : ", one deck"));
            const fs::path file = r.data / "decks" / (id + ".json");
            ASSERT_TRUE(r.host->wait_for_err("[host] listening on ws://", 20s)) << r.host->err();
            const bool regular = c.damage == Damage::cut_in_half || c.damage == Damage::zero_filled ||
                                 c.damage == Damage::empty;
            const std::vector<fs::path> aside = kept_aside_of(file);
            ASSERT_EQ(aside.size(), regular ? 1u : 0u);
            std::string kept = "it is left as it is";
            if (regular) {
                kept = "it is kept as " + aside[0].string();
                EXPECT_EQ(read_file(aside[0]).value_or("?"), r.bytes);
            }
            const std::string err = r.host->err();
            if (c.backup) {
                const fs::path from = r.data / "backups" / "20261130T090807.123Z" / (id + ".json");
                EXPECT_THAT(err, HasSubstr("; " + kept + "; the deck \"first\" (" + id +
                                           ") opens from its newest backup that reads, " + from.string() +
                                           ", the version saved 2026-11-29 08:00:00 UTC (backed up 2026-11-30 "
                                           "09:08:07 UTC)" +
                                           (regular ? ", and that copy is put in its place\n" : "\n")));
                EXPECT_THAT(err, HasSubstr("[host] deck loaded from"));
                if (regular) {
                    EXPECT_EQ(read_file(file).value_or("?"), good);
                }
            } else {
                EXPECT_THAT(err, HasSubstr("; " + kept + "; no backup of it reads, so the host starts with no open deck\n"));
                EXPECT_THAT(err, testing::Not(HasSubstr("[host] deck loaded from")));
            }
            EXPECT_THAT(err, HasSubstr("[deck] " + (c.damage == Damage::cut_in_half || c.damage == Damage::zero_filled ||
                                                            c.damage == Damage::empty
                                                        ? "deck file " + file.string() + " is not JSON: "
                                                        : "cannot read deck file " + file.string() + ": ")));
            if (c.damage == Damage::link_to_missing_disk) {
                EXPECT_THAT(err, HasSubstr(": it is a link to /media/not-mounted/" + id + ".json, which is not there; "));
                EXPECT_EQ(fs::read_symlink(file), "/media/not-mounted/" + id + ".json");
            }
            if (c.damage == Damage::fifo) {
                EXPECT_TRUE(fs::is_fifo(file));
            }
            if (c.damage == Damage::folder) {
                EXPECT_TRUE(fs::is_directory(file));
            }
            r.host->signal(SIGINT);
            ProcessResult end = r.host->finish(20s);
            EXPECT_EQ(end.status, 0) << end.err;
        }
    }
}

// The deck opened from a backup of a damaged file is saved again as usual,
// and the next start opens it from its file with no word of damage.
TEST_F(DataFolderLinksE2e, ADeckOpenedFromItsBackupIsTheOneTheNextStartOpens) {
    const std::string id = "dk_first00000001";
    const fs::path file = data() / "decks" / (id + ".json");
    fs::create_directories(data() / "decks");
    fs::create_directories(data() / "backups" / "20261130T090807.123Z");
    std::ofstream(data() / "backups" / "20261130T090807.123Z" / (id + ".json")) << deck_text(id, "first");
    std::ofstream(file) << deck_text(id, "first").substr(0, 40);
    start_store();
    ASSERT_THAT(host->err(), HasSubstr("opens from its newest backup that reads"));
    stop();
    start_store();
    EXPECT_THAT(host->err(), HasSubstr("[host] deck loaded from"));
    EXPECT_THAT(host->err(), testing::Not(HasSubstr("[deck]")));
    stop();
}

// ---- files linked elsewhere ----

// values.json kept in a synced folder and linked in: the start reads it
// there, seals it there, and a press saves the new value there; the link is
// the user's and stays, and the next start reads the value back through it.
TEST_F(DataFolderLinksE2e, ValuesJsonLinkedElsewhereIsWrittenWhereTheLinkLeads) {
    const fs::path synced = tmp.path() / "synced";
    fs::create_directories(synced);
    fs::create_directories(data());
    std::ofstream(synced / "values.json") << R"({"var.score":7})";
    fs::create_symlink(synced / "values.json", data() / "values.json");
    const std::string deck =
        deck_of(Json::array({button("b", 0, "B", {{"action", "var.add"}, {"settings", {{"name", "score"}, {"by", 1}}}})}));
    start(deck);
    ASSERT_TRUE(host->wait_for_err("[values] 1 variables kept from before", 20s)) << host->err();
    const std::string sealed = read_file(synced / "values.json").value_or("");
    EXPECT_TRUE(is_sealed(sealed));
    EXPECT_TRUE(fs::is_symlink(data() / "values.json"));
    ASSERT_EQ(cli({"press", "b"}).status, 0);
    for (auto end = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < end && read_file(synced / "values.json").value_or("") == sealed;)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(read_file(synced / "values.json").value_or(""), sealed);
    stop();
    EXPECT_TRUE(fs::is_symlink(data() / "values.json"));
    EXPECT_EQ(fs::read_symlink(data() / "values.json"), synced / "values.json");
    // Nothing of the write is left beside the file, here or there.
    for (const fs::path& dir : {synced, data()})
        for (auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(is_tmp_name(e.path().filename().string())) << e.path();
    start(deck);
    EXPECT_TRUE(state_has("var.score", "var.score = 8.0")) << cli({"state", "var.score"}).out;
    stop();
    host_log_on_failure(host->err());
}

// values.json, keys.json and obs.json linked to a disk that is not mounted:
// each is named at the start and left as it is; ten presses are answered,
// the values' refusal is said once with its reason, a Bench save of OBS's
// settings is refused with it, and every link is as the user made it.
TEST_F(DataFolderLinksE2e, ALinkToADiskNotMountedIsNamedLeftAloneAndNeverSavedOver) {
    fs::create_directories(data());
    const std::vector<std::string> files = {"values.json", "keys.json", "obs.json"};
    for (const auto& f : files) fs::create_symlink("/media/not-mounted/" + f, data() / f);
    const std::string deck =
        deck_of(Json::array({button("b", 0, "B", {{"action", "var.add"}, {"settings", {{"name", "score"}, {"by", 1}}}})}));
    start(deck);
    auto said = [&](const std::string& f) {
        return (data() / f).string() + " is a link to /media/not-mounted/" + f + ", which is not there";
    };
    for (const auto& f : files)
        EXPECT_TRUE(host->wait_for_err(said(f) + "; it is left as it is, and nothing is saved to it until it leads to "
                                                 "a file again\n",
                                       10s))
            << f << "\n"
            << host->err();
    EXPECT_TRUE(host->wait_for_err("[obs] OBS is not set up. Its settings file obs.json is a link to "
                                   "/media/not-mounted/obs.json, which is not there, so nothing is saved to it "
                                   "until it leads to a file again.\n",
                                   10s))
        << host->err();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(cli({"press", "b"}).status, 0);
    EXPECT_TRUE(state_has("var.score", "var.score = 10.0"));
    const std::string refused = "[values] couldn't save the variables: " + said("values.json") + ", so nothing is saved to it\n";
    EXPECT_TRUE(host->wait_for_err(refused, 15s)) << host->err();
    Json reply = bench_ask({{"t", "obs_set"}, {"url", "ws://127.0.0.1:4455"}, {"password", "p"}});
    EXPECT_EQ(reply.value("t", ""), "error") << reply;
    EXPECT_THAT(reply.value("error", ""), HasSubstr(said("obs.json")));
    stop();
    const std::string err = host->err();
    size_t lines = 0;
    for (size_t at = err.find("couldn't save the variables"); at != std::string::npos;
         at = err.find("couldn't save the variables", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << err;
    for (const auto& f : files) EXPECT_EQ(fs::read_symlink(data() / f), "/media/not-mounted/" + f) << f;
    host_log_on_failure(err);
}

// An editor's invisible byte order mark at the start of values.json costs
// no value.
TEST_F(DataFolderLinksE2e, AByteOrderMarkAtTheStartOfValuesJsonIsReadPast) {
    write_data_file("values.json", "\xEF\xBB\xBF{\"var.score\":7,\"text.note\":\"hi\"}");
    start();
    ASSERT_TRUE(host->wait_for_err("[values] 2 variables kept from before", 20s)) << host->err();
    EXPECT_EQ(cli({"state", "var.score"}).out, "var.score = 7\n");
    EXPECT_THAT(host->err(), testing::Not(HasSubstr("not valid JSON")));
    stop();
    EXPECT_TRUE(kept_aside_of(data() / "values.json").empty());
}

// ---- the answer of a save and the next start ----

// One deck and no `current`; a save under a new id finds room for the new
// deck's file but none for `current`. The answer and the next start agree:
// the new file is taken back, the save is refused with the system's reason,
// and the next start, with room again, opens the deck that was open.
TEST_F(DataFolderLinksE2e, ASaveThatCannotOpenItsDeckLeavesTheNextStartAsTheAnswerSays) {
    // A first start makes the folder's key, which the mounted folder copies.
    const fs::path made = tmp.path() / "made";
    start_store();
    stop();
    fs::rename(data(), made);
    fs::create_directories(made / "decks");
    std::ofstream(made / "decks" / "dk_first00000001.json") << deck_text("dk_first00000001", "first");
    fs::create_directories(data());
    // A disk of its own in a mount namespace of the host, filled but for one
    // page: the new deck's file fits, the `current` written after it does not.
    const std::string fill = "mount -t tmpfs -o size=512k none \"$0\" && cp -a '" + made.string() +
                             "'/. \"$0\"/ && head -c 4096 /dev/zero > \"$0/room\" && { cat /dev/zero > "
                             "\"$0/filler\" 2>/dev/null; true; } && rm \"$0/room\" && exec \"$@\"";
    start_store({"/usr/bin/unshare", "-m", "sh", "-c", fill, data().string()});
    ASSERT_THAT(host->err(), HasSubstr("[host] deck loaded from"));
    Json new_deck = json_try_parse(deck_text("dk_second0000001", "second")).value_or(Json());
    const Json open = bench_ask({{"t", "deck_get"}});
    ASSERT_EQ(open["deck"].value("name", ""), "first") << open;
    Json reply = bench_ask({{"t", "deck_put"}, {"deck", new_deck}, {"base_rev", open["rev"]}});
    EXPECT_EQ(reply.value("t", ""), "error") << reply;
    const std::string said = reply.value("error", "");
    EXPECT_EQ(said, "The deck could not be saved: cannot write " + (data() / "decks" / "current").string() +
                        ": No space left on device (os error 28)");
    // What the disk of the host holds is what the next start reads.
    const fs::path seen = "/proc/" + std::to_string(host->pid()) + "/root" + data().string();
    std::vector<std::string> decks;
    // (A write's temporary file left by the full disk is swept at the next start.)
    for (auto& e : fs::directory_iterator(seen / "decks"))
        if (!is_tmp_name(e.path().filename().string())) decks.push_back(e.path().filename().string());
    EXPECT_EQ(decks, std::vector<std::string>{"dk_first00000001.json"});
    ASSERT_EQ(run_process({"/bin/cp", "-a", (seen / "decks").string(), (tmp.path() / "after").string()}).status, 0);
    stop();

    // The next start, with room again, on what the full disk held.
    fs::remove_all(data());
    fs::rename(made, data());
    fs::remove_all(data() / "decks");
    fs::rename(tmp.path() / "after", data() / "decks");
    start_store();
    EXPECT_THAT(host->err(), HasSubstr("[host] deck loaded from"));
    EXPECT_THAT(host->err(), testing::Not(HasSubstr("decks and no `current`")));
    stop();
    host_log_on_failure(host->err());
}

}  // namespace data_folder_links
