// Stop load driver: starts the real host again and again while its peers
// keep it busy, and stops each run by SIGINT and SIGTERM in turn. By default
// every integration the tests can stand in for is connected and busy (see
// host/tests/support/busy_peers.hpp: OBS, Streamlabs, VTube Studio, Meld,
// Home Assistant, a calendar, a LIFX light, web values, PC sound and a
// looping soundboard sound on PulseAudio, MIDI and Mackie Control flooding
// a JACK server at 64 frames a cycle, OSC); with --midi-only the host
// listens to one MIDI keyboard flooding it, and nothing else; with --jack
// to the keyboard and the Mackie Control DAW, and nothing else.
//
// A stop is clean when the host ends with 0 within 2 seconds and the JACK
// server does not go on waiting for a client of the host's after it ended.
// One JSON line comes out: the stops, the clean ones, and each way a stop
// was not clean (exit codes, signals, slow ends, clients left open), with
// the slowest end.
//
// With --frozen-jack every stop is a Ctrl-C while the JACK server is frozen
// (SIGSTOP, 2 s after the host listens; see host/tests/support/
// jack_stop_rig.hpp): such a stop is clean when the host ends with 0 within
// 5 s, names what it could not end, and the next host finds the count a
// button set just before the stop.
//
// With --presses every stop is a Ctrl-C while --surfaces surfaces (4 by
// default) press a button that adds 1 to a variable, each waiting for its
// answer: per stop, the presses answered as done, those refused because the
// host was stopping, those left unanswered, and what the next host reads
// back. A stop is clean when it ends with 0 and the next host keeps every
// press answered as done (and no more than those plus the unanswered ones).
//
// With --long-press every stop is a Ctrl-C 0.2 s after a tile is pressed
// whose list adds 1 to "w1", calls a web server that answers after 2.5 s
// and adds 1 to "w2": pressed as a tile by one surface (a second tile queued
// behind it) and as a "press" request by another. Per stop: what each was
// answered (the step it stopped at, done, another failure, or nothing before
// its connection closed), the log lines naming the step, and what the next
// host reads back. A stop is clean when it ends with 0, all three are
// answered, the log names the step for both presses, and the next host
// reads w1 = 2 and no w2.
//
// With --awaiting every stop is a Ctrl-C once three tiles pressed by one
// surface have sent their requests and wait for a confirmation: one starts
// OBS's recording (the fake OBS never confirms it), one adds 1 to "v" and
// asks Morvik for a voice (the fake engine never answers), and one starts
// OBS's stream, which OBS confirms just after the Ctrl-C. Per stop: what
// each was answered before its connection closed (confirmed, told its step
// was sent and not waited for, another text, or nothing) and the log lines
// naming the tile and the step. A stop is clean when it ends with 0, the
// stream is answered as started, and the other two are told their step was
// sent, each with its log line.
//
//   stop_load [--stops N] [--midi-only | --jack | --frozen-jack | --presses [--surfaces N] | --long-press |
//             --awaiting] [--bin PATH]
//
// Nothing leaves the machine: every peer is on 127.0.0.1 or a local socket.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/busy_peers.hpp"
#include "support/jack_stop_rig.hpp"
#include "support/page_surface.hpp"
#include "support/press_flood.hpp"
#include "support/fake_engine.hpp"
#include "support/peers/fake_obs.hpp"
#include "support/raw_test_server.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

