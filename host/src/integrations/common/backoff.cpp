/*
 * Coroutine waits that end at a deadline, on a change, or on whichever comes first. Where a
 * revision counter is given, the signal only wakes the waiter and the counter decides, so a stray
 * wake is harmless and a move made before the wait began is still seen.
 */
#include "integrations/common/backoff.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async.hpp"

namespace morvik {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<bool> backoff_wait(std::chrono::milliseconds d, std::function<bool()> changed) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        // Asked before the clock, so a change wins even when `d` is zero; an empty function is
        // passed over.
        if (changed && changed()) co_return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= until) co_return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        // The last step is cut to the time left: 250 ms sleeps about 100, 100 and 50.
        auto sleep_op = async_sleep(left < kBackoffStep ? left : kBackoffStep);
        co_await std::move(sleep_op);
    }
}

boost::asio::awaitable<bool> backoff_wait(std::chrono::milliseconds d, const std::atomic<uint64_t>& revision,
                                          uint64_t seen, std::shared_ptr<Signal> changed) {
    if (revision.load() != seen) co_return true;
    auto ex = co_await boost::asio::this_coro::executor;
    // Set once, outside the loop, so wakes that bring no new revision do not push the deadline
    // back.
    boost::asio::steady_timer limit(ex, d);
    for (;;) {
        // A stale token on the signal (a change seen before this wait) only
        // makes the loop look once more.
        auto woken = changed->wait();
        auto timed = limit.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto either = std::move(woken) || std::move(timed);
        auto got = co_await std::move(either);
        // Read before the index, so a move that lands together with the timeout still counts as a
        // change.
        if (revision.load() != seen) co_return true;
        if (got.index() == 1) co_return false;
    }
}

boost::asio::awaitable<bool> changed_wait_for(std::shared_ptr<Signal> changed, std::chrono::steady_clock::duration d) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer limit(ex, d);
    auto woken = changed->wait();
    auto timed = limit.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto either = std::move(woken) || std::move(timed);
    auto got = co_await std::move(either);
    // Index 0 is the left operand, the signal; no counter is checked here, so any wake counts.
    co_return got.index() == 0;
}

boost::asio::awaitable<void> revision_wait(const std::atomic<uint64_t>& revision, uint64_t seen,
                                           std::shared_ptr<Signal> changed) {
    while (revision.load() == seen) {
        auto wait_op = changed->wait();
        co_await std::move(wait_op);
    }
}

}  // namespace morvik
