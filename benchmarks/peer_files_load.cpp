// Load driver for files and peers that once stalled or bloated the host: the
// real host against Elite Dangerous' Status.json as a FIFO or a huge file,
// soundboard sounds pressed with no sound output, and Streamlabs and VTube
// Studio peers on 127.0.0.1 that flood it. While each runs, the driver
// connects new surfaces and presses a button from the PC's window, timing
// both; it gives the host's memory before, at its peak and after, and prints
// one JSON line.
//
//   peer_files_load --elite fifo|invalid|valid [--mb N] [--seconds S]
//       Status.json as a FIFO with no writer, N MB (default 600) of bytes
//       that are not UTF-8, or N MB (default 300) of valid JSON, with the
//       game running; S seconds of surfaces and presses (default 10).
//   peer_files_load --soundboard [--mb N] [--sounds K]
//       K WAVs of N MB each (default four of 70), pressed in turn with no
//       sound output, then "soundboard.stop_all"; then a 419 MB one. With
//       --burst the K sounds are pressed all at once, each from a window of
//       its own. With --output they play on a private sound server's null
//       sink instead.
//   peer_files_load --streamlabs [--count N]
//       N repeated "auth ok" answers (default 352,200).
//   peer_files_load --vts [--count N] [--tokens T]
//       N HotkeyTriggeredEvents (default 834,000) and T answers granting the
//       token already saved (default 1,000).
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside this program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_driver.hpp"
#include "support/desktop_session.hpp"
#include "support/peers/pulse_server.hpp"
#include "support/surface_client.hpp"

