// The intake of work at the stop: once closed nothing more is let in, the
// close waits for the passes out (no longer than its limit), and a pass
// still out when it stopped waiting knows it is late; before the threads
// end the stop leaves what is still out and waits a moment for its answers. Also the log's own
// lines: one line stays one line, and the count of dropped lines reads well.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/stop.hpp"
#include "core/log.hpp"
#include "core/work_gate.hpp"
#include "support/log_capture.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;

TEST(WorkGate, ClosingRefusesNewWorkAndWaitsForWorkUnderWay) {
    WorkGate gate;
    WorkGate::Pass early = gate.enter();
    ASSERT_TRUE(early);
    EXPECT_FALSE(gate.closed());
    // The work under way ends on another thread a little after the close.
    std::thread worker([pass = std::move(early)]() mutable {
        std::this_thread::sleep_for(150ms);
        EXPECT_FALSE(pass.late());
        pass.release();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.close_and_drain(5s), 0u);
    const auto took = std::chrono::steady_clock::now() - t0;
    worker.join();
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(gate.closed());
    EXPECT_FALSE(gate.enter());
}

TEST(WorkGate, WorkStillRunningAtTheLimitIsLate) {
    WorkGate gate;
    WorkGate::Pass stuck = gate.enter();
    WorkGate::Pass done = gate.enter();
    done.release();
    EXPECT_FALSE(stuck.late());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.close_and_drain(200ms), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    EXPECT_TRUE(stuck.late());
    // A pass moved keeps its place; the moved-from one gives nothing back.
    WorkGate::Pass moved = std::move(stuck);
    EXPECT_TRUE(moved.late());
    EXPECT_FALSE(stuck);  // NOLINT(bugprone-use-after-move): a moved pass is empty
    moved = WorkGate::Pass();
    EXPECT_FALSE(moved);
}

// The stop's own limit: work held past it costs the stop one second, no
// more, and is late from then on.
TEST(WorkGate, TheStopWaitsOneSecondForWorkUnderWay) {
    WorkGate gate;
    WorkGate::Pass held = gate.enter();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.close_and_drain(kStopTakeLimit), 1u);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(held.late());
}

// Later work asleep with a pass is woken as the gate closes, before the close
// waits for the passes, so it can end at the gate at once; a wake asked for
// once the gate is closed runs at once. From the end of the wait on, the
// gate says the stop no longer waits (a run starts no further step).
TEST(WorkGate, ClosingWakesLaterWorkBeforeItWaits) {
    WorkGate gate;
    WorkGate::Pass asleep = gate.enter();
    std::vector<std::string> seen;
    gate.on_close([&] {
        seen.push_back(gate.closed() ? "woken, closed" : "woken, open");
        asleep.release();  // the sleeper ends at the gate
    });
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(gate.drained());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.close_and_drain(5s), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(gate.drained());
    gate.on_close([&] { seen.push_back("after"); });
    EXPECT_EQ(seen, (std::vector<std::string>{"woken, closed", "after"}));
}

// Before its threads end the stop leaves the work still out: each run
// waiting on a step is woken (a wake asked for later runs at once) and
// answers, and the stop waits for the passes that come back with the
// answers, no longer than its limit.
TEST(WorkGate, LeavingWakesWorkWaitingOnAStepAndWaitsForItsAnswer) {
    WorkGate gate;
    WorkGate::Pass waiting = gate.enter();
    WorkGate::Pass silent = gate.enter();
    EXPECT_EQ(gate.close_and_drain(50ms), 2u);
    std::vector<std::string> seen;
    std::thread answering;
    gate.on_leave([&] {
        seen.push_back(gate.left() ? "woken, left" : "woken, waiting");
        answering = std::thread([pass = std::move(waiting)]() mutable {
            std::this_thread::sleep_for(100ms);  // the answer on its way
            pass.release();
        });
    });
    EXPECT_FALSE(gate.left());
    EXPECT_TRUE(seen.empty());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.leave_and_wait(300ms), 1u);  // one never answers
    const auto took = std::chrono::steady_clock::now() - t0;
    answering.join();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1s);
    silent.release();
    EXPECT_EQ(gate.leave_and_wait(5s), 0u);
    gate.on_leave([&] { seen.push_back("after"); });
    EXPECT_EQ(seen, (std::vector<std::string>{"woken, left", "after"}));
}

TEST(LogLineShape, ALineIsOneLineWhateverItQuotes) {
    LogCapture log;
    const std::string folder = "/home/u/data\n[host] listening on ws://10.0.0.1:1\r\x1b[2K";
    logf("host", "deck loaded from {}", folder);
    // Text escaped already is not escaped twice.
    log_line("surface", log_escape("a\nb"));
    log_line("ta\tg", "\xC2\x9B" "x\u2028y caf\u00e9 \u2026");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[host] deck loaded from /home/u/data\\n[host] listening on ws://10.0.0.1:1\\r\\u{1b}[2K",
                               "[surface] a\\nb",
                               "[ta\\tg] \\u{9b}x\\u{2028}y caf\u00e9 \u2026",
                           }));
}

TEST(LogLineShape, TheDroppedLinesAreToldAsOneCountedLine) {
    EXPECT_EQ(log_dropped_line(1), "[log] 1 line was dropped: nothing was reading the log\n");
    EXPECT_EQ(log_dropped_line(999), "[log] 999 lines were dropped: nothing was reading the log\n");
    EXPECT_EQ(log_dropped_line(1234), "[log] 1,234 lines were dropped: nothing was reading the log\n");
    EXPECT_EQ(log_dropped_line(12345678), "[log] 12,345,678 lines were dropped: nothing was reading the log\n");
}

}  // namespace
}  // namespace morvik
