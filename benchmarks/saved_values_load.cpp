// Load driver for the saved values: the real host started on a data folder
// whose "values.json" holds N MiB of numbers, timed from its launch to
// "[host] listening", with its peak memory by then; and, with --bound, a
// press that would take the saved values past what "values.json" holds,
// what it is answered and what the next start reads back. One JSON line.
//
//   saved_values_load [--mib N]    N MiB of numbers (default 50)
//   saved_values_load --bound
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <algorithm>
#include <chrono>
#include <thread>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "state/state.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A line of /proc/<pid>/status ("VmHWM"), in MB.
double status_mb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return -1;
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

int start_figures(int mib) {
    const std::string values = numbers_of(mib);
    const std::size_t count = static_cast<std::size_t>(std::count(values.begin(), values.end(), ':'));
    const auto t0 = Clock::now();
    LoadHost host({{"values.json", values}});
    const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double peak_mb = status_mb(host.pid(), "VmHWM");
    const std::string err = host.process().err();
    const auto kept = err.find("[values] ");
    std::cout << json{{"values_json_mib", static_cast<double>(values.size()) / (1024.0 * 1024.0)},
                      {"numbers", count},
                      {"start_ms", start_ms},
                      {"peak_mb", peak_mb},
                      {"rss_after_start_mb", host.rss_mb()},
                      {"values_line", kept == std::string::npos ? "" : err.substr(kept, err.find('\n', kept) - kept)}}
                     .dump()
              << "\n";
    return 0;
}

// The line of `err` that begins with `head`, or "".
std::string line_of(const std::string& err, const std::string& head) {
    const auto at = err.find(head);
    return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
}

int bound_figures() {
    const std::string head = R"({"text.big":")", tail = R"(","text.keepme":"kept"})";
    const std::string file = head + std::string(kSavedValuesTextMost - 100 - head.size() - tail.size(), 'x') + tail;
    const std::string deck =
        R"({"schema":2,"name":"D","pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[)"
        R"({"id":"more","cells":{"up":[0,0,1,1]},"kind":"button","triggers":{"down":[)"
        R"({"action":"var.set_text","settings":{"name":"n1","text":")" +
        std::string(200, 'w') + R"("}}]}}]}]})";
    json out;
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "data");
    std::ofstream(tmp.path() / "data" / "values.json") << file;
    const std::string engine = "ws://127.0.0.1:" + std::to_string(test::unused_local_port());
    for (int run = 0; run < 2; ++run) {
        test::HostUnderTest host = test::host_start(tmp.path(), engine, deck, {}, std::chrono::seconds(60));
        if (host.port == 0) die("the host did not start: " + host.process->err());
        const std::string at = "127.0.0.1:" + std::to_string(host.port);
        auto cli = [&](std::vector<std::string> args) {
            args.insert(args.begin(), test::surface_bin());
            args.insert(args.end(), {"--host", at});
            return test::run_process(args);
        };
        if (run == 0) {
            const test::ProcessResult pressed = cli({"press", "more"});
            out["press_status"] = pressed.status;
            out["press_answer"] = pressed.err.substr(0, pressed.err.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        } else {
            out["next_start_values_line"] = line_of(host.process->err(), "[values] ");
            out["next_start_text_keepme"] = cli({"state", "text.keepme"}).out;
        }
        out[run == 0 ? "values_json_bytes" : "values_json_bytes_after"] =
            std::filesystem::file_size(tmp.path() / "data" / "values.json");
        host.process->signal(SIGINT);
        (void)host.process->finish(std::chrono::seconds(20));
    }
    std::cout << out.dump() << "\n";
    return 0;
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "saved_values_load";
    int mib = 50;
    bool bound = false;
    parse_options(argc, argv, "saved_values_load [--mib N] [--bound]", {{"--mib", &mib}}, {{"--bound", &bound}});
    return bound ? bound_figures() : start_figures(mib);
}
