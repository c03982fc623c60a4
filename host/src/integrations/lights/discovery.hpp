#pragma once
// Finding lights on the local network: an mDNS browse for Elgato, Hue and
// Nanoleaf, a LIFX broadcast and a Govee multicast, all at once, and the
// Bench's scan that merges their finds.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "integrations/lights/settings.hpp"
#include "platform/mdns_browser.hpp"

namespace morvik {

// The find of a resolved service of a light type; none for another type or
// a service without an IPv4 address.
std::optional<Device> mdns_light(const MdnsResolved& s);

// The mDNS leg itself: browses the light types for `window`, polling the
// browser every 50 ms, and gives the finds in the order found. Blocks.
std::vector<Device> mdns_lights_browse(const MdnsBrowserStart& start, const MdnsBrowserPlace& place,
                                       std::chrono::milliseconds window);

struct DiscoveredLights {
    std::vector<Device> mdns, lifx, govee;
};
boost::asio::awaitable<std::vector<Device>> discover_mdns_lights(std::shared_ptr<LightsHandle> h);
boost::asio::awaitable<std::vector<Device>> discover_lifx(std::shared_ptr<LightsHandle> h);
boost::asio::awaitable<std::vector<Device>> discover_govee(std::shared_ptr<LightsHandle> h);
boost::asio::awaitable<DiscoveredLights> discover_lights(std::shared_ptr<LightsHandle> h);

// Joins, sorts and thins the finds.
std::vector<Device> lights_merge_finds(const DiscoveredLights& d);
// The Bench's "lights_scan": the lights view after the scan.
boost::asio::awaitable<Json> lights_scan(std::shared_ptr<LightsHandle> h);

}  // namespace morvik
