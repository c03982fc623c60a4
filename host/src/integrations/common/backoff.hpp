#pragma once
// The reconnect back-off of the integration clients. It starts at 1,000 ms;
// a pass that ended with an error doubles it (to at most 10,000 ms) before
// the wait, so consecutive failures wait 2, 4, 8, 10, 10 ... seconds; a
// successful connection does not reset it; a pass that ended because the
// settings changed resets it and skips the wait. The wait runs in 100 ms
// steps and ends early when the settings revision moves.
//
// Use, in a client's loop:
//   Backoff backoff;                          // or Backoff{start, most} for a Part's own variant
//   ... one pass ...
//   if (failed) backoff.failed(); else backoff.reset();
//   auto wait_op = backoff_wait(backoff.delay(), handle->revision, seen_revision);
//   co_await std::move(wait_op);
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace morvik {

inline constexpr std::chrono::milliseconds kBackoffStart{1000};
inline constexpr std::chrono::milliseconds kBackoffMost{10000};
inline constexpr std::chrono::milliseconds kBackoffStep{100};

class Backoff {
public:
    Backoff() = default;
    Backoff(std::chrono::milliseconds start, std::chrono::milliseconds most) : start_(start), most_(most), now_(start) {}

    std::chrono::milliseconds delay() const { return now_; }
    // After a pass that ended with an error: doubles, to at most the cap.
    void failed() { now_ = now_ * 2 > most_ ? most_ : now_ * 2; }
    // After a pass that ended because the settings changed.
    void reset() { now_ = start_; }

private:
    std::chrono::milliseconds start_ = kBackoffStart;
    std::chrono::milliseconds most_ = kBackoffMost;
    std::chrono::milliseconds now_ = kBackoffStart;
};

// Waits `d` in 100 ms steps, looking at `changed` before each step; true when
// it ended early because `changed` said so (at once when it already does).
boost::asio::awaitable<bool> backoff_wait(std::chrono::milliseconds d, std::function<bool()> changed);
// The same, ending early once `revision` no longer holds `seen`. The counter
// must outlive the wait (it lives in the integration's handle).
boost::asio::awaitable<bool> backoff_wait(std::chrono::milliseconds d, const std::atomic<uint64_t>& revision,
                                          uint64_t seen);

}  // namespace morvik
