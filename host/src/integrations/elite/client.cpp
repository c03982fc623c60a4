#include "integrations/elite/client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking.hpp"
#include "hub/deck_wait.hpp"
#include "hub/hub.hpp"
#include "integrations/common/watched_file.hpp"
#include "pc/system.hpp"

namespace morvik {

boost::asio::awaitable<void> elite_poll_task(std::shared_ptr<IntegrationHub> hub, EliteSources sources,
                                             std::chrono::steady_clock::duration pass) {
    using Clock = std::chrono::steady_clock;
    boost::asio::steady_timer sleep(co_await boost::asio::this_coro::executor);
    std::shared_ptr<BlockingPool> pool = hub->pc && hub->pc->pool ? hub->pc->pool : blocking_pool_new(1);
    bool running = false;
    // In the past, so the first pass looks for the game at once.
    Clock::time_point last_check = Clock::now() - std::chrono::seconds(60);
    // The file is read on the blocking pool, never here: a FIFO with no
    // writer would hold this thread in its open, and a huge file would hold
    // it in the read. Only the pairs last published are kept, not the text.
    auto status_file = std::make_shared<WatchedFile>("elite", kEliteStatusMost);
    std::optional<SimPairs> last_pairs;
    for (;;) {
        const uint64_t generation = hub->deck_channel->read().deck_generation;
        if (!deck_mentions(*hub, "elite.")) {
            // Nothing to read until a deck names the keys.
            auto wait_op = deck_generation_wait(*hub, generation);
            co_await std::move(wait_op);
            continue;
        }
        if (Clock::now() - last_check >= kEliteProcessCheck) {
            last_check = Clock::now();
            try {
                auto job = pool->run(sources.running);
                running = co_await std::move(job);
            } catch (...) {
                running = false;
            }
            hub->state->with([&](StateTree& t) {
                if (running) {
                    state_publish(t, "elite.running", true);
                } else {
                    sim_keys_reset(t, "elite.", "elite.running");
                }
            });
            if (!running) last_pairs.reset();
        }
        if (running) {
            std::optional<SimPairs> pairs;
            try {
                auto job = pool->run([paths = sources.paths, status_file]() -> std::optional<SimPairs> {
                    std::optional<ElitePaths> found = paths();
                    if (!found) return std::nullopt;
                    std::optional<std::string> text = status_file->read(found->journal / "Status.json");
                    if (!text) return std::nullopt;
                    return elite_status_of(*text);
                });
                pairs = co_await std::move(job);
            } catch (...) {
                pairs.reset();
            }
            if (pairs && (!last_pairs || *last_pairs != *pairs)) {
                sim_publish(*hub->state, *pairs);
                last_pairs = std::move(pairs);
            }
        }
        sleep.expires_after(pass);
        auto wait_op = sleep.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait_op);
    }
}

}  // namespace morvik
