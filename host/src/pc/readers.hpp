#pragma once
// The plain threads of the background readers (clock, statistics, now
// playing): each is named and kept among the hub's threads, which the host's
// end stops and joins.
#include <chrono>
#include <functional>
#include <stop_token>

#include "core/thread_group.hpp"

namespace morvik {

struct IntegrationHub;

// How long a reader whose keys the deck does not name sleeps at most; a new
// deck wakes it at once.
inline constexpr auto kReaderUnneededLook = std::chrono::minutes(1);

// Starts `body` among `hub`'s threads with that name (at most 15 bytes); a
// thread that cannot be started is given up without a message.
void reader_thread_start(IntegrationHub& hub, const char* name, std::function<void(std::stop_token)> body);

}  // namespace morvik
