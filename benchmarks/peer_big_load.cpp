// Load driver for peers that send big messages, through the real host and
// fakes on 127.0.0.1. For each peer in turn (Home Assistant, Meld Studio,
// Streamlabs, VTube Studio, Streamer.bot, Twitch's events, OBS Studio) a fresh host is
// started with only that peer set up; once it is connected, the peer sends
// N messages of M MiB each, as fast as the host reads them, each one of the
// peer's ordinary messages carrying one long text. Meanwhile surfaces, one
// per worker context of the host, press a logic tile in turn every 50 ms
// and time each answer; the figures count the presses from the moment the
// first big message shows in the host's memory until the host goes quiet.
// Then the host's resident memory is read for a further S seconds with the
// peer still connected.
//
//   peer_big_load [--peer NAME[,NAME…]] [--shape text|objects|members|numbers] [--count N] [--mib M | --kib K]
//                 [--settle S] [--save-kib K] [--control S]
//
// NAME is ha, meld, streamlabs, vts, streamerbot, twitch or obs; several names
// joined by commas set those peers up in one host, each sending its flood at
// the same time. Meld's flood alternates a session update with the long
// member beside its items and a "gainUpdated" signal with it as a further
// argument. obs-switch is OBS switching its program scene once a second, N
// times, between "Scene 0" and a scene whose name is an M MiB text, while
// the page shows the scene's name on a tile (the shape is not used). The shape is what the message's long member holds: one
// long text (the default), or dense JSON: `[{},{},…]` (objects),
// `[{"a":0},…]` (members) or `[0,0,…]` (numbers).
//
// Defaults: every peer on its own, 40 messages of 16 MiB, 30 s. One JSON
// line per run: press p50/p95/max (ms) during the flood pooled over every
// surface, and each surface's own p95 and slowest with the worst of them
// (a surface that waits must not hide under the others' figures), how long
// the flood lasted (s), the memory at the start (connected, before the
// first big message), at its peak, when the host went quiet and every 5 s
// for S seconds after (MB), whether the peers were still connected then, and
// the bytes each surface received during the flood (MB; the most of them).
// With --save-kib K the user also saves a deck of about K KiB from the Bench
// every second of the flood (a big message of the user's own), and the line
// gives how long each save took to be answered (ms).
//
// With --control S the same host, peers and surfaces run, the peers
// connected, but no flood is sent: the presses of S seconds are counted as
// the flood's would be, which is what a flood's figures are set beside.
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integrations/homeassistant/settings.hpp"
#include "load_driver.hpp"
#include "support/peers/fake_ha.hpp"
#include "support/peers/fake_meld.hpp"
#include "support/peers/fake_twitch.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/surface_client.hpp"
#include "support/ws_test_server.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kDeck = R"({"schema":2,"name":"D","pages":[
 {"page_id":"main","name":"Main","kind":"custom","tiles":[
  {"id":"p","cells":{"up":[0,0,1,1]},"kind":"button","label":"{var.count}",
   "triggers":{"down":[{"action":"logic.if","settings":{"when":"var.count >= 0",
     "then":[{"action":"var.add","settings":{"name":"count","by":1}}],
     "else":[{"action":"var.set","settings":{"name":"count","value":0}}]}}]}}]}]})";

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(q * static_cast<double>(v.size()));
    return v[std::min(v.size() - 1, i)];
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// What one peer's run needs: the host's files and environment, the state
// key that says it is connected, and how its flood starts.
struct PeerRun {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> env;
    std::string connected_key;
    // Queues the flood; a fake that sends what was pushed after its next
    // answer gets a host frame from `trigger`, or from the host's own
    // refresh.
    std::function<void()> flood;
    std::function<void(LoadHost&)> trigger;
    std::shared_ptr<void> keep;  // the fake itself
    // A run whose flood is paced rather than as fast as the host reads: it
    // counts from when `started` first holds and lasts at least this long.
    std::chrono::seconds paced{0};
    std::function<bool(LoadHost&)> started;
    std::string deck;  // the deck to load, when not the usual one
};

