/*
 * Runs the deck's X-Plane actions: "xp.press" picks a command from a fixed table and "xp.command"
 * takes a name from the settings. A run checks the settings, finds the command's numeric id in the
 * handle's cache or by an HTTP lookup, then posts an activate request for it. The link empties the
 * same cache when it connects, so each access takes `cache_mutex`, and no lock is held across a
 * wait. The last functions put a handle in the hub and register the family's check, run and
 * connected test.
 */
#include "integrations/xplane/verbs.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "hub/hub.hpp"
#include "net/webjson.hpp"

namespace morvik {

const std::array<XplaneControl, 16>& xplane_controls() {
    // The fourth column is the `name` of the row in xplane_datarefs that shows the control's
    // state, as "pause" goes with "paused"; it is empty where the table pairs the control with
    // none. A renamed dataref row must be renamed here too.
    static const std::array<XplaneControl, 16> table = {{
        {"gear", "sim/flight_controls/landing_gear_toggle", "Landing gear", "gear_down", "Aircraft"},
        {"flaps_down", "sim/flight_controls/flaps_down", "Flaps down", "", "Aircraft"},
        {"flaps_up", "sim/flight_controls/flaps_up", "Flaps up", "", "Aircraft"},
        {"parking_brake", "sim/flight_controls/brakes_toggle_max", "Parking brake", "parking_brake", "Aircraft"},
        {"landing_lights", "sim/lights/landing_lights_toggle", "Landing lights", "landing_lights", "Lights"},
        {"beacon", "sim/lights/beacon_lights_toggle", "Beacon", "beacon", "Lights"},
        {"nav_lights", "sim/lights/nav_lights_toggle", "Nav lights", "nav_lights", "Lights"},
        {"strobes", "sim/lights/strobe_lights_toggle", "Strobes", "strobes", "Lights"},
        {"taxi_light", "sim/lights/taxi_lights_toggle", "Taxi light", "taxi_light", "Lights"},
        {"autopilot", "sim/autopilot/servos_toggle", "Autopilot", "autopilot", "Autopilot"},
        {"ap_heading", "sim/autopilot/heading", "Heading hold", "", "Autopilot"},
        {"ap_altitude", "sim/autopilot/altitude_hold", "Altitude hold", "", "Autopilot"},
        {"ap_nav", "sim/autopilot/NAV", "NAV", "", "Autopilot"},
        {"ap_approach", "sim/autopilot/approach", "Approach", "", "Autopilot"},
        {"pause", "sim/operation/pause_toggle", "Pause", "paused", "Sim"},
        {"screenshot", "sim/operation/screenshot", "Screenshot", "", "Sim"},
    }};
    return table;
}

// The pointer leads into the static table, so it stays valid; an unknown id gives null.
const XplaneControl* xplane_control(std::string_view id) {
    for (const XplaneControl& c : xplane_controls())
        if (c.id == id) return &c;
    return nullptr;
}

namespace {

bool command_ok(std::string_view name) {
    if (name.empty() || name.size() > kXplaneCommandMax || name.find('/') == std::string_view::npos) return false;
    for (char c : name) {
        // The name goes into the lookup's query unescaped, so a character such as "&" would start
        // another parameter: "sim/lights/a&b" is refused. The ranges are spelled out so that the
        // test doesn't depend on the locale.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '/' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Both the check and the run read the command through this, so the name sent is the name that was
// checked. A missing or non-text member becomes an empty string, which command_ok refuses.
std::string trimmed_command(const Json& settings) {
    const std::string* c = json_member_str(settings, "command");
    return c ? std::string(trim_space(*c)) : std::string();
}

VerbResult failed(std::string text) { return std::unexpected(error_from_text(text)); }

}  // namespace

std::optional<std::string> xplane_verb_check(std::string_view id, const Json& settings) {
    if (id == "xp.press") {
        const std::string* control = json_member_str(settings, "control");
        if (!control || !xplane_control(*control)) return std::string("choose what it does in X-Plane");
        return std::nullopt;
    }
    if (id == "xp.command") {
        if (!command_ok(trimmed_command(settings)))
            return std::string("name X-Plane's command, like sim/lights/beacon_lights_toggle");
        return std::nullopt;
    }
    return fmt::format("'{}' is not one of X-Plane's actions here", id);
}

boost::asio::awaitable<VerbResult> xplane_verb_run(std::shared_ptr<XplaneHandle> handle, std::string id,
                                                   Json settings) {
    // Checking again here means the run doesn't rely on its caller having done so. Past this line
    // `id` is one of the two actions and `name` is sure to be filled below.
    if (auto broken = xplane_verb_check(id, settings)) co_return failed(std::move(*broken));
    std::string name;
    if (id == "xp.command") {
        name = trimmed_command(settings);
    } else if (const XplaneControl* row = xplane_control(json_str(settings, "control"))) {
        name = std::string(row->command);
    }
    std::optional<uint64_t> id_known;
    {
        // Released before the lookup suspends. Two runs may therefore both miss and look up the
        // same name; each stores its answer and the later one stays.
        std::lock_guard hold(handle->cache_mutex);
        if (auto it = handle->command_ids.find(name); it != handle->command_ids.end()) id_known = it->second;
    }
    if (!id_known) {
        auto lookup_op = xplane_lookup_id(handle, "commands", name);
        Result<std::optional<uint64_t>> found = co_await std::move(lookup_op);
        if (!found) co_return failed(std::string(kXplaneNotAnsweringText));
        // An unknown command is not cached, so the next press asks X-Plane again.
        if (!*found) co_return failed(fmt::format("X-Plane has no command {} for this aircraft.", name));
        id_known = **found;
        // Held only to the end of this block, so the lock is gone before the request below is
        // awaited.
        std::lock_guard hold(handle->cache_mutex);
        handle->command_ids.insert_or_assign(name, *id_known);
    }
    WebJsonRequest req;
    req.method = "POST";
    req.address = fmt::format("{}/command/{}/activate", xplane_rest_base(*handle), *id_known);
    req.headers = {{"Accept", "application/json"}};
    req.body = WebBody::of_json(Json{{"duration", 0}});
    auto post_op = webjson_request(std::move(req));
    Result<WebJsonAnswer> answer = co_await std::move(post_op);
    if (!answer) co_return failed(std::string(kXplaneNotAnsweringText));
    if (answer->status >= 200 && answer->status <= 299) co_return VerbResult{};
    {
        // A refused id may be stale (another aircraft): look it up afresh next time.
        std::lock_guard hold(handle->cache_mutex);
        // Any status outside 200 to 299 drops the id, and this press is still reported as failed
        // rather than tried again.
        handle->command_ids.erase(name);
    }
    co_return failed(fmt::format("X-Plane answered {} to {}", answer->status, name));
}

void xplane_hub_make(IntegrationHub& hub) { hub.xplane = xplane_new(hub.state); }

namespace {

boost::asio::awaitable<VerbResult> xplane_row_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
    // A hub without a handle answers with a text instead of passing a null pointer to the run,
    // which reads the handle unchecked.
    if (!hub->xplane) co_return failed(not_runnable_text(id));
    auto run = xplane_verb_run(hub->xplane, std::move(id), std::move(settings));
    co_return co_await std::move(run);
}

}  // namespace

void xplane_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = xplane_verb_check;
    row.run = xplane_row_run;
    // The flag is atomic, so it is read without a lock. It tells whether the WebSocket link is up;
    // xplane_verb_run itself goes over HTTP and doesn't test it.
    row.connected = [](IntegrationHub& hub) { return hub.xplane && hub.xplane->connected.load(); };
    table.add(RouterFamily::Xplane, std::move(row));
}

}  // namespace morvik
