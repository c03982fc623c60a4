// The data folder as a user meets it through the real binary: one host at a
// time (two started together on a new folder, one whose holder was killed),
// and sealed settings files damaged while the host was away.
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

std::string listening_port(const std::string& err) {
    std::smatch m;
    static const std::regex re(R"(\[host\] listening on ws://127\.0\.0\.1:([0-9]+))");
    return std::regex_search(err, m, re) ? m[1].str() : "";
}

class DataFolderE2e : public testing::Test {
protected:
    std::vector<std::string> host_args(const fs::path& data) const {
        return {surface_bin(),    "run",         "--engine",    "ws://127.0.0.1:" + std::to_string(engine_port_),
                "--listen",       "127.0.0.1:0", "--window",    "127.0.0.1:0",
                "--data-dir",     data.string(), "--export-dir", (tmp.path() / "exports").string(),
                "--window-dir",   (tmp.path() / "window").string(), "--deck", deck_file().string()};
    }
    // One button that sets a number and a text, read only from its own file:
    // the variables still go to the data folder.
    fs::path deck_file() const {
        const fs::path p = tmp.path() / "deck.json";
        if (!fs::exists(p))
            std::ofstream(p) << R"({"schema":2,"name":"D","pages":[{"page_id":"main","name":"Main","kind":"custom",)"
                                R"("tiles":[{"id":"v","cells":{"up":[0,0,1,1]},"kind":"button","triggers":{"down":[)"
                                R"({"action":"var.set","settings":{"name":"count","value":7}},)"
                                R"({"action":"var.set_text","settings":{"name":"title","text":"Live"}}]}}]}]})";
        return p;
    }
    // The account secret of the key wrap goes to the test's own folder; Twitch
    // only ever to ports here that refuse.
    std::vector<std::string> env() const {
        const std::string closed = "127.0.0.1:" + std::to_string(engine_port_);
        return {"XDG_STATE_HOME=" + (tmp.path() / "state").string(),
                "MORVIK_DECK_TEST_TWITCH=http://" + closed + " http://" + closed + " ws://" + closed + "/ws"};
    }
    std::unique_ptr<RunningProcess> start(const fs::path& data) const {
        return std::make_unique<RunningProcess>(host_args(data), env());
    }
    static ProcessResult client(std::vector<std::string> words, const std::string& port) {
        words.insert(words.begin(), surface_bin());
        words.push_back("--host");
        words.push_back("127.0.0.1:" + port);
        return run_process(words, 20s);
    }

    TempDir tmp;
    std::uint16_t engine_port_ = closed_local_port();
};

const std::string kRefusal = " is already using the data folder ";

// One round: two hosts started at the same moment on a new folder.
struct Round {
    fs::path data;
    std::unique_ptr<RunningProcess> hosts[2];
    RunningProcess* winner = nullptr;
    std::string port;
};

