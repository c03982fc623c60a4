#pragma once
// The two ports toward the DAW in "mackie.json", the Bench's Mackie Control
// view and setter, and forgetting the link.
#include "core/error.hpp"
#include "core/json.hpp"

namespace morvik {

struct McuHandle;
namespace mcu {
struct Settings;
}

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
