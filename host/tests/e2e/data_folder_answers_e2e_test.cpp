// What the real host says about the data folder's files: a "current" it
// cannot use is kept aside and the start goes on, a start that stops names
// the file and forges no log line, and a save refused by a full disk or a
// read-only folder names the file the user knows and the system's reason.
#include <algorithm>
#include <csignal>
#include <functional>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/log.hpp"
#include "deck/deck_backups.hpp"
#include "deck/deck_store.hpp"
#include "support/host_e2e.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

class DataFolderAnswersE2e : public HostE2eTest {
protected:
    fs::path data() const { return tmp.path() / "data"; }
    // The host's run behind `wrapper`, the command that starts it.
    void start_wrapped(std::vector<std::string> args) {
        for (const std::string& a : host_run_args(tmp.path(), engine.url())) args.push_back(a);
        start_command(args);
    }
    // A deck of one button, with its id, for the Bench to save.
    static Json answers_deck(const std::string& id, const std::string& label) {
        Json deck = json_try_parse(deck_of(Json::array({button("b", 0, label)}))).value_or(Json());
        deck["deck_id"] = id;
        return deck;
    }
    // The host's run with its data folder given as `given`.
    void start_at(const std::string& given) {
        std::vector<std::string> args = host_run_args(tmp.path(), engine.url());
        args[std::find(args.begin(), args.end(), "--data-dir") - args.begin() + 1] = given;
        start_command(args);
    }
    void start_command(const std::vector<std::string>& args) {
        host = std::make_unique<RunningProcess>(args, host_run_env(tmp.path()));
        ASSERT_TRUE(host->wait_for_err("[host] listening on ws://127.0.0.1:")) << host->err();
        std::smatch m;
        const std::string err = host->err();
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
};

// A "current" the host cannot use, as an editor or a slip may leave it: the
// host starts with no open deck, keeps the file aside as it was and says
// which file and why.
TEST_F(DataFolderAnswersE2e, ACurrentTheHostCannotUseIsKeptAsideAndTheStartGoesOn) {
    struct Case {
        std::string text;
        std::string why;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF" "dk_mine00000001", R"(deck id "\u{feff}dk_mine00000001" is not 1 to 64 of a-z, 0-9 and _)"},
        {"", "it is empty"},
        {"dk_mine 0001", R"(deck id "dk_mine 0001" is not 1 to 64 of a-z, 0-9 and _)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(data());
        fs::create_directories(data() / "decks");
        std::ofstream(data() / "decks" / "current") << c.text;
        start();
        const fs::path current = data() / "decks" / "current";
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(data() / "decks"))
            if (e.path().filename().string().starts_with("current.unreadable-")) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]).value_or("?"), c.text);
        EXPECT_FALSE(fs::exists(current));
        EXPECT_THAT(host->err(), HasSubstr("[deck] " + current.string() + " can't be used (" + c.why +
                                           "); it is kept as " + aside[0].string() +
                                           " and the host starts with no open deck\n"));
        host->signal(SIGINT);
        EXPECT_EQ(host->finish(20s).status, 0);
    }
}

// A `current` that leads nowhere (a deck on a disk not mounted) beside two
// decks: the host starts with no open deck and says what it found; a Bench
// save of a new deck is written, answered with what is open, and the link
// stays as the user made it.
TEST_F(DataFolderAnswersE2e, ACurrentLinkedToNothingNeverStopsTheStartNorIsReplaced) {
    const fs::path decks = data() / "decks";
    const fs::path current = decks / "current";
    fs::create_directories(decks);
    for (const std::string id : {"dk_aaaaaaaaaaaa", "dk_bbbbbbbbbbbb"})
        std::ofstream(decks / (id + ".json")) << json_dump(answers_deck(id, id));
    fs::create_symlink("/media/usb-not-mounted/current", current);
    start();
    const std::string why = "it is a link to /media/usb-not-mounted/current, which is not there";
    EXPECT_THAT(host->err(), HasSubstr("[deck] " + current.string() + " can't be used (" + why +
                                       "); it is left as it is and the host starts with no open deck\n"));
    // Two decks are there: the start does not say there is none.
    EXPECT_THAT(host->err(), testing::Not(HasSubstr("no deck yet")));
    Json reply = bench_ask({{"t", "deck_put"}, {"deck", answers_deck("dk_cccccccccccc", "new")}});
    EXPECT_EQ(reply.value("t", ""), "error") << reply;
    EXPECT_EQ(reply.value("error", ""), "No deck is open: the deck was written to " +
                                            (decks / "dk_cccccccccccc.json").string() +
                                            " but could not be made the open deck: cannot use " + current.string() +
                                            ": " + why + "; it is left as it is");
    EXPECT_TRUE(fs::exists(decks / "dk_cccccccccccc.json"));
    EXPECT_EQ(fs::read_symlink(current), "/media/usb-not-mounted/current");
    host->signal(SIGINT);
    EXPECT_EQ(host->finish(20s).status, 0);
    host_log_on_failure(host->err());
}

