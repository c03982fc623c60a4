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

// A message from the engine that the host reads, whole.
struct EngineEvent {
    EngineEventKind kind;
    Json message;
};

// Reads one text frame. None for text that is not JSON, a message without a
// text "type", or a type the host does not read.
std::optional<EngineEvent> engine_event_parse(std::string_view text);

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
