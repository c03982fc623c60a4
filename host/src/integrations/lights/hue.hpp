#pragma once
// Hue bridges: the readings of a bridge's lights, rooms and zones, and the
// PUT that drives one light or group.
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
// The (scene id, name) pairs of one group's scenes, in key order; a scene
// without a text name is "Hue light", names cut to 64 characters.
std::vector<std::pair<std::string, std::string>> hue_group_scenes(const Json& scenes, std::string_view group);

// One reading per light, then one per room or zone, from the bridge's three
// answers.
std::vector<LightReading> lights_hue_entries(const Device& bridge, const Json& lights, const Json& groups,
                                             const Json& scenes);

// The body of a change for a Hue light or group.
Json hue_body(const LightChange& c);
// The resource path of an entry ("lights/3/state", "groups/1/action"); none
// for the bridge itself.
std::optional<std::string> hue_path(const LightSelector& s);
boost::asio::awaitable<Status> hue_put(Device device, std::string path, Json body);

}  // namespace morvik
