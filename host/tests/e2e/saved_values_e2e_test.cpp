// The saved values on the real host: a press that would take them past what
// "values.json" carries is refused with the reason, and the next start reads
// back every value saved; a saver that cannot write says so once.
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "state/state.hpp"
#include "support/host_e2e.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class SavedValuesE2e : public HostE2eTest {
protected:
    fs::path values() const { return tmp.path() / "data" / "values.json"; }
    // Waits until `ok` holds, for up to `limit`.
    template <class F>
    static bool within(std::chrono::milliseconds limit, F ok) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(50ms))
            if (ok()) return true;
        return ok();
    }
    void stop() {
        host->signal(SIGINT);
        ProcessResult end = host->finish(60s);  // the stop saves up to 64 MiB
        EXPECT_EQ(end.status, 0) << end.err;
    }
};

// A values file 100 bytes short of what it may hold: one press more of a
// 200-character text would take it past the cap of its next read.
TEST_F(SavedValuesE2e, APressPastWhatValuesJsonHoldsIsRefusedAndEveryValueIsReadBack) {
    // A 64 MiB file is read, sealed and walked at each start: slow on a
    // busy machine.
    start_limit = 90s;
    const std::string head = R"({"text.big":")", tail = R"(","text.keepme":"kept"})";
    write_data_file("values.json",
                    head + std::string(kSavedValuesTextMost - 100 - head.size() - tail.size(), 'x') + tail);
    const std::string long_text(200, 'w');
    const std::string deck = deck_of(Json::array(
        {button("more", 0, "More", {{"action", "var.set_text"}, {"settings", {{"name", "n1"}, {"text", long_text}}}}),
         button("small", 1, "Small", {{"action", "var.set"}, {"settings", {{"name", "x"}, {"value", 1}}}})}));
    start(deck);
    ASSERT_TRUE(host->wait_for_err("[values] 2 variables kept from before", 90s)) << host->err();

    ProcessResult more = cli({"press", "more"});
    EXPECT_EQ(more.status, 1) << more.out;
    EXPECT_NE(more.err.find("text.n1 was not set: the saved variables would take more than " +
                            size_text(kSavedValuesTextMost) + ", the most values.json holds"),
              std::string::npos)
        << more.err;
    ProcessResult small = cli({"press", "small"});
    EXPECT_EQ(small.status, 0) << small.err;
    // The file takes the value that fits, sealed: its text and 32 bytes.
    const std::uintmax_t sealed = kSavedValuesTextMost - 100 + std::string(R"(,"var.x":1.0)").size() + 32;
    ASSERT_TRUE(within(90s, [&] {
        std::error_code ec;
        return fs::file_size(values(), ec) == sealed;
    })) << fs::file_size(values());
    stop();

    start(deck);
    ASSERT_TRUE(host->wait_for_err("[values] 3 variables kept from before", 90s)) << host->err();
    EXPECT_EQ(cli({"state", "text.keepme"}).out, "text.keepme = \"kept\"\n");
    EXPECT_EQ(cli({"state", "var.x"}).out, "var.x = 1.0\n");
    EXPECT_EQ(cli({"state", "text.n1"}).out, "");
    EXPECT_EQ(host->err().find("more than a settings file holds"), std::string::npos) << host->err();
}