// A disk with room for a new deck's file but none left for `current`, and
// no deck yet: the new file would be the only deck, which the next start
// opens, so it is taken back and the save refused with the system's reason.
TEST_F(DataFolderAnswersE2e, ADiskFullBeforeCurrentIsWrittenAnswersWhatIsOpen) {
    // A first start makes the folder's key, which the mounted folder copies.
    const fs::path made = tmp.path() / "made";
    start();
    host->signal(SIGINT);
    ASSERT_EQ(host->finish(20s).status, 0);
    fs::rename(data(), made);
    fs::create_directories(made / "decks");
    fs::create_directories(data());
    // A disk of its own in a mount namespace of the host, filled but for one
    // page: a small deck's file fits, the `current` written after it does not.
    const std::string fill = "mount -t tmpfs -o size=512k none \"$0\" && cp -a '" + made.string() +
                             "'/. \"$0\"/ && head -c 4096 /dev/zero > \"$0/room\" && { cat /dev/zero > "
                             "\"$0/filler\" 2>/dev/null; true; } && rm \"$0/room\" && exec \"$@\"";
    start_wrapped({"/usr/bin/unshare", "-m", "sh", "-c", fill, data().string()});
    Json reply = bench_ask({{"t", "deck_put"}, {"deck", answers_deck("dk_cccccccccccc", "new")}});
    EXPECT_EQ(reply.value("t", ""), "error") << reply;
    EXPECT_EQ(reply.value("error", ""), "The deck could not be saved: cannot write " +
                                            (data() / "decks" / "current").string() +
                                            ": No space left on device (os error 28)");
    const fs::path seen = "/proc/" + std::to_string(host->pid()) + "/root" + data().string();
    EXPECT_FALSE(fs::exists(seen / "decks" / "dk_cccccccccccc.json"));
    host->signal(SIGINT);
    EXPECT_EQ(host->finish(20s).status, 0);
    host_log_on_failure(host->err());
}

// Backups kept on another disk through a link the user made at "backups":
// each save writes its backup there and the prune follows the same link,
// so the folder keeps the newest twenty and no line says otherwise.
TEST_F(DataFolderAnswersE2e, BackupsKeptThroughALinkArePrunedAsTheyAreWritten) {
    const fs::path other = tmp.path() / "other-disk" / "deck-backups";
    fs::create_directories(other);
    fs::create_directories(data());
    fs::create_directory_symlink(other, data() / "backups");
    start();
    std::string rev;
    for (int i = 0; i < 24; ++i) {
        Json request{{"t", "deck_put"}, {"deck", answers_deck("show", "v" + std::to_string(i))}};
        if (!rev.empty()) request["base_rev"] = rev;
        Json reply = bench_ask(request);
        ASSERT_EQ(reply.value("t", ""), "deck_saved") << reply;
        rev = reply.value("rev", "");
    }
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(other)) kept += is_backup_name(e.path().filename().string()) ? 1 : 0;
    EXPECT_EQ(kept, kBackupsKept);
    EXPECT_THAT(host->err(), testing::Not(HasSubstr("could not be pruned")));
    EXPECT_TRUE(fs::is_symlink(data() / "backups"));
    host->signal(SIGINT);
    EXPECT_EQ(host->finish(20s).status, 0);
    host_log_on_failure(host->err());
}

// A data folder given as "CURRENT/../data" with CURRENT a link (a release
// kept beside its data): the kernel takes the link before "..", and so does
// the host. It starts, saves there, and names the folder it opened.
TEST_F(DataFolderAnswersE2e, ADataFolderGivenThroughALinkAndDotDotIsTheOneTheKernelOpened) {
    const fs::path releases = tmp.path() / "releases";
    fs::create_directories(releases / "v1");
    fs::create_directories(releases / "data");
    fs::create_directory_symlink("releases/v1", tmp.path() / "CURRENT");
    start_at((tmp.path() / "CURRENT" / ".." / "data").string());
    EXPECT_THAT(host->err(), HasSubstr("[host] no deck yet in " + (releases / "data" / "decks").string()));
    Json reply = bench_ask({{"t", "deck_put"}, {"deck", answers_deck("show", "here")}});
    EXPECT_EQ(reply.value("t", ""), "deck_saved") << reply;
    EXPECT_TRUE(fs::exists(releases / "data" / "decks" / "show.json"));
    EXPECT_FALSE(fs::exists(tmp.path() / "data"));
    host->signal(SIGINT);
    EXPECT_EQ(host->finish(20s).status, 0);
    EXPECT_THAT(host->err(), testing::Not(HasSubstr("is no longer the folder")));
    host_log_on_failure(host->err());
}

