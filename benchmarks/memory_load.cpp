// Load driver for the host's memory and its idle cost. It starts the real
// host (`run` on an empty temporary data folder, an engine address nobody
// answers), connects one surface as the Bench does, and prints one JSON line.
//
//   memory_load [--saves N,M,...] [--tiles T]
//       sends a deck of T tiles (default 1,000) with "deck_put" over and over,
//       each save over the last, and gives the resident memory at start, once
//       idle after the first save, and after each count of saves (default
//       100,300), each after the host settled for a second.
//   memory_load --idle [--duration S] [--tiles T] [--smaps]
//       the host's CPU and its threads' wake-ups per second over S seconds
//       (default 10) with no surface connected: first with no deck, then
//       with the T-tile deck saved (the Bench's surface gone again).
//       With --smaps each window also gives where the resident memory lies:
//       kB per mapped file (heap, stacks and other anonymous memory as
//       "[anon]"), split into pages written by the host and pages read from
//       the file, largest first.
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/big_deck.hpp"
#include "support/surface_client.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Options {
    bool idle = false;
    std::vector<int> saves{100, 300};
    int tiles = 1000;
    int duration_s = 10;
    bool smaps = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--idle") {
            o.idle = true;
        } else if (a == "--saves") {
            o.saves.clear();
            std::stringstream list(value());
            for (std::string n; std::getline(list, n, ',');) o.saves.push_back(std::stoi(n));
        } else if (a == "--tiles") {
            o.tiles = std::stoi(value());
        } else if (a == "--duration") {
            o.duration_s = std::stoi(value());
        } else if (a == "--smaps") {
            o.smaps = true;
        } else {
            die("unknown option " + a);
        }
    }
    return o;
}

// The Bench's surface: sends deck_put and waits for the reply to that
// request (other frames are skipped); returns the new revision.
std::string deck_put(test::SurfaceClient& bench, const json& deck, const std::string& base, int qid) {
    json request{{"t", "deck_put"}, {"deck", deck}, {"qid", qid}};
    if (!base.empty()) request["base_rev"] = base;
    if (!bench.send(request.dump())) die("the Bench's surface lost its connection");
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        auto frame = bench.next(10s);
        if (!frame) break;
        json reply = json::parse(frame->text, nullptr, false);
        if (!reply.is_object() || reply.value("re", json()) != json(qid)) continue;
        if (reply.value("t", "") != "deck_saved") die("deck_put failed: " + frame->text);
        return reply.value("rev", "");
    }
    die("no answer to deck_put");
}

void saves_run(const Options& o) {
    LoadHost host;
    std::this_thread::sleep_for(1s);
    json out{{"tiles", o.tiles}, {"rss_start_mb", host.rss_mb()}};
    const json deck = test::big_deck(o.tiles);
    test::SurfaceClient bench(host.port());
    std::string rev;
    int done = 0;
    auto save_to = [&](int count) {
        for (; done < count; ++done) {
            rev = deck_put(bench, deck, rev, done + 1);
            if (done % 20 == 0) host.drain();
        }
        host.drain();
        std::this_thread::sleep_for(1s);
    };
    save_to(1);
    out["rss_one_save_mb"] = host.rss_mb();
    for (int n : o.saves) {
        save_to(n);
        out[fmt::format("rss_after_{}_saves_mb", n)] = host.rss_mb();
    }
    std::cout << out.dump() << std::endl;
}

// Resident kB per mapped file of process `pid` (anonymous mappings, the heap
// and stacks together as "[anon]"), largest first:
// [[name, rss, written, from_file], ...].
json rss_by_mapping(int pid) {
    struct Sum {
        long rss = 0, dirty = 0, clean = 0;
    };
    std::map<std::string, Sum> sums;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    Sum* cur = nullptr;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.ends_with(':')) {
            long kb = 0;
            fields >> kb;
            if (!cur) continue;
            if (first == "Rss:") cur->rss += kb;
            if (first == "Private_Dirty:" || first == "Shared_Dirty:") cur->dirty += kb;
            if (first == "Private_Clean:" || first == "Shared_Clean:") cur->clean += kb;
            continue;
        }
        // A mapping's header: range, permissions, offset, device, inode, path.
        std::string skip, path;
        fields >> skip >> skip >> skip >> skip;
        std::getline(fields >> std::ws, path);
        std::string name = path.starts_with("/") ? path.substr(path.rfind('/') + 1) : std::string("[anon]");
        cur = &sums[name];
    }
    std::vector<std::pair<std::string, Sum>> order(sums.begin(), sums.end());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
    json out = json::array();
    for (const auto& [name, s] : order)
        if (s.rss > 0) out.push_back(json::array({name, s.rss, s.dirty, s.clean}));
    return out;
}

json idle_window(LoadHost& host, int seconds, bool smaps) {
    const double cpu0 = test::cpu_ms(host.pid());
    const long wake0 = test::wakeups(host.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = test::cpu_ms(host.pid());
    const long wake1 = test::wakeups(host.pid());
    host.drain();
    json out{{"cpu_pct", (cpu1 - cpu0) / (10.0 * seconds)},
             {"wakeups_per_s", static_cast<double>(wake1 - wake0) / seconds},
             {"rss_mb", host.rss_mb()}};
    if (smaps) out["rss_kb_by_mapping"] = rss_by_mapping(host.pid());
    return out;
}

void idle_run(const Options& o) {
    LoadHost host;
    std::this_thread::sleep_for(2s);
    json out{{"duration_s", o.duration_s}};
    out["no_deck"] = idle_window(host, o.duration_s, o.smaps);
    {
        test::SurfaceClient bench(host.port());
        (void)deck_put(bench, test::big_deck(o.tiles), "", 1);
    }
    std::this_thread::sleep_for(2s);
    out[fmt::format("deck_{}_tiles", o.tiles)] = idle_window(host, o.duration_s, o.smaps);
    std::cout << out.dump() << std::endl;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "memory_load";
    Options o = parse(argc, argv);
    if (o.idle)
        idle_run(o);
    else
        saves_run(o);
    return 0;
}
