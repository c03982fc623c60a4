#pragma once
// OSC input settings in "osc-in.json", and the Bench's OSC view and setter.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace morvik {

struct OscHandle;
namespace osc {
struct Settings;
}

// The file's settings: {"port": n|null, "network": bool} or [port, network];
// none when missing or malformed (a member twice, a port past 65535).
std::optional<osc::Settings> osc_settings_read(const std::filesystem::path& path);
std::optional<osc::Settings> osc_settings_parse(std::string_view text);
// The file's text: pretty, "port" then "network", no final line break.
std::string osc_settings_text(const osc::Settings& s);

// Checks the port (1024 and up, or none), saves, and reopens the socket.
Status osc_listen_set(const std::shared_ptr<OscHandle>& h, std::optional<uint16_t> port, bool network);

// {"t": "osc_in", "port", "network", "status", "heard": the first 50 keys}.
Json osc_reply(OscHandle& h);

// ---- the Bench's requests ----
Result<Json> osc_in_get(const std::shared_ptr<OscHandle>& h);
Result<Json> osc_in_set(const std::shared_ptr<OscHandle>& h, const Json& request);
// Forgetting OSC stops listening and saves that.
Status osc_forget(const std::shared_ptr<OscHandle>& h);

}  // namespace morvik
