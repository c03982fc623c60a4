#include "integrations/elite/client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "core/json.hpp"
#include "hub/deck_wait.hpp"
#include "hub/hub.hpp"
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
    std::optional<std::string> last_text;
    for (;;) {
        const uint64_t generation = hub->deck_channel->read().deck_generation;
        if (!deck_mentions(*hub, "elite.")) {
            // Nothing to read until a deck names the keys.
            auto wait_op = deck_generation_wait(*hub, generation);
            co_await std::move(wait_op);
            continue;
        }
        {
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
                if (!running) last_text.reset();
            }
            if (running) {
                if (auto paths = sources.paths()) {
                    auto text = read_file(paths->journal / "Status.json");
                    if (text && utf8_valid(*text) && (!last_text || *last_text != *text)) {
                        if (auto status = json_try_parse(*text)) {
                            sim_publish(*hub->state, elite_status_parse(*status));
                            last_text = std::move(*text);
                        }
                    }
                }
            }
        }
        sleep.expires_after(pass);
        auto wait_op = sleep.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait_op);
    }
}

}  // namespace morvik
