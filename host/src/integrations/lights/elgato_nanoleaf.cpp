/*
 * Turns a light change into the JSON that Elgato and Nanoleaf devices take, and sends it. The
 * caller first builds an item or request from the change, then hands it to `elgato_put` or
 * `nanoleaf_put`, which both go through `put`.
 */
#include "integrations/lights/elgato_nanoleaf.hpp"

#include "net/lanhttp.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

// `d` is a reference held across the await, so it must outlive the call; both callers pass the
// device kept in their own coroutine frame. A status outside 200 to 299 fails with a text such as
// "Desk answered 404".
asio::awaitable<Status> put(const Device& d, std::string path, Json body) {
    LanRequest req{"PUT", d.host, d.port, std::move(path), std::move(body)};
    auto op = lan_request_json(std::move(req));
    Result<LanJsonAnswer> got = co_await std::move(op);
    if (!got) co_return fail(got.error());
    if (got->status < 200 || got->status > 299) co_return fail(d.name + " answered " + std::to_string(got->status));
    co_return Status{};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> nanoleaf_effect_scenes(const Json& state) {
    std::vector<std::pair<std::string, std::string>> out;
    const Json* effects = state.is_object() ? json_member(state, "effects") : nullptr;
    const Json* list = effects && effects->is_object() ? json_member(*effects, "effectsList") : nullptr;
    if (!list || !list->is_array()) return out;
    for (const Json& e : *list) {
        // The limit counts the texts kept, not the items passed over. Each effect's name serves as
        // both scene id and label.
        if (out.size() >= 200) break;
        if (e.is_string()) out.emplace_back(e.get<std::string>(), e.get<std::string>());
    }
    return out;
}

Json elgato_item(const LightChange& c) {
    switch (c.what) {
    case LightChange::What::power: return Json{{"on", c.on ? 1 : 0}};
    // Levels below 3 are sent as 3, and the light is switched on even for level 0.
    case LightChange::What::level: return Json{{"brightness", c.p < 3 ? 3 : c.p}, {"on", 1}};
    case LightChange::What::color:
        // White goes out as a million over kelvin: 4000 gives 250, while 2000 gives 500 and is
        // held to 344. Kelvin is a divisor here, so it must not be zero.
        if (c.color.white)
            return Json{{"on", 1}, {"temperature", light_clamp(1000000 / long(c.color.kelvin), 143, 344)}};
        // Saturation runs from 0 to 1 in the change and to 100 here: 0.5 becomes 50.
        return Json{{"hue", double(light_round(c.color.hue))},
                    {"on", 1},
                    {"saturation", double(light_round(c.color.saturation * 100.0))}};
    case LightChange::What::scene: break;
    }
    return Json::object();
}

asio::awaitable<Status> elgato_put(Device device, Json item) {
    Json body{{"lights", Json::array({std::move(item)})}, {"numberOfLights", 1}};
    auto op = put(device, "/elgato/lights", std::move(body));
    Status r = co_await std::move(op);
    co_return r;
}

std::pair<std::string, Json> nanoleaf_request(const LightChange& c) {
    auto value = [](Json v) { return Json{{"value", std::move(v)}}; };
    switch (c.what) {
    case LightChange::What::power: return {"state", Json{{"on", value(c.on)}}};
    case LightChange::What::level: return {"state", Json{{"brightness", value(c.p)}}};
    case LightChange::What::color:
        // Unlike Elgato, kelvin is sent as it is, held to 1200 to 6500.
        if (c.color.white)
            return {"state", Json{{"ct", value(light_clamp(long(c.color.kelvin), 1200, 6500))}, {"on", value(true)}}};
        return {"state", Json{{"hue", value(light_round(c.color.hue))},
                              {"on", value(true)},
                              {"sat", value(light_round(c.color.saturation * 100.0))}}};
    case LightChange::What::scene: return {"effects", Json{{"select", c.scene}}};
    }
    return {"state", Json::object()};
}

asio::awaitable<Status> nanoleaf_put(Device device, std::string resource, Json body) {
    std::string path = "/api/v1/" + device.token + "/" + resource;
    auto op = put(device, std::move(path), std::move(body));
    Status r = co_await std::move(op);
    co_return r;
}

}  // namespace morvik
