#pragma once
// Runs a program to its end for end-to-end tests: its exit status and what it
// wrote on each stream.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace morvik::test {

struct ProcessResult {
    int status = -1;  // the exit status; 128 + the signal's number when a signal ended it
    std::string out;
    std::string err;
};

// Starts `args[0]` with `args` (no shell), its standard input empty, and waits
// for it. Past `timeout` the program is killed and the result says so.
ProcessResult run_process(const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A program started in the background: its standard error is collected as it
// comes, so a test can wait for a line, send a signal and then take the end.
class RunningProcess {
public:
    // Starts `args[0]` with `args` (no shell), standard input empty, with
    // `env` ("NAME=value") set over the test's own environment.
    explicit RunningProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    ~RunningProcess();  // kills the program when it still runs
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    // Waits until the standard error holds `text`; false past `timeout` or
    // when the program ended first.
    bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string err();  // what came on the standard error so far
    void signal(int sig);
    int pid() const { return pid_; }
    // Waits for the end (killing the program past `timeout`).
    ProcessResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void pump(std::chrono::milliseconds wait);
    int pid_ = -1;
    int fds_[2] = {-1, -1};
    ProcessResult result_;
    bool done_ = false;
};

// Whether process `pid` still runs (not ended, not a zombie waiting to be
// reaped).
bool process_running(int pid);

// The `morvik-surface` binary under test: the environment's MORVIK_SURFACE_BIN,
// else (for benchmark programs run by hand) "morvik-surface" beside the
// running program.
std::string surface_bin();
// The library that, preloaded into the host, stands for an older system
// (host/tests/shims/old_system.cpp): the environment's MORVIK_OLD_SYSTEM_LIB,
// or the one built beside the binary.
std::string old_system_lib();

// The real host started with `run` on loopback ports (no mDNS) for an engine
// at `engine_url`, with the data, state and window folders under `folder` and
// `deck_text` (when not empty) written there as its read-only deck; `port` is the surface port
// it says it listens on (0 when it did not say so in time). `env` ("NAME=value")
// is set over the test's own environment (a DISPLAY, for instance).
struct HostUnderTest {
    std::unique_ptr<RunningProcess> process;
    std::uint16_t port = 0;
};
HostUnderTest host_start(const std::filesystem::path& folder, const std::string& engine_url,
                         const std::string& deck_text, const std::vector<std::string>& env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
// The command line `host_start` runs (the binary first), with the same
// folders and no deck, and the variables it sets ("NAME=value").
std::vector<std::string> host_run_args(const std::filesystem::path& folder, const std::string& engine_url);
std::vector<std::string> host_run_env(const std::filesystem::path& folder);

// The resident memory of process `pid` in KiB (VmRSS), or -1.
long rss_kb(int pid);
// The CPU time (user and system) process `pid` has used so far, in
// milliseconds, or -1.
double cpu_ms(int pid);
// Process `pid`'s CPU use over `seconds` after a settle of `settle_seconds`,
// as a percentage of one core.
double cpu_share_percent(int pid, int seconds, int settle_seconds = 3);
// The threads of process `pid` that carry `name` now (their "comm").
int threads_named(int pid, const std::string& name);
// The times the threads of process `pid` have gone to sleep and been woken
// so far (voluntary context switches, summed over its threads), or -1.
long wakeups(int pid);

}  // namespace morvik::test
