#pragma once
// The listened MIDI inputs in "midi.json", and the Bench's MIDI view and
// setter.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"

namespace morvik {

struct MidiHandle;

inline constexpr size_t kMidiListenMax = 32;

// A port name the user may give: trimmed not empty, at most 128 characters,
// no control character.
bool midi_port_ok(std::string_view name);

// The start of the status of a "midi.json" kept aside.
inline constexpr std::string_view kMidiNoneListened = "No MIDI input is listened to";

// The "listen" list of a "midi.json" text, or what is wrong with it, worded
// to follow the file's name (a repeated member, "listen" not a list of text).
Result<std::vector<std::string>> midi_listen_parse(std::string_view text);
// The "listen" list of "midi.json" as it stands; none when the file is
// missing or gives none. A file it cannot take (unreadable, too large, not a
// listen record) is kept aside as it is and logged (`plain_file_read`);
// `read`, when given, tells where and why.
std::optional<std::vector<std::string>> midi_listen_read(const std::filesystem::path& path, VaultRead* read = nullptr);

// Keeps the first 32 good names, writes "midi.json", replaces the list and
// tells the thread.
Status midi_listen_set(MidiHandle& h, std::vector<std::string> names);

// {"t": "midi", "outputs", "inputs", "listen", "status", "own": null}.
Json midi_reply(MidiHandle& h);

// ---- the Bench's requests ----
Result<Json> midi_get(MidiHandle& h);
// Takes the text elements of "listen" in order.
Result<Json> midi_set(MidiHandle& h, const Json& request);
// Forgetting MIDI listens to nothing.
Status midi_forget(MidiHandle& h);

}  // namespace morvik
