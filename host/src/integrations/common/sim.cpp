/*
 * Copies a game's shared memory, turns its fields into state values and keeps the state in step
 * with whether the game runs. `sim_memory_task` drives this: a reader passed in as `read` produces
 * pairs on a blocking thread, and the loop publishes them or resets the keys through the tree's
 * lock. The field and number helpers are free of shared state, so such a reader can use them off
 * the loop's thread.
 */
#include "integrations/common/sim.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking.hpp"
#include "hub/deck_wait.hpp"
#include "hub/hub.hpp"
#include "pc/system.hpp"

namespace morvik {

std::optional<SimBytes> shm_read(std::string_view name, uint64_t max) {
    return shared_memory_posix()->copy(name, max);
}

void sim_keys_reset(StateTree& t, std::string_view prefix, std::string_view presence) {
    for (const std::string& key : state_keys_with_prefix(t, prefix)) {
        const Json* now = state_get(t, key);
        // A key without a boolean, text and numbers included, becomes null, so its old value can't
        // outlive the game.
        state_publish(t, key, now && now->is_boolean() ? Json(false) : Json());
    }
    state_publish(t, presence, false);
}

void sim_publish(SharedState& state, const SimPairs& pairs) {
    state.with([&](StateTree& t) {
        for (const auto& [key, value] : pairs) state_publish(t, key, value);
    });
}

namespace {

template <class T>
std::optional<T> field(std::span<const unsigned char> bytes, uint64_t at) {
    // `at` is compared first so the subtraction can't wrap. With 10 bytes, a 4-byte field at 6
    // fits (10 - 6 = 4), one at 8 does not (2 left).
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) return std::nullopt;
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, bytes.data() + at, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
    T v;
    std::memcpy(&v, raw, sizeof(T));
    return v;
}

}  // namespace

std::optional<int32_t> sim_i32(std::span<const unsigned char> bytes, uint64_t at) { return field<int32_t>(bytes, at); }
std::optional<float> sim_f32(std::span<const unsigned char> bytes, uint64_t at) { return field<float>(bytes, at); }
std::optional<double> sim_f64(std::span<const unsigned char> bytes, uint64_t at) { return field<double>(bytes, at); }

Json sim_tenths(double x) {
    if (!std::isfinite(x)) return Json();
    // 2.25 becomes 22.5, rounds to 23 and gives 2.3; -2.25 gives -2.3.
    return state_number(std::round(x * 10.0) / 10.0);
}

int64_t sim_trunc(double x) {
    if (std::isnan(x)) return 0;
    // 2^63 is exact as a double; anything at or past it saturates.
    if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    // Casting a double outside the 64-bit range is undefined, so both ends are caught before the
    // cast.
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

uint64_t sim_plus_one(uint64_t n) { return n == std::numeric_limits<uint64_t>::max() ? n : n + 1; }

boost::asio::awaitable<void> sim_memory_task(std::shared_ptr<IntegrationHub> hub, std::string prefix,
                                             std::string presence, std::function<std::optional<SimPairs>()> read,
                                             std::chrono::steady_clock::duration pass) {
    boost::asio::steady_timer sleep(co_await boost::asio::this_coro::executor);
    // The host's pool of blocking threads, or one of the task's own where the
    // PC's runtime is not there (a host without PC control).
    std::shared_ptr<BlockingPool> pool = hub->pc && hub->pc->pool ? hub->pc->pool : blocking_pool_new(1);
    std::optional<bool> was_running;  // not yet known at start
    for (;;) {
        // Taken before the deck is checked, so the number given to the wait is never newer than
        // the deck that was looked at.
        const uint64_t generation = hub->deck_channel->read().deck_generation;
        if (!deck_mentions(*hub, prefix)) {
            auto wait_op = deck_generation_wait(*hub, generation);
            co_await std::move(wait_op);
            continue;
        }
        {
            std::optional<SimPairs> reading;
            try {
                // The job borrows `read` from this coroutine's frame, which stays put because the
                // job is awaited before the loop goes on.
                auto job = pool->run([&read] { return read(); });
                reading = co_await std::move(job);
            } catch (...) {
                reading.reset();  // a lost job is no reading
            }
            if (reading) {
                sim_publish(*hub->state, *reading);
                was_running = true;
            } else if (was_running != false) {
                hub->state->with([&](StateTree& t) { sim_keys_reset(t, prefix, presence); });
                was_running = false;
            }
        }
        // The sleep starts after the reading is done, so the time between readings is `pass` plus
        // the work.
        sleep.expires_after(pass);
        auto wait_op = sleep.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait_op);
    }
}

}  // namespace morvik
