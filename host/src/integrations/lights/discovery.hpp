#pragma once
// Finding lights on the local network: an mDNS browse for Elgato, Hue and
// Nanoleaf, a LIFX broadcast and a Govee multicast, all at once, and the
// Bench's scan that merges their finds.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "integrations/lights/settings.hpp"

namespace morvik {

// One resolved mDNS service.
struct MdnsService {
    std::string full_name;  // "Key Light._elg._tcp.local."
    std::string type;       // "_elg._tcp.local."
    uint16_t port = 0;
    std::vector<std::string> ipv4;
    std::vector<std::pair<std::string, std::string>> txt;
};

// Asks for the services of `types` on the mDNS group and gathers the answers
// that resolve (a port and an IPv4 address) for `window`.
boost::asio::awaitable<std::vector<MdnsService>> mdns_browse(LightsNet net, std::vector<std::string> types);

// The find of a resolved service of a light type; none for another type.
std::optional<Device> mdns_light(const MdnsService& s);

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
