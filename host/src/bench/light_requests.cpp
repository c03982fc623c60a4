/*
 * Passes the lights page's requests to the lights client and turns its results into replies.
 * Reading the view is a plain call, while adding, removing and scanning are coroutines that wait
 * for the client. Each handler first checks that the hub has a lights client at all.
 */
#include "bench/light_requests.hpp"

#include "core/text.hpp"
#include "hub/hub.hpp"
#include "integrations/lights/client.hpp"
#include "integrations/lights/discovery.hpp"
#include "integrations/lights/settings.hpp"

namespace morvik {

namespace {

constexpr std::string_view kNoLights = "Morvik Deck can't reach lights in this run.";

Json lights_get_request(IntegrationHub& hub, const Json&) {
    if (!hub.lights) return error_reply(kNoLights);
    return lights_view(*hub.lights);
}

// The hub handle and the request are taken by value because the coroutine's frame must own them
// while it is suspended.
boost::asio::awaitable<Json> lights_add_request(HubHandle hub, Json request) {
    if (!hub->lights) co_return error_reply(kNoLights);
    auto op = lights_add(hub->lights, std::move(request));
    Result<Json> r = co_await std::move(op);
    if (!r) co_return error_reply(r.error());
    co_return std::move(*r);
}

boost::asio::awaitable<Json> lights_remove_request(HubHandle hub, Json request) {
    if (!hub->lights) co_return error_reply(kNoLights);
    // The pointer refers into the request, so the id is copied for the operation; without one, an
    // empty id is passed on.
    const std::string* id = json_member_str(request, "id");
    auto op = lights_remove(hub->lights, id ? *id : std::string());
    Result<Json> r = co_await std::move(op);
    if (!r) co_return error_reply(r.error());
    co_return std::move(*r);
}

boost::asio::awaitable<Json> lights_scan_request(HubHandle hub, Json) {
    if (!hub->lights) co_return error_reply(kNoLights);
    auto op = lights_scan(hub->lights);
    // A scan has no error result to unwrap: what comes back is already the reply.
    Json view = co_await std::move(op);
    co_return view;
}

constexpr BenchBranch kLightBranches[] = {
    {"lights_get", lights_get_request},
    {"lights_add", nullptr, lights_add_request},
    {"lights_remove", nullptr, lights_remove_request},
    {"lights_scan", nullptr, lights_scan_request},
};

}  // namespace

std::span<const BenchBranch> light_request_branches() { return kLightBranches; }

}  // namespace morvik
