#pragma once
// A background task whose keys the deck does not name has nothing to do
// until a new deck comes: it sleeps here instead of looking again on a timer.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace morvik {

struct IntegrationHub;

// Sleeps until the deck channel holds a generation other than `seen` (at
// once when it already does). The hub must outlive the wait.
boost::asio::awaitable<void> deck_generation_wait(IntegrationHub& hub, std::uint64_t seen);

}  // namespace morvik
