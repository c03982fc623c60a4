/*
 * Holds what the link and the verbs share in speaking to X-Plane: a fixed table that pairs key
 * names with datarefs and conversions, the HTTP lookup from a name to a numeric id, and the step
 * from a raw value to the published JSON. The link looks up each table row's id, receives updates
 * named by those ids and converts each value by its row's kind. Command presses use the same
 * lookup with another collection name.
 */
#include "integrations/xplane/keys.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/json_path.hpp"
#include "net/webjson.hpp"

namespace morvik {

const std::array<XplaneDataref, 15>& xplane_datarefs() {
    using K = XplaneValueKind;
    // Static because the link keeps pointers to these rows in its subscriptions; the rows must not
    // move or go away while one runs.
    static const std::array<XplaneDataref, 15> table = {{
        {"gear_down", "sim/cockpit2/controls/gear_handle_down", K::On},
        {"landing_lights", "sim/cockpit2/switches/landing_lights_on", K::On},
        {"beacon", "sim/cockpit2/switches/beacon_on", K::On},
        {"nav_lights", "sim/cockpit2/switches/navigation_lights_on", K::On},
        {"strobes", "sim/cockpit2/switches/strobe_lights_on", K::On},
        {"taxi_light", "sim/cockpit2/switches/taxi_light_on", K::On},
        {"autopilot", "sim/cockpit2/autopilot/servos_on", K::On},
        {"parking_brake", "sim/cockpit2/controls/parking_brake_ratio", K::Half},
        {"paused", "sim/time/paused", K::On},
        {"flaps", "sim/cockpit2/controls/flap_handle_deploy_ratio", K::Percent},
        {"fuel_kg", "sim/flightmodel/weight/m_fuel_total", K::Whole},
        {"altitude", "sim/cockpit2/gauges/indicators/altitude_ft_pilot", K::Whole},
        {"speed", "sim/cockpit2/gauges/indicators/airspeed_kts_pilot", K::Whole},
        {"heading", "sim/cockpit2/gauges/indicators/heading_electric_deg_mag_pilot", K::Whole},
        {"vspeed", "sim/cockpit2/gauges/indicators/vvi_fpm_pilot", K::Whole},
    }};
    return table;
}

std::shared_ptr<XplaneHandle> xplane_new(StateHandle state, uint16_t port) {
    auto h = std::make_shared<XplaneHandle>();
    h->state = std::move(state);
    h->port = port;
    return h;
}

std::string xplane_rest_base(const XplaneHandle& handle) { return fmt::format("http://127.0.0.1:{}/api/v3", handle.port); }
std::string xplane_ws_address(const XplaneHandle& handle) { return fmt::format("ws://127.0.0.1:{}/api/v3", handle.port); }

// Three outcomes: an error when the request fails or its status is outside 200 to 299, an empty
// optional when the answer holds no usable id, or the id. Callers treat the first two differently:
// the link gives up on an error but skips an unknown dataref.
boost::asio::awaitable<Result<std::optional<uint64_t>>> xplane_lookup_id(std::shared_ptr<XplaneHandle> handle,
                                                                         std::string kind, std::string name) {
    WebJsonRequest req;
    req.method = "GET";
    // The name goes in as it is: only table names and checked command names
    // (letters, digits, "-", ".", "/", "_") ever reach here.
    req.address = fmt::format("{}/{}?filter[name]={}", xplane_rest_base(*handle), kind, name);
    req.headers = {{"Accept", "application/json"}};
    auto op = webjson_request(std::move(req));
    Result<WebJsonAnswer> answer = co_await std::move(op);
    if (!answer) co_return fail(answer.error());
    if (answer->status < 200 || answer->status > 299)
        co_return fail(fmt::format("X-Plane answered {} looking up {}", answer->status, name));
    const Json* data = json_member(answer->value, "data");
    if (!data || !data->is_array() || data->empty()) co_return std::optional<uint64_t>();
    // An exact name match wins; without one the first element stands.
    const Json* chosen = &(*data)[0];
    for (const Json& element : *data) {
        const std::string* n = json_member_str(element, "name");
        if (n && *n == name) {
            chosen = &element;
            break;
        }
    }
    const Json* id = json_member(*chosen, "id");
    if (!id || !id->is_number_integer()) co_return std::optional<uint64_t>();
    co_return json_as_uint(*id);
}

Json xplane_value(XplaneValueKind kind, const Json& value) {
    const Json* x = nullptr;
    // An array dataref is judged by its first element alone: [1, 0, 0] with `On` gives true. Text,
    // an empty array or an array that starts with something else leaves `x` null and publishes
    // null.
    if (value.is_number()) {
        x = &value;
    } else if (value.is_array() && !value.empty() && value[0].is_number()) {
        x = &value[0];
    }
    if (!x) return Json();
    const double v = x->get<double>();
    switch (kind) {
        case XplaneValueKind::On:
            return v != 0;
        case XplaneValueKind::Half:
            return v >= 0.5;
        case XplaneValueKind::Percent:
            // A ratio becomes a whole percentage: 0.375 gives 37.5, which std::round takes away
            // from zero to 38.
            return state_number(std::round(v * 100.0));
        case XplaneValueKind::Whole:
            return state_number(std::round(v));
    }
    // The four kinds all return above; this line only gives the function an end for a value
    // outside the enum.
    return Json();
}

void xplane_publish(SharedState& state, std::string_view key, Json value) {
    state.with([&](StateTree& t) { state_publish(t, key, std::move(value)); });
}

std::string xplane_connect_error(std::string_view address, std::string_view failure) {
    return fmt::format("X-Plane isn't answering at {}: {}", address, failure);
}

std::optional<uint64_t> xplane_id_of(std::string_view member) { return json_decimal_index(member); }

}  // namespace morvik