// A long text with a few characters the readers must unescape.
std::string big_text(std::size_t bytes) {
    std::string s;
    s.reserve(bytes);
    const std::string piece = "lorem ipsum \\\"quoted\\\" dolor sit amet, ";
    while (s.size() + piece.size() <= bytes) s += piece;
    s.append(bytes - s.size(), 'x');
    return s;
}

// A dense JSON array of about `bytes` bytes: many small values, whose parsed
// form takes many times the text.
std::string dense_array(std::size_t bytes, const std::string& item) {
    std::string s = "[";
    s.reserve(bytes + item.size() + 2);
    while (s.size() + item.size() + 2 <= bytes) {
        if (s.size() > 1) s += ',';
        s += item;
    }
    s += ']';
    return s;
}

// The long member every peer's message carries: `"note":` and one long text
// or a dense array, as `shape` says.
std::string big_member(const std::string& shape, std::size_t bytes) {
    if (shape == "text") return "\"note\":\"" + big_text(bytes) + "\"";
    if (shape == "objects") return "\"note\":" + dense_array(bytes, "{}");
    if (shape == "members") return "\"note\":" + dense_array(bytes, R"({"a":0})");
    if (shape == "numbers") return "\"note\":" + dense_array(bytes, "0");
    die("unknown shape " + shape);
}

// A run against a fake that sends what was pushed after its next answer:
// `count` copies of `event`, whose settings file is `file`.
template <class Fake>
PeerRun pushed_run(std::string name, std::shared_ptr<Fake> fake, std::pair<std::string, std::string> file,
                   std::string connected_key, int count, std::string event,
                   std::function<void(LoadHost&)> trigger) {
    PeerRun r;
    r.name = std::move(name);
    r.files = {std::move(file)};
    r.connected_key = std::move(connected_key);
    r.flood = [fake, count, event = std::move(event)] {
        for (int i = 0; i < count; ++i) fake->push(event);
    };
    r.trigger = std::move(trigger);
    r.keep = fake;
    return r;
}

PeerRun ha_run(int count, const std::string& text) {
    auto ha = std::make_shared<test::FakeHa>("tok");
    // state_changed for one sensor, its attributes carrying the text.
    return pushed_run(
        "homeassistant", ha, {"homeassistant.json", homeassistant::settings_text({ha->url(), "tok"})}, "ha.connected",
        count,
        R"({"id":2,"type":"event","event":{"event_type":"state_changed","data":{"entity_id":"sensor.big","new_state":{"entity_id":"sensor.big","state":"on","attributes":{)" +
            text + "}}}}}",
        [](LoadHost& host) { (void)host.cli({"act", "ha.service", "service=light.turn_on"}); });
}

PeerRun streamlabs_run(int count, const std::string& text) {
    auto slobs = std::make_shared<test::FakeStreamlabs>();
    // The host refreshes its lists every 2 s.
    return pushed_run("streamlabs", slobs,
                      {"streamlabs.json", json{{"url", slobs->url("/api/websocket")}, {"password", "api-token"}}.dump()},
                      "slobs.connected", count,
                      R"({"id":null,"jsonrpc":"2.0","result":{"_type":"EVENT","resourceId":")" +
                          test::FakeStreamlabs::resource_of("sceneSwitched") + R"(","data":{"id":"nowhere",)" +
                          text + "}}}",
                      [](LoadHost&) {});
}

PeerRun vts_run(int count, const std::string& text) {
    auto vts = std::make_shared<test::FakeVts>();
    // The host asks for its lists every 2 s.
    return pushed_run(
        "vtubestudio", vts, {"vtubestudio.json", json{{"url", vts->url()}, {"token", "granted-token"}}.dump()},
        "vts.connected", count,
        R"({"apiName":"VTubeStudioPublicAPI","apiVersion":"1.0","timestamp":1700000000000,"requestID":"ev","messageType":"TestEvent","data":{)" +
            text + "}}",
        [](LoadHost&) {});
}

