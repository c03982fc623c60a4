#pragma once
// The Assetto Corsa Competizione reader: four passes a second while the deck
// mentions "acc.".
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "integrations/acc/keys.hpp"

namespace morvik {

struct IntegrationHub;

boost::asio::awaitable<void> acc_poll_task(std::shared_ptr<IntegrationHub> hub, AccPages pages = {},
                                           std::chrono::steady_clock::duration pass = kSimMemoryPass);

}  // namespace morvik
