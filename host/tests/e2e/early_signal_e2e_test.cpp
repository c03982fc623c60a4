// Stop signals that come early, to the real binary: one sent as soon as the
// host has started its threads (long before it listens) stops it cleanly
// with 0, also when whoever started it ignores SIGINT, as a script's `&`
// does; a host started with SIGHUP ignored (`nohup`) outlives the terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/fake_engine.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace morvik::test {
namespace {

using namespace std::chrono_literals;

// The threads of process `pid`.
std::size_t threads_of(int pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

std::string comm_of(int pid) {
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    return comm;
}

class EarlySignalE2e : public testing::Test {
protected:
    // The host, started through `sh` with `trap ignored` first when it is
    // given ("INT", "HUP"): the shell sets the signal to be ignored and
    // hands it on through exec, as `nohup` or a script's `&` do.
    std::unique_ptr<RunningProcess> start(const std::string& ignored = "") {
        std::vector<std::string> args = host_run_args(tmp.path(), engine.url());
        if (!ignored.empty())
            args.insert(args.begin(), {"/bin/sh", "-c", "trap '' " + ignored + "; exec \"$0\" \"$@\""});
        return std::make_unique<RunningProcess>(args, host_run_env(tmp.path()));
    }
    // Waits until the process is the host and has started its threads: the
    // first moment it can take a signal at all, long before it listens.
    static bool threads_started(int pid) {
        return eventually([pid] { return comm_of(pid) == "morvik-surface" && threads_of(pid) > 1; }, 10s,
                          std::chrono::microseconds(200));
    }

    TempDir tmp;
    FakeEngine engine;
};

TEST_F(EarlySignalE2e, AStopSignalRightAfterTheStartEndsTheHostWithZero) {
    struct Case {
        int sig;
        std::chrono::milliseconds after;
        const char* reason;
    };
    const Case cases[] = {{SIGINT, 0ms, "Ctrl-C"},           {SIGTERM, 0ms, "system shutdown"},
                          {SIGINT, 3ms, "Ctrl-C"},           {SIGTERM, 3ms, "system shutdown"},
                          {SIGINT, 10ms, "Ctrl-C"},          {SIGTERM, 20ms, "system shutdown"}};
    for (const Case& c : cases) {
        auto host = start();
        ASSERT_TRUE(threads_started(host->pid())) << host->err();
        std::this_thread::sleep_for(c.after);
        host->signal(c.sig);
        ProcessResult r = host->finish(15s);
        EXPECT_EQ(r.status, 0) << "signal " << c.sig << " after " << c.after.count() << " ms: " << r.err;
        EXPECT_NE(r.err.find(std::string("[host] shutting down (") + c.reason + ")"), std::string::npos) << r.err;
    }
}

TEST_F(EarlySignalE2e, AnEarlyCtrlCStopsAHostStartedWithCtrlCIgnored) {
    for (auto after : {0ms, 5ms, 20ms}) {
        auto host = start("INT");
        ASSERT_TRUE(threads_started(host->pid())) << host->err();
        std::this_thread::sleep_for(after);
        host->signal(SIGINT);
        ProcessResult r = host->finish(15s);
        EXPECT_EQ(r.status, 0) << after.count() << " ms: " << r.err;
        EXPECT_NE(r.err.find("[host] shutting down (Ctrl-C)"), std::string::npos) << r.err;
    }
}

TEST_F(EarlySignalE2e, AHostStartedWithHangupIgnoredOutlivesTheTerminal) {
    for (bool ignored : {true, false}) {
        auto host = start(ignored ? "HUP" : "");
        ASSERT_TRUE(host->wait_for_err("[host] listening on ws://", 15s)) << host->err();
        host->signal(SIGHUP);
        const bool stopped = host->wait_for_err("shutting down", 1500ms);
        if (!ignored) {
            // The terminal closing stops a host that takes SIGHUP.
            EXPECT_TRUE(stopped) << host->err();
            EXPECT_EQ(host->finish(15s).status, 0);
            continue;
        }
        EXPECT_FALSE(stopped) << host->err();
        EXPECT_TRUE(process_running(host->pid()));
        host->signal(SIGTERM);
        ProcessResult r = host->finish(15s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("[host] shutting down (system shutdown)"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("console window closed"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace morvik::test
