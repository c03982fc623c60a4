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

}  // namespace morvik
