/*
 * Puts one TeamSpeak outcome in two places: in the handle, where the flags have a mutex of their
 * own, and in the state tree, where a missing status writes null for the three flags.
 */
#include "integrations/teamspeak/keys.hpp"

namespace morvik {

void teamspeak_publish(TeamspeakHandle& h, bool connected, TeamspeakStatus status) {
    h.connected.store(connected);
    {
        std::lock_guard lk(h.last_mu);
        h.last = status;
    }
    h.state->with([&](StateTree& t) {
        auto flag = [&](int i) { return status ? Json((*status)[i]) : Json(); };
        state_publish(t, "ts.connected", connected);
        state_publish(t, "ts.mic_muted", flag(0));
        state_publish(t, "ts.speakers_muted", flag(1));
        state_publish(t, "ts.away", flag(2));
    });
}

void teamspeak_answering(TeamspeakHandle& h) {
    h.connected.store(true);
    state_publish_locked(*h.state, "ts.connected", true);
}

}  // namespace morvik
