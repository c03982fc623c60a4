#pragma once
// Elgato lights and Nanoleaf controllers: one PUT each, judged by the HTTP
// status alone.
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "integrations/lights/change.hpp"
#include "integrations/lights/settings.hpp"

namespace morvik {

// The one light item of an Elgato PUT (power, level, colour).
Json elgato_item(const LightChange& c);
boost::asio::awaitable<Status> elgato_put(Device device, Json item);

// A panel's effects as (name, name) scene pairs: the texts of
// "/effects/effectsList" in order, at most 200.
std::vector<std::pair<std::string, std::string>> nanoleaf_effect_scenes(const Json& state);

// The Nanoleaf resource ("state" or "effects") and body of a change.
std::pair<std::string, Json> nanoleaf_request(const LightChange& c);
boost::asio::awaitable<Status> nanoleaf_put(Device device, std::string resource, Json body);

}  // namespace morvik
