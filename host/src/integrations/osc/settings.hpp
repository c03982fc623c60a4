#pragma once
// OSC input settings in "osc-in.json", and the Bench's OSC view and setter.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"

namespace morvik {

struct OscHandle;
namespace osc {
struct Settings;
}

// The settings of a file's text: {"port": n|null, "network": bool} or
// [port, network]; else what is wrong (a member twice, a port past 65535),
// worded to follow the file's name.
Result<osc::Settings> osc_settings_parse(std::string_view text);
// "osc-in.json" as read at start: its settings, or none when it is missing
// or was kept aside (unreadable, too large, or refused by the parser: kept
// as it is and logged); `read`, when given, tells where and why.
std::optional<osc::Settings> osc_settings_read(const std::filesystem::path& path, VaultRead* read = nullptr);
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
