#pragma once
// The soundboard's verbs: "soundboard.play" in four modes with a volume, and
// "soundboard.stop_all".
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/soundboard/settings.hpp"

namespace morvik {

std::optional<std::string> soundboard_verb_check(std::string_view id, const Json& settings);

// Runs one verb; blocking while a sound decodes and while the output opens.
VerbResult soundboard_run_verb(SoundboardHandle& h, std::string_view id, const Json& settings);

// The row of the verb-family table: the run goes to the blocking pool.
void soundboard_verb_family(VerbFamilyTable& table);

}  // namespace morvik
