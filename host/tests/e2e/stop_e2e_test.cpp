// The real host stopped while its peers keep it busy: a MIDI input hearing
// note-ons as fast as a short JACK cycle carries them and a Mackie Control
// link whose DAW moves faders without pause; then every integration the
// tests can stand in for at once. Every stop by SIGINT or SIGTERM ends with 0
// within 2 s, and the host's JACK clients are closed on the way out, not left
// for the server to find dead. A JACK server frozen under the host holds
// Ctrl-C no longer than the stop's deadline. And every press answered as
// done while Ctrl-C comes is read back by the next host; a press that runs
// on into a long stop is answered by what it did; and the rest of a list
// after a wait ends at the stop with a line naming it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <X11/keysym.h>

#include "core/json.hpp"
#include "core/work_gate.hpp"
#include "support/busy_peers.hpp"
#include "support/fake_engine.hpp"
#include "support/jack_server.hpp"
#include "support/jack_stop_rig.hpp"
#include "support/page_surface.hpp"
#include "support/peers/fake_obs.hpp"
#include "support/press_flood.hpp"
#include "support/process.hpp"
#include "support/raw_test_server.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"
#include "support/xvfb_server.hpp"

namespace morvik::test {
namespace {

using namespace std::chrono_literals;

// Starts the host on `peers` `rounds` times and stops each run by the
// signals in turn once it is joined to every peer.
void stop_runs(BusyPeers::Kind kind, const std::vector<int>& signals, int rounds) {
    if (!JackServer::installed()) GTEST_SKIP() << "JACK is not installed";
    BusyPeers peers(kind);
    ASSERT_EQ(peers.why_not(), "");
    TempDir tmp;
    FakeEngine engine;
    peers.write(tmp.path() / "data");
    for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
        const BusyPeers::Marks before = peers.marks();
        HostUnderTest host = host_start(tmp.path(), engine.url(), peers.deck(), peers.env(), 20s);
        ASSERT_NE(host.port, 0) << host.process->err();
        ASSERT_EQ(peers.wait_busy(before, 30s), "") << "round " << round << ": " << host.process->err();
        if (std::vector<std::string> act = peers.loop_sound_act(); !act.empty()) {
            act.insert(act.begin(), surface_bin());
            act.insert(act.end(), {"--host", "127.0.0.1:" + std::to_string(host.port)});
            ProcessResult looped = run_process(act);
            EXPECT_EQ(looped.status, 0) << looped.out << looped.err;
            std::this_thread::sleep_for(300ms);
        }
        const int sig = signals[static_cast<size_t>(round) % signals.size()];
        const auto t0 = std::chrono::steady_clock::now();
        host.process->signal(sig);
        ProcessResult r = host.process->finish(20s);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r.status, 0) << "round " << round << ", signal " << sig << ": " << r.err;
        EXPECT_LT(took, 2s) << "round " << round << ", signal " << sig;
        // Closing a client takes its ports off the server before the close
        // returns, so a host that closed its clients has no port joined to
        // the keyboard or the DAW once it has ended. One that left them open
        // is still joined until the server finds its clients dead. (The
        // server's log is no judge: it prints the cycles before the close
        // late on a loaded machine.)
        EXPECT_EQ(peers.host_joins(), 0u) << "round " << round << ": a JACK client of the host was left open";
        // The next host starts a moment later, as a user's restart would:
        // hosts back to back on a loaded machine have hung in JACK's calls.
        std::this_thread::sleep_for(350ms);
    }
}

TEST(StopE2e, CtrlCDuringMidiAndMackieFloodsEndsCleanly) {
    stop_runs(BusyPeers::Kind::jack, {SIGINT}, 20);
}

TEST(StopE2e, SigtermDuringMidiAndMackieFloodsEndsCleanly) {
    stop_runs(BusyPeers::Kind::jack, {SIGTERM}, 20);
}

