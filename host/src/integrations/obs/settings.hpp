#pragma once
// OBS's setup: "obs.json" (sealed by the vault; "url" then "password"), read
// once at start by `obs_start`, shown to the Bench by `obs_app_info` and
// changed by `obs_app_set`.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "integrations/obs/handle.hpp"

namespace morvik {

// {"url": text, "password": text (absent reads as empty)}, or the two as an
// array in that order; anything else is refused with what is wrong.
Result<obs::Settings> obs_settings_parse(const Json& doc);
// The file's plain text: pretty-printed, "url" first, then "password".
std::string obs_settings_bytes(const obs::Settings& s);

// {"t":"obs","set_up","url","has_password","connected","status"}; never the password.
Json obs_app_info(ObsHandle& h);
// The Bench's save. With `clear` the setup is dropped and the file deleted;
// otherwise the typed address (normalised; the current or default one when
// empty) and password (kept when empty) are checked, written to the file
// first, and then put in force. Errors are the Bench's sentences.
Status obs_app_set(ObsHandle& h, std::optional<std::string> url, std::optional<std::string> password, bool clear);

}  // namespace morvik
