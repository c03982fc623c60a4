#include "platform/scheduling.hpp"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace morvik {

namespace {

// The shortest turn the kernel grants a thread of the normal class.
constexpr std::chrono::microseconds kShortTurn{100};

// `struct sched_attr` as the kernel first took it (later kernels take this
// size too).
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;  // a normal thread's turn, in ns
    std::uint64_t deadline;
    std::uint64_t period;
};

constexpr std::uint64_t kShortTurnNs = static_cast<std::uint64_t>(std::chrono::nanoseconds(kShortTurn).count());

// Set once the host's threads have short turns.
std::atomic<bool> g_short_turns{false};

// Sets the calling thread's turn (0: the kernel's default), its class and
// priority kept; false when it is of another class or the kernel refused.
bool turn_set(std::uint64_t runtime_ns) {
    SchedAttr a{};
    if (::syscall(SYS_sched_getattr, 0, &a, static_cast<unsigned>(sizeof a), 0u) != 0) return false;
    if (a.policy != SCHED_OTHER) return false;
    a.size = sizeof a;
    a.flags = 0;
    a.runtime = runtime_ns;
    return ::syscall(SYS_sched_setattr, 0, &a, 0u) == 0;
}

}  // namespace

bool scheduler_short_turns() {
    if (!turn_set(kShortTurnNs)) return false;
    g_short_turns.store(true);
    return true;
}

SchedulerDefaultTurns::SchedulerDefaultTurns() {
    if (g_short_turns.load()) restore_ = turn_set(0);
}

SchedulerDefaultTurns::~SchedulerDefaultTurns() {
    if (restore_) (void)turn_set(kShortTurnNs);
}

}  // namespace morvik