TEST_F(DataFolderE2e, TwoHostsStartedTogetherOnANewFolderOneRefusesAndNoVariableIsLost) {
    constexpr int kRounds = 20;
    constexpr int kAtOnce = 4;  // rounds run side by side, each on its own folder
    for (int first = 0; first < kRounds; first += kAtOnce) {
        std::vector<Round> rounds(kAtOnce);
        for (int i = 0; i < kAtOnce; ++i) {
            Round& r = rounds[i];
            r.data = tmp.path() / ("round-" + std::to_string(first + i)) / "data";
            r.hosts[0] = start(r.data);
            r.hosts[1] = start(r.data);
        }
        for (Round& r : rounds) {
            SCOPED_TRACE(r.data.string());
            // Whichever locked first runs; the other ends at once.
            int loser = -1;
            for (auto until = std::chrono::steady_clock::now() + 30s; loser < 0 && std::chrono::steady_clock::now() < until;)
                for (int k = 0; k < 2 && loser < 0; ++k)
                    if (r.hosts[k]->wait_for_err(kRefusal, 50ms)) loser = k;
            ASSERT_GE(loser, 0) << r.hosts[0]->err() << "\n----\n" << r.hosts[1]->err();
            r.winner = r.hosts[1 - loser].get();
            ProcessResult refused = r.hosts[loser]->finish(10s);
            EXPECT_EQ(refused.status, 1) << refused.err;
            EXPECT_EQ(refused.err, "Error: another Morvik Deck host (process " + std::to_string(r.winner->pid()) +
                                       ")" + kRefusal + r.data.string() + "; only one host at a time can use it\n");
            ASSERT_TRUE(r.winner->wait_for_err("[host] listening on ws://", 30s)) << r.winner->err();
            r.port = listening_port(r.winner->err());
            ASSERT_FALSE(r.port.empty());
        }
        // The winner keeps variables, sealed with the key now on disk.
        for (Round& r : rounds) {
            SCOPED_TRACE(r.data.string());
            ProcessResult pressed = client({"press", "v"}, r.port);
            EXPECT_EQ(pressed.status, 0) << pressed.err;
        }
        // Saved about a second after they change: once the file is there,
        // one more second lets a change that missed its first write reach it.
        for (Round& r : rounds) {
            SCOPED_TRACE(r.data.string());
            auto until = std::chrono::steady_clock::now() + 20s;
            while (!fs::exists(r.data / "values.json") && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(fs::exists(r.data / "values.json")) << r.winner->err();
        }
        std::this_thread::sleep_for(1200ms);
        for (Round& r : rounds) {
            SCOPED_TRACE(r.data.string());
            r.winner->signal(SIGINT);
            EXPECT_EQ(r.winner->finish(20s).status, 0);
        }
        // A third start on each folder reads every variable back.
        for (Round& r : rounds) {
            SCOPED_TRACE(r.data.string());
            auto third = start(r.data);
            ASSERT_TRUE(third->wait_for_err("[values] 2 variables kept from before", 30s)) << third->err();
            ASSERT_TRUE(third->wait_for_err("[host] listening on ws://", 30s)) << third->err();
            ProcessResult state = client({"state", "var."}, listening_port(third->err()));
            EXPECT_EQ(state.out, "var.count = 7.0\n") << state.err;
            state = client({"state", "text."}, listening_port(third->err()));
            EXPECT_EQ(state.out, "text.title = \"Live\"\n") << state.err;
            EXPECT_THAT(third->err(), testing::Not(HasSubstr("can't read")));
            third->signal(SIGINT);
            EXPECT_EQ(third->finish(20s).status, 0);
        }
    }
}

// The lock goes with the process: a host that was killed leaves the folder
// free for the next, which writes its own id into the lock file.
TEST_F(DataFolderE2e, AKilledHostLeavesTheFolderFree) {
    const fs::path data = tmp.path() / "data";
    auto killed = start(data);
    ASSERT_TRUE(killed->wait_for_err("[host] listening on ws://", 30s)) << killed->err();
    EXPECT_EQ(read_file(data / "host.lock").value(), std::to_string(killed->pid()) + "\n");
    killed->signal(SIGKILL);
    killed->finish();

    auto next = start(data);
    ASSERT_TRUE(next->wait_for_err("[host] listening on ws://", 30s)) << next->err();
    EXPECT_EQ(read_file(data / "host.lock").value(), std::to_string(next->pid()) + "\n");
    next->signal(SIGINT);
    EXPECT_EQ(next->finish(20s).status, 0);
}

std::vector<fs::path> kept_aside(const fs::path& data, const std::string& name) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path());
    return out;
}