PeerRun streamerbot_run(int count, const std::string& text) {
    auto bot = std::make_shared<test::FakeStreamerbot>();
    bot->set_actions(json::parse(R"([{"id":"id1","name":"Raid","group":"None"}])"));
    return pushed_run(
        "streamerbot", bot, {"streamerbot.json", json{{"url", bot->url("/")}}.dump()}, "streamerbot.connected", count,
        R"({"timeStamp":"2026-01-01T00:00:00Z","event":{"source":"General","type":"Custom"},"data":{)" +
            text + "}}",
        [](LoadHost& host) { (void)host.cli({"act", "streamerbot.run", "action=id1"}); });
}

PeerRun meld_run(int count, const std::string& text) {
    test::FakeMeldScript script;
    script.description = test::meld_description({"setClientName", "registerTrackObserver"},
                                                {{"session", json{{"items", json::object()}}}, {"isStreaming", false}}, 9);
    auto meld = std::make_shared<test::FakeMeld>(script);
    PeerRun r;
    r.name = "meld";
    r.files = {{"meld.json", json{{"url", meld->url()}}.dump()}};
    r.connected_key = "meld.connected";
    r.flood = [meld, count, text] {
        // Property updates of the session model, the text beside its items,
        // and gain signals with it as an argument past those read.
        const std::string update =
            R"({"type":2,"data":[{"object":"meld","properties":{"1":{"items":{},)" + text + "}}}]}";
        const std::string signal = R"({"type":1,"object":"meld","signal":9,"args":["track",0.5,false,{)" + text + "}]}";
        for (int i = 0; i < count; ++i) meld->push(i % 2 == 0 ? update : signal);
    };
    r.trigger = [](LoadHost&) {};
    r.keep = meld;
    return r;
}

PeerRun twitch_run(int count, const std::string& text) {
    auto api = std::make_shared<test::FakeTwitch>("load-client", "at1");
    api->on("POST /helix/eventsub/subscriptions", 202, "{}");
    // The events session: its welcome, a pause for the subscriptions and the
    // memory before, then the flood.
    const std::string note =
        R"({"metadata":{"message_type":"notification"},"payload":{"subscription":{"type":"channel.chat.message"},"event":{)" +
        text + "}}}";
    test::WsSteps steps;
    steps.push_back(test::WsStep::text(
        R"({"metadata":{"message_type":"session_welcome"},"payload":{"session":{"id":"S","keepalive_timeout_seconds":600}}})"));
    steps.push_back(test::WsStep::wait(8000ms));
    for (int i = 0; i < count; ++i) steps.push_back(test::WsStep::text(note));
    auto events = std::make_shared<test::WsTestServer>(test::WsScript{steps});
    PeerRun r;
    r.name = "twitch";
    r.files = {{"twitch.json", R"({"access":"at1","refresh":"rt1","user_id":"1","login":"load","scopes":["x"]})"}};
    r.env = {"MORVIK_DECK_TEST_TWITCH=" + api->base() + " " + api->base() + " ws://" + events->address() + "/ws",
             "MORVIK_TWITCH_CLIENT_ID=load-client"};
    r.connected_key = "twitch.connected";
    r.flood = [] {};  // the script sends it 8 s after the welcome
    r.trigger = [](LoadHost&) {};
    r.keep = std::make_shared<std::pair<decltype(api), decltype(events)>>(api, events);
    return r;
}

