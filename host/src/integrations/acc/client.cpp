/*
 * Hands the shared simulator task a reader that copies both pages and decodes the copies, giving
 * nothing when a page is missing or too short.
 */
#include "integrations/acc/client.hpp"

namespace morvik {

boost::asio::awaitable<void> acc_poll_task(std::shared_ptr<IntegrationHub> hub, AccPages pages,
                                           std::chrono::steady_clock::duration pass) {
    auto read = [pages]() -> std::optional<SimPairs> {
        auto copy = acc_open(pages);
        if (!copy) return std::nullopt;
        return acc_read(copy->physics, copy->graphics);
    };
    auto task = sim_memory_task(std::move(hub), "acc.", "acc.running", read, pass);
    co_await std::move(task);
}

}  // namespace morvik