int run_frozen(int stops) {
    test::JackStopRig rig;
    if (!rig.why_not().empty()) die(rig.why_not());
    int clean = 0, exit0 = 0, under_5s = 0, named = 0, kept = 0;
    std::vector<double> ends_ms;
    for (int i = 0; i <= stops; ++i) {
        const long before = rig.presses();
        // The last round freezes nothing: it only reads back the last count.
        test::JackStopRig::Stop stop =
            rig.round(i < stops ? test::JackStopRig::Freeze::after_listening : test::JackStopRig::Freeze::never);
        if (!stop.listened || !stop.joined) die("the host did not start or join the DAW: " + stop.err);
        if (i > 0) kept += stop.kept == before;
        if (i == stops) break;
        const double took = static_cast<double>(stop.took.count());
        ends_ms.push_back(took);
        exit0 += stop.status == 0;
        under_5s += took < 5000;
        const bool said = stop.err.find("did not end within 3 s") != std::string::npos;
        named += said;
        if (stop.status == 0 && took < 5000 && said) ++clean;
        else
            std::cerr << "stop " << i << ": exit " << stop.status << " after " << took << " ms\n" << stop.err << "\n";
    }
    std::sort(ends_ms.begin(), ends_ms.end());
    std::cout << json{{"mode", "Ctrl-C with the JACK server frozen 2 s after the host listens"},
                      {"stops", stops},
                      {"clean", clean},
                      {"exit_0", exit0},
                      {"within_5s", under_5s},
                      {"held_thread_named", named},
                      {"count_read_back_next_start", kept},
                      {"fastest_end_ms", ends_ms.empty() ? 0.0 : ends_ms.front()},
                      {"median_end_ms", ends_ms.empty() ? 0.0 : ends_ms[ends_ms.size() / 2]},
                      {"slowest_end_ms", ends_ms.empty() ? 0.0 : ends_ms.back()}}
                     .dump()
              << "\n";
    return 0;
}

// var.count as the host on `port` shows it (0 when it has none).
long count_on(std::uint16_t port) {
    const test::ProcessResult r =
        test::run_process({test::surface_bin(), "state", "var.", "--host", "127.0.0.1:" + std::to_string(port)});
    const std::string key = "var.count = ";
    const size_t at = r.out.find(key);
    return at == std::string::npos ? 0 : std::stol(r.out.substr(at + key.size()));
}

int run_presses(int stops, int surfaces) {
    TempDir tmp;
    FakeEngine engine;
    const std::string deck = test::counting_deck();
    int clean = 0, exit0 = 0;
    long answered = 0, refused = 0, unanswered = 0, saved = 0, lost = 0, failed = 0;
    json per_stop = json::array();
    double slowest_ms = 0;
    test::HostUnderTest host = test::host_start(tmp.path(), engine.url(), deck, {}, 20s);
    if (host.port == 0) die("the host did not start: " + host.process->err());
    for (int i = 0; i < stops; ++i) {
        const long before = count_on(host.port);
        test::PressCounts got;
        test::ProcessResult r;
        double took = 0;
        {
            test::PressFlood flood(host.port, surfaces, "count");
            // Pressing for 0.3 to 0.7 s, then Ctrl-C in the middle of it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + 100 * (i % 5)));
            const auto t0 = std::chrono::steady_clock::now();
            host.process->signal(SIGINT);
            r = host.process->finish(30s);
            took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            flood.join();
            got = flood.counts();
        }
        slowest_ms = std::max(slowest_ms, took);
        host = test::host_start(tmp.path(), engine.url(), deck, {}, 20s);
        if (host.port == 0) die("the next host did not start: " + host.process->err());
        const long kept = count_on(host.port) - before;
        const bool ok = r.status == 0 && kept >= got.done && kept <= got.done + got.unanswered;
        exit0 += r.status == 0;
        clean += ok;
        answered += got.done;
        refused += got.refused;
        unanswered += got.unanswered;
        failed += got.failed;
        saved += kept;
        lost += std::max(0L, got.done - kept);
        per_stop.push_back(json{{"answered_done", got.done},
                                {"refused_stopping", got.refused},
                                {"unanswered", got.unanswered},
                                {"saved", kept},
                                {"exit", r.status},
                                {"end_ms", std::lround(took)}});
        if (!ok)
            std::cerr << "stop " << i << ": exit " << r.status << ", " << got.done << " answered, " << kept
                      << " kept\n" << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0) << "\n";
    }
    host.process->signal(SIGINT);
    (void)host.process->finish(30s);
    std::cout << json{{"mode", "Ctrl-C while surfaces press a var.add button, each waiting for its answer"},
                      {"surfaces", surfaces},
                      {"stops", stops},
                      {"clean", clean},
                      {"exit_0", exit0},
                      {"answered_done", answered},
                      {"saved", saved},
                      {"answered_but_lost", lost},
                      {"refused_stopping", refused},
                      {"unanswered", unanswered},
                      {"failed_otherwise", failed},
                      {"slowest_end_ms", slowest_ms},
                      {"per_stop", per_stop}}
                     .dump()
              << "\n";
    return 0;
}

