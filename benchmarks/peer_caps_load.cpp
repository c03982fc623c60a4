// Load driver for peers that flood the real host. One mode a run; each
// starts the host with the peer set up, takes the host's memory once the
// peer has loaded, floods, presses a button on a surface every 20 ms while
// the flood lasts, then stops the peer's flood and reads the memory again
// once the host has settled. One JSON line comes out: the memory at the
// start, at its peak and at the end (MB), and the press times (ms).
//
//   peer_caps_load --mode M [--count N] [--duration S]
//     obs-names     N InputMuteStateChanged events naming inputs OBS never listed
//     obs-deaf      N CurrentSceneCollectionChanged events while OBS reads nothing
//     obs-replies   N GetSceneList replies nobody asked for, of 20,000 new scenes each
//     obs-scenes    N CurrentProgramSceneChanged events naming new scenes, over 1,000 listed
//     ha-entities   N state_changed events for new entity ids
//     vmix-inputs   every poll answered with 20,000 inputs under new keys, for S seconds
//     calendar      a calendar of 3,000 rules repeating every second from 1970
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/peers/calendar_feed.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_obs.hpp"
#include "support/surface_client.hpp"
#include "support/ws_test_server.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string deck(bool calendar) {
    json tiles = json::array();
    tiles.push_back({{"id", "p"},
                     {"cells", {{"up", {0, 0, 1, 1}}}},
                     {"kind", "button"},
                     {"triggers", {{"down", {{{"action", "morvik.mixer.set_mute"}, {"settings", {{"ch", 0}, {"on", true}}}}}}}}});
    if (calendar)
        tiles.push_back({{"id", "next"}, {"cells", {{"up", {1, 0, 1, 1}}}}, {"kind", "button"}, {"label_from", "cal.next.title"}});
    return json{{"schema", 2}, {"name", "D"}, {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
        .dump();
}

// A surface showing the deck's page, pressing its button.
class Presser {
public:
    explicit Presser(uint16_t port) : c_(port) {
        c_.drop_types({"patch", "meters", "keyframe", "layout", "snapshot", "pages", "deck", "avail", "registered"});
        if (!c_.next()) die("no hello from the host");
        c_.send(R"({"t":"register","caps":{"pages":1}})");
        c_.send(R"({"t":"view","page_id":"main"})");
        std::this_thread::sleep_for(300ms);
    }
    void press() {
        const auto sent = Clock::now();
        c_.send(R"({"t":"down","c":"p","ts":)" + std::to_string(++ts_) + "}");
        for (auto f = c_.next(20s); f; f = c_.next(20s))
            if (f->text.find("\"result\"") != std::string::npos) {
                ms_.push_back(std::chrono::duration<double, std::milli>(f->at - sent).count());
                break;
            }
        c_.send(R"({"t":"up","c":"p"})");
    }
    json figures() {
        std::sort(ms_.begin(), ms_.end());
        if (ms_.empty()) return json{{"presses", 0}};
        return json{{"presses", ms_.size()},
                    {"press_ms_median", ms_[ms_.size() / 2]},
                    {"press_ms_p90", ms_[ms_.size() * 9 / 10]},
                    {"press_ms_max", ms_.back()}};
    }

private:
    test::SurfaceClient c_;
    int ts_ = 0;
    std::vector<double> ms_;
};

// Runs `flood` on a thread while pressing every 20 ms and watching the
// memory's peak; then lets the host settle and reads it again.
json run_flood(LoadHost& host, const std::function<void()>& flood, std::chrono::seconds settle = 3s) {
    Presser presser(host.port());
    std::this_thread::sleep_for(1s);
    const double start_mb = host.rss_mb();
    double peak_mb = start_mb;
    std::atomic<bool> done{false};
    const auto began = Clock::now();
    std::thread t([&] {
        flood();
        done = true;
    });
    while (!done) {
        presser.press();
        peak_mb = std::max(peak_mb, host.rss_mb());
        std::this_thread::sleep_for(20ms);
    }
    t.join();
    const double flood_s = std::chrono::duration<double>(Clock::now() - began).count();
    for (auto until = Clock::now() + settle; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
        presser.press();
        peak_mb = std::max(peak_mb, host.rss_mb());
    }
    const double end_mb = host.rss_mb();
    json out = presser.figures();
    out["flood_seconds"] = flood_s;
    out["rss_start_mb"] = start_mb;
    out["rss_peak_mb"] = peak_mb;
    out["rss_end_mb"] = end_mb;
    out["rss_end_minus_start_mb"] = end_mb - start_mb;
    return out;
}

json obs_mode(const std::string& mode, int count) {
    test::FakeObs obs;
    json scenes = json::array();
    for (int i = 0; i < (mode == "obs-scenes" ? 1000 : 3); ++i) scenes.push_back({{"sceneName", fmt::format("Scene {}", i)}});
    obs.respond("GetSceneList", {{"scenes", scenes}, {"currentProgramSceneName", "Scene 0"}});
    obs.respond("GetInputList", {{"inputs", {{{"inputName", "Mic"}}}}});
    LoadHost host({{"obs.json", json{{"url", obs.url()}}.dump()}}, deck(false));
    if (!host.process().wait_for_err("[obs] Connected to OBS.")) die("the host did not connect to the fake OBS");
    if (!obs.wait([&](const test::FakeObs& o) { return o.requests().size() >= scenes.size() + 12; }, 30s))
        die("the load did not end");
    std::function<void()> flood;
    if (mode == "obs-names") {
        flood = [&] {
            for (int i = 0; i < count; ++i) {
                obs.event("InputMuteStateChanged", {{"inputName", fmt::format("Input {}", i)}, {"inputMuted", i % 2 == 0}});
                if (i % 2000 == 0) std::this_thread::sleep_for(1ms);
            }
        };
    } else if (mode == "obs-deaf") {
        obs.stop_reading(true);
        flood = [&] {
            for (int i = 0; i < count; ++i) {
                obs.event("CurrentSceneCollectionChanged", {{"sceneCollectionName", "C"}});
                if (i % 2000 == 0) std::this_thread::sleep_for(1ms);
            }
        };
    } else if (mode == "obs-replies") {
        flood = [&] {
            for (int k = 0; k < count; ++k) {
                json many = json::array();
                for (int i = 0; i < 20000; ++i) many.push_back({{"sceneName", fmt::format("New {} {}", k, i)}});
                obs.send({{"op", 7},
                          {"d", {{"requestType", "GetSceneList"}, {"requestId", fmt::format("init:GetSceneList:{}", 1000 + k)},
                                 {"requestStatus", {{"result", true}, {"code", 100}}}, {"responseData", {{"scenes", many}}}}}});
            }
            std::this_thread::sleep_for(2s);
        };
    } else {
        flood = [&] {
            for (int i = 0; i < count; ++i) {
                obs.event("CurrentProgramSceneChanged", {{"sceneName", fmt::format("Brand new {}", i)}});
                if (i % 500 == 0) std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(1s);
        };
    }
    json out = run_flood(host, flood);
    obs.stop_reading(false);
    out["obs_keys"] = host.keys("obs.").size();
    return out;
}

json ha_mode(int count) {
    // Home Assistant's side: one entity at first; once the host subscribes,
    // after a pause for the driver's first reading, `count` state changes of
    // new entity ids, then a change of the first entity that marks the end.
    auto event = [](const std::string& id, const std::string& state) {
        return json{{"id", 2}, {"type", "event"},
                    {"event", {{"data", {{"entity_id", id}, {"new_state", {{"entity_id", id}, {"state", state},
                                                                          {"attributes", {{"friendly_name", id}}}}}}}}}}
            .dump();
    };
    test::WsSteps flood;
    flood.push_back(test::WsStep::text(R"({"id":2,"type":"result","success":true,"result":null})"));
    flood.push_back(test::WsStep::wait(4s));
    for (int i = 0; i < count; ++i) flood.push_back(test::WsStep::text(event(fmt::format("light.flood_{}", i), "on")));
    flood.push_back(test::WsStep::text(event("light.first", "done")));
    test::WsScript script;
    script.on_open = {test::WsStep::text(R"({"type":"auth_required"})")};
    script.on_message = [&](const std::string& text) {
        json m = json::parse(text, nullptr, false);
        const std::string type = m.is_object() ? m.value("type", "") : "";
        if (type == "auth") return test::WsSteps{test::WsStep::text(R"({"type":"auth_ok"})")};
        if (type == "get_states")
            return test::WsSteps{test::WsStep::text(json{{"id", 1}, {"type", "result"}, {"success", true},
                                                         {"result", {{{"entity_id", "light.first"}, {"state", "off"}}}}}
                                                        .dump())};
        if (type == "subscribe_events") return flood;
        return test::WsSteps{};
    };
    test::WsTestServer server(script);
    LoadHost host({{"homeassistant.json", json{{"url", "http://" + server.address()}, {"password", "tok"}}.dump()}},
                  deck(false));
    if (!host.process().wait_for_err("[homeassistant] Connected to Home Assistant.")) die("no Home Assistant link");
    json out = run_flood(host, [&] {
        for (auto until = Clock::now() + 600s; Clock::now() < until; std::this_thread::sleep_for(200ms))
            if (host.keys("ha.entity.light_first.").count("ha.entity.light_first.state") &&
                host.keys("ha.entity.light_first.")["ha.entity.light_first.state"] == "\"Done\"")
                return;
        die("the flood did not end");
    });
    out["ha_keys"] = host.keys("ha.").size();
    return out;
}

json vmix_mode(int seconds) {
    test::FakeHttpApp app;
    auto body = [](int round) {
        std::string inputs;
        for (int i = 0; i < 20000; ++i)
            inputs += fmt::format(R"(<input key="k{}-{}" number="{}" title="Input {}" muted="False"/>)", round, i, i + 1, i);
        return "<vmix><version>27</version><inputs>" + inputs + "</inputs><active>1</active><preview>2</preview>"
               "<streaming>False</streaming><recording>False</recording></vmix>";
    };
    app.on("GET /api/", 200, body(0));
    LoadHost host({{"vmix.json", json{{"host", "127.0.0.1"}, {"port", app.port()}}.dump()}}, deck(false));
    if (!host.process().wait_for_err("[vmix] Connected to vMix.")) die("the host did not connect to the fake vMix");
    json out = run_flood(host, [&] {
        for (int round = 1; round <= seconds * 2; ++round) {
            app.on("GET /api/", 200, body(round));
            std::this_thread::sleep_for(500ms);
        }
        app.on("GET /api/", 200, body(0));
    });
    out["vmix_keys"] = host.keys("vmix.").size();
    return out;
}

json calendar_mode() {
    std::string events;
    for (int i = 0; i < 3000; ++i)
        events += "BEGIN:VEVENT\r\nUID:h" + std::to_string(i) +
                  "\r\nDTSTART:19700101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=2000000000\r\nSUMMARY:Tick\r\nEND:VEVENT\r\n";
    const std::string text = test::ics_calendar(events);
    std::atomic<int> served{0};
    std::atomic<bool> go{false};
    // The answer waits until the flood starts (the host waits up to 16 s).
    test::CalendarServer server([&](const std::string&) {
        while (!go) std::this_thread::sleep_for(10ms);
        ++served;
        return test::http_answer(200, text);
    });
    LoadHost host({{"calendars.json", json::array({{{"name", "Flood"}, {"url", "http://" + server.base() + "/f.ics"}}}).dump()}},
                  deck(true));
    // Presses from the calendar's answer until its read has ended.
    json out = run_flood(host, [&] {
        go = true;
        if (!host.process().wait_for_err("[calendar] Flood", 60s)) die("the calendar was not read");
    });
    out["calendar_bytes"] = text.size();
    out["reads"] = served.load();
    return out;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "peer_caps_load";
    std::string mode;
    int count = -1;
    int seconds = 20;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--mode" && i + 1 < argc) mode = argv[++i];
        else rest.push_back(argv[i]);
    }
    parse_options(static_cast<int>(rest.size()), rest.data(), "peer_caps_load --mode M [--count N] [--duration S]",
                  {{"--count", &count}, {"--duration", &seconds}});
    nlohmann::json out;
    if (mode == "obs-names") out = obs_mode(mode, count < 0 ? 1'000'000 : count);
    else if (mode == "obs-deaf") out = obs_mode(mode, count < 0 ? 600'000 : count);
    else if (mode == "obs-replies") out = obs_mode(mode, count < 0 ? 10 : count);
    else if (mode == "obs-scenes") out = obs_mode(mode, count < 0 ? 20'000 : count);
    else if (mode == "ha-entities") out = ha_mode(count < 0 ? 263'000 : count);
    else if (mode == "vmix-inputs") out = vmix_mode(seconds);
    else if (mode == "calendar") out = calendar_mode();
    else die("usage: peer_caps_load --mode obs-names|obs-deaf|obs-replies|obs-scenes|ha-entities|vmix-inputs|calendar");
    out["mode"] = mode;
    std::cout << out.dump() << "\n";
    return 0;
}