// Sealed settings files damaged at their first bytes while the host was
// away (zeros from a power cut, a changed leading mark) are kept aside as
// they are, never sealed over, and the log and each integration's status
// say what became of them.
TEST_F(DataFolderE2e, SealedSettingsDamagedAtTheirStartAreKeptAsideAndSaidSo) {
    const fs::path data = tmp.path() / "data";
    fs::create_directories(data);
    std::ofstream(data / "obs.json") << R"({"url":"ws://127.0.0.1:)" << engine_port_ << R"(","password":"pw"})";
    std::ofstream(data / "twitch.json") << R"({"access":"a","refresh":"r","user_id":"1","login":"me"})";
    {
        auto first = start(data);
        ASSERT_TRUE(first->wait_for_err("[host] listening on ws://", 30s)) << first->err();
        EXPECT_THAT(first->err(), HasSubstr("[vault] obs.json is encrypted now\n"));
        EXPECT_THAT(first->err(), HasSubstr("[vault] twitch.json is encrypted now\n"));
        first->signal(SIGINT);
        EXPECT_EQ(first->finish(20s).status, 0);
    }
    const std::string obs = read_file(data / "obs.json").value();
    std::string twitch = read_file(data / "twitch.json").value();
    ASSERT_TRUE(obs.starts_with("MKV1") && twitch.starts_with("MKV1"));
    const std::string zeros(obs.size(), '\0');
    twitch[0] = 'W';
    std::ofstream(data / "obs.json", std::ios::binary | std::ios::trunc) << zeros;
    std::ofstream(data / "twitch.json", std::ios::binary | std::ios::trunc) << twitch;

    auto host = start(data);
    ASSERT_TRUE(host->wait_for_err("[host] listening on ws://", 30s)) << host->err();
    ASSERT_TRUE(host->wait_for_err("[obs] OBS is not set up. Its settings file is damaged", 10s)) << host->err();
    ASSERT_TRUE(host->wait_for_err("[twitch] Twitch is not signed in. Its settings file is damaged", 10s))
        << host->err();
    const std::string err = host->err();
    host->signal(SIGINT);
    EXPECT_EQ(host->finish(20s).status, 0);

    EXPECT_THAT(err, testing::Not(HasSubstr("encrypted now")));
    for (auto [name, bytes] : {std::pair{std::string("obs.json"), zeros}, std::pair{std::string("twitch.json"), twitch}}) {
        SCOPED_TRACE(name);
        auto aside = kept_aside(data, name);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]).value(), bytes);
        EXPECT_FALSE(fs::exists(data / name));
        EXPECT_THAT(err, HasSubstr("[vault] " + (data / name).string() +
                                   " is damaged (cut short or changed since it was saved), so it can't be read; it "
                                   "is kept as " + aside[0].string() + "\n"));
        EXPECT_THAT(err, HasSubstr(" Its settings file is damaged (cut short or changed since it was saved), so it "
                                   "can't be read; it is kept as " + aside[0].filename().string() + ".\n"));
    }
}

// Where the data folder is, as the log names it: bytes of its path that are
// not UTF-8 shown by their value, never raw; and the fallback in the
// working folder, when nothing names a place for it, said at the start.
TEST_F(DataFolderE2e, TheLogNamesTheDataFolderSoTheUserCanFindIt) {
    const std::vector<std::string> common = {
        "--engine", "ws://127.0.0.1:" + std::to_string(engine_port_), "--listen", "127.0.0.1:0", "--window",
        "127.0.0.1:0", "--export-dir", (tmp.path() / "exports").string(), "--window-dir",
        (tmp.path() / "window").string()};
    {
        const fs::path odd = tmp.path() / "d\xffta";
        std::vector<std::string> args = {surface_bin(), "run", "--data-dir", odd.string()};
        args.insert(args.end(), common.begin(), common.end());
        RunningProcess host(args, env());
        ASSERT_TRUE(host.wait_for_err("[host] listening on ws://", 30s)) << host.err();
        host.signal(SIGINT);
        const ProcessResult end = host.finish(20s);
        EXPECT_EQ(end.status, 0);
        EXPECT_THAT(end.err, HasSubstr("[host] no deck yet in " + tmp.path().string() + "/d\\x{ff}ta/decks;"));
        EXPECT_EQ(end.err.find('\xff'), std::string::npos) << end.err;
    }
    {
        const fs::path work = tmp.path() / "work";
        fs::create_directories(work);
        std::vector<std::string> args = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work.string(), surface_bin(),
                                         "run"};
        args.insert(args.end(), common.begin(), common.end());
        std::vector<std::string> vars = env();
        vars.insert(vars.end(), {"HOME=", "XDG_CONFIG_HOME="});
        RunningProcess host(args, vars);
        ASSERT_TRUE(host.wait_for_err("[host] listening on ws://", 30s)) << host.err();
        host.signal(SIGINT);
        const ProcessResult end = host.finish(20s);
        EXPECT_EQ(end.status, 0);
        EXPECT_THAT(end.err, HasSubstr("[host] neither HOME nor XDG_CONFIG_HOME names a folder, so the data folder "
                                       "is " + (work / "morvik-deck-data").string() +
                                       " in the working folder; --data-dir chooses another\n"));
        EXPECT_TRUE(fs::exists(work / "morvik-deck-data" / "host.lock"));
    }
}

}  // namespace
