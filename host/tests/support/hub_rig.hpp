#pragma once
// A hub over a fresh state tree whose engine link is only a command queue
// that the test drains itself; the engine counts as connected.
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "engine/engine_runner.hpp"
#include "hub/hub.hpp"

namespace morvik {

inline std::pair<HubHandle, ChannelReceiver<EngineCommand>> hub_with_engine_queue(boost::asio::any_io_executor ex) {
    auto [tx, rx] = make_channel<EngineCommand>(ex, kEngineCommandCapacity);
    StateHandle state = state_handle_new();
    EngineContext engine;
    engine.state = state;
    engine.commands = std::move(tx);
    engine.pending = std::make_shared<RequestMap<AnswerSender<Json>>>();
    HubHandle hub = hub_with_tables(state, std::move(engine), {}, false);
    hub->state->with([](StateTree& t) { state_set(t, "engine.connected", true); });
    return {std::move(hub), std::move(rx)};
}

}  // namespace morvik
