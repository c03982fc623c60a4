#pragma once
// What every load driver shares: the real host started on a temporary data
// folder (settings files written first, an engine address nobody answers),
// its CPU use read from /proc over a window, and the way a driver gives up.
// A driver prints one JSON line of figures and stops by itself.
//
// The binary is MORVIK_SURFACE_BIN, else "morvik-surface" beside the driver;
// `bin_option` takes a "--bin PATH" from the command line.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <regex>
#include <sstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/ws_test_server.hpp"

namespace morvik::load {

// The driver's name at the head of its error line; set first in `main`.
inline std::string& driver_name() {
    static std::string name = "load";
    return name;
}

[[noreturn]] inline void die(const std::string& why) {
    std::cerr << driver_name() << ": " << why << "\n";
    std::exit(1);
}

// Takes "--bin PATH" at argv[i] (moving i past it); false for other words.
inline bool bin_option(int argc, char** argv, int& i) {
    if (std::string(argv[i]) != "--bin") return false;
    if (i + 1 >= argc) die("--bin needs a path");
    setenv("MORVIK_SURFACE_BIN", argv[++i], 1);
    return true;
}

// Reads "--name N" options into the numbers given, flags (options without
// a value) into the bools given, and "--bin PATH"; anything else prints
// `usage` and ends the driver.
inline void parse_options(int argc, char** argv, const std::string& usage,
                          std::initializer_list<std::pair<const char*, int*>> numbers,
                          std::initializer_list<std::pair<const char*, bool*>> flags = {}) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (bin_option(argc, argv, i)) continue;
        bool known = false;
        for (const auto& [name, flag] : flags)
            if (a == name) *flag = known = true;
        for (const auto& [name, number] : numbers)
            if (!known && a == name && i + 1 < argc) {
                *number = std::stoi(argv[++i]);
                known = true;
            }
        if (!known) die("usage: " + usage);
    }
}

// A line of /proc/<pid>/status ("VmRSS", "VmHWM"), in MB; -1 when not there.
inline double status_mb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return -1;
}

// The host's CPU use from the moment this is made, as a share of one core.
class CpuMeter {
public:
    explicit CpuMeter(int pid) : pid_(pid), cpu0_(test::cpu_ms(pid)), t0_(std::chrono::steady_clock::now()) {}
    double percent() const {
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
        return wall > 0 ? (test::cpu_ms(pid_) - cpu0_) / wall * 100.0 : 0.0;
    }
    double cpu_ms() const { return test::cpu_ms(pid_) - cpu0_; }

private:
    int pid_;
    double cpu0_;
    std::chrono::steady_clock::time_point t0_;
};

// Process `pid`'s CPU over `window`, as a share of one core.
inline double cpu_percent(int pid, std::chrono::milliseconds window) {
    CpuMeter meter(pid);
    std::this_thread::sleep_for(window);
    return meter.percent();
}

// The real host (`run`), stopped with SIGINT when this goes.
class LoadHost {
public:
    // `files` are (name, text) pairs written into the data folder first;
    // a name may hold a subfolder ("sounds/a.wav").
    explicit LoadHost(const std::vector<std::pair<std::string, std::string>>& files = {},
                      const std::string& deck = "", const std::vector<std::string>& env = {}) {
        std::filesystem::create_directories(data());
        for (const auto& [name, text] : files) {
            std::filesystem::create_directories((data() / name).parent_path());
            std::ofstream(data() / name) << text;
        }
        host_ = test::host_start(tmp_.path(), "ws://127.0.0.1:" + std::to_string(test::unused_local_port()), deck,
                                 env);
        if (host_.port == 0) die("the host did not start: " + host_.process->err());
    }
    ~LoadHost() {
        host_.process->signal(SIGINT);
        (void)host_.process->finish();
    }
    LoadHost(const LoadHost&) = delete;
    LoadHost& operator=(const LoadHost&) = delete;

    std::filesystem::path data() const { return tmp_.path() / "data"; }
    int pid() const { return host_.process->pid(); }
    std::uint16_t port() const { return host_.port; }
    test::RunningProcess& process() { return *host_.process; }
    double rss_mb() const { return static_cast<double>(test::rss_kb(pid())) / 1024.0; }
    // Takes the host's log off its pipe, so a long run never blocks it.
    void drain() { (void)host_.process->err(); }
    // The command line against this host (`state`, `act`, ...).
    test::ProcessResult cli(std::vector<std::string> args) const {
        args.insert(args.begin(), test::surface_bin());
        args.insert(args.end(), {"--host", "127.0.0.1:" + std::to_string(port())});
        return test::run_process(args);
    }
    // The host's state keys under `prefix` and their values as JSON text,
    // as the command line prints them.
    std::map<std::string, std::string> keys(const std::string& prefix) const {
        std::map<std::string, std::string> out;
        std::istringstream lines(cli({"state", prefix}).out);
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find(" = ");
            if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 3);
        }
        return out;
    }

private:
    TempDir tmp_;
    test::HostUnderTest host_;
};

// The real host (`run --lan`) on the data folder under `folder` (its files
// written there first), its LAN listener on loopback; killed when this goes
// unless the driver stopped it.
class LanLoadHost {
public:
    explicit LanLoadHost(const std::filesystem::path& folder) : process_(lan_args(folder), test::host_run_env(folder)) {
        if (!process_.wait_for_err("[host] listening on ws://")) die("the host did not start: " + process_.err());
        std::smatch m;
        const std::string err = process_.err();
        if (!std::regex_search(err, m, std::regex(R"(\[lan\] listening on 127\.0\.0\.1:([0-9]+))")))
            die("no LAN listener: " + err);
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    test::RunningProcess& process() { return process_; }
    std::uint16_t port() const { return port_; }

private:
    static std::vector<std::string> lan_args(const std::filesystem::path& folder) {
        auto args = test::host_run_args(folder, "ws://127.0.0.1:" + std::to_string(test::unused_local_port()));
        args.insert(args.end(), {"--lan", "--lan-listen", "127.0.0.1:0"});
        return args;
    }
    test::RunningProcess process_;
    std::uint16_t port_ = 0;
};

}  // namespace morvik::load
