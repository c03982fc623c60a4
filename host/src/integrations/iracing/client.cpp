/*
 * Hands the shared memory-polling task the "ir." prefix, the running key and a reader that, on
 * each call, opens a new copy of the memory and parses it.
 */
#include "integrations/iracing/client.hpp"

namespace morvik {

boost::asio::awaitable<void> iracing_task(std::shared_ptr<IntegrationHub> hub, std::string memory,
                                          std::chrono::steady_clock::duration pass) {
    auto read = [memory]() -> std::optional<SimPairs> {
        auto copy = iracing_open(memory);
        if (!copy) return std::nullopt;
        return iracing_read(*copy);
    };
    auto task = sim_memory_task(std::move(hub), "ir.", "ir.running", read, pass);
    co_await std::move(task);
}

}  // namespace morvik