// var.{name} as the host on `port` shows it, or -1 when it has none.
long var_on(std::uint16_t port, const std::string& name) {
    const test::ProcessResult r =
        test::run_process({test::surface_bin(), "state", "var.", "--host", "127.0.0.1:" + std::to_string(port)});
    const std::string key = "var." + name + " = ";
    const size_t at = r.out.find(key);
    return at == std::string::npos ? -1 : std::stol(r.out.substr(at + key.size()));
}

// The next result for control `which` (a string), or the next answer to the
// request whose "qid" was `which`; null when none came before the
// connection closed or 10 s passed.
json answer_of(test::SurfaceClient& c, const json& which) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        auto f = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        if (!f) break;
        json j = json::parse(f->text, nullptr, false);
        if (!j.is_object()) continue;
        if (which.is_string() ? j.value("t", "") == "result" && j.value("c", "") == which.get<std::string>()
                              : j.value("re", json()) == which)
            return j;
    }
    return nullptr;
}

json step(const std::string& action, const json& settings) { return json{{"action", action}, {"settings", settings}}; }

// A button at column `x` running `down` when pressed.
json tile(const std::string& id, int x, const json& down) {
    return json{{"id", id}, {"cells", {{"up", {x, 0, 1, 1}}}}, {"kind", "button"}, {"triggers", {{"down", down}}}};
}