// A JACK server that stops answering does not hold the stop: with the
// host's MIDI input looking for a port that is not there and its Mackie
// Control link joined to a DAW, the server frozen 2 s after the host
// listens (or before it starts), then Ctrl-C (twice, once): the host names
// what it could not end, ends with 0 within 5 s, and the count a button set
// just before is read back by the next host.
TEST(StopE2e, AFrozenJackServerDoesNotHoldCtrlC) {
    JackStopRig rig;
    if (!JackServer::installed()) GTEST_SKIP() << rig.why_not();
    ASSERT_EQ(rig.why_not(), "");
    using Freeze = JackStopRig::Freeze;
    const std::string held = " did not end within 3 s: the JACK server is not answering; ending anyway";
    const Freeze rounds[] = {Freeze::after_listening, Freeze::after_listening, Freeze::before_start};
    for (size_t round = 0; round < std::size(rounds) && !::testing::Test::HasFailure(); ++round) {
        const long before = rig.presses();
        // The last round's user presses Ctrl-C again while the host stops.
        JackStopRig::Stop stop = rig.round(rounds[round], round + 1 == std::size(rounds) ? 2 : 1);
        ASSERT_TRUE(stop.listened) << "round " << round << ": " << stop.err;
        EXPECT_EQ(stop.kept, round == 0 ? -1 : before) << "round " << round << ": " << stop.err;
        EXPECT_EQ(stop.status, 0) << "round " << round << ": " << stop.err;
        EXPECT_LT(stop.took, 5s) << "round " << round << ": " << stop.err;
        EXPECT_NE(stop.err.find("[host] shutting down (Ctrl-C)"), std::string::npos) << stop.err;
        if (rounds[round] == Freeze::after_listening) {
            EXPECT_TRUE(stop.joined) << "round " << round << ": " << stop.err;
            EXPECT_NE(stop.err.find("[host] the Mackie Control link" + held), std::string::npos) << stop.err;
        } else {
            // Frozen from the start, both wait on the server for good.
            EXPECT_NE(stop.err.find("[host] the MIDI reader" + held), std::string::npos) << stop.err;
            EXPECT_NE(stop.err.find("[host] the Mackie Control link" + held), std::string::npos) << stop.err;
        }
    }
    // The server answering again, the last stop's count is there and the
    // stop takes no deadline.
    const long before = rig.presses();
    JackStopRig::Stop healthy = rig.round(Freeze::never);
    EXPECT_TRUE(healthy.joined) << healthy.err;
    EXPECT_EQ(healthy.kept, before) << healthy.err;
    EXPECT_EQ(healthy.status, 0) << healthy.err;
    EXPECT_LT(healthy.took, 2s) << healthy.err;
    EXPECT_EQ(healthy.err.find("did not end within"), std::string::npos) << healthy.err;
}

// Every faked integration connected and busy at once, stopped a few times,
// by each signal in turn.
TEST(StopE2e, EveryFakedIntegrationBusyThenStopped) {
    stop_runs(BusyPeers::Kind::all, {SIGINT, SIGTERM}, 4);
}


// var.{name} as the host on `port` shows it, or none.
std::optional<long> stop_saved_var(std::uint16_t port, const std::string& name) {
    ProcessResult r = run_process({surface_bin(), "state", "var.", "--host", "127.0.0.1:" + std::to_string(port)});
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex("var\\." + name + " = ([0-9]+)"))) return std::stol(m[1]);
    return std::nullopt;
}

// var.count as the host on `port` shows it (0 when it has none).
long stop_saves_count(std::uint16_t port) { return stop_saved_var(port, "count").value_or(0); }

nlohmann::json stop_tile(const std::string& id, int x, const nlohmann::json& down) {
    return {{"id", id}, {"cells", {{"up", {x, 0, 1, 1}}}}, {"kind", "button"}, {"triggers", {{"down", down}}}};
}

nlohmann::json stop_step(const std::string& action, const nlohmann::json& settings) {
    return {{"action", action}, {"settings", settings}};
}

