#pragma once
// The program's end, in one place: the order in which a run of the host
// stops, stage by stage, under one deadline (see `program_stop`).
#include <chrono>
#include <functional>
#include <memory>

#include "core/error.hpp"
#include "platform/console_signals.hpp"

namespace morvik {

struct IntegrationHub;
class StopDeadline;

// How long the stop waits for the threads once the saves are written.
inline constexpr std::chrono::seconds kStopDeadline{3};
// How long the stop waits for the presses and requests under way before
// the last save.
inline constexpr std::chrono::seconds kStopTakeLimit{1};
// How long the stop, once it leaves the presses and requests still running
// (each stops waiting for its step under way and answers by what it did),
// waits for their answers to be written to their surfaces.
inline constexpr std::chrono::milliseconds kStopAnswerLimit{500};

// What `run` hands the stop as soon as it has it.
struct HostEnd {
    // The console events, taken until the contexts go: a second Ctrl-C
    // does not cut the saves short.
    std::unique_ptr<ConsoleSignals> signals;
    std::shared_ptr<IntegrationHub> hub;
    // Says goodbye on the network (the mDNS record), when there is one.
    std::function<void()> mdns_goodbye;
    // Set when a console event ended the serve loop: the PC is left as the
    // host found it and the goodbye said. An error ends the run as it is.
    bool clean = false;
};

// The run time as the program entry built it.
struct RuntimeEnd {
    // Every context stopped, each thread that runs one joined.
    std::function<void()> stop_threads;
    // Every context shut down (its tasks destroyed), then each destroyed.
    std::function<void()> shut_down;
};

// Ends the program once its main body has returned `outcome`: runs the
// stop in its order and returns the exit status (0, or 1 with the error
// written on standard error). Past the deadline it does not return.
int program_stop(RuntimeEnd runtime, HostEnd host, Status outcome);

// The stop's stage for everything the start phase and the readers started
// outside the run time's contexts (see stop.cpp). Each is joined, but for
// the system's name service's threads still in a call (they cannot be
// cancelled, and touch nothing the stop ends); when it returns nothing else
// of them runs. Run once the run time's threads have ended and before its
// contexts shut down.
void stop_phase(IntegrationHub& hub, StopDeadline& deadline);

}  // namespace morvik
