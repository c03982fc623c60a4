// The stop's deadline: a stop that ends in time leaves no trace; past it,
// each watched thread still held is named with what holds it, or else the
// stage the stop waits on, and the process's end runs once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/stop_deadline.hpp"
#include "support/log_capture.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;

// The deadline leaves its scope after about 50 ms of its 300, so neither the callback nor a log
// line may follow.
TEST(StopDeadline, AStopThatEndsInTimeNamesNothing) {
    LogCapture log;
    std::atomic<int> ended{0};
    {
        StopDeadline deadline(300ms, [&] { ++ended; });
        deadline.stage("the readers");
        // This thread never counts as ended, so it would be named if the deadline ran out.
        deadline.watch("the MIDI reader", [] { return false; }, [] { return std::string("held"); });
        std::this_thread::sleep_for(50ms);
    }
    // Waits until about 450 ms after the start, past the 300 ms limit, so an end that still ran
    // late would be seen.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(ended.load(), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST(StopDeadline, PastItTheHeldAreNamedAndTheEndRunsOnce) {
    const std::string jack = "the JACK server is not answering";
    struct Case {
        const char* name;
        bool midi_ended, mcu_ended;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"one held", false, true,
         {"[host] the MIDI reader did not end within 0.2 s: the JACK server is not answering; ending anyway"}},
        {"both held, in the order watched", false, false,
         {"[host] the MIDI reader did not end within 0.2 s: the JACK server is not answering; ending anyway",
          "[host] the Mackie Control link did not end within 0.2 s; ending anyway"}},
        {"none held: the stage", true, true, {"[host] the soundboard did not end within 0.2 s; ending anyway"}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::atomic<int> ended{0};
        const auto t0 = std::chrono::steady_clock::now();
        // Declared outside the deadline's scope because the callback writes it by reference; it is
        // read once that scope has closed.
        std::chrono::steady_clock::duration took{};
        {
            StopDeadline deadline(200ms, [&] {
                took = std::chrono::steady_clock::now() - t0;
                ++ended;
            });
            deadline.watch("the MIDI reader", [&] { return c.midi_ended; }, [&] { return jack; });
            // Watched without a text for what holds it, so its line goes straight from the time to
            // "ending anyway".
            deadline.watch("the Mackie Control link", [&] { return c.mcu_ended; });
            // Set in each case, but named only when both watched threads have ended.
            deadline.stage("the soundboard");
            std::this_thread::sleep_for(500ms);
        }
        EXPECT_EQ(ended.load(), 1) << c.name;
        EXPECT_GE(took, 200ms) << c.name;
        // The scope stays open for 500 ms, so an end before 450 ms came from the 200 ms limit and
        // not from the deadline's destruction.
        EXPECT_LT(took, 450ms) << c.name;
        EXPECT_EQ(log.lines(), c.lines) << c.name;
    }
}

}  // namespace
}  // namespace morvik
