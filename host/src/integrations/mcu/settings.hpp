#pragma once
// The two ports toward the DAW in "mackie.json", the Bench's Mackie Control
// view and setter, and forgetting the link.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/vault.hpp"

namespace morvik {

struct McuHandle;
namespace mcu {
struct Settings;
}

// The ports of a "mackie.json" text ({"to_daw", "from_daw"}, each text when
// given), or what is wrong with it, worded to follow the file's name.
Result<mcu::Settings> mcu_ports_parse(std::string_view text);
// "mackie.json" as read at start: its ports, or none when it is missing or
// was kept aside (unreadable, too large, or refused by `mcu_ports_parse`:
// kept as it is and logged); `read`, when given, tells where and why.
std::optional<mcu::Settings> mcu_settings_read(const std::filesystem::path& path, VaultRead* read = nullptr);

// Checks the names, writes "mackie.json", and reconnects a started link.
Status mcu_ports_set(McuHandle& h, mcu::Settings settings);
// Ends the link and the watcher, clears the ports, resets and publishes the
// mirror, and deletes "mackie.json".
Status mcu_forget(McuHandle& h);
// {"t": "mackie", "own": null, "to_daw", "from_daw", "outputs", "inputs",
// "online", "status"}; the port lists are read now on the caller's thread.
Json mcu_reply(McuHandle& h);

// ---- the Bench's requests ----
Result<Json> mackie_get(McuHandle& h);
Result<Json> mackie_set(McuHandle& h, const Json& request);

}  // namespace morvik