// Every second the saver tries again while the disk is full, but says so
// once.
TEST_F(SavedValuesE2e, ASaverThatCannotWriteSaysSoOnce) {
    // A first start makes the folder's key; the second runs on a disk of its
    // own holding a copy of that folder, filled to its last byte.
    start();
    stop();
    const fs::path full = tmp.path() / "full";
    fs::create_directories(full / "data");
    std::vector<std::string> args = {
        "/usr/bin/unshare", "-m", "sh", "-c",
        "mount -t tmpfs -o size=512k none \"$0\" && cp -a \"$1\"/. \"$0\"/ && "
        "{ cat /dev/zero > \"$0/filler\" 2>/dev/null; true; } && shift && exec \"$@\"",
        (full / "data").string(), (tmp.path() / "data").string()};
    for (std::string a : host_run_args(full, engine.url())) args.push_back(a);
    std::ofstream(full / "deck.json") << deck_of(Json::array(
        {button("b", 0, "B", {{"action", "var.add"}, {"settings", {{"name", "n"}, {"by", 1}}}})}));
    args.insert(args.end(), {"--deck", (full / "deck.json").string()});
    // The key of the folder copied is protected by the first start's account.
    std::vector<std::string> env = host_run_env(tmp.path());
    host = std::make_unique<RunningProcess>(args, env);
    ASSERT_TRUE(host->wait_for_err("[host] listening on ws://127.0.0.1:")) << host->err();
    std::smatch m;
    const std::string err = host->err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(listening on ws://127\.0\.0\.1:([0-9]+))")));
    port = static_cast<std::uint16_t>(std::stoi(m[1]));

    // The folder as the host sees it, on the disk mounted for it alone:
    // each try to write, even refused, makes and removes a file there.
    const fs::path seen = "/proc/" + std::to_string(host->pid()) + "/root" + (full / "data").string();
    const auto touched = fs::last_write_time(seen);
    ASSERT_EQ(cli({"press", "b"}).status, 0);
    const std::string why =
        "cannot save " + (full / "data" / "values.json").string() + ": No space left on device (os error 28)";
    const std::string line = "[values] couldn't save the variables: " + why;
    ASSERT_TRUE(host->wait_for_err(line, 15s)) << host->err();
    // Three more looks, and a change of the values: still the one line, and
    // the full disk is looked at, never written to.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(cli({"press", "b"}).status, 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(fs::last_write_time(seen), touched);
    const std::string all = host->err();
    size_t lines = 0;
    for (size_t at = all.find("[values] couldn't save"); at != std::string::npos;
         at = all.find("[values] couldn't save", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << all;
    EXPECT_NE(all.find(line + "\n"), std::string::npos) << all;
    // The stop tries once more, and says what is lost though it said why before.
    stop();
    EXPECT_NE(host->err().find("[values] 1 variable could not be saved as the host stopped, so 2 changes since the "
                               "last save are lost: " + why + "\n"),
              std::string::npos)
        << host->err();
}

// The data folder replaced by a copy of itself while the host runs (a
// restore, a sync tool): the copy is another folder, which the host's lock
// does not hold, so nothing is saved into it; the presses are answered, and
// the stop names the values it could not save and where.
TEST_F(SavedValuesE2e, AFolderReplacedByACopyGetsNoSaveAndTheStopNamesWhatIsLost) {
    write_data_file("values.json", R"({"var.a":1})");
    start(deck_of(Json::array({button("b", 0, "B", {{"action", "var.add"}, {"settings", {{"name", "a"}, {"by", 1}}}})})));
    ASSERT_TRUE(host->wait_for_err("[values] 1 variables kept from before", 20s)) << host->err();
    const fs::path data = tmp.path() / "data";
    ASSERT_EQ(run_process({"/bin/sh", "-c", "cp -a \"$0\" \"$0.new\" && mv \"$0\" \"$0.old\" && mv \"$0.new\" \"$0\"",
                           data.string()})
                  .status,
              0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(cli({"press", "b"}).status, 0);
    EXPECT_TRUE(state_has("var.a", "var.a = 11.0"));
    const std::string why = "cannot save " + (data / "values.json").string() +
                            ": the data folder this host started with is no longer at its path";
    ASSERT_TRUE(host->wait_for_err("[values] couldn't save the variables: " + why, 15s)) << host->err();
    stop();
    EXPECT_NE(host->err().find("[values] 1 variable could not be saved as the host stopped, so 10 changes since the "
                               "last save are lost: " + why),
              std::string::npos)
        << host->err();
    host_log_on_failure(host->err());

    // Neither folder took the values: the next start reads what the copy holds.
    start();
    EXPECT_EQ(cli({"state", "var.a"}).out, "var.a = 1\n");
    stop();
}

// A values file written by another tool with half a surrogate pair in it:
// that character reads as U+FFFD, and every value is kept.
TEST_F(SavedValuesE2e, HalfASurrogatePairInValuesJsonCostsNoValue) {
    write_data_file("values.json", R"({"var.score":7,"text.note":"hi","x\udc00":1})");
    start();
    ASSERT_TRUE(host->wait_for_err("[values] 2 variables kept from before", 20s)) << host->err();
    EXPECT_EQ(cli({"state", "var.score"}).out, "var.score = 7\n");
    EXPECT_EQ(cli({"state", "text.note"}).out, "text.note = \"hi\"\n");
    const std::string err = host->err();
    EXPECT_NE(err.find("[vault] values.json is encrypted now\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("can't be read"), std::string::npos) << err;
    stop();
    for (auto& e : fs::directory_iterator(tmp.path() / "data"))
        EXPECT_FALSE(e.path().filename().string().starts_with("values.json.unreadable-")) << e.path();
}

}  // namespace
