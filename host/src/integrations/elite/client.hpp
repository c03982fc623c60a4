#pragma once
// The Elite Dangerous reader: twice a second while the deck mentions
// "elite.", with a look for the game's process every 5 seconds and
// Status.json read only while it runs.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "integrations/elite/keys.hpp"

namespace morvik {

struct IntegrationHub;

inline constexpr std::chrono::milliseconds kElitePass{500};
inline constexpr std::chrono::seconds kEliteProcessCheck{5};
// The largest Status.json read: the game's own are a few KB.
inline constexpr std::size_t kEliteStatusMost = 1024 * 1024;

// What the task reads from outside, so tests can stand in for the game.
struct EliteSources {
    std::function<bool()> running = elite_is_running;
    std::function<std::optional<ElitePaths>()> paths = [] { return elite_paths(); };
};

boost::asio::awaitable<void> elite_poll_task(std::shared_ptr<IntegrationHub> hub, EliteSources sources = {},
                                             std::chrono::steady_clock::duration pass = kElitePass);

}  // namespace morvik
