// The real binary with Meld Studio: "meld.json" in a temporary data folder
// pointing at the fake Meld, the connection made at start without waiting,
// the state keys and pressed buttons through the one-shot client, a silent server
// named by its port, and an empty data folder that says nothing.
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/peers/fake_meld.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

namespace {

// The parent folder is made first because ofstream doesn't create folders. The stream is a
// temporary, so the file is flushed and closed when the statement ends, and a host started next
// reads it whole.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Puts the client's path in front of the arguments, as the program to run, and returns its exit
// status and both outputs.
ProcessResult surface(std::vector<std::string> args) {
    args.insert(args.begin(), surface_bin());
    return run_process(args);
}

std::string no_engine() { return "ws://127.0.0.1:" + std::to_string(closed_local_port()); }

// Two scenes, of which only Scene-1 carries "current", and two properties. Their order matters: a
// test updates "isStreaming" as property 2. The methods listed have nothing for a camera, which
// the "cam" button relies on to be refused.
FakeMeldScript studio() {
    FakeMeldScript s;
    s.description = meld_description(
        {"setClientName", "showScene"},
        {{"session", json{{"items",
                           {{"Scene-1", {{"type", "scene"}, {"name", "Intro"}, {"current", true}}},
                            {"Scene-2", {{"type", "scene"}, {"name", "Talk"}}}}}}},
         {"isStreaming", true}},
        std::nullopt);
    return s;
}

// Buttons whose press runs one Meld Studio verb each.
constexpr const char* kMeldDeck = R"({"schema":2,"name":"D","pages":[
 {"page_id":"main","name":"Main","kind":"custom","tiles":[
  {"id":"talk","cells":{"up":[0,0,1,1]},"kind":"button","triggers":{"down":[{"action":"meld.scene","settings":{"scene":"Scene-2"}}]}},
  {"id":"old","cells":{"up":[1,0,1,1]},"kind":"button","triggers":{"down":[{"action":"meld.scene","settings":{"scene":"Old","name":"Outro"}}]}},
  {"id":"cam","cells":{"up":[2,0,1,1]},"kind":"button","triggers":{"down":[{"action":"meld.camera"}]}}]}]})";

}  // namespace

TEST(MeldE2e, ConnectsAtStartShowsKeysAndRunsAVerb) {
    // Locals are destroyed in reverse order: the host's handle goes first, then the data folder,
    // then the fake Meld.
    FakeMeld meld(studio());
    TempDir tmp;
    write_file(tmp.path() / "data" / "meld.json", R"({"url": ")" + meld.url() + R"("})");
    auto host = host_start(tmp.path(), no_engine(), kMeldDeck);
    // A port of 0 means the host didn't come up, so its log is shown instead.
    ASSERT_NE(host.port, 0) << host.process->err();
    ASSERT_TRUE(host.process->wait_for_err("[meld] Connected to Meld Studio.\n")) << host.process->err();
    // The file was written as plain text. This line isn't waited for, so it has to be in the log
    // before the connected line.
    EXPECT_THAT(host.process->err(), HasSubstr("[vault] meld.json is encrypted now"));
    // Compared as exact text, so key order and spacing count too.
    EXPECT_EQ(meld.frames().at(0), R"({"id":0,"type":3})");

    const std::string address = "127.0.0.1:" + std::to_string(host.port);
    auto state = surface({"state", "--host", address, "meld."});
    EXPECT_EQ(state.status, 0) << state.err;
    // The id "Scene-1" appears in the keys as "scene_1", and its "current" as "live".
    EXPECT_THAT(state.out, HasSubstr("meld.connected = true"));
    EXPECT_THAT(state.out, HasSubstr("meld.scene.scene_1.name = \"Intro\""));
    EXPECT_THAT(state.out, HasSubstr("meld.scene.scene_1.live = true"));
    EXPECT_THAT(state.out, HasSubstr("meld.streaming = true"));

    auto press = surface({"press", "talk", "--host", address});
    EXPECT_EQ(press.status, 0) << press.err;
    // The press is the second call the fake gets; one came before it, so waiting for a single call
    // could return too early.
    ASSERT_TRUE(meld.wait_calls(2));
    EXPECT_EQ(meld.calls().back()["method"], "showScene");
    EXPECT_EQ(meld.calls().back()["args"], json::array({"Scene-2"}));

    // No scene in studio() has the id "Old". The message names it "Outro", from the button's own
    // "name" setting.
    auto gone = surface({"press", "old", "--host", address});
    EXPECT_EQ(gone.status, 1);
    EXPECT_THAT(gone.err, HasSubstr("Outro isn't in Meld Studio now. Pick another in Morvik Deck on your PC."));
    auto old = surface({"press", "cam", "--host", address});
    EXPECT_EQ(old.status, 1);
    EXPECT_THAT(old.err, HasSubstr("This Meld Studio can't do that yet. Update Meld Studio on your PC."));
    // Still two calls: both refused presses failed without reaching Meld Studio.
    EXPECT_EQ(meld.calls().size(), 2u);
}