// OBS's side, scripted: Hello, then Identified, a pause of 8 s for the
// host's load and the memory before, then `floods`, each `gap` after the
// one before. Every request is answered with success and no data, but
// GetSceneList with `scenes` when there are some.
std::shared_ptr<test::WsTestServer> obs_script(std::vector<std::string> floods, std::chrono::milliseconds gap,
                                               json scenes) {
    test::WsScript script;
    script.on_open = {test::WsStep::text(R"({"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1},"op":0})")};
    script.on_message = [floods = std::move(floods), gap, scenes = std::move(scenes)](const std::string& m) {
        const json got = json::parse(m, nullptr, false);
        const json op = got.is_object() ? got.value("op", json()) : json();
        test::WsSteps steps;
        if (op == 1) {
            steps.push_back(test::WsStep::text(R"({"d":{"negotiatedRpcVersion":1},"op":2})"));
            steps.push_back(test::WsStep::wait(8000ms));
            for (const std::string& f : floods) {
                if (gap.count() > 0) steps.push_back(test::WsStep::wait(gap));
                steps.push_back(test::WsStep::text(f));
            }
        } else if (op == 6) {
            const json& d = got["d"];
            json reply = {{"op", 7},
                          {"d",
                           {{"requestId", d.value("requestId", "")},
                            {"requestType", d.value("requestType", "")},
                            {"requestStatus", {{"result", true}, {"code", 100}}}}}};
            if (!scenes.is_null() && d.value("requestType", "") == "GetSceneList") reply["d"]["responseData"] = scenes;
            steps.push_back(test::WsStep::text(reply.dump()));
        }
        return steps;
    };
    return std::make_shared<test::WsTestServer>(script);
}

PeerRun obs_peer(std::string name, std::shared_ptr<test::WsTestServer> obs) {
    PeerRun r;
    r.name = std::move(name);
    r.files = {{"obs.json", json{{"url", "ws://" + obs->address()}, {"password", ""}}.dump()}};
    r.connected_key = "obs.connected";
    r.flood = [] {};  // the script sends it 8 s after Identified
    r.trigger = [](LoadHost&) {};
    r.keep = obs;
    return r;
}

PeerRun obs_run(int count, const std::string& text) {
    // The flood alternates an event the host handles and one it does not,
    // each carrying the long member, as fast as the host reads them.
    std::vector<std::string> floods;
    for (int i = 0; i < count; ++i) {
        const bool handled = i % 2 == 0;
        floods.push_back(std::string(R"({"d":{"eventData":{)") + text +
                         (handled ? R"(,"sceneName":"Scene"},"eventIntent":4,"eventType":"CurrentProgramSceneChanged"},"op":5})"
                                  : R"(,"inputName":"Mic"},"eventIntent":8,"eventType":"InputSettingsChanged"},"op":5})"));
    }
    return obs_peer("obs", obs_script(std::move(floods), 0ms, nullptr));
}

// The deck of the load with a second tile that shows OBS's program scene.
std::string scene_deck() {
    json deck = json::parse(kDeck);
    deck["pages"][0]["tiles"].push_back(json{{"id", "scene"},
                                             {"cells", {{"up", {1, 0, 1, 1}}}},
                                             {"kind", "button"},
                                             {"style", {{"label", "Scene: {obs.scene}"}}}});
    return deck.dump();
}

// OBS with two scenes, "Scene 0" and one named `name`, switching its program
// scene between them once a second, `count` times.
PeerRun obs_switch_run(int count, const std::string& name) {
    std::vector<std::string> switches;
    for (int i = 0; i < count; ++i)
        switches.push_back(json{{"op", 5},
                                {"d",
                                 {{"eventType", "CurrentProgramSceneChanged"},
                                  {"eventIntent", 4},
                                  {"eventData", {{"sceneName", i % 2 == 0 ? name : std::string("Scene 0")}}}}}}
                               .dump());
    const json scenes = {{"currentProgramSceneName", "Scene 0"},
                         {"scenes", json::array({json{{"sceneName", "Scene 0"}, {"sceneIndex", 1}},
                                                 json{{"sceneName", name}, {"sceneIndex", 0}}})}};
    PeerRun r = obs_peer("obs-switch", obs_script(std::move(switches), 1000ms, scenes));
    r.paced = std::chrono::seconds(count);
    // The first switch has come once the host shows the long scene.
    r.started = [](LoadHost& host) { return host.keys("obs.scene")["obs.scene"].find("lorem") != std::string::npos; };
    r.deck = scene_deck();
    return r;
}

bool connected(LoadHost& host, const std::string& key) { return host.keys(key)[key] == "true"; }

