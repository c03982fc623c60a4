#pragma once
// The engine state mirror: keeps the state tree's engine keys ("mixer.",
// "persona.", "engine.latency_ms", "engine.state_protocol") in step with the
// engine's messages. Every applier runs with the state tree's lock held by
// the caller, so one message is applied as one unit.
#include <string_view>

#include "core/json.hpp"
#include "engine/engine_protocol.hpp"
#include "state/state.hpp"

namespace morvik {

// A "levels" message, whole; every write is a meter write.
void engine_apply_levels(StateTree& t, const Json& msg);
// A "state_snapshot" message, whole.
void engine_apply_snapshot(StateTree& t, const Json& msg);
// The "change" object of a "state_changed" message.
void engine_apply_change(StateTree& t, const Json& change);
// A mixer change, as the change object it was read from would write.
void engine_apply_mixer_change(StateTree& t, const MixerChange& change);
// One published topic and its payload.
void engine_apply_publish(StateTree& t, std::string_view topic, const Json& payload);
// The persona voice keys of every persona channel whose state is known.
void persona_keys_publish(StateTree& t);

}  // namespace morvik
