#pragma once
// The messages between the host and the Morvik audio engine: one JSON object
// per WebSocket text frame, its kind in "type". Commands go out as compact
// JSON with every object's members in ascending byte order of their names;
// four kinds of message come in.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvik {

// A command to the engine: a JSON object with a "type" member.
using EngineCommand = Json;
// The "change" object of a "state_changed" message.
using EngineChange = Json;

// The request for a full picture, sent once per connection.
inline constexpr std::string_view kStateSnapshotRequest = R"({"type":"state_snapshot"})";

// The wire and log form of a command: compact, members sorted, floats in the
// shortest form that reads back (1 as 1.0).
std::string engine_command_text(const EngineCommand& c);

enum class EngineEventKind { levels, state_snapshot, state_changed, persona_request_result };

// The mixer changes of a "state_changed" message: most of what the engine
// sends while faders move.
enum class MixerChangeKind { set_mute, set_solo, set_volume, set_mute_output, set_output_volume, set_route, set_route_gain };

// One mixer change, its members read with the engine's rules below (a member
// of another JSON type is absent); channel and strip are not range-checked.
struct MixerChange {
    MixerChangeKind kind = MixerChangeKind::set_mute;
    std::optional<uint64_t> channel, strip;
    std::optional<double> value;
    std::optional<bool> muted, soloed, enabled;
};

// The mixer change kind of a change's "type", if it is one.
std::optional<MixerChangeKind> mixer_change_kind(std::string_view type);
// The members of a mixer change of that kind.
MixerChange mixer_change_of(MixerChangeKind kind, const Json& change);

// A message from the engine that the host reads, whole; a mixer change read
// straight from the frame's text has no JSON message.
struct EngineEvent {
    EngineEventKind kind;
    Json message;
    std::optional<MixerChange> mixer;
};

// Reads one text frame. None for text that is not JSON, a message without a
// text "type", or a type the host does not read. A "state_changed" frame of
// one flat mixer change is read without building its JSON; it means what the
// whole reading would.
std::optional<EngineEvent> engine_event_parse(std::string_view text);

// The mixer change of a frame of that plain shape, read from its text; none
// for any other frame, including one of odd text the whole reading must judge.
std::optional<MixerChange> mixer_change_read(std::string_view text);

// Member readers with the engine's rules: a member of another JSON type
// counts as absent; an integer is a JSON number without fraction or sign.
std::optional<uint64_t> engine_index(const Json& obj, std::string_view key);
std::optional<double> engine_number(const Json& obj, std::string_view key);
std::optional<bool> engine_bool(const Json& obj, std::string_view key);
const std::string* engine_text(const Json& obj, std::string_view key);

// The mixer's numbering: seven input (and persona) channels, twelve outputs.
inline constexpr uint64_t kEngineChannels = 7;
inline constexpr uint64_t kEngineOutputs = 12;

}  // namespace morvik