// Every peer of `runs` set up in one host; each sends its flood at once.
// The deck a save sends: the load's deck with a second tile whose label is
// `kib` KiB long, so the save is a big message of the user's own.
std::string saved_deck(int qid, int kib) {
    json deck = json::parse(kDeck);
    deck["pages"][0]["tiles"].push_back(json{{"id", "big"},
                                             {"cells", {{"up", {1, 0, 1, 1}}}},
                                             {"kind", "button"},
                                             {"label", std::string(static_cast<std::size_t>(kib) << 10, 'L')}});
    return json{{"t", "deck_put"}, {"qid", qid}, {"deck", deck}}.dump();
}

json measure(std::vector<PeerRun> runs, const std::string& shape, int count, std::size_t kib, int settle_s,
             int save_kib, int control_s) {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> env;
    std::string names;
    for (const PeerRun& r : runs) {
        files.insert(files.end(), r.files.begin(), r.files.end());
        env.insert(env.end(), r.env.begin(), r.env.end());
        names += (names.empty() ? "" : "+") + r.name;
    }
    std::string deck = kDeck;
    std::chrono::seconds paced{0};
    for (const PeerRun& r : runs) {
        if (!r.deck.empty()) deck = r.deck;
        paced = std::max(paced, r.paced);
    }
    LoadHost host(files, deck, env);
    const auto t_start = Clock::now();
    for (const PeerRun& r : runs)
        while (!connected(host, r.connected_key)) {
            if (seconds_since(t_start) > 30) die(r.name + " did not connect: " + host.process().err());
            std::this_thread::sleep_for(100ms);
        }
    std::this_thread::sleep_for(2s);
    host.drain();
    const double rss_start = host.rss_mb();

    // One surface per worker context of the host (it runs one per logical
    // processor and gives each new connection the next), so some surface
    // shares its context with whatever the peer's messages cost; each shows
    // the deck's page and they press its tile in turn.
    std::vector<std::unique_ptr<test::SurfaceClient>> surfaces;
    const unsigned contexts = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < contexts; ++i) {
        auto& c = *surfaces.emplace_back(std::make_unique<test::SurfaceClient>(host.port()));
        c.drop_types({"patch", "meters", "keyframe", "layout", "snapshot", "pages", "deck", "avail", "registered"});
        if (!c.next()) die("no hello");
        c.send(R"({"t":"register","caps":{"pages":1}})");
        c.send(R"({"t":"view","page_id":"main"})");
    }
    std::this_thread::sleep_for(300ms);

    struct Press {
        Clock::time_point sent;
        double ms;
        std::size_t surface;
    };
    std::vector<Press> presses;
    std::atomic<bool> pressing{true};
    std::thread presser([&] {
        for (int ts = 1; pressing; ++ts) {
            const std::size_t which = static_cast<std::size_t>(ts) % surfaces.size();
            test::SurfaceClient& c = *surfaces[which];
            const auto sent = Clock::now();
            c.send(R"({"t":"down","c":"p","ts":)" + std::to_string(ts) + "}");
            for (;;) {
                auto f = c.next(60s);
                if (!f) die("no answer to press " + std::to_string(ts));
                if (f->text.find("\"result\"") == std::string::npos) continue;
                presses.push_back({sent, std::chrono::duration<double, std::milli>(f->at - sent).count(), which});
                break;
            }
            c.send(R"({"t":"up","c":"p"})");
            std::this_thread::sleep_for(50ms);
        }
    });
    // The memory's peak, and when the first big message showed in it.
    std::atomic<double> peak{rss_start};
    std::atomic<bool> sampling{true};
    std::atomic<Clock::rep> first_big_at{0};  // 0: not yet
    std::thread sampler([&] {
        while (sampling) {
            const double mb = host.rss_mb();
            peak = std::max(peak.load(), mb);
            if (first_big_at == 0 && mb > rss_start + 10) first_big_at = Clock::now().time_since_epoch().count();
            std::this_thread::sleep_for(10ms);
        }
    });

    // With a save size, the user saves the deck from the Bench every second
    // of the flood and times each answer.
    std::vector<double> saves;
    std::unique_ptr<test::SurfaceClient> bench;
    if (save_kib > 0) {
        bench = std::make_unique<test::SurfaceClient>(host.port());
        bench->drop_types({"patch", "meters", "keyframe", "layout", "snapshot", "pages", "deck", "avail", "registered"});
        if (!bench->next()) die("no hello");
    }
    std::thread saver([&] {
        if (!bench) return;
        while (pressing && first_big_at == 0) std::this_thread::sleep_for(10ms);
        for (int qid = 1; pressing; ++qid) {
            const auto sent = Clock::now();
            bench->send(saved_deck(qid, save_kib));
            const std::string re = "\"re\":" + std::to_string(qid);
            for (;;) {
                auto f = bench->next(60s);
                if (!f) die("no answer to save " + std::to_string(qid));
                if (f->text.find(re) == std::string::npos) continue;
                saves.push_back(std::chrono::duration<double, std::milli>(f->at - sent).count());
                break;
            }
            std::this_thread::sleep_for(1s);
        }
    });

    const auto t_flood = Clock::now();
    std::vector<std::size_t> received_before;
    for (auto& c : surfaces) received_before.push_back(c->received_bytes());
    // Messages under 1 MiB may never show in the memory: their flood counts
    // from its start; a paced one from when its peer says it started.
    if ((kib < 1024 && paced.count() == 0) || control_s > 0) first_big_at = t_flood.time_since_epoch().count();
    std::thread trigger([&] {
        if (control_s > 0) return;
        for (PeerRun& r : runs) r.flood();
        for (PeerRun& r : runs) r.trigger(host);
        for (PeerRun& r : runs) {
            if (!r.started) continue;
            while (!r.started(host) && seconds_since(t_flood) < 60) std::this_thread::sleep_for(20ms);
            first_big_at = Clock::now().time_since_epoch().count();
        }
    });
    // The flood is over once the host has been quiet for a second, at least
    // a few seconds after it began (the fakes answer a host frame, which
    // comes every 2 s; Twitch's script waits 8 s after its welcome).
    std::this_thread::sleep_for(control_s > 0 ? std::chrono::seconds(control_s) : 3s);
    // A paced flood is waited out before the host can be quiet.
    if (paced.count() > 0 && control_s == 0) {
        while (first_big_at == 0 && seconds_since(t_flood) < 60) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_until(Clock::time_point{Clock::duration(first_big_at.load())} + paced);
    }
    auto quiet_from = Clock::now();
    while (control_s == 0 && seconds_since(t_flood) < 300) {
        quiet_from = Clock::now();
        const double busy = cpu_percent(host.pid(), 1000ms);
        if (busy < 15 && first_big_at != 0) break;
        host.drain();
    }
    pressing = false;
    presser.join();
    json received_mb = json::array();
    double received_most = 0;
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        const double mb = static_cast<double>(surfaces[i]->received_bytes() - received_before[i]) / 1e6;
        received_mb.push_back(mb);
        received_most = std::max(received_most, mb);
    }
    saver.join();
    trigger.join();
    const double rss_quiet = host.rss_mb();
    json rss_after = json::array();
    for (int s = 0; s < settle_s; s += 5) {
        std::this_thread::sleep_for(5s);
        host.drain();
        rss_after.push_back(host.rss_mb());
    }
    sampling = false;
    sampler.join();
    if (first_big_at == 0) die(names + ": no big message showed in the host's memory");
    const Clock::time_point first_big{Clock::duration(first_big_at.load())};

    // The presses made while the big messages came, pooled and per surface.
    std::vector<double> press_ms;
    std::vector<std::vector<double>> by_surface(surfaces.size());
    for (const Press& p : presses)
        if (p.sent >= first_big && p.sent < quiet_from) {
            press_ms.push_back(p.ms);
            by_surface[p.surface].push_back(p.ms);
            if (p.ms > 20 && std::getenv("PEER_BIG_TRACE"))
                std::cerr << fmt::format("slow press: {:.1f} s into the flood, surface {}, {:.1f} ms\n",
                                         std::chrono::duration<double>(p.sent - first_big).count(), p.surface, p.ms);
        }
    json each = json::array();
    double worst_p95 = 0, worst_max = 0;
    for (const auto& ms : by_surface) {
        const double p95 = percentile(ms, 0.95), most = percentile(ms, 1.0);
        each.push_back(json{{"presses", ms.size()}, {"p95", p95}, {"max", most}});
        worst_p95 = std::max(worst_p95, p95);
        worst_max = std::max(worst_max, most);
    }
    bool all_connected = true;
    for (const PeerRun& r : runs) all_connected = all_connected && connected(host, r.connected_key);
    const double flood_s = std::chrono::duration<double>(quiet_from - first_big).count();
    return json{{"peer", names},
                {"control", control_s > 0},
                {"shape", shape},
                {"messages", count},
                {"message_kib", kib},
                {"flood_s", flood_s},
                {"presses", press_ms.size()},
                {"press_ms_p50", percentile(press_ms, 0.5)},
                {"press_ms_p95", percentile(press_ms, 0.95)},
                {"press_ms_max", percentile(press_ms, 1.0)},
                {"worst_surface_p95", worst_p95},
                {"worst_surface_max", worst_max},
                {"surfaces", each},
                {"rss_mb_start", rss_start},
                {"rss_mb_peak", peak.load()},
                {"rss_mb_quiet", rss_quiet},
                {"rss_mb_every_5s_after", rss_after},
                {"still_connected", all_connected},
                {"surface_mb_received", received_mb},
                {"surface_mb_received_most", received_most},
                {"saves", saves.size()},
                {"save_ms_max", percentile(saves, 1.0)},
                {"save_ms", saves}};
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "peer_big_load";
    std::string only, shape = "text";
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--peer" && i + 1 < argc) only = argv[++i];
        else if (std::string(argv[i]) == "--shape" && i + 1 < argc) shape = argv[++i];
        else rest.push_back(argv[i]);
    }
    int count = 40, mib = 16, kib = 0, settle = 30, save_kib = 0, control = 0;
    parse_options(static_cast<int>(rest.size()), rest.data(),
                  "peer_big_load [--peer NAME[,NAME...]|obs-switch] [--shape text|objects|members|numbers] [--count N] "
                  "[--mib M | --kib K] [--settle S] [--save-kib K] [--control S]",
                  {{"--count", &count},
                   {"--mib", &mib},
                   {"--kib", &kib},
                   {"--settle", &settle},
                   {"--save-kib", &save_kib},
                   {"--control", &control}});
    const std::size_t size_kib = kib > 0 ? static_cast<std::size_t>(kib) : static_cast<std::size_t>(mib) << 10;
    const std::string member = big_member(shape, (size_kib << 10) - 512);
    using Make = PeerRun (*)(int, const std::string&);
    const std::vector<std::pair<std::string, Make>> peers = {
        {"ha", ha_run},   {"meld", meld_run},         {"streamlabs", streamlabs_run},
        {"vts", vts_run}, {"streamerbot", streamerbot_run}, {"twitch", twitch_run}, {"obs", obs_run}};
    auto make = [&](const std::string& name) {
        if (name == "obs-switch") return obs_switch_run(count, big_text(size_kib << 10));
        for (const auto& [n, m] : peers)
            if (n == name) return m(count, member);
        die("unknown peer " + name);
    };
    if (only.empty()) {
        for (const auto& [name, m] : peers)
            std::cout << measure({m(count, member)}, shape, count, size_kib, settle, save_kib, control).dump() << std::endl;
        return 0;
    }
    std::vector<PeerRun> runs;
    for (std::size_t from = 0; from <= only.size();) {
        std::size_t comma = std::min(only.find(',', from), only.size());
        runs.push_back(make(only.substr(from, comma - from)));
        from = comma + 1;
    }
    std::cout << measure(std::move(runs), shape, count, size_kib, settle, save_kib, control).dump() << std::endl;
    return 0;
}
