#include "hub/deck_wait.hpp"

#include <memory>

#include "core/async.hpp"
#include "hub/hub.hpp"

namespace morvik {

boost::asio::awaitable<void> deck_generation_wait(IntegrationHub& hub, std::uint64_t seen) {
    // Following before the first look: a publish between the look and the
    // wait leaves its token on the signal.
    auto changed = std::make_shared<Signal>();
    DeckViewReceiver follow = hub.deck_channel->subscribe(changed);
    while (hub.deck_channel->read().deck_generation == seen) {
        auto wait_op = changed->wait();
        co_await std::move(wait_op);
    }
}

}  // namespace morvik