// A Meld whose every number is written 10.0: its start-up answer connects,
// its property updates and its answers to calls are taken as ever.
TEST(MeldE2e, NumbersWrittenWithAFractionAreTakenAsWhole) {
    FakeMeldScript script = studio();
    script.fractions = true;
    FakeMeld meld(script);
    TempDir tmp;
    write_file(tmp.path() / "data" / "meld.json", R"({"url": ")" + meld.url() + R"("})");
    auto host = host_start(tmp.path(), no_engine(), kMeldDeck);
    ASSERT_NE(host.port, 0) << host.process->err();
    ASSERT_TRUE(host.process->wait_for_err("[meld] Connected to Meld Studio.\n")) << host.process->err();
    const std::string address = "127.0.0.1:" + std::to_string(host.port);
    auto state = surface({"state", "--host", address, "meld."});
    EXPECT_THAT(state.out, HasSubstr("meld.scene.scene_1.live = true"));
    EXPECT_THAT(state.out, HasSubstr("meld.streaming = true"));

    // "isStreaming" is the description's second property.
    meld.update(2, false);
    // Each try runs the client afresh, because the update reaches the host's state some time after
    // it is sent.
    EXPECT_TRUE(eventually([&] {
        return surface({"state", "--host", address, "meld.streaming"}).out.find("meld.streaming = false") !=
               std::string::npos;
    }, 10s));
    auto press = surface({"press", "talk", "--host", address});
    EXPECT_EQ(press.status, 0) << press.err;
    // Checked last, so it covers the start-up answer, the update and the call's answer.
    EXPECT_THAT(host.process->err(), Not(HasSubstr("isn't Meld Studio")));
}

TEST(MeldE2e, SilentServerIsNamedByItsPort) {
    FakeMeldScript script;
    script.silent = true;
    FakeMeld meld(script);
    TempDir tmp;
    write_file(tmp.path() / "data" / "meld.json", R"({"url": ")" + meld.url() + R"("})");
    // Taken before the host starts, so its start-up time counts toward both limits below.
    auto started = std::chrono::steady_clock::now();
    auto host = host_start(tmp.path(), no_engine(), "");
    ASSERT_NE(host.port, 0) << host.process->err();
    const std::string line =
        "[meld] Something on port " + std::to_string(meld.port()) + " answered, but it isn't Meld Studio.\n";
    // Waits past the 9 s limit, so a line arriving at 10 s, say, fails on the timing check with
    // the line found.
    ASSERT_TRUE(host.process->wait_for_err(line, 12s)) << host.process->err();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 6s);
    EXPECT_LT(took, 9s);
    // Exactly one frame: the host asked once and didn't repeat itself while it waited.
    EXPECT_EQ(meld.frames(), std::vector<std::string>{R"({"id":0,"type":3})"});
}

TEST(MeldE2e, EmptyDataFolderSaysNothing) {
    TempDir tmp;
    auto host = host_start(tmp.path(), no_engine(), "");
    ASSERT_NE(host.port, 0) << host.process->err();
    // Silence can't be waited for, so the host gets a fixed 1.5 s to say something; a line printed
    // later would go unnoticed.
    std::this_thread::sleep_for(1500ms);
    EXPECT_THAT(host.process->err(), Not(HasSubstr("[meld]")));
    EXPECT_THAT(host.process->err(), Not(HasSubstr("[vault]")));
}
