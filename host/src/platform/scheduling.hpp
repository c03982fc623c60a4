#pragma once
// The scheduler's turns for the host's threads.

namespace morvik {

// Asks the scheduler for short turns for the calling thread and every thread
// it starts afterwards (they inherit it), so it is called before the run
// time's threads start. A thread that wakes with a press to answer then runs
// once the thread on its processor has had a short turn, instead of after a
// whole default turn (3 ms on an eight-processor PC) of each busy program
// there: on two processors busy with a peer's flood and the program sending
// it, that was most of a press's delay. A thread's share of the processors
// stays what it was. A thread of any class but the normal one (one the user
// set so on purpose) keeps its turns. False when the kernel refused;
// kernels before per-thread turns (Linux 6.12) take the call and keep their
// own.
bool scheduler_short_turns();

// While it lives, the calling thread has the kernel's default turn again,
// when the host had asked for short ones: a program started from this thread
// (and every program that one starts) then runs as one started from the
// user's shell does, rather than ahead of the user's other programs with the
// host's short turns. Its class and priority are the host's, as the shell
// that started the host gave them. The thread's own short turns come back
// at its end.
class SchedulerDefaultTurns {
public:
    SchedulerDefaultTurns();
    ~SchedulerDefaultTurns();
    SchedulerDefaultTurns(const SchedulerDefaultTurns&) = delete;
    SchedulerDefaultTurns& operator=(const SchedulerDefaultTurns&) = delete;

private:
    bool restore_ = false;
};

}  // namespace morvik
