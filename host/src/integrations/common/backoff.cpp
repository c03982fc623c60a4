#include "integrations/common/backoff.hpp"

#include "core/async.hpp"

namespace morvik {

boost::asio::awaitable<bool> backoff_wait(std::chrono::milliseconds d, std::function<bool()> changed) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        if (changed && changed()) co_return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= until) co_return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        auto sleep_op = async_sleep(left < kBackoffStep ? left : kBackoffStep);
        co_await std::move(sleep_op);
    }
}

boost::asio::awaitable<bool> backoff_wait(std::chrono::milliseconds d, const std::atomic<uint64_t>& revision,
                                          uint64_t seen) {
    const std::atomic<uint64_t>* counter = &revision;
    auto wait_op = backoff_wait(d, std::function<bool()>([counter, seen] { return counter->load() != seen; }));
    co_return co_await std::move(wait_op);
}

}  // namespace morvik