std::string one_page_deck(const json& tiles) {
    return json{{"schema", 2},
                {"name", "D"},
                {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
        .dump();
}

int run_long_press(int stops) {
    test::RawTestServer web([](test::RawConn& c) {
        c.read_request();
        c.pause(std::chrono::milliseconds(2500));
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        c.close();
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/hook";
    const json tiles = json::array(
        {tile("cw", 0,
              json::array({step("var.add", {{"name", "w1"}, {"by", 1}}), step("system.web", {{"url", url}}),
                           step("var.add", {{"name", "w2"}, {"by", 1}})})),
         tile("cq", 1, json::array({step("var.add", {{"name", "q"}, {"by", 1}})}))});
    const std::string deck = one_page_deck(tiles);
    const std::string logged = "cw: the host stopped while step 2 ('system.web') was still running";
    std::map<std::string, int> told;  // what the long presses were told -> presses
    int clean = 0, exit0 = 0, queued_told_stopping = 0, log_lines = 0, read_back = 0;
    std::vector<double> ends_ms;
    json sample_tile, sample_request;
    std::string sample_log;
    FakeEngine engine;
    for (int i = 0; i < stops; ++i) {
        TempDir tmp;
        test::HostUnderTest host = test::host_start(tmp.path(), engine.url(), deck, {}, 20s);
        if (host.port == 0) die("the host did not start: " + host.process->err());
        auto surface = test::page_surface(host.port);
        auto bench = test::page_surface(host.port);
        surface->send(R"({"t":"down","c":"cw","ts":1})");
        surface->send(R"({"t":"down","c":"cq","ts":2})");
        bench->send(R"({"t":"press","control":"cw","qid":7})");
        std::this_thread::sleep_for(200ms);
        const auto t0 = std::chrono::steady_clock::now();
        host.process->signal(SIGINT);
        const json pressed = answer_of(*surface, "cw");
        const json queued = answer_of(*surface, "cq");
        const json requested = answer_of(*bench, 7);
        test::ProcessResult r = host.process->finish(30s);
        ends_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        const auto kind = [&](const json& a, const char* text) -> std::string {
            if (!a.is_object()) return "no answer";
            // A done press is answered with "ok" true or null.
            const json ok = a.contains("ok") ? a["ok"] : json();
            if (ok.is_null() || ok == true) return "done";
            const std::string said = a.value(text, "");
            if (said.find("at its step 2 ('system.web')") != std::string::npos) return "the step it stopped at";
            return "other: " + said;
        };
        const std::string tile_told = kind(pressed, "text"), request_told = kind(requested, "error");
        ++told[tile_told];
        ++told[request_told];
        const bool queued_ok = queued.is_object() && queued.value("text", "").starts_with("The host is stopping");
        queued_told_stopping += queued_ok;
        int lines = 0;
        for (size_t at = r.err.find(logged); at != std::string::npos; at = r.err.find(logged, at + 1)) ++lines;
        log_lines += lines;
        exit0 += r.status == 0;
        test::HostUnderTest next = test::host_start(tmp.path(), engine.url(), deck, {}, 20s);
        if (next.port == 0) die("the next host did not start: " + next.process->err());
        const bool kept = var_on(next.port, "w1") == 2 && var_on(next.port, "w2") == -1;
        read_back += kept;
        next.process->signal(SIGINT);
        (void)next.process->finish(30s);
        const bool ok = r.status == 0 && tile_told == "the step it stopped at" &&
                        request_told == "the step it stopped at" && queued_ok && lines == 2 && kept;
        clean += ok;
        if (i == 0) {
            sample_tile = pressed;
            sample_request = requested;
            sample_log = r.err;
        }
        if (!ok)
            std::cerr << "stop " << i << ": exit " << r.status << ", tile " << tile_told << ", request "
                      << request_told << ", queued " << (queued_ok ? "told" : "not told") << ", " << lines
                      << " log lines\n"
                      << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0) << "\n";
    }
    // The lines of the first stop that name the step or the presses under way.
    json sample_lines = json::array();
    for (size_t from = 0; from < sample_log.size();) {
        size_t to = sample_log.find('\n', from);
        if (to == std::string::npos) to = sample_log.size();
        const std::string line = sample_log.substr(from, to - from);
        if (line.find("system.web") != std::string::npos || line.find("still running") != std::string::npos)
            sample_lines.push_back(line);
        from = to + 1;
    }
    std::sort(ends_ms.begin(), ends_ms.end());
    std::cout << json{{"mode", "Ctrl-C 0.2 s after a press whose web step answers in 2.5 s"},
                      {"stops", stops},
                      {"presses", 2 * stops},
                      {"clean", clean},
                      {"exit_0", exit0},
                      {"long_presses_told", told},
                      {"queued_told_stopping", queued_told_stopping},
                      {"log_lines_naming_the_step", log_lines},
                      {"read_back_w1_2_no_w2", read_back},
                      {"median_end_ms", ends_ms.empty() ? 0.0 : ends_ms[ends_ms.size() / 2]},
                      {"slowest_end_ms", ends_ms.empty() ? 0.0 : ends_ms.back()},
                      {"first_tile_answer", sample_tile},
                      {"first_request_answer", sample_request},
                      {"first_stop_lines", sample_lines}}
                     .dump()
              << "\n";
    return 0;
}

int run_awaiting(int stops) {
    const json tiles = json::array(
        {tile("rec", 0, json::array({step("obs.record", {{"do", "start"}})})),
         tile("vo", 1,
              json::array({step("var.add", {{"name", "v"}, {"by", 1}}),
                           step("morvik.persona.toggle", {{"ch", 1}})})),
         tile("st", 2, json::array({step("obs.stream", {{"do", "start"}})}))});
    const std::string deck = one_page_deck(tiles);
    // The tiles left waiting and the step each is told of.
    const std::map<std::string, std::string> unconfirmed = {{"rec", "step 1 ('obs.record')"},
                                                            {"vo", "step 2 ('morvik.persona.toggle')"}};
    std::map<std::string, std::map<std::string, int>> told;  // tile -> what it was told -> presses
    int clean = 0, exit0 = 0, log_lines = 0;
    std::vector<double> ends_ms;
    json sample_answers = json::object();
    json sample_lines = json::array();
    test::FakeObs obs;
    FakeEngine engine;
    for (int i = 0; i < stops; ++i) {
        TempDir tmp;
        std::filesystem::create_directories(tmp.path() / "data");
        std::ofstream(tmp.path() / "data" / "obs.json") << json{{"url", obs.url()}}.dump();
        const size_t obs_from = obs.requests().size();
        const size_t engine_from = engine.frames().size();
        test::HostUnderTest host = test::host_start(tmp.path(), engine.url(), deck, {}, 20s);
        if (host.port == 0) die("the host did not start: " + host.process->err());
        if (!host.process->wait_for_err("[obs] Connected to OBS.", 20s))
            die("the host did not join OBS: " + host.process->err());
        auto surface = test::page_surface(host.port);
        surface->send(R"({"t":"down","c":"rec","ts":1})");
        surface->send(R"({"t":"down","c":"vo","ts":2})");
        surface->send(R"({"t":"down","c":"st","ts":3})");
        const auto engine_asked = [&] {
            const std::vector<std::string> frames = engine.frames();
            for (size_t at = engine_from; at < frames.size(); ++at)
                if (frames[at].find("\"persona_request\"") != std::string::npos) return true;
            return false;
        };
        const bool obs_asked = obs.wait(
            [obs_from](const test::FakeObs& o) {
                return o.request_of("StartRecord", obs_from).has_value() &&
                       o.request_of("StartStream", obs_from).has_value();
            },
            20s);
        for (auto end = std::chrono::steady_clock::now() + 20s;
             !engine_asked() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(10ms);
        if (!obs_asked || !engine_asked()) die("the presses did not reach OBS and Morvik: " + host.process->err());
        const auto t0 = std::chrono::steady_clock::now();
        host.process->signal(SIGINT);
        obs.event("StreamStateChanged", {{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}});
        std::map<std::string, json> results;
        while (auto f = surface->next(10s)) {
            json j = json::parse(f->text, nullptr, false);
            if (j.is_object() && j.value("t", "") == "result") results[j.value("c", "")] = j;
        }
        test::ProcessResult r = host.process->finish(30s);
        ends_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        exit0 += r.status == 0;
        bool ok = r.status == 0;
        for (const char* id : {"rec", "vo", "st"}) {
            std::string kind;
            auto got = results.find(id);
            if (got == results.end()) {
                kind = "no answer";
            } else if (got->second.value("ok", json()) == true) {
                kind = "confirmed";
            } else {
                const std::string said = got->second.value("text", "");
                auto step_of = unconfirmed.find(id);
                kind = step_of != unconfirmed.end() && said.find("didn't wait for its " + step_of->second +
                                                                 " to be confirmed: that step was sent") !=
                                                            std::string::npos
                           ? "sent, not waited for"
                           : "other: " + said;
            }
            ++told[id][kind];
            ok = ok && kind == (unconfirmed.contains(id) ? "sent, not waited for" : "confirmed");
            if (i == 0) sample_answers[id] = got == results.end() ? json() : got->second;
        }
        for (const auto& [id, named] : unconfirmed) {
            const std::string line = "[surface] " + id + ": the host stopped while " + named + " awaited";
            const bool said = r.err.find(line) != std::string::npos;
            log_lines += said;
            ok = ok && said;
        }
        clean += ok;
        if (i == 0) {
            for (size_t from = 0; from < r.err.size();) {
                size_t to = r.err.find('\n', from);
                if (to == std::string::npos) to = r.err.size();
                const std::string line = r.err.substr(from, to - from);
                if (line.find("awaited its confirmation") != std::string::npos ||
                    line.find("still running") != std::string::npos)
                    sample_lines.push_back(line);
                from = to + 1;
            }
        }
        if (!ok)
            std::cerr << "stop " << i << ": exit " << r.status << ", " << results.size() << " answers\n"
                      << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0) << "\n";
    }
    std::sort(ends_ms.begin(), ends_ms.end());
    int answered = 0;
    for (const auto& [id, kinds] : told)
        for (const auto& [kind, n] : kinds)
            if (kind != "no answer") answered += n;
    std::cout << json{{"mode", "Ctrl-C while presses await OBS's and Morvik's confirmations"},
                      {"stops", stops},
                      {"presses", 3 * stops},
                      {"answered_before_close", answered},
                      {"clean", clean},
                      {"exit_0", exit0},
                      {"told", told},
                      {"log_lines_naming_the_step", log_lines},
                      {"median_end_ms", ends_ms.empty() ? 0.0 : ends_ms[ends_ms.size() / 2]},
                      {"slowest_end_ms", ends_ms.empty() ? 0.0 : ends_ms.back()},
                      {"first_answers", sample_answers},
                      {"first_stop_lines", sample_lines}}
                     .dump()
              << "\n";
    return 0;
}

int run(int stops, test::BusyPeers::Kind kind) {
    test::BusyPeers peers(kind);
    if (!peers.why_not().empty()) die(peers.why_not());
    TempDir tmp;
    FakeEngine engine;
    peers.write(tmp.path() / "data");

    int clean = 0, slow = 0, left_open = 0, not_busy = 0;
    std::map<std::string, int> ends;  // "exit N" or "signal N" -> stops
    double slowest_ms = 0;
    for (int i = 0; i < stops; ++i) {
        const test::BusyPeers::Marks before = peers.marks();
        test::HostUnderTest host = test::host_start(tmp.path(), engine.url(), peers.deck(), peers.env(), 20s);
        if (host.port == 0) die("the host did not start: " + host.process->err());
        if (std::string missing = peers.wait_busy(before, 30s); !missing.empty()) {
            ++not_busy;
            std::cerr << "stop " << i << ": not joined to " << missing << "\n";
        }
        if (std::vector<std::string> act = peers.loop_sound_act(); !act.empty()) {
            act.insert(act.begin(), test::surface_bin());
            act.insert(act.end(), {"--host", "127.0.0.1:" + std::to_string(host.port)});
            (void)test::run_process(act);
        }
        std::this_thread::sleep_for(300ms);
        const auto t0 = std::chrono::steady_clock::now();
        host.process->signal(i % 2 == 0 ? SIGINT : SIGTERM);
        test::ProcessResult r = host.process->finish(30s);
        const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        slowest_ms = std::max(slowest_ms, took);
        const bool open = peers.host_joins() != 0;
        const std::string end = r.status > 128 ? "signal " + std::to_string(r.status - 128)
                                               : "exit " + std::to_string(r.status);
        ++ends[end];
        slow += took >= 2000;
        left_open += open;
        if (r.status == 0 && took < 2000 && !open) ++clean;
        else
            std::cerr << "stop " << i << ": " << end << " after " << took << " ms" << (open ? ", a JACK client left open" : "")
                      << "\n" << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0) << "\n";
    }
    const char* mode = kind == test::BusyPeers::Kind::midi   ? "midi alone, flooded"
                       : kind == test::BusyPeers::Kind::jack ? "midi and mackie control, flooded"
                                                             : "every faked integration, busy";
    std::cout << json{{"mode", mode},
                      {"stops", stops},
                      {"clean", clean},
                      {"ends", ends},
                      {"slower_than_2s", slow},
                      {"jack_clients_left_open", left_open},
                      {"not_joined_to_every_peer", not_busy},
                      {"slowest_end_ms", slowest_ms}}
                     .dump()
              << "\n";
    return 0;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "stop_load";
    int stops = 60, surfaces = 4;
    bool midi_only = false, jack = false, frozen = false, presses = false, long_press = false, awaiting = false;
    parse_options(argc, argv,
                  "stop_load [--stops N] [--midi-only | --jack | --frozen-jack | --presses [--surfaces N] | "
                  "--long-press | --awaiting] [--bin PATH]",
                  {{"--stops", &stops}, {"--surfaces", &surfaces}},
                  {{"--midi-only", &midi_only},
                   {"--jack", &jack},
                   {"--frozen-jack", &frozen},
                   {"--presses", &presses},
                   {"--long-press", &long_press},
                   {"--awaiting", &awaiting}});
    if (frozen) return run_frozen(stops);
    if (awaiting) return run_awaiting(stops);
    if (long_press) return run_long_press(stops);
    if (presses) return run_presses(stops, surfaces);
    return run(stops, midi_only ? morvik::test::BusyPeers::Kind::midi
                      : jack    ? morvik::test::BusyPeers::Kind::jack
                                : morvik::test::BusyPeers::Kind::all);
}
