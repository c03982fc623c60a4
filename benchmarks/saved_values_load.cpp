// Load driver for the saved values, on the real host and a temporary data
// folder. One JSON line.
//
//   saved_values_load [--mib N]
//       The start with a "values.json" of about N MiB of numbers (default
//       50) as the host itself keeps it: a first start seals the plain file
//       in place, and the second start is timed from its launch to
//       "[host] listening", with its peak memory by then (VmHWM) and what
//       it still holds 2 s later (VmRSS). With --text the file holds one
//       text of N MiB instead.
//   saved_values_load --bound [--tiles N] [--steps N]
//       A deck of N tiles (default 20) of N `var.set_text` steps each
//       (default 9000), each step writing a 200-character text under a name
//       of its own, pressed tile after tile until a press is refused because
//       the saved values would pass what "values.json" holds; "text.keepme"
//       is set by a press first. Then what each press was answered, what the
//       file holds once the host stopped, and what the next start reads.
//
//   saved_values_load --refused [--mib N]
//       The host on a sealed "values.json" of about N MiB of numbers
//       (default 58): its CPU-seconds over 20 s idle; then a press changes
//       a value and the data folder is moved away, and the CPU-seconds of
//       the next 20 s while every save is refused; then the folder is moved
//       back, and the CPU-seconds until the values are saved there (one
//       real save, watched until the file changes and 2 s more). With the
//       lines the saver logged and what the next start reads.
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/vault.hpp"
#include "load_driver.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The lines of `err` that begin with `head`, joined by line breaks.
std::string lines_of(const std::string& err, const std::string& head) {
    std::string out;
    for (size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
        if (at != 0 && err[at - 1] != '\n') continue;
        if (!out.empty()) out += '\n';
        out += err.substr(at, err.find('\n', at) - at);
    }
    return out;
}

std::string file_head(const fs::path& p, size_t n) {
    std::string head(n, '\0');
    std::ifstream in(p, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(n));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// {"var.n0000000":1000000,...} of about `mib` MiB.
std::string numbers_of(int mib) {
    std::string text = "{";
    const auto bytes = static_cast<std::size_t>(mib) << 20;
    for (std::size_t i = 0; text.size() + 24 < bytes; ++i) {
        if (i > 0) text += ',';
        text += fmt::format("\"var.n{:07}\":{}", i, 1000000 + i);
    }
    return text + "}";
}

// {"text.big":"xxx..."} of about `mib` MiB.
std::string text_of(int mib) {
    return "{\"text.big\":\"" + std::string((static_cast<std::size_t>(mib) << 20) - 16, 'x') + "\"}";
}

// The host on `folder`, started with a SIGINT at its end; its exit status.
struct Started {
    test::HostUnderTest host;
    double start_ms = 0;
    int stop() {
        host.process->signal(SIGINT);
        return host.process->finish(std::chrono::seconds(60)).status;
    }
    test::ProcessResult cli(std::vector<std::string> args) const {
        args.insert(args.begin(), test::surface_bin());
        args.insert(args.end(), {"--host", "127.0.0.1:" + std::to_string(host.port)});
        return test::run_process(args);
    }
};

Started start(const fs::path& folder, const std::string& engine, const std::string& deck = "") {
    Started s;
    const auto t0 = Clock::now();
    s.host = test::host_start(folder, engine, deck, {}, std::chrono::seconds(120));
    s.start_ms = ms_since(t0);
    if (s.host.port == 0) die("the host did not start: " + s.host.process->err());
    return s;
}

int start_figures(int mib, bool one_text) {
    TempDir tmp;
    const fs::path values = tmp.path() / "data" / "values.json";
    fs::create_directories(values.parent_path());
    const std::string plain = one_text ? text_of(mib) : numbers_of(mib);
    const std::size_t count = static_cast<std::size_t>(std::count(plain.begin(), plain.end(), ':'));
    std::ofstream(values) << plain;
    const std::string engine = "ws://127.0.0.1:" + std::to_string(test::unused_local_port());
    {
        // The first start seals the plain file in place, as a host keeps it.
        Started first = start(tmp.path(), engine);
        if (const int status = first.stop(); status != 0) die("the first start ended with " + std::to_string(status));
        if (!file_head(values, kSealedMagic.size()).starts_with(kSealedMagic))
            die("values.json was not sealed by the first start: " + lines_of(first.host.process->err(), "[vault]"));
    }
    Started timed = start(tmp.path(), engine);
    const double peak_mb = status_mb(timed.host.process->pid(), "VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double settled_mb = status_mb(timed.host.process->pid(), "VmRSS");
    const std::string err = timed.host.process->err();
    json out{{"values_json_bytes", size_of(values)},
             {"sealed", true},
             {"numbers", count},
             {"start_ms", timed.start_ms},
             {"peak_mb_at_listening", peak_mb},
             {"rss_mb_2s_after_listening", settled_mb},
             {"values_line", lines_of(err, "[values] ")},
             {"vault_lines", lines_of(err, "[vault] ")}};
    out["exit_status"] = timed.stop();
    std::cout << out.dump() << "\n";
    return 0;
}

// A tile at place `i` whose press runs `steps`.
json tile(const std::string& id, int i, json steps) {
    return json{{"id", id},
                {"cells", {{"up", {i % 8, i / 8, 1, 1}}}},
                {"kind", "button"},
                {"label", id},
                {"triggers", {{"down", std::move(steps)}}}};
}

json set_text(const std::string& name, const std::string& text) {
    return json{{"action", "var.set_text"}, {"settings", {{"name", name}, {"text", text}}}};
}

int bound_figures(int tiles, int steps) {
    // "text.k" holds 200 quotation marks, each written \" in the file; every
    // filling step renders it under a name of its own.
    json tiles_json = json::array({tile("keep", 0, json::array({set_text("keepme", "kept")})),
                                   tile("seed", 1, json::array({set_text("k", std::string(200, '"'))}))});
    for (int t = 0; t < tiles; ++t) {
        json list = json::array();
        for (int s = 0; s < steps; ++s) list.push_back(set_text(fmt::format("f{:02}_{:05}", t, s), "{text.k}"));
        tiles_json.push_back(tile(fmt::format("fill{:02}", t), t + 2, std::move(list)));
    }
    const std::string deck =
        json{{"schema", 2},
             {"name", "D"},
             {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles_json}}}}}
            .dump();

    TempDir tmp;
    const fs::path values = tmp.path() / "data" / "values.json";
    fs::create_directories(values.parent_path());
    const std::string engine = "ws://127.0.0.1:" + std::to_string(test::unused_local_port());
    json out{{"deck_bytes", deck.size()}, {"tiles", tiles}, {"steps_per_tile", steps}};
    {
        Started host = start(tmp.path(), engine, deck);
        json presses = json::array();
        for (int t = -2; t < tiles; ++t) {
            const std::string id = t == -2 ? "keep" : t == -1 ? "seed" : fmt::format("fill{:02}", t);
            const auto t0 = Clock::now();
            const test::ProcessResult r = host.cli({"press", id});
            json press{{"tile", id}, {"status", r.status}, {"ms", ms_since(t0)}};
            if (r.status != 0) press["answer"] = r.err.substr(0, r.err.find('\n'));
            presses.push_back(std::move(press));
            if (r.status != 0) break;
        }
        out["presses"] = std::move(presses);
        // The saver writes about a second after a change: its files are
        // watched for five seconds, and the largest kept.
        std::uintmax_t most = 0;
        for (int i = 0; i < 50; ++i) {
            most = std::max(most, size_of(values));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        out["values_json_most_bytes_while_running"] = most;
        out["exit_status"] = host.stop();
        out["values_json_bytes_after_stop"] = size_of(values);
        out["values_json_sealed"] = file_head(values, kSealedMagic.size()).starts_with(kSealedMagic);
        out["log_values_lines"] = lines_of(host.host.process->err(), "[values] ");
    }
    Started next = start(tmp.path(), engine, deck);
    const std::string err = next.host.process->err();
    out["next_start_ms"] = next.start_ms;
    out["next_start_values_line"] = lines_of(err, "[values] ");
    out["next_start_vault_lines"] = lines_of(err, "[vault] ");
    out["next_start_text_keepme"] = next.cli({"state", "text.keepme"}).out;
    out["next_start_exit_status"] = next.stop();
    std::cout << out.dump() << "\n";
    return 0;
}

