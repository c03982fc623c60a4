#pragma once
// Engine verbs: "mixer.", "persona." and "dsp." button actions (written
// without their "morvik." prefix) turned into engine commands, plus what the
// Bench's try needs to put a changed value back afterwards.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/engine_protocol.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "state/state.hpp"

namespace morvik {

// The persona switch that the runner records once its command has gone.
struct PersonaSwitch {
    uint64_t channel = 0;
    bool on = false;
    std::string voice_id;  // when switching on
};

struct EngineVerbPlan {
    std::optional<PersonaSwitch> persona_switch;
    EngineCommand command;
};

// Numbers persona requests for the whole process: "deck-1", "deck-2", …
extern std::atomic<uint64_t> persona_request_counter;

// One engine verb and its settings into one command, reading the locked tree
// where the command depends on the present state. Builds only: sends nothing
// and writes no state. The failure is the user-facing text.
Result<EngineVerbPlan> run_engine_verb(std::string_view verb, const Json& settings, const StateTree& t);

// Settings readers; each fails with "missing or invalid '<name>'".
Result<uint64_t> setting_index(const Json& settings, std::string_view name);
Result<double> setting_number(const Json& settings, std::string_view name);
Result<bool> setting_on(const Json& settings);
Result<std::string> setting_voice(const Json& settings);

Result<uint64_t> channel_check(uint64_t n);
Result<uint64_t> output_check(uint64_t n);
// Whether output n exists in the present numbering of outputs.
Result<uint64_t> output_present_check(const StateTree& t, uint64_t n);
Result<uint64_t> node_id_check(uint64_t n);
// 1 to 64 characters of a-z, 0-9 and "_".
std::optional<std::string> voice_id_check(std::string_view text);
// The first catalogue voice whose "id" is the text.
const Json* catalogue_voice_find(std::string_view voice_id, const Json& voices);
// A catalogue voice that cannot be used now ("lock_reason" "paused", or
// failing that "kind" "ai").
bool voice_paused(const Json& voice);

// ---- undo of a tried verb ----

// True for the 21 engine verb ids (without "morvik.").
bool is_engine_verb(std::string_view verb);

struct KeyValue {
    std::string key;    // the state key the verb changes
    std::string verb;   // the verb that writes it back
    Json settings;      // "ch" and/or "out"
    std::string field;  // "on" or "pos"
    bool operator==(const KeyValue& o) const {
        return key == o.key && verb == o.verb && state_value_equal(settings, o.settings) && field == o.field;
    }
};
struct PersonaChannel {
    uint64_t channel = 0;
    bool operator==(const PersonaChannel&) const = default;
};
using UndoPlan = std::variant<KeyValue, PersonaChannel>;

struct KeyState {
    std::optional<Json> value;  // none when the key was absent
};
struct ChannelState {
    bool enabled = false;
    std::optional<std::string> voice_id;
};
using UndoSnapshot = std::variant<KeyState, ChannelState>;

// An action that puts a value back: a verb id and its settings.
struct PutBack {
    std::string verb;
    Json settings;
};

Result<UndoPlan> engine_verb_undo(std::string_view verb, const Json& settings);
UndoSnapshot persona_channel_state(const UndoPlan& plan, const StateTree& t);
std::optional<PutBack> persona_toggle_resolve(const UndoPlan& plan, const UndoSnapshot& before, const StateTree& t);

}  // namespace morvik
