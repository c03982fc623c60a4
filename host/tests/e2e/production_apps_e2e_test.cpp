// vMix, REAPER, GoXLR Utility and TeamSpeak on the real host: settings files
// written plainly into a temporary data folder, fakes of each app on
// 127.0.0.1, the status lines, the keys a one-shot `state` shows, and
// buttons pressed through `press`.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "support/fake_engine.hpp"
#include "support/host_e2e.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_teamspeak.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Tile ids such as `rp_arm` are what the tests hand to `press`. Track 2 and command 1007 must
// agree with the paths the Reaper test's fake answers, or the presses would find no scripted
// reply.
std::string production_deck_text() {
    Json tiles = Json::array();
    tiles.push_back(tile("rp_arm", 0, "reaper.track", {{"track", 2}, {"do", "arm"}}, 4));
    tiles.push_back(tile("rp_play", 1, "reaper.action", {{"command", 1007}}, 4));
    // Input `gone` appears in no reply of the Vmix test's fake, so this tile is stale by design.
    // Its `name` is what the refusal quotes: "Old isn't in vMix now."
    tiles.push_back(tile("vx_stale", 2, "vmix.function", {{"function", "Cut"}, {"input", "gone"}, {"name", "Old"}}, 4));
    tiles.push_back(tile("vx_cut", 3, "vmix.function", {{"function", "Cut"}}, 4));
    tiles.push_back(tile("gx_robot", 4, "goxlr.effect", {{"effect", "robot"}}, 4));
    tiles.push_back(tile("gx_cough", 5, "goxlr.cough", Json::object(), 4));
    tiles.push_back(tile("ts_mic", 6, "ts.mute", {{"what", "mic"}}, 4));
    // The extra brace level makes `pages` a list holding one page object. Its id `main` is the one
    // the Reaper test sends in its `view` message.
    return Json{{"schema", 2},
                {"name", "Production"},
                {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
        .dump();
}

// Each test scripts its fake app, writes that app's settings file with the fake's port, then calls
// start(). The order matters because the settings have to be on disk when the host comes up. After
// that the test can change the fake's replies while the host runs.
class ProductionE2e : public testing::Test {
protected:
    // Keeps the process and port that the other helpers use. ASSERT_NE needs a function returning
    // void, and a failure in it returns from start() alone, with the host's error output as the
    // message.
    void start() {
        fs::create_directories(tmp.path() / "data");
        auto h = host_start(tmp.path(), engine.url(), production_deck_text());
        host = std::move(h.process);
        port = h.port;
        ASSERT_NE(port, 0) << host->err();
    }
    // `extra` is pasted in raw before the closing brace, so it must bring its own leading comma.
    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before start() can follow.
    void write_settings(const std::string& file, uint16_t p, const std::string& extra = "") {
        fs::create_directories(tmp.path() / "data");
        std::ofstream(tmp.path() / "data" / file) << "{\"host\": \"127.0.0.1\", \"port\": " << p << extra << "}";
    }
    // Puts the program in front and the host address at the end, so callers pass just the
    // subcommand and its arguments. `port` is read at each call and is still 0 before start().
    ProcessResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), surface_bin());
        args.insert(args.end(), {"--host", "127.0.0.1:" + std::to_string(port)});
        return run_process(args);
    }
    std::string state(const std::string& prefix) { return cli({"state", prefix}).out; }
    // Runs a new `state` process about every 200 ms until the line shows up or the time is up. The
    // added newline pins the end of the value, so `= 1` can't match `= 10`. The limit is checked
    // between tries, so a slow last try may run past it.
    bool state_has(const std::string& prefix, const std::string& line, std::chrono::milliseconds limit = 10s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(200ms))
            if (state(prefix).find(line + "\n") != std::string::npos) return true;
        return false;
    }
    // Counts in one copy of the log, so lines arriving meanwhile don't disturb the loop. Tests use
    // it to show that a status line was written once and not repeated.
    std::size_t count_err(const std::string& text) {
        std::string all = host->err();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    // Members are destroyed in reverse order, so `host` goes before the engine and the folder it
    // was started with.
    TempDir tmp;
    FakeEngine engine;
    std::unique_ptr<RunningProcess> host;
    uint16_t port = 0;
};

// The fake looks replies up by method and path together, so this has to equal the host's combined
// poll character for character.
const std::string kReaperPath = "GET /_/TRANSPORT;TRACK;GET/40364";

}  // namespace

