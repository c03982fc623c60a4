#pragma once
// The user's saved lights ("lights.json", sealed), the controllable entries
// the last refresh read from them, a status per saved light, the finds of the
// last scan, and the shared lights handle that holds them for the whole run.
// Also the Bench's lights view, adding and removing a light.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "hub/hub.hpp"
#include "platform/mdns_browser.hpp"
#include "state/state.hpp"

namespace morvik {

// One saved light (for Hue, a whole bridge).
struct Device {
    std::string id;
    std::string kind;  // "hue", "lifx", "govee", "elgato", "nanoleaf"
    std::string name;
    std::string host;
    uint16_t port = 0;
    std::string token;   // Hue bridge key, Nanoleaf token; never logged or shown
    std::string target;  // LIFX: 12 hexadecimal digits
    bool operator==(const Device&) const = default;
};

namespace lights {
struct Settings {
    std::vector<Device> devices;
};
// The file's text (pretty JSON, members in their fixed order); refused with
// what is wrong when the text is not a readable "lights.json".
Result<Settings> settings_parse(std::string_view text);
std::string settings_text(const Settings& s);
}  // namespace lights

// Which part of a saved light an entry drives.
struct LightSelector {
    enum class What { whole, hue_light, hue_group };
    What what = What::whole;
    std::string number;  // the bridge's number of the light or group
    bool operator==(const LightSelector&) const = default;
};

struct LightEntry {
    LightSelector selector;
    std::string id;
    std::string name;
    std::string device;
    std::string kind;
    std::vector<std::pair<std::string, std::string>> scenes;  // (id, name)
    bool operator==(const LightEntry&) const = default;
};

struct LightReading {
    LightEntry entry;
    bool on = false;
    double level = 0.0;
};

// Where discovery sends its broadcasts and where the Govee socket listens:
// the real addresses by default, loopback ones in tests.
struct LightsNet {
    std::string lifx_broadcast = "255.255.255.255";
    uint16_t lifx_port = 56700;
    std::string govee_multicast = "239.255.255.250";
    uint16_t govee_scan_port = 4001;
    uint16_t govee_listen_port = 4002;
    std::string mdns_group = "224.0.0.251";
    uint16_t mdns_port = 5353;
    std::chrono::milliseconds scan_time{4000};
};

struct GoveeSocket;  // lights/govee.cpp
class BlockingPool;

struct LightsHandle {
    explicit LightsHandle(StateHandle s) : state(std::move(s)) {}
    StateHandle state;
    Guarded<std::vector<Device>> devices;
    Guarded<std::optional<std::filesystem::path>> settings_file;
    Guarded<std::vector<LightEntry>> entries;
    Guarded<std::map<std::string, std::string, std::less<>>> statuses;
    // What was wrong with the settings file found at start and where it was
    // kept, until the next save; empty when nothing was.
    Guarded<std::string> file_status;
    Guarded<std::vector<Device>> found;
    // The one Govee socket, taken for the whole of every Govee exchange.
    AsyncPermit govee_permit;
    std::shared_ptr<GoveeSocket> govee_slot;  // under `govee_permit`
    // Refreshes run one at a time, so a slow one never publishes a light that
    // a later one (after a removal) already cleared.
    AsyncPermit refresh_permit;
    Guarded<LightsNet> net;
    // The scan's mDNS browse polls a browser for seconds on a blocking
    // thread: how the browser starts, and the threads it runs on.
    MdnsBrowserStart mdns_start;
    std::shared_ptr<BlockingPool> pool;
    // The entry ids of each saved light at its last answer, by the light's
    // id: when it stops answering these show it gone and keep their level;
    // when it is removed, or a bridge lists an entry no more, its keys leave.
    // Used under `refresh_permit`.
    Guarded<std::map<std::string, std::vector<std::string>, std::less<>>> shown;
    // The bridges whose answers were cut to the caps, told once a run.
    Guarded<std::set<std::string, std::less<>>> capped_told;
    std::atomic<bool> started{false};
};

inline constexpr std::string_view kLightsReading = "Reading it...";
inline constexpr std::string_view kLightsNoneSaved = "No lights are saved.";

std::shared_ptr<LightsHandle> lights_new(StateHandle state);
// Loads the saved lights once; the poll task is started by the caller
// (`lights_start` in lights/client). False when it already ran.
bool lights_load(LightsHandle& h, std::optional<std::filesystem::path> path);
Status lights_save(LightsHandle& h);
Status lights_clear(LightsHandle& h);
std::vector<Device> lights_devices(LightsHandle& h);
std::vector<LightEntry> lights_entries(LightsHandle& h);
bool lights_set_up(LightsHandle& h);

// The kind's default port; 0 for an unknown kind.
uint16_t light_default_port(std::string_view kind);
// A Hue username or Nanoleaf token fit to go into a request path.
bool light_key_ok(std::string_view key);

// The "found" entries of the lights view: every find not saved under its
// id, and the finds of a saved Hue bridge or Nanoleaf controller at another
// address (a keyed device is never moved by a scan). No token is written.
Json lights_found_entries(const std::vector<Device>& found, const std::vector<Device>& saved);

// {"t":"lights","added":[...],"found":[...]}.
Json lights_view(LightsHandle& h);

// What the hub needs of this module.
HubIntegration lights_hub_entry();

}  // namespace morvik
