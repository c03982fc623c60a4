#pragma once
// The iRacing reader: four passes a second while the deck mentions "ir.".
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "integrations/iracing/keys.hpp"

namespace morvik {

struct IntegrationHub;

boost::asio::awaitable<void> iracing_task(std::shared_ptr<IntegrationHub> hub,
                                          std::string memory = std::string(kIracingMemoryName),
                                          std::chrono::steady_clock::duration pass = kSimMemoryPass);

}  // namespace morvik
