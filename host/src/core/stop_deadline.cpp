/*
 * Runs one thread that sleeps until the deadline passes or the destructor wakes it, whichever
 * comes first. Meanwhile the stopping side reports through `stage` and `watch`, which only store
 * under `mu_`. Past the deadline `run` asks the watched entries, names what still holds the stop
 * and calls `end_`.
 */
#include "core/stop_deadline.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/log.hpp"

namespace morvik {

StopDeadline::StopDeadline(Clock::duration limit, std::function<void()> end)
    : seconds_(std::chrono::duration<double>(limit).count()), end_(std::move(end)) {
    const Clock::time_point at = Clock::now() + limit;
    thread_ = std::thread([this, at] { run(at); });
    pthread_setname_np(thread_.native_handle(), "stop-deadline");
}

StopDeadline::~StopDeadline() {
    {
        std::lock_guard lk(mu_);
        // Set under the lock, so `run` either sees it before it sleeps or is already waiting when
        // the wake-up comes.
        over_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void StopDeadline::stage(std::string what, Why why) {
    std::lock_guard lk(mu_);
    stage_ = std::move(what);
    stage_why_ = std::move(why);
}

void StopDeadline::watch(std::string what, std::function<bool()> ended, Why why) {
    std::lock_guard lk(mu_);
    watched_.push_back(Watched{std::move(what), std::move(ended), std::move(why)});
}

void StopDeadline::name(const std::string& what, const Why& why) const {
    const std::string held_by = why ? why() : std::string();
    log_line("host", fmt::format("{} did not end within {:g} s{}{}; ending anyway", what, seconds_,
                                 held_by.empty() ? "" : ": ", held_by));
}

void StopDeadline::run(Clock::time_point at) {
    {
        std::unique_lock lk(mu_);
        // True when `over_` is set, even right at the deadline: a stop that just made it ends
        // quietly.
        if (cv_.wait_until(lk, at, [&] { return over_; })) return;
        bool named = false;
        // `ended` and `why` run with `mu_` held: one that called `stage` or `watch` would wait on
        // its own thread for ever.
        for (const Watched& w : watched_) {
            if (w.ended()) continue;
            name(w.what, w.why);
            named = true;
        }
        if (!named) name(stage_.empty() ? std::string("the stop") : stage_, stage_why_);
    }
    end_();
}

void stop_end_now(int status) {
    // The lines naming what held the stop go out first, unless nobody reads
    // them.
    log_flush(kStopEndLogFlush);
    std::fflush(stdout);
    ::_exit(status);
}

}  // namespace morvik