namespace morvik::load {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The figures of a list of times: count, median, 90th percentile and most.
json spread(std::vector<double> ms) {
    if (ms.empty()) return json{{"count", 0}};
    std::sort(ms.begin(), ms.end());
    return json{{"count", ms.size()},
                {"median_ms", ms[ms.size() / 2]},
                {"p90_ms", ms[ms.size() * 9 / 10]},
                {"max_ms", ms.back()}};
}

// A deck of one page: button "p" adds to a variable; one button per sound
// plays it; the label names each integration's keys, so their readers work.
std::string deck_text(int sounds) {
    json tiles = json::array();
    tiles.push_back({{"id", "p"},
                     {"cells", {{"up", {0, 0, 1, 1}}}},
                     {"kind", "button"},
                     {"label", "{elite.gear} {slobs.connected} {vts.connected}"},
                     {"triggers", {{"down", {{{"action", "var.add"}, {"settings", {{"name", "n"}, {"by", 1}}}}}}}}});
    for (int i = 0; i <= sounds; ++i)
        tiles.push_back({{"id", fmt::format("s{}", i)},
                         {"cells", {{"up", {1 + i, 0, 1, 1}}}},
                         {"kind", "button"},
                         {"triggers",
                          {{"down",
                            {{{"action", "soundboard.play"},
                              {"settings", {{"sound", fmt::format("s{}.wav", i)}, {"mode", "overlap"}}}}}}}}});
    tiles.push_back({{"id", "stop"},
                     {"cells", {{"up", {7, 1, 1, 1}}}},
                     {"kind", "button"},
                     {"triggers", {{"down", {{{"action", "soundboard.stop_all"}, {"settings", json::object()}}}}}}});
    return json{{"schema", 2},
                {"name", "Load"},
                {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
        .dump();
}

// The PC's window on the host: presses a button and times the answer.
class Window {
public:
    explicit Window(std::uint16_t port) : client_(port) {
        if (!client_.next(10s)) die("the window got no greeting");
        client_.drop_types({"patch", "state", "page", "deck", "tick"});
    }
    // The reply to a press of `control` and how long it took.
    std::pair<json, double> press(const std::string& control, std::chrono::milliseconds limit = 60s) {
        const int qid = ++qid_;
        const auto t0 = Clock::now();
        client_.send(json{{"t", "press"}, {"control", control}, {"qid", qid}}.dump());
        for (auto end = t0 + limit; Clock::now() < end;) {
            auto f = client_.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (!f) break;
            json reply = json::parse(f->text, nullptr, false);
            if (reply.is_object() && reply.value("re", json()) == json(qid)) return {reply, ms_since(t0)};
        }
        return {json("no answer"), ms_since(t0)};
    }

private:
    test::SurfaceClient client_;
    int qid_ = 0;
};

// How long a new surface takes from its connect to the host's greeting.
double connect_ms(std::uint16_t port) {
    const auto t0 = Clock::now();
    try {
        test::SurfaceClient c(port);
        if (!c.next(15s)) return 15000;
    } catch (...) {
        return 15000;
    }
    return ms_since(t0);
}

// While it lives: a new surface every 200 ms and a press every 50 ms, timed.
class Probe {
public:
    explicit Probe(std::uint16_t port) : port_(port), window_(port) {
        connects_ = std::thread([this] {
            while (!stop_) {
                double ms = connect_ms(port_);
                {
                    std::lock_guard lk(mu_);
                    connect_ms_.push_back(ms);
                }
                std::this_thread::sleep_for(200ms);
            }
        });
        presses_ = std::thread([this] {
            while (!stop_) {
                auto [reply, ms] = window_.press("p", 15s);
                {
                    std::lock_guard lk(mu_);
                    press_ms_.push_back(ms);
                    if (reply.value("ok", false) != true) ++press_failed_;
                }
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    json finish() {
        stop_ = true;
        connects_.join();
        presses_.join();
        std::lock_guard lk(mu_);
        return json{{"connect", spread(connect_ms_)}, {"press", spread(press_ms_)}, {"presses_failed", press_failed_}};
    }
    ~Probe() {
        if (!stop_) (void)finish();
    }

private:
    std::uint16_t port_;
    Window window_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<double> connect_ms_, press_ms_;
    int press_failed_ = 0;
    std::thread connects_, presses_;
};

// Memory before, its peak from now on and, later, after.
struct Memory {
    int pid;
    json out;
    explicit Memory(int pid_) : pid(pid_) {
        out["rss_before_mb"] = status_mb(pid, "VmRSS");
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    }
    void after() {
        out["rss_peak_mb"] = status_mb(pid, "VmHWM");
        out["rss_after_mb"] = status_mb(pid, "VmRSS");
    }
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// ---- Elite Dangerous ----

int elite(const std::string& kind, int mb, int seconds) {
    TempDir files;
    const auto journal = files.path() / "user" / "Saved Games" / "Frontier Developments" / "Elite Dangerous";
    std::filesystem::create_directories(journal);
    const auto status = journal / "Status.json";
    if (kind == "fifo") {
        if (::mkfifo(status.c_str(), 0600) != 0) die("no FIFO");
    } else if (kind == "invalid" || kind == "valid") {
        std::ofstream out(status, std::ios::binary);
        const std::string chunk(1 << 20, kind == "invalid" ? '\xff' : 'x');
        if (kind == "valid") out << R"({"Flags":4,"Pad":")";
        for (int i = 0; i < mb; ++i) out << chunk;
        if (kind == "valid") out << "\"}";
    } else {
        die("--elite takes fifo, invalid or valid");
    }
    pid_t game = test::spawn_child({"/bin/bash", "-c", R"(exec -a 'C:\Games\EliteDangerous64.exe' sleep 600)"});
    LoadHost host({}, deck_text(0),
                  {"USERPROFILE=" + (files.path() / "user").string(), "LOCALAPPDATA=" + (files.path() / "local").string()});
    std::this_thread::sleep_for(1s);
    Memory memory(host.pid());
    CpuMeter cpu(host.pid());
    json probe;
    {
        Probe p(host.port());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        probe = p.finish();
    }
    const auto t0 = Clock::now();
    test::ProcessResult state = host.cli({"state", "elite."});
    const double state_ms = ms_since(t0);
    const double cpu_percent = cpu.percent();
    memory.after();
    host.drain();
    json out{{"mode", "elite_" + kind},
             {"mb", kind == "fifo" ? 0 : mb},
             {"seconds", seconds},
             {"host_cpu_percent", cpu_percent},
             {"state_ms", state_ms},
             {"state_status", state.status},
             {"running_shown", state.out.find("elite.running = true") != std::string::npos},
             {"skip_lines", count_of(host.process().err(), "[elite] skipping ")}};
    out.update(probe);
    out.update(memory.out);
    std::cout << out.dump() << std::endl;
    int fd = ::open(status.c_str(), O_WRONLY | O_NONBLOCK);  // lets a reader held in the FIFO go
    if (fd >= 0) ::close(fd);
    test::stop_child(game);
    return 0;
}

// ---- the soundboard ----

// A WAV of `bytes` bytes of 16-bit stereo silence at 48 kHz.
void write_wav(const std::filesystem::path& p, size_t bytes) {
    const uint32_t data = static_cast<uint32_t>(bytes - 44);
    std::ofstream out(p, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + data);
    out << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    out << "data";
    u32(data);
    const std::string chunk(1 << 20, '\0');
    for (size_t left = data; left > 0;) {
        size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

int soundboard(int mb, int sounds, bool burst, bool output) {
    // With --output the host plays on a private sound server's null sink.
    std::optional<test::PulseServer> pulse;
    if (output) {
        pulse.emplace();
        if (!pulse->ready()) die("the private sound server did not start");
    }
    LoadHost host({}, deck_text(sounds),
                  {"PULSE_SERVER=" + (pulse ? pulse->address() : std::string("unix:/nonexistent/pulse"))});
    const auto folder = host.data() / "sounds";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < sounds; ++i) write_wav(folder / fmt::format("s{}.wav", i), size_t(mb) << 20);
    write_wav(folder / fmt::format("s{}.wav", sounds), size_t(419) << 20);
    std::this_thread::sleep_for(1s);
    Memory memory(host.pid());
    Window window(host.port());
    json presses = json::array();
    std::vector<double> connects;
    if (burst) {
        std::vector<std::unique_ptr<Window>> windows;
        for (int i = 0; i < sounds; ++i) windows.push_back(std::make_unique<Window>(host.port()));
        std::vector<json> each(static_cast<size_t>(sounds));
        std::vector<std::thread> pressing;
        for (int i = 0; i < sounds; ++i)
            pressing.emplace_back([&, i] {
                auto [reply, ms] = windows[static_cast<size_t>(i)]->press(fmt::format("s{}", i));
                each[static_cast<size_t>(i)] = json{{"ms", ms}, {"reply", reply}};
            });
        for (auto& t : pressing) t.join();
        for (json& e : each) presses.push_back(std::move(e));
    }
    for (int i = 0; i < (burst ? 0 : sounds); ++i) {
        std::atomic<bool> done{false};
        std::thread meanwhile([&] {
            while (!done) {
                connects.push_back(connect_ms(host.port()));
                std::this_thread::sleep_for(100ms);
            }
        });
        auto [reply, ms] = window.press(fmt::format("s{}", i));
        done = true;
        meanwhile.join();
        presses.push_back(json{{"ms", ms}, {"rss_mb", status_mb(host.pid(), "VmRSS")}, {"reply", reply}});
    }
    auto [stop_reply, stop_ms] = window.press("stop");
    std::this_thread::sleep_for(1s);
    memory.after();
    auto [big_reply, big_ms] = window.press(fmt::format("s{}", sounds));
    host.drain();
    json out{{"mode", burst ? "soundboard_burst" : "soundboard"},
             {"output", output},
             {"sound_mb", mb},
             {"presses", presses},
             {"connect_during_presses", spread(connects)},
             {"stop_all_ms", stop_ms},
             {"big_419mb", {{"ms", big_ms}, {"reply", big_reply}, {"rss_mb", status_mb(host.pid(), "VmRSS")}}}};
    out.update(memory.out);
    std::cout << out.dump() << std::endl;
    return 0;
}

// ---- Streamlabs and VTube Studio floods ----

// Runs a flood peer: the host connects from its settings file, the peer
// floods once the host is in, and the figures are taken until `done` says the
// host has read the flood's last frame; then the peer goes.
template <class Done>
int flood(const std::string& mode, test::WsScript script, const std::string& settings_file, const json& settings,
          int count, Done done, const std::string& extra_file = {}) {
    auto peer = std::make_unique<test::WsTestServer>(std::move(script));
    json with_url = settings;
    with_url["url"] = "ws://" + peer->address();
    LoadHost host({{settings_file, with_url.dump()}}, deck_text(0));
    std::this_thread::sleep_for(1500ms);  // connected; the flood starts 3 s after the peer let the host in
    Memory memory(host.pid());
    struct stat before {};
    const bool had_file = !extra_file.empty() && ::stat((host.data() / extra_file).c_str(), &before) == 0;
    const auto t0 = Clock::now();
    json probe;
    bool finished = false;
    {
        Probe p(host.port());
        for (auto end = t0 + 120s; Clock::now() < end && !finished; std::this_thread::sleep_for(250ms))
            finished = done(host);
        probe = p.finish();
    }
    const double flood_ms = ms_since(t0);
    const double peak = status_mb(host.pid(), "VmHWM");
    peer.reset();  // the peer stops
    std::this_thread::sleep_for(3s);
    memory.after();
    memory.out["rss_peak_mb"] = std::max(peak, memory.out["rss_peak_mb"].get<double>());
    json out{{"mode", mode}, {"count", count}, {"flood_read", finished}, {"flood_ms", flood_ms}};
    if (had_file) {
        struct stat after {};
        ::stat((host.data() / extra_file).c_str(), &after);
        out["settings_file_rewritten"] = after.st_ino != before.st_ino || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
                                         after.st_mtim.tv_sec != before.st_mtim.tv_sec;
    }
    out.update(probe);
    out.update(memory.out);
    host.drain();
    std::cout << out.dump() << std::endl;
    return 0;
}

int streamlabs(int count) {
    test::WsScript script;
    script.on_message = [count](const std::string& message) {
        test::WsSteps steps;
        json m = json::parse(message, nullptr, false);
        if (!m.is_object() || m.value("method", "") != "auth") return steps;
        steps.push_back(test::WsStep::text(R"({"id":1,"jsonrpc":"2.0","result":true})"));
        steps.push_back(test::WsStep::wait(3000ms));
        for (int i = 0; i < count; ++i) steps.push_back(test::WsStep::text(R"({"id":1,"jsonrpc":"2.0","result":true})"));
        // The last frame of the flood: a model that shows as a key.
        steps.push_back(test::WsStep::text(R"({"id":4,"jsonrpc":"2.0","result":{"streamingStatus":"live"}})"));
        return steps;
    };
    return flood("streamlabs", std::move(script), "streamlabs.json", json{{"password", "tok"}}, count,
                 [](LoadHost& host) { return host.keys("slobs.streaming")["slobs.streaming"] == "true"; });
}

std::string vts_frame(const std::string& rid, const std::string& type, const json& data) {
    return json{{"apiName", "VTubeStudioPublicAPI"}, {"apiVersion", "1.0"}, {"data", data}, {"messageType", type},
                {"requestID", rid}}
        .dump();
}

int vts(int count, int tokens) {
    test::WsScript script;
    script.on_message = [count, tokens](const std::string& message) {
        test::WsSteps steps;
        json m = json::parse(message, nullptr, false);
        if (!m.is_object() || m.value("messageType", "") != "AuthenticationRequest") return steps;
        steps.push_back(test::WsStep::text(
            vts_frame("mk-auth", "AuthenticationResponse", {{"authenticated", true}, {"reason", "ok"}})));
        steps.push_back(test::WsStep::wait(3000ms));
        for (int i = 0; i < tokens; ++i)
            steps.push_back(test::WsStep::text(
                vts_frame("mk-token", "AuthenticationTokenResponse", {{"authenticationToken", "tok"}})));
        const std::string event = vts_frame("", "HotkeyTriggeredEvent", {{"hotkeyID", "h"}, {"hotkeyAction", "x"}});
        for (int i = 0; i < count; ++i) steps.push_back(test::WsStep::text(event));
        steps.push_back(test::WsStep::text(vts_frame(
            "mk-expressions", "ExpressionStateResponse",
            {{"modelLoaded", true}, {"expressions", {{{"file", "last.exp3.json"}, {"name", "Last"}, {"active", true}}}}})));
        return steps;
    };
    return flood(
        "vtubestudio", std::move(script), "vtubestudio.json", json{{"token", "tok"}}, count,
        [](LoadHost& host) {
            return host.keys("vts.expression.last_exp3_json.active")["vts.expression.last_exp3_json.active"] == "true";
        },
        "vtubestudio.json");
}

}  // namespace
}  // namespace morvik::load

int main(int argc, char** argv) {
    using namespace morvik::load;
    driver_name() = "peer_files_load";
    std::string elite_kind;
    bool sound = false, slobs = false, vtube = false, burst = false, output = false;
    int mb = 0, seconds = 10, sounds = 4, count = 0, tokens = 1000;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--elite" && i + 1 < argc) {
            elite_kind = argv[++i];
        } else if (a == "--soundboard") {
            sound = true;
        } else if (a == "--burst") {
            burst = true;
        } else if (a == "--output") {
            output = true;
        } else if (a == "--streamlabs") {
            slobs = true;
        } else if (a == "--vts") {
            vtube = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    const std::string usage =
        "peer_files_load --elite fifo|invalid|valid [--mb N] [--seconds S] | --soundboard [--mb N] [--sounds K] [--burst] [--output] | "
        "--streamlabs [--count N] | --vts [--count N] [--tokens T]";
    parse_options(static_cast<int>(rest.size()), rest.data(), usage,
                  {{"--mb", &mb}, {"--seconds", &seconds}, {"--sounds", &sounds}, {"--count", &count},
                   {"--tokens", &tokens}});
    if (!elite_kind.empty()) return elite(elite_kind, mb ? mb : (elite_kind == "valid" ? 300 : 600), seconds);
    if (sound) return soundboard(mb ? mb : 70, sounds, burst, output);
    if (slobs) return streamlabs(count ? count : 352200);
    if (vtube) return vts(count ? count : 834000, tokens);
    die("usage: " + usage);
}