// A start that stops says which file stopped it, and a data folder path
// holding a line break writes no line of its own into the log.
TEST_F(DataFolderAnswersE2e, AStartThatStopsNamesTheFileAndForgesNoLine) {
    const fs::path forged = tmp.path() / "data\n[host] listening on ws://10.0.0.1:1 (forged)";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string names;  // the file the error names
    };
    const Case cases[] = {
        {"a vault.key linked to nowhere",
         [&](const fs::path& d) { fs::create_symlink(tmp.path() / "nowhere", d / "vault.key"); }, "vault.key"},
    };
    for (const fs::path& folder : {data(), forged}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " in " + folder.string());
            fs::remove_all(folder);
            fs::create_directories(folder);
            c.make(folder);
            std::vector<std::string> args = host_run_args(tmp.path(), engine.url());
            args[std::find(args.begin(), args.end(), "--data-dir") - args.begin() + 1] = folder.string();
            ProcessResult end = run_process(args);
            EXPECT_EQ(end.status, 1) << end.err;
            // Named by the path the kernel opened ("//" is one step to it).
            EXPECT_THAT(end.err, HasSubstr(log_escape((fs::canonical(folder) / c.names).string()))) << end.err;
            EXPECT_FALSE(std::regex_search(end.err, std::regex("\n *\\[host\\] listening on ws://10\\.0\\.0\\.1")))
                << end.err;
        }
    }
}

// On a full disk and on a read-only folder, every settings save the Bench
// asks for is refused naming the settings file and the system's reason,
// never a temporary file.
TEST_F(DataFolderAnswersE2e, AFailedSaveNamesItsFileAndTheSystemsReason) {
    const std::vector<std::pair<Json, std::string>> saves = {
        {{{"t", "obs_set"}, {"url", "ws://127.0.0.1:4455"}, {"password", "p"}}, "obs.json"},
        {{{"t", "app_set"}, {"id", "streamerbot"}, {"url", "ws://127.0.0.1:8080"}}, "streamerbot.json"},
        {{{"t", "midi_set"}, {"listen", Json::array({"Keys"})}}, "midi.json"},
        {{{"t", "osc_in_set"}, {"port", 9000}}, "osc-in.json"},
        {{{"t", "mackie_set"}, {"to_daw", "Synth"}, {"from_daw", "Synth"}}, "mackie.json"},
    };
    // A first start makes the folder's key, which the mounted folders copy.
    const fs::path made = tmp.path() / "made";
    start();
    host->signal(SIGINT);
    ASSERT_EQ(host->finish(20s).status, 0);
    fs::rename(data(), made);
    fs::create_directories(data());
    // A disk of its own holding a copy of that folder, filled to its last
    // byte, in a mount namespace of the host.
    const std::string fill = "mount -t tmpfs -o size=512k none \"$0\" && cp -a '" + made.string() +
                             "'/. \"$0\"/ && { cat /dev/zero > \"$0/filler\" 2>/dev/null; true; } && exec \"$@\"";
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full disk" : "read-only folder");
        if (full) {
            start_wrapped({"/usr/bin/unshare", "-m", "sh", "-c", fill, data().string()});
        } else {
            // The folder made read-only once the host runs; the host may not
            // pass over its mode, as root otherwise would.
            fs::remove_all(data());
            fs::copy(made, data(), fs::copy_options::recursive);
            start_wrapped({"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
            fs::permissions(data(), fs::perms::owner_read | fs::perms::owner_exec);
        }
        const std::string why = full ? "No space left on device (os error 28)" : "Permission denied (os error 13)";
        for (const auto& [request, file] : saves) {
            SCOPED_TRACE(request.dump());
            Json reply = bench_ask(request);
            ASSERT_EQ(reply.value("t", ""), "error") << reply;
            const std::string said = reply.value("error", "");
            EXPECT_THAT(said, HasSubstr((data() / file).string() + ": " + why));
            EXPECT_THAT(said, testing::Not(HasSubstr(".tmp")));
        }
        host->signal(SIGINT);
        host->finish(20s);
        fs::permissions(data(), fs::perms::owner_all);
    }
}

}  // namespace
