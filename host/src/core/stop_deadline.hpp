#pragma once
// The deadline of the program's stop. Past it, every thread the stop is
// still waiting for (held, say, by a library call into a server that no
// longer answers) is named in the log, and the process ends there and then:
// nothing that thread may still touch is destroyed, since nothing is.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvik {

class StopDeadline {
public:
    using Clock = std::chrono::steady_clock;
    using Why = std::function<std::string()>;

    // Starts the watch: `limit` from now, the names go to the log ("[host]
    // the MIDI reader did not end within 3 s: the JACK server is not
    // answering; ending anyway") and `end` runs on the watch's own thread.
    // The program's `end` never returns (`stop_end_now`).
    StopDeadline(Clock::duration limit, std::function<void()> end);
    // The stop ended in time: the watch ends with it.
    ~StopDeadline();
    StopDeadline(const StopDeadline&) = delete;
    StopDeadline& operator=(const StopDeadline&) = delete;

    // The step the stop is waiting on now (`what` names it, with its article:
    // "the run time's threads"); past the deadline it is named when no
    // watched thread is held.
    void stage(std::string what, Why why = {});
    // A thread asked to end, watched from here on: past the deadline it is
    // named while `ended` says it has not ended, whatever the stop waits on
    // then. `why`, when given, tells what holds it (empty: nothing known).
    void watch(std::string what, std::function<bool()> ended, Why why = {});

private:
    struct Watched {
        std::string what;
        std::function<bool()> ended;
        Why why;
    };
    void run(Clock::time_point at);
    void name(const std::string& what, const Why& why) const;

    const double seconds_;
    std::function<void()> end_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool over_ = false;
    std::string stage_;
    Why stage_why_;
    std::vector<Watched> watched_;
    std::thread thread_;
};

// How long the end of the program waits for its last log lines to be
// written: a log nobody reads never holds the end longer.
inline constexpr std::chrono::milliseconds kStopEndLogFlush{500};

// Ends the process with `status` at once: the log (within
// `kStopEndLogFlush`) and standard output are flushed, and
// no destructor or exit handler runs (they would wait for, or pull from
// under, a thread the stop could not end).
[[noreturn]] void stop_end_now(int status);

}  // namespace morvik