TEST_F(ProductionE2e, Reaper) {
    FakeHttpApp rp;
    // Play state 5 is 4 + 1, recording and playing, so both keys must come out true. Track 0 has
    // an empty name here, and the host is expected to show it as MASTER.
    rp.on(kReaperPath, 200, "TRANSPORT\t5\t0\t0\t1.1\t1.1\nTRACK\t0\t\t0\nTRACK\t2\tGtr\t0\n");
    rp.on("GET /_/SET/TRACK/2/RECARM/-1", 200, "");
    rp.on("GET /_/1007", 200, "");
    write_settings("reaper.json", rp.port());
    start();
    ASSERT_TRUE(host->wait_for_err("[reaper] Connected to REAPER.")) << host->err();
    EXPECT_TRUE(state_has("reaper.", "reaper.track.0.name = \"MASTER\"")) << state("reaper.");
    // One snapshot is enough now: the track name awaited above came in the same reply as the
    // transport.
    std::string keys = state("reaper.");
    EXPECT_NE(keys.find("reaper.playing = true\n"), std::string::npos) << keys;
    EXPECT_NE(keys.find("reaper.recording = true\n"), std::string::npos) << keys;

    auto armed = cli({"press", "rp_arm"});
    EXPECT_EQ(armed.status, 0) << armed.err;
    EXPECT_EQ(rp.requests("GET /_/SET/TRACK/2/RECARM/-1").size(), 1u);

    // Stopped, and play never starts: the press answers the start check's text.
    rp.on(kReaperPath, 200, "TRANSPORT\t0\t0\t0\t1.1\t1.1\n");
    // Waits until the host has read the stopped reply. Pressing earlier could let the start check
    // see the old state 5 and take REAPER as playing.
    ASSERT_TRUE(state_has("reaper.", "reaper.playing = false")) << state("reaper.");
    // A direct client is used for this press because its frames carry an arrival time, free of the
    // cost of launching a process.
    SurfaceClient c(port);
    c.drop_types({"patch", "meters", "keyframe", "layout", "snapshot", "pages", "deck", "avail"});
    ASSERT_TRUE(c.next());  // hello
    c.send(R"({"t":"register","caps":{"pages":1}})");
    c.send(R"({"t":"view","page_id":"main"})");
    // Nothing is awaited after `register` and `view`, so this pause gives the host time to take
    // them in before the button goes down.
    std::this_thread::sleep_for(300ms);
    auto pressed = std::chrono::steady_clock::now();
    c.send(R"({"t":"down","c":"rp_play","ts":1})");
    std::optional<ReceivedFrame> got;
    // Skips other frames until one holds a result. If nothing arrives for 10 s, `got` is empty and
    // the loop ends, leaving the assertion below to fail.
    for (;;) {
        got = c.next(10s);
        if (!got || got->text.find("\"result\"") != std::string::npos) break;
    }
    ASSERT_TRUE(got) << host->err();
    // The clock started before the send, so the host's own wait can't be longer than what is
    // measured. Under 2 s would mean it gave up too soon; the upper bound stays below the 10 s
    // receive limit.
    EXPECT_GE(got->at - pressed, 2000ms);
    EXPECT_LT(got->at - pressed, 7000ms);
    Json result = Json::parse(got->text);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["text"], "REAPER didn't start. Check its audio device (Preferences, Audio, Device).");
    // One request means the play command isn't sent again while the host waits for REAPER to
    // start.
    EXPECT_EQ(rp.requests("GET /_/1007").size(), 1u);
    EXPECT_EQ(count_err("[reaper] Connected to REAPER."), 1u);
}

