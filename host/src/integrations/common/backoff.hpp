#pragma once
// The reconnect back-off of the integration clients. It starts at 1,000 ms;
// a pass that ended with an error doubles it (to at most 10,000 ms) before
// the wait, so consecutive failures wait 2, 4, 8, 10, 10 ... seconds; a
// successful connection does not reset it; a pass that ended because the
// settings changed resets it and skips the wait. The wait ends early, at
// once, when the settings revision moves: the counter's owner notifies a
// `Signal` after each move, so a waiting client sleeps until its time is up
// or its settings change, and wakes for nothing else.
//
// Use, in a client's loop:
//   Backoff backoff;                          // or Backoff{start, most} for a Part's own variant
//   ... one pass ...
//   if (failed) backoff.failed(); else backoff.reset();
//   auto wait_op = backoff_wait(backoff.delay(), cell.revision_counter(), seen_revision, cell.changed());
//   co_await std::move(wait_op);
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace morvik {

class Signal;  // core/async

inline constexpr std::chrono::milliseconds kBackoffStart{1000};
inline constexpr std::chrono::milliseconds kBackoffMost{10000};
inline constexpr std::chrono::milliseconds kBackoffStep{100};
// After a connection the application ended by sending a message longer than
// the host takes: the next attempt would fail the same way until the user
// changes something there, so it waits this long (or for a settings save).
inline constexpr std::chrono::milliseconds kBackoffTooBig = std::chrono::minutes(5);

class Backoff {
public:
    Backoff() = default;
    Backoff(std::chrono::milliseconds start, std::chrono::milliseconds most) : start_(start), most_(most), now_(start) {}

    std::chrono::milliseconds delay() const { return now_; }
    // After a pass that ended with an error: doubles, to at most the cap.
    void failed() { now_ = now_ * 2 > most_ ? most_ : now_ * 2; }
    // After a pass ended by a message too big: the next wait is kBackoffTooBig;
    // a failure after it waits the usual most.
    void too_big() { now_ = kBackoffTooBig; }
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
// The same, ending early once `revision` no longer holds `seen`; `changed`
// must be notified after every move of the counter. The counter must
// outlive the wait (it lives in the integration's handle).
boost::asio::awaitable<bool> backoff_wait(std::chrono::milliseconds d, const std::atomic<uint64_t>& revision,
                                          uint64_t seen, std::shared_ptr<Signal> changed);
// Sleeps until `revision` no longer holds `seen` (at once when it already
// does), woken through `changed` as above.
boost::asio::awaitable<void> revision_wait(const std::atomic<uint64_t>& revision, uint64_t seen,
                                           std::shared_ptr<Signal> changed);
// Waits until `changed` is notified (true) or `d` has passed (false).
boost::asio::awaitable<bool> changed_wait_for(std::shared_ptr<Signal> changed, std::chrono::steady_clock::duration d);

}  // namespace morvik
