#pragma once
// "midi.send": one note, controller or program change to an output port.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "hub/verb_families.hpp"

namespace morvik {

struct MidiHandle;

// The message bytes of a step's settings, or the first broken rule's text.
std::expected<std::vector<uint8_t>, std::string> midi_message(const Json& settings);

std::optional<std::string> midi_verb_check(std::string_view id, const Json& settings);

// Queues the message and waits, on a blocking worker, at most 3 seconds for
// the thread's answer.
boost::asio::awaitable<VerbResult> midi_run_verb(std::shared_ptr<MidiHandle> h, Json settings);

void midi_verb_family(VerbFamilyTable& table);

}  // namespace morvik