double cpu_s(int pid) { return test::cpu_ms(pid) / 1000.0; }

int refused_figures(int mib) {
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path away = tmp.path() / "data.away";
    const fs::path values = data / "values.json";
    fs::create_directories(data);
    std::ofstream(values) << numbers_of(mib);
    const std::string engine = "ws://127.0.0.1:" + std::to_string(test::unused_local_port());
    const std::string deck =
        json{{"schema", 2},
             {"name", "D"},
             {"pages",
              {{{"page_id", "main"},
                {"name", "Main"},
                {"kind", "custom"},
                {"tiles", json::array({tile("b", 0, json::array({json{{"action", "var.add"},
                                                                     {"settings", {{"name", "pressed"}, {"by", 1}}}}}))})}}}}}
            .dump();
    {
        // The first start seals the plain file in place, as a host keeps it.
        Started first = start(tmp.path(), engine, deck);
        if (const int status = first.stop(); status != 0) die("the first start ended with " + std::to_string(status));
    }
    json out{{"values_json_bytes", size_of(values)}};
    {
        Started host = start(tmp.path(), engine, deck);
        const int pid = host.host.process->pid();
        // The start's own work settles first.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        double t0 = cpu_s(pid);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        out["idle_cpu_s_20s"] = cpu_s(pid) - t0;

        fs::rename(data, away);
        if (host.cli({"press", "b"}).status != 0) die("the press was refused");
        t0 = cpu_s(pid);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        out["refused_cpu_s_20s"] = cpu_s(pid) - t0;

        const auto written = fs::last_write_time(away / "values.json");
        t0 = cpu_s(pid);
        const auto back = Clock::now();
        fs::rename(away, data);
        while (fs::last_write_time(values) == written) {
            if (Clock::now() - back > std::chrono::seconds(60)) die("the values were not saved once the folder was back");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        out["saved_ms_after_folder_back"] = ms_since(back);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        out["one_save_cpu_s"] = cpu_s(pid) - t0;
        out["exit_status"] = host.stop();
        out["log_values_lines"] = lines_of(host.host.process->err(), "[values] ");
    }
    Started next = start(tmp.path(), engine, deck);
    out["next_start_values_line"] = lines_of(next.host.process->err(), "[values] ");
    out["next_start_pressed"] = next.cli({"state", "var.pressed"}).out;
    out["next_start_exit_status"] = next.stop();
    std::cout << out.dump() << "\n";
    return 0;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "saved_values_load";
    int mib = 0, tiles = 20, steps = 9000;
    bool bound = false, one_text = false, refused = false;
    parse_options(argc, argv,
                  "saved_values_load [--mib N] [--text] | --bound [--tiles N] [--steps N] | --refused [--mib N]",
                  {{"--mib", &mib}, {"--tiles", &tiles}, {"--steps", &steps}},
                  {{"--bound", &bound}, {"--text", &one_text}, {"--refused", &refused}});
    if (refused) return refused_figures(mib > 0 ? mib : 58);
    return bound ? bound_figures(tiles, steps) : start_figures(mib > 0 ? mib : 50, one_text);
}