TEST_F(ProductionE2e, Vmix) {
    FakeHttpApp vx;
    vx.on("GET /api/", 401, "");
    write_settings("vmix.json", vx.port());
    start();
    ASSERT_TRUE(host->wait_for_err(
        "[vmix] vMix asks for a password. Turn off the password on vMix's Web Controller (Settings, Web Controller)."))
        << host->err();
    EXPECT_TRUE(state_has("vmix.", "vmix.connected = false"));

    // Replaces the 401 while the host runs, so recovery has to come from its next poll. `active`
    // and `preview` give input numbers, while the state keys use the `key` attribute: active 2 is
    // input `b`, preview 3 is input `c`.
    vx.on("GET /api/", 200,
          "<vmix><inputs><input key=\"a\" number=\"1\" title=\"One\"/><input key=\"b\" number=\"2\" title=\"Two\"/>"
          "<input key=\"c\" number=\"3\" title=\"Three\"/></inputs><active>2</active><preview>3</preview></vmix>");
    ASSERT_TRUE(state_has("vmix.", "vmix.input.b.live = true")) << state("vmix.");
    std::string keys = state("vmix.");
    for (const char* line : {"vmix.input.c.preview = true", "vmix.input.a.live = false", "vmix.input.c.live = false"})
        EXPECT_NE(keys.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << keys;

    vx.clear_requests();
    auto stale = cli({"press", "vx_stale"});
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.err.find("Old isn't in vMix now. Pick another in Morvik Deck on your PC."), std::string::npos)
        << stale.err;
    // Polls may still arrive after the clear, so the test checks each path instead of expecting an
    // empty list.
    for (const auto& r : vx.requests()) EXPECT_EQ(r.path, "/api/");  // no call went out

    // The body has 300 characters and 200 are expected back. The newline right after them in the
    // check proves the rest was cut.
    std::string body(300, 'b');
    vx.on("GET /api/?Function=Cut", 500, body);
    auto cut = cli({"press", "vx_cut"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("vMix answered 500: " + body.substr(0, 200) + "\n"), std::string::npos) << cut.err;
}

TEST_F(ProductionE2e, Goxlr) {
    FakeHttpApp gx;
    // `effects` is null, which is how the host tells a Mini from a full-size device.
    Json mixer = Json::parse(R"({"fader_status": {"A": {"channel": "Mic", "mute_state": "Unmuted"}},
                                 "effects": null, "cough_button": {"state": "Unmuted"}, "profile_name": "P"})");
    gx.on("POST /api/command", 200, Json{{"Status", {{"mixers", {{"MINI1", mixer}}}}}}.dump());
    write_settings("goxlr.json", gx.port());
    start();
    ASSERT_TRUE(host->wait_for_err("[goxlr] Connected to GoXLR Utility.")) << host->err();
    ASSERT_TRUE(state_has("goxlr.", "goxlr.connected = true"));
    // The keys must be absent, not false. Looking after `goxlr.connected` is true keeps this from
    // passing just because no status had been read.
    EXPECT_EQ(state("goxlr.").find("goxlr.fx.on"), std::string::npos);  // a Mini has no effect keys
    auto robot = cli({"press", "gx_robot"});
    EXPECT_EQ(robot.status, 1);
    EXPECT_NE(robot.err.find("A GoXLR Mini has no effects."), std::string::npos) << robot.err;

    // Only the command is refused: the status polls at the same path still
    // answer, so the link stays up whenever the press lands.
    gx.on_body("POST /api/command", "SetCoughMuteState", FakeReply{200, R"({"Error": "no such device"})"});
    // The refusal comes with HTTP status 200 and an `Error` body, so the host has to read the body
    // to know the press failed. The press gets a general text; the app's own reason goes to the
    // log.
    auto cough = cli({"press", "gx_cough"});
    EXPECT_EQ(cough.status, 1);
    EXPECT_NE(cough.err.find("GoXLR Utility refused it"), std::string::npos) << cough.err;
    EXPECT_TRUE(host->wait_for_err("[goxlr] goxlr.cough refused: no such device"));

    // Still a 200, but not JSON, so the host must judge by the content that another program holds
    // the port.
    gx.on("POST /api/command", 200, "<html>hello</html>");
    EXPECT_TRUE(host->wait_for_err(
        "[goxlr] Something else answers at that address, not GoXLR Utility. Its port is 14564."));
}

TEST_F(ProductionE2e, Teamspeak) {
    // Shows the key's two forms. The settings JSON below decodes to `a|b\c`; in a ClientQuery
    // command `|` becomes `\p` and `\` becomes `\\`, giving the `a\pb\\c` expected here.
    FakeTeamspeak ts({.api_key = "a\\pb\\\\c", .mic = true});
    write_settings("teamspeak.json", ts.port(), ", \"password\": \"a|b\\\\c\"");
    start();
    ASSERT_TRUE(host->wait_for_err("[teamspeak] Connected to TeamSpeak.")) << host->err();
    EXPECT_TRUE(state_has("ts.", "ts.mic_muted = true")) << state("ts.");
    auto mic = cli({"press", "ts_mic"});
    EXPECT_EQ(mic.status, 0) << mic.err;
    // The microphone starts muted, so the toggle must send 0. Other commands are in the list too,
    // hence the search.
    bool sent = false;
    for (const std::string& c : ts.commands()) sent = sent || c == "clientupdate client_input_muted=0";
    EXPECT_TRUE(sent);

    // The new script is a fresh value, so the key is given again; fields left out fall back to
    // their defaults.
    ts.script({.api_key = "a\\pb\\\\c", .on_server = false});
    ASSERT_TRUE(host->wait_for_err("[teamspeak] Connected to TeamSpeak, which isn't on a server now."));
    // Off a server the mute state is unknown, so the key becomes null instead of false.
    EXPECT_TRUE(state_has("ts.", "ts.mic_muted = null")) << state("ts.");
    auto off = cli({"press", "ts_mic"});
    EXPECT_EQ(off.status, 1);
    EXPECT_NE(off.err.find("TeamSpeak isn't on a server now."), std::string::npos) << off.err;

    // Past what the host reads: still there, and what it showed stays.
    ts.script({.endless = true});
    EXPECT_TRUE(host->wait_for_err(
        "[teamspeak] TeamSpeak sent an answer of more than the 1,048,576 bytes (1 MiB) Morvik Deck reads in one answer",
        15s))
        << host->err();
    // An oversized answer must neither drop the link nor change the keys: connected stays true and
    // the mute key keeps its null.
    EXPECT_TRUE(state_has("ts.", "ts.connected = true"));
    EXPECT_TRUE(state_has("ts.", "ts.mic_muted = null"));
    EXPECT_EQ(host->err().find("a|b"), std::string::npos);  // the key is never logged
}
