// Label race probe. It starts the real host (`run`, a read-only deck of N
// buttons whose labels all show the engine's name of mixer channel 0, and a
// fake engine), registers one surface that shows pages, and for R rounds has the engine rename
// the channel twice a few milliseconds apart. After each round it waits until
// every label the surface shows carries the second name, or gives up after a
// while, and prints one JSON line: the rounds, how many ended with a stale
// label, the most stale labels in one round and the slowest convergence.
//
//   label_race_load [--labels N] [--rounds R] [--gap-ms G] [--bin PATH]
//
// Defaults: 3,000 labels, 30 rounds, 3 ms between the two renames. It talks
// only to 127.0.0.1 and stops by itself.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fake_engine.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
    std::cerr << "label_race_load: " << why << "\n";
    std::exit(1);
}

json rename(const std::string& name) {
    return {{"type", "state_changed"},
            {"change",
             {{"type", "app_publish"},
              {"topic", "channels"},
              {"data", {{"v", 1}, {"inputs", json::array({{{"index", 0}, {"name", name}}})}}}}}};
}

// What the surface shows: slot -> value, kept from its pictures, snapshots
// and patches.
struct Shown {
    std::map<std::string, std::string> slot_of_key;
    std::map<std::string, json> values;

    void take(const json& f) {
        const std::string t = f.value("t", "");
        if (t == "layout") {
            slot_of_key.clear();
            for (auto& [key, slot] : f["slots"].items()) slot_of_key[key] = slot.dump();
        } else if (t == "snapshot") {
            values.clear();
            for (auto& [slot, v] : f["v"].items()) values[slot] = v;
        } else if (t == "patch") {
            for (auto& [slot, v] : f["v"].items()) values[slot] = v;
        }
    }
    // Labels not showing `name`.
    int stale(int labels, const std::string& name) const {
        int n = 0;
        for (int i = 0; i < labels; ++i) {
            auto s = slot_of_key.find("tile.t" + std::to_string(i) + ".text");
            if (s == slot_of_key.end()) {
                ++n;
                continue;
            }
            auto v = values.find(s->second);
            if (v == values.end() || v->second != json(name)) ++n;
        }
        return n;
    }
};

}  // namespace

int main(int argc, char** argv) {
    int labels = 3000, rounds = 30, gap_ms = 3;
    std::string bin;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--labels") labels = std::atoi(argv[i + 1]);
        else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        else if (a == "--gap-ms") gap_ms = std::atoi(argv[i + 1]);
        else if (a == "--bin") bin = argv[i + 1];
        else die("unknown option " + a);
    }
    if (!bin.empty()) setenv("MORVIK_SURFACE_BIN", bin.c_str(), 1);

    json tiles = json::array();
    for (int i = 0; i < labels; ++i)
        tiles.push_back({{"id", "t" + std::to_string(i)}, {"kind", "button"}, {"style", {{"label", "{mixer.ch.0.name}"}}}});
    json deck = {{"schema", 2},
                 {"name", "Labels"},
                 {"pages", json::array({{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}})}};

    TempDir tmp;
    FakeEngine engine;
    engine.set_snapshot(json{{"channels", json::array({{{"volume", 1.0}, {"muted", false}}})}});
    auto host = host_start(tmp.path(), engine.url(), deck.dump());
    if (host.port == 0) die("the host did not start: " + host.process->err());
    if (!engine.wait_frames(1)) die("the host never reached the engine");

    SurfaceClient c(host.port);
    Shown shown;
    c.send(R"({"t":"register","surface":{"nickname":"probe"},"caps":{"pages":1}})");
    c.send(R"({"t":"view","page_id":"main"})");
    auto pump = [&](std::chrono::milliseconds limit) {
        while (auto f = c.next(limit)) {
            shown.take(json::parse(f->text, nullptr, false));
            limit = std::chrono::milliseconds(0);
        }
    };
    engine.send_json(rename("start"));
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end && shown.stale(labels, "start");)
        pump(std::chrono::milliseconds(50));
    if (shown.stale(labels, "start")) {
        json sample = json::object();
        for (auto& [slot, v] : shown.values) {
            sample[slot] = v;
            if (sample.size() > 5) break;
        }
        die("the labels never showed the first name (" + std::to_string(shown.slot_of_key.size()) + " slots, " +
            sample.dump() + ")");
    }

    int stale_rounds = 0, stale_max = 0;
    double slowest_ms = 0;
    for (int r = 0; r < rounds; ++r) {
        const std::string first = "a" + std::to_string(r), last = "n" + std::to_string(r);
        engine.send_json(rename(first));
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        engine.send_json(rename(last));
        const auto sent = Clock::now();
        int stale = labels;
        for (auto end = sent + std::chrono::seconds(2); Clock::now() < end;) {
            pump(std::chrono::milliseconds(20));
            if ((stale = shown.stale(labels, last)) == 0) break;
        }
        if (stale) {
            ++stale_rounds;
            stale_max = std::max(stale_max, stale);
        } else {
            slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
    }
    json out = {{"labels", labels},      {"rounds", rounds},         {"gap_ms", gap_ms},
                {"stale_rounds", stale_rounds}, {"stale_labels_max", stale_max}, {"slowest_converged_ms", slowest_ms}};
    std::cout << out.dump() << "\n";
    host.process->signal(SIGINT);
    host.process->finish();
    return stale_rounds == 0 ? 0 : 2;
}
