#pragma once
// Hue bridges: the readings of a bridge's lights, rooms and zones, and the
// PUT that drives one light or group.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "integrations/lights/change.hpp"
#include "integrations/lights/settings.hpp"

namespace morvik {

// The (id, group) entries of a bridge's groups whose "type" is "Room" or
// "Zone", in key order.
std::vector<std::pair<std::string, const Json*>> hue_rooms_and_zones(const Json& groups);
// The entry id of a bridge's light (`light`) or room or zone: the slug of
// the bridge's id, "_l" or "_g" and the bridge's number wherever that slug is
// whole. Where it would be cut at 48 characters two lights could share it
// (lights 7 and 8 of a bridge with a 46-character id), so such an id keeps
// the first characters of the slug and ends in "_" and 12 hexadecimal digits
// of a SHA-256 of the whole text: distinct, and the same at every refresh.
inline constexpr std::size_t kHueIdKept = 35;
std::string hue_entry_id(std::string_view bridge, bool light, std::string_view number);

// What a bridge may make the host keep, far above any real bridge's (63
// lights, 64 groups, 200 scenes).
inline constexpr std::size_t kHueLightsMost = 1000;
inline constexpr std::size_t kHueGroupsMost = 1000;
inline constexpr std::size_t kHueScenesMost = 1000;  // of one room or zone
// Which caps bit in one reading, and whether an entry was left out because
// its id was another's.
struct HueCapped {
    bool lights = false;
    bool groups = false;
    bool scenes = false;
    bool same_id = false;
    bool any() const { return lights || groups || scenes || same_id; }
};

// One reading per light, then one per room or zone, from the bridge's three
// answers; the scenes are grouped by room or zone in one pass.
std::vector<LightReading> lights_hue_entries(const Device& bridge, const Json& lights, const Json& groups,
                                             const Json& scenes, HueCapped* capped = nullptr);

// The body of a change for a Hue light or group.
Json hue_body(const LightChange& c);
// The resource path of an entry ("lights/3/state", "groups/1/action"); none
// for the bridge itself.
std::optional<std::string> hue_path(const LightSelector& s);
boost::asio::awaitable<Status> hue_put(Device device, std::string path, Json body);

}  // namespace morvik