std::string stop_deck(const nlohmann::json& tiles, const nlohmann::json& automations = nlohmann::json::array()) {
    return nlohmann::json{{"schema", 2},
                          {"name", "D"},
                          {"automations", automations},
                          {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
        .dump();
}

// The next result for control `which` (a string), or the next answer to the
// request whose "qid" was `which` (a number, whatever the answer's type); or
// null.
nlohmann::json stop_answer(SurfaceClient& c, const nlohmann::json& which, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        auto f = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        if (!f) break;
        auto j = nlohmann::json::parse(f->text, nullptr, false);
        if (!j.is_object()) continue;
        if (which.is_string() ? j.value("t", "") == "result" && j.value("c", "") == which
                              : j.value("re", nlohmann::json()) == which)
            return j;
    }
    return nullptr;
}

// A press that runs on into a long stop is told what it did. A tile adds 1
// to a variable and then calls a web server that answers in 1.5 s; it is
// pressed (as a tile by one surface, as a "press" request by another) 0.2 s
// before Ctrl-C, while a key is held on a display that froze, so the stop
// goes on for seconds after the 1 s it waits for work under way. The web
// server gets both requests and the next host reads both counts: each press
// is answered as done, never "that wasn't done, try again", which would have
// the user do it twice. The stop keeps within the bound the README gives.
TEST(StopE2e, APressThatRunsThroughALongStopIsAnsweredByWhatItDid) {
    XvfbServer x;
    std::string why;
    if (!x.start(why)) GTEST_SKIP() << "no X display for this test: " << why;
    RawTestServer web([](RawConn& c) {
        c.read_request();
        c.pause(std::chrono::milliseconds(1500));
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        c.close();
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/hook";
    const nlohmann::json tiles = nlohmann::json::array({
        stop_tile("hq", 0, nlohmann::json::array({stop_step("system.hold_keys", {{"keys", "shift+q"}})})),
        stop_tile("cw", 1,
                  nlohmann::json::array({stop_step("var.add", {{"name", "count"}, {"by", 1}}),
                                         stop_step("system.web", {{"url", url}})})),
    });
    TempDir tmp;
    FakeEngine engine;
    HostUnderTest host = host_start(tmp.path(), engine.url(), stop_deck(tiles), {"DISPLAY=" + x.display()}, 20s);
    ASSERT_NE(host.port, 0) << host.process->err();
    auto tile = page_surface(host.port);
    auto bench = page_surface(host.port);
    tile->send(R"({"t":"down","c":"hq","ts":1})");
    ASSERT_TRUE(stop_answer(*tile, "hq", 10s).is_object()) << host.process->err();
    ASSERT_TRUE(x.key_down(XK_q)) << host.process->err();
    x.freeze();
    tile->send(R"({"t":"down","c":"cw","ts":2})");
    bench->send(R"({"t":"press","control":"cw","qid":7})");
    std::this_thread::sleep_for(200ms);
    const auto asked = std::chrono::steady_clock::now();
    host.process->signal(SIGINT);
    const nlohmann::json pressed = stop_answer(*tile, "cw", 10s);
    const nlohmann::json requested = stop_answer(*bench, 7, 10s);
    ProcessResult ended = host.process->finish(20s);
    const auto took = std::chrono::steady_clock::now() - asked;
    x.thaw();
    EXPECT_EQ(ended.status, 0) << ended.err;
    // The stop was a long one: the held key's release waited on the frozen display.
    EXPECT_GT(took, 3s) << ended.err;
    EXPECT_LT(took, 4500ms + 500ms) << ended.err;
    ASSERT_TRUE(pressed.is_object()) << "the tile's press got no answer\n" << ended.err;
    ASSERT_TRUE(requested.is_object()) << "the press request got no answer\n" << ended.err;
    EXPECT_NE(pressed["ok"], false) << pressed.dump() << "\n" << ended.err;
    EXPECT_EQ(pressed.value("text", ""), "") << pressed.dump();
    EXPECT_EQ(requested.value("t", ""), "act_result") << requested.dump() << "\n" << ended.err;
    EXPECT_EQ(requested["ok"], true) << requested.dump();
    EXPECT_TRUE(web.wait_done(2, 5s)) << web.connections() << " web requests";
    RecordProperty("tile_answer", pressed.dump());
    RecordProperty("request_answer", requested.dump());
    RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    HostUnderTest next = host_start(tmp.path(), engine.url(), stop_deck(tiles), {"DISPLAY=" + x.display()}, 20s);
    ASSERT_NE(next.port, 0) << next.process->err();
    EXPECT_EQ(stop_saved_var(next.port, "count"), 2) << ended.err;
    next.process->signal(SIGINT);
    EXPECT_EQ(next.process->finish(10s).status, 0);
}

// A press whose step is still running when the stop stops waiting is
// answered before its connection closes. A tile adds 1 to "w1", calls a web
// server that answers after 2.5 s, then adds 1 to "w2"; it is pressed as a
// tile by one surface (with a second tile queued behind it) and as a "press"
// request by another, and Ctrl-C comes 0.2 s later. The stop waits 1 s for
// them, then each is told the step it stopped at (the web request went out,
// so neither is told that nothing was done), the queued tile is told the
// host is stopping, the log names the tile and the step, and the next host
// reads "w1" from both presses and nothing of what did not run.
TEST(StopE2e, APressWhoseStepStillRunsWhenTheStopLeavesIsAnsweredWithThatStep) {
    RawTestServer web([](RawConn& c) {
        c.read_request();
        c.pause(std::chrono::milliseconds(2500));
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        c.close();
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/hook";
    const nlohmann::json tiles = nlohmann::json::array({
        stop_tile("cw", 0,
                  nlohmann::json::array({stop_step("var.add", {{"name", "w1"}, {"by", 1}}),
                                         stop_step("system.web", {{"url", url}}),
                                         stop_step("var.add", {{"name", "w2"}, {"by", 1}})})),
        stop_tile("cq", 1, nlohmann::json::array({stop_step("var.add", {{"name", "q"}, {"by", 1}})})),
    });
    TempDir tmp;
    FakeEngine engine;
    HostUnderTest host = host_start(tmp.path(), engine.url(), stop_deck(tiles), {}, 20s);
    ASSERT_NE(host.port, 0) << host.process->err();
    auto tile = page_surface(host.port);
    auto bench = page_surface(host.port);
    tile->send(R"({"t":"down","c":"cw","ts":1})");
    tile->send(R"({"t":"down","c":"cq","ts":2})");
    bench->send(R"({"t":"press","control":"cw","qid":7})");
    std::this_thread::sleep_for(200ms);
    const auto asked = std::chrono::steady_clock::now();
    host.process->signal(SIGINT);
    const nlohmann::json pressed = stop_answer(*tile, "cw", 10s);
    const nlohmann::json queued = stop_answer(*tile, "cq", 10s);
    const nlohmann::json requested = stop_answer(*bench, 7, 10s);
    ProcessResult ended = host.process->finish(20s);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(ended.status, 0) << ended.err;
    // The stop waited its 1 s for the presses, and not for the web server.
    EXPECT_GT(took, 1s) << ended.err;
    EXPECT_LT(took, 2500ms) << ended.err;
    EXPECT_EQ(web.connections(), 2u) << ended.err;

    ASSERT_TRUE(pressed.is_object()) << "the tile's press got no answer\n" << ended.err;
    ASSERT_TRUE(queued.is_object()) << "the tile queued behind it got no answer\n" << ended.err;
    ASSERT_TRUE(requested.is_object()) << "the press request got no answer\n" << ended.err;
    const std::string at_web = "at its step 2 ('system.web'): what came before it was done, that step was started "
                               "and may not have finished, and the rest were not done.";
    EXPECT_EQ(pressed["ok"], false) << pressed.dump();
    EXPECT_NE(pressed.value("text", "").find(at_web), std::string::npos) << pressed.dump();
    EXPECT_EQ(requested.value("t", ""), "act_result") << requested.dump();
    EXPECT_EQ(requested["ok"], false) << requested.dump();
    EXPECT_NE(requested.value("error", "").find(at_web), std::string::npos) << requested.dump();
    EXPECT_EQ(queued["ok"], false) << queued.dump();
    EXPECT_EQ(queued.value("text", ""), std::string(kHostStoppingText)) << queued.dump();
    const std::string logged = "[surface] cw: the host stopped while step 2 ('system.web') was still running; that "
                               "step may not have finished, and the rest did not run";
    const auto first = ended.err.find(logged);
    EXPECT_NE(first, std::string::npos) << ended.err;
    EXPECT_NE(ended.err.find(logged, first + 1), std::string::npos) << "one line for each press\n" << ended.err;
    EXPECT_NE(ended.err.find("[host] 2 presses or requests still running after 1 s"), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find("not answered within"), std::string::npos) << ended.err;
    RecordProperty("tile_answer", pressed.dump());
    RecordProperty("request_answer", requested.dump());
    RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    HostUnderTest next = host_start(tmp.path(), engine.url(), stop_deck(tiles), {}, 20s);
    ASSERT_NE(next.port, 0) << next.process->err();
    EXPECT_EQ(stop_saved_var(next.port, "w1"), 2) << ended.err;
    EXPECT_FALSE(stop_saved_var(next.port, "w2").has_value()) << ended.err;
    EXPECT_FALSE(stop_saved_var(next.port, "q").has_value()) << ended.err;
    next.process->signal(SIGINT);
    EXPECT_EQ(next.process->finish(10s).status, 0);
}

// A press whose steps all ended while its last one awaits a confirmation is
// answered before its connection closes. One tile starts OBS's recording (OBS
// never confirms it), one asks Morvik for a voice (Morvik never answers), and
// one starts OBS's stream, which OBS confirms just after Ctrl-C; all three are
// pressed, and Ctrl-C comes once OBS and Morvik have the requests. The
// stream's press is answered by OBS's confirmation; the other two are told
// their step was sent and not waited for (never that it was not done), and
// the log names each tile and its step.
TEST(StopE2e, APressAwaitingAConfirmationAtTheStopIsAnsweredBeforeItsConnectionCloses) {
    FakeObs obs;
    const nlohmann::json tiles = nlohmann::json::array({
        stop_tile("rec", 0, nlohmann::json::array({stop_step("obs.record", {{"do", "start"}})})),
        stop_tile("vo", 1,
                  nlohmann::json::array({stop_step("var.add", {{"name", "v"}, {"by", 1}}),
                                         stop_step("morvik.persona.toggle", {{"ch", 1}})})),
        stop_tile("st", 2, nlohmann::json::array({stop_step("obs.stream", {{"do", "start"}})})),
    });
    TempDir tmp;
    FakeEngine engine;
    std::filesystem::create_directories(tmp.path() / "data");
    std::ofstream(tmp.path() / "data" / "obs.json") << nlohmann::json{{"url", obs.url()}}.dump();
    HostUnderTest host = host_start(tmp.path(), engine.url(), stop_deck(tiles), {}, 20s);
    ASSERT_NE(host.port, 0) << host.process->err();
    ASSERT_TRUE(host.process->wait_for_err("[obs] Connected to OBS.")) << host.process->err();
    auto c = page_surface(host.port);
    c->send(R"({"t":"down","c":"rec","ts":1})");
    c->send(R"({"t":"down","c":"vo","ts":2})");
    c->send(R"({"t":"down","c":"st","ts":3})");
    const auto asked_for = [&](const std::string& part) {
        for (const std::string& f : engine.frames())
            if (f.find(part) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(obs.wait([](const FakeObs& o) {
        return o.request_of("StartRecord").has_value() && o.request_of("StartStream").has_value();
    }, 10s)) << host.process->err();
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !asked_for("\"persona_request\"") && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(asked_for("\"persona_request\"")) << host.process->err();
    host.process->signal(SIGINT);
    obs.event("StreamStateChanged", {{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}});
    // Every result until the host closes the connection.
    std::map<std::string, nlohmann::json> results;
    while (auto f = c->next(10s)) {
        auto j = nlohmann::json::parse(f->text, nullptr, false);
        if (j.is_object() && j.value("t", "") == "result") results[j.value("c", "")] = j;
    }
    EXPECT_TRUE(c->closed(1s));
    ProcessResult ended = host.process->finish(20s);
    EXPECT_EQ(ended.status, 0) << ended.err;

    ASSERT_TRUE(results.contains("st")) << "the stream's press got no answer\n" << ended.err;
    EXPECT_EQ(results["st"]["ok"], true) << results["st"].dump() << "\n" << ended.err;
    // A step sent and never confirmed is neither confirmed nor failed ("ok"
    // null), and only a step after the first has something before it done.
    const std::map<std::string, std::pair<std::string, std::string>> steps = {
        {"rec", {"step 1 ('obs.record')", "that step was sent."}},
        {"vo", {"step 2 ('morvik.persona.toggle')", "that step was sent, and what came before it was done."}}};
    for (const auto& [tile, said] : steps) {
        const std::string& step = said.first;
        ASSERT_TRUE(results.contains(tile)) << "the press of " << tile << " got no answer\n" << ended.err;
        const nlohmann::json& told = results[tile];
        EXPECT_TRUE(told.contains("ok") && told["ok"].is_null()) << told.dump();
        EXPECT_EQ(told.value("text", ""),
                  "The host was stopping, so this didn't wait for its " + step + " to be confirmed: " + said.second)
            << told.dump();
        EXPECT_NE(ended.err.find("[surface] " + tile + ": the host stopped while " + step +
                                 " awaited its confirmation; that step was sent and may not have taken effect"),
                  std::string::npos)
            << ended.err;
        RecordProperty(tile + "_answer", told.dump());
    }
    EXPECT_EQ(ended.err.find("not answered within"), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find("Morvik did not answer request"), std::string::npos) << ended.err;
}

// The rest of a list after a wait ends at the stop, and the log says so: a
// tile adds 1 to "wa", waits 0.5 s and adds 1 to "wb", and an automation that
// "wa" starts waits too before adding 1 to "aw"; Ctrl-C 0.1 s after the
// tile's answer. The stop does not wait out the waits, the log names the tile
// and the automation with the step each stopped at, and the next host reads
// "wa" and nothing of what was cut.
TEST(StopE2e, TheRestOfAListAfterAWaitEndsAtTheStopAndTheLogNamesIt) {
    const nlohmann::json tiles = nlohmann::json::array(
        {stop_tile("wt", 0,
                   nlohmann::json::array({stop_step("var.add", {{"name", "wa"}, {"by", 1}}),
                                          stop_step("deck.wait", {{"ms", 500}}),
                                          stop_step("var.add", {{"name", "wb"}, {"by", 1}})}))});
    const nlohmann::json automations = nlohmann::json::array(
        {{{"id", "after_wa"},
          {"when", "var.wa > 0"},
          {"steps", nlohmann::json::array({stop_step("deck.wait", {{"ms", 500}}),
                                           stop_step("var.add", {{"name", "aw"}, {"by", 1}})})}}});
    const std::string deck = stop_deck(tiles, automations);
    TempDir tmp;
    FakeEngine engine;
    HostUnderTest host = host_start(tmp.path(), engine.url(), deck, {}, 20s);
    ASSERT_NE(host.port, 0) << host.process->err();
    auto c = page_surface(host.port);
    c->send(R"({"t":"down","c":"wt","ts":1})");
    ASSERT_TRUE(stop_answer(*c, "wt", 10s).is_object()) << host.process->err();
    std::this_thread::sleep_for(100ms);
    const auto asked = std::chrono::steady_clock::now();
    host.process->signal(SIGINT);
    ProcessResult ended = host.process->finish(10s);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_LT(took, 400ms) << "the stop waited out a wait\n" << ended.err;
    const std::string cut = "; that step and the rest did not run";
    EXPECT_NE(ended.err.find("[surface] wt: the host stopped it before step 3 ('var.add')" + cut), std::string::npos)
        << ended.err;
    EXPECT_NE(ended.err.find("[surface] after_wa: the host stopped it before step 2 ('var.add')" + cut),
              std::string::npos)
        << ended.err;

    HostUnderTest next = host_start(tmp.path(), engine.url(), deck, {}, 20s);
    ASSERT_NE(next.port, 0) << next.process->err();
    EXPECT_EQ(stop_saved_var(next.port, "wa"), 1) << ended.err;
    EXPECT_FALSE(stop_saved_var(next.port, "wb").has_value()) << ended.err;
    EXPECT_FALSE(stop_saved_var(next.port, "aw").has_value()) << ended.err;
    next.process->signal(SIGINT);
    EXPECT_EQ(next.process->finish(10s).status, 0);
}

// What the host answered is what it keeps: four surfaces press a button
// that adds 1 to a variable, each waiting for its answer, and Ctrl-C comes
// in the middle of the flood. Every press answered as done is read back by
// the next host; the presses after the stop began are refused with the
// host's "stopping" text, not answered as done and then lost.
TEST(StopE2e, EveryPressAnsweredThroughCtrlCIsReadBackByTheNextHost) {
    TempDir tmp;
    FakeEngine engine;
    const std::string deck = counting_deck();
    constexpr int kRounds = 4;
    long refused = 0;
    for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
        HostUnderTest host = host_start(tmp.path(), engine.url(), deck, {}, 20s);
        ASSERT_NE(host.port, 0) << host.process->err();
        const long before = stop_saves_count(host.port);
        PressFlood flood(host.port, 4, "count");
        // The flood under way, then Ctrl-C in the middle of it.
        for (auto end = std::chrono::steady_clock::now() + 5s; flood.done() < 200;) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << host.process->err();
            std::this_thread::sleep_for(10ms);
        }
        host.process->signal(SIGINT);
        ProcessResult r = host.process->finish(10s);
        flood.join();
        EXPECT_EQ(r.status, 0) << r.err;
        const PressCounts got = flood.counts();
        EXPECT_EQ(got.failed, 0) << r.err;
        refused += got.refused;

        HostUnderTest next = host_start(tmp.path(), engine.url(), deck, {}, 20s);
        ASSERT_NE(next.port, 0) << next.process->err();
        const long kept = stop_saves_count(next.port) - before;
        // Every press answered as done is kept; a press the host went away
        // from without an answer (one a surface at most) may be kept too.
        EXPECT_GE(kept, got.done) << "round " << round << ": " << got.done << " answered, " << got.refused
                                  << " refused, " << got.unanswered << " unanswered\n"
                                  << r.err;
        EXPECT_LE(kept, got.done + got.unanswered) << "round " << round << "\n" << r.err;
        next.process->signal(SIGINT);
        EXPECT_EQ(next.process->finish(10s).status, 0);
    }
    // The surfaces pressing through the stop are told it is stopping.
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace morvik::test
