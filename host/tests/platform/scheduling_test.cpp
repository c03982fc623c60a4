#include "platform/scheduling.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

using namespace morvik;

namespace {

struct TurnAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};

TurnAttr turn_attr_now() {
    TurnAttr a{};
    EXPECT_EQ(::syscall(SYS_sched_getattr, 0, &a, static_cast<unsigned>(sizeof a), 0u), 0);
    return a;
}

}  // namespace

// The thread that asks gets the kernel's shortest turn of 0.1 ms, and the
// threads it starts afterwards inherit it, so one call before the run time
// starts covers every thread; its priority is left as it was.
TEST(Scheduling, ShortTurnsReachTheThreadsStartedAfter) {
    std::thread asker([] {
        const TurnAttr before = turn_attr_now();
        ASSERT_TRUE(scheduler_short_turns());
        const TurnAttr after = turn_attr_now();
        if (after.runtime == before.runtime && before.runtime != 100'000u)
            GTEST_SKIP() << "this kernel keeps its own turns (per-thread turns came with Linux 6.12)";
        EXPECT_EQ(after.runtime, 100'000u);
        EXPECT_EQ(after.nice, before.nice);
        EXPECT_EQ(after.policy, static_cast<std::uint32_t>(SCHED_OTHER));
        std::uint64_t child = 0;
        std::thread([&child] { child = turn_attr_now().runtime; }).join();
        EXPECT_EQ(child, 100'000u);
    });
    asker.join();
}

// A program is started from a thread that has the kernel's default turn for
// the while, as a shell's programs have; the thread's short turn comes back
// after, its priority untouched throughout.
TEST(Scheduling, DefaultTurnsForTheWhileAndShortOnesAfter) {
    std::thread asker([] {
        const TurnAttr before = turn_attr_now();
        ASSERT_TRUE(scheduler_short_turns());
        if (turn_attr_now().runtime != 100'000u)
            GTEST_SKIP() << "this kernel keeps its own turns (per-thread turns came with Linux 6.12)";
        {
            SchedulerDefaultTurns turns;
            const TurnAttr during = turn_attr_now();
            EXPECT_EQ(during.runtime, before.runtime);
            EXPECT_EQ(during.nice, before.nice);
            std::uint64_t child = 0;
            std::thread([&child] { child = turn_attr_now().runtime; }).join();
            EXPECT_EQ(child, before.runtime);
        }
        EXPECT_EQ(turn_attr_now().runtime, 100'000u);
        EXPECT_EQ(turn_attr_now().nice, before.nice);
    });
    asker.join();
}
