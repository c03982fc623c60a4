/*
 * Makes the OBS handle and gives access to its sender, which is read under sender_mu, and to the
 * state, whose keys are written one at a time.
 */
#include "integrations/obs/handle.hpp"

namespace morvik {

ObsHandlePtr obs_new(StateHandle state) { return std::make_shared<ObsHandle>(std::move(state)); }

bool obs_is_connected(ObsHandle& h) {
    std::lock_guard lk(h.sender_mu);
    return h.sender.has_value();
}

std::optional<WsOutSender> obs_sender(ObsHandle& h) {
    std::lock_guard lk(h.sender_mu);
    return h.sender;
}

void obs_publish(ObsHandle& h, std::string_view key, Json value) {
    h.state->with([&](StateTree& t) { state_publish_obs(t, key, std::move(value)); });
}

}  // namespace morvik
