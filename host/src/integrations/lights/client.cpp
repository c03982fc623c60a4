#include "integrations/lights/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/async.hpp"
#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/lights/elgato_nanoleaf.hpp"
#include "integrations/lights/govee.hpp"
#include "integrations/lights/hue.hpp"
#include "integrations/lights/keys.hpp"
#include "integrations/lights/lifx_packet.hpp"
#include "net/lanhttp.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

const Json* pointer_at(const Json& v, const char* p) {
    try {
        const Json& got = v.at(Json::json_pointer(p));
        return &got;
    } catch (...) {
        return nullptr;
    }
}

bool is_one(const Json* v) { return v && v->is_number_integer() && json_as_int(*v) == std::optional<int64_t>(1); }

double hundredth(const Json* v) { return v && v->is_number() ? v->get<double>() / 100.0 : 0.0; }

asio::awaitable<Result<LanJsonAnswer>> get(const Device& d, std::string path) {
    auto op = lan_request_json(LanRequest{"GET", d.host, d.port, std::move(path), std::nullopt});
    Result<LanJsonAnswer> r = co_await std::move(op);
    co_return r;
}

asio::awaitable<Result<std::vector<LightReading>>> probe_hue(Device d) {
    if (!light_key_ok(d.token)) co_return fail(std::string(kHueKeyGoneText));
    const std::string base = "/api/" + d.token;
    auto lights_op = get(d, base + "/lights");
    Result<LanJsonAnswer> lights = co_await std::move(lights_op);
    if (!lights) co_return fail(lights.error());
    if (lights->value.is_array() && !lights->value.empty() && is_one(pointer_at(lights->value[0], "/error/type")))
        co_return fail(std::string(kHueKeyGoneText));
    auto groups_op = get(d, base + "/groups");
    Result<LanJsonAnswer> groups = co_await std::move(groups_op);
    if (!groups) co_return fail(groups.error());
    auto scenes_op = get(d, base + "/scenes");
    Result<LanJsonAnswer> scenes = co_await std::move(scenes_op);
    if (!scenes) co_return fail(scenes.error());
    co_return lights_hue_entries(d, lights->value, groups->value, scenes->value);
}

asio::awaitable<Result<std::vector<LightReading>>> probe_lifx(Device d) {
    auto op = lifx_exchange(d.host, d.port, d.target, lifx::kGet, {}, lifx::kState);
    Result<std::string> payload = co_await std::move(op);
    if (!payload) co_return fail(payload.error());
    if (payload->size() < 12) co_return fail("it sent a state too short to read");
    double level = lifx_u16(*payload, 4) / 65535.0;
    bool on = lifx_u16(*payload, 10) != 0;
    co_return device_reading(d, on, level);
}

asio::awaitable<Result<std::vector<LightReading>>> probe_elgato(Device d) {
    auto op = get(d, "/elgato/lights");
    Result<LanJsonAnswer> got = co_await std::move(op);
    if (!got) co_return fail(got.error());
    const Json* light = pointer_at(got->value, "/lights/0");
    if (!light) co_return fail("it sent no light");
    const Json* on = light->is_object() ? json_member(*light, "on") : nullptr;
    const Json* bri = light->is_object() ? json_member(*light, "brightness") : nullptr;
    co_return device_reading(d, is_one(on), hundredth(bri));
}

asio::awaitable<Result<std::vector<LightReading>>> probe_nanoleaf(Device d) {
    if (!light_key_ok(d.token)) co_return fail(std::string(kNanoleafTokenGoneText));
    auto op = get(d, "/api/v1/" + d.token + "/");
    Result<LanJsonAnswer> got = co_await std::move(op);
    if (!got) co_return fail(got.error());
    if (got->status == 401 || got->status == 403) co_return fail(std::string(kNanoleafTokenGoneText));
    std::vector<std::pair<std::string, std::string>> scenes = nanoleaf_effect_scenes(got->value);
    const Json* on = pointer_at(got->value, "/state/on/value");
    bool is_on = on && on->is_boolean() && on->get<bool>();
    co_return device_reading(d, is_on, hundredth(pointer_at(got->value, "/state/brightness/value")), std::move(scenes));
}

bool address_ok(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (size_t i = 0; i < host.size();) {
        char32_t c = utf8_next(host, i);
        if (c == '/' || is_control(c) || is_unicode_space(c)) return false;
    }
    return true;
}

bool id_ok(std::string_view id) {
    if (id.empty() || id.size() > 48) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::string trimmed(const Json& req, std::string_view key) { return std::string(json_str(req, key)); }

}  // namespace

std::vector<LightReading> device_reading(const Device& d, bool on, double level,
                                         std::vector<std::pair<std::string, std::string>> scenes) {
    LightReading r;
    r.entry.id = d.id;
    r.entry.name = d.name;
    r.entry.device = d.id;
    r.entry.kind = d.kind;
    r.entry.scenes = std::move(scenes);
    r.on = on;
    r.level = level;
    return {std::move(r)};
}

asio::awaitable<Result<std::vector<LightReading>>> light_probe(std::shared_ptr<LightsHandle> h, Device d) {
    Result<std::vector<LightReading>> r = fail("unknown kind " + d.kind);
    if (d.kind == "hue") {
        auto op = probe_hue(d);
        r = co_await std::move(op);
    } else if (d.kind == "lifx") {
        auto op = probe_lifx(d);
        r = co_await std::move(op);
    } else if (d.kind == "govee") {
        auto op = govee_status(*h, d);
        Result<GoveeStatus> s = co_await std::move(op);
        if (s) r = device_reading(d, s->on, s->level);
        else r = fail(s.error());
    } else if (d.kind == "elgato") {
        auto op = probe_elgato(d);
        r = co_await std::move(op);
    } else if (d.kind == "nanoleaf") {
        auto op = probe_nanoleaf(d);
        r = co_await std::move(op);
    }
    co_return r;
}

asio::awaitable<void> lights_refresh(std::shared_ptr<LightsHandle> h) {
    auto take = h->refresh_permit.acquire();
    AsyncPermit::Held held = co_await std::move(take);
    std::vector<Device> devices = lights_devices(*h);
    std::vector<LightReading> readings;
    for (const Device& d : devices) {
        auto op = light_probe(h, d);
        Result<std::vector<LightReading>> got = co_await std::move(op);
        std::string status = "Connected";
        if (got) readings.insert(readings.end(), got->begin(), got->end());
        else status = got.error().message();
        h->statuses.with([&](auto& m) { m[d.id] = status; });
    }
    lights_publish(*h->state, readings);
    std::vector<LightEntry> entries;
    entries.reserve(readings.size());
    for (LightReading& r : readings) entries.push_back(std::move(r.entry));
    h->entries.set(std::move(entries));
}

asio::awaitable<void> lights_poll_task(std::shared_ptr<LightsHandle> h) {
    for (;;) {
        auto refresh = lights_refresh(h);
        co_await std::move(refresh);
        auto pause = async_sleep(kLightsPollPause);
        co_await std::move(pause);
    }
}

void lights_start(std::shared_ptr<LightsHandle> h, std::optional<std::filesystem::path> path,
                  asio::any_io_executor ex) {
    if (!lights_load(*h, std::move(path))) return;
    asio::co_spawn(ex, lights_poll_task(std::move(h)), asio::detached);
}

asio::awaitable<Result<Json>> lights_add(std::shared_ptr<LightsHandle> h, Json request) {
    Device d;
    d.host = trimmed(request, "host");
    if (!address_ok(d.host)) co_return fail(std::string(kLightAddressText));
    d.kind = trimmed(request, "kind");
    if (light_default_port(d.kind) == 0) co_return fail(std::string(kLightKindText));
    d.port = light_default_port(d.kind);
    if (const Json* p = json_member(request, "port"); p && p->is_number_integer()) {
        std::optional<uint64_t> v = json_as_uint(*p);
        if (v && *v >= 1 && *v <= 65535) d.port = static_cast<uint16_t>(*v);
    }
    std::string id = trimmed(request, "id");
    d.id = id_ok(id) ? id : slug(d.kind + "_" + d.host);
    std::string name = trimmed(request, "name");
    d.name = std::string(take_chars(name.empty() ? std::string_view(d.kind) : std::string_view(name), 64));
    d.target = trimmed(request, "target");

    if (d.kind == "hue") {
        auto op = lan_request_json(LanRequest{"POST", d.host, d.port, "/api", Json{{"devicetype", "morvik_deck#pc"}}});
        Result<LanJsonAnswer> got = co_await std::move(op);
        if (!got) co_return fail(got.error());
        static const Json kNull;
        const Json& first = got->value.is_array() && !got->value.empty() ? got->value[0] : kNull;
        const Json* user = pointer_at(first, "/success/username");
        const Json* error_type = pointer_at(first, "/error/type");
        if (user && user->is_string() && light_key_ok(user->get<std::string>())) {
            d.token = user->get<std::string>();
        } else if (error_type && error_type->is_number_integer() &&
                   json_as_int(*error_type) == std::optional<int64_t>(101)) {
            co_return fail(std::string(kHueLinkText));
        } else {
            co_return fail(std::string(kHueNoKeyText));
        }
    } else if (d.kind == "nanoleaf") {
        auto op = lan_request_json(LanRequest{"POST", d.host, d.port, "/api/v1/new", std::nullopt});
        Result<LanJsonAnswer> got = co_await std::move(op);
        if (!got) co_return fail(got.error());
        const std::string* token = got->value.is_object() ? json_member_str(got->value, "auth_token") : nullptr;
        if (got->status != 200 || !token || !light_key_ok(*token)) co_return fail(std::string(kNanoleafHoldText));
        d.token = *token;
    } else if (d.kind == "lifx" && !hex_mac_parse(d.target)) {
        auto find = lifx_find_target(d.host, d.port);
        std::optional<LifxTarget> t = co_await std::move(find);
        if (!t) co_return fail("No LIFX light answered at " + d.host + ".");
        d.target = lifx_target_text(*t);
        auto label_op = lifx_label_of(d.host, d.port, *t);
        std::string label = co_await std::move(label_op);
        if (!label.empty()) d.name = label;
    }

    auto probe = light_probe(h, d);
    Result<std::vector<LightReading>> read = co_await std::move(probe);
    if (!read) co_return fail(d.name + " didn't answer: " + read.error().message());

    // Saved first: a failed write leaves the list (and the file) as it was.
    std::vector<Device> before = h->devices.copy();
    h->devices.with([&](std::vector<Device>& list) {
        std::erase_if(list, [&](const Device& x) { return x.id == d.id; });
        list.push_back(d);
    });
    if (Status saved = lights_save(*h); !saved) {
        h->devices.set(std::move(before));
        co_return fail(saved.error());
    }
    auto refresh = lights_refresh(h);
    co_await std::move(refresh);
    co_return lights_view(*h);
}

asio::awaitable<Result<Json>> lights_remove(std::shared_ptr<LightsHandle> h, std::string id) {
    std::vector<Device> before = h->devices.copy();
    h->devices.with([&](std::vector<Device>& list) { std::erase_if(list, [&](const Device& x) { return x.id == id; }); });
    if (Status saved = lights_save(*h); !saved) {
        h->devices.set(std::move(before));
        co_return fail(saved.error());
    }
    h->statuses.with([&](auto& m) { m.erase(id); });
    auto refresh = lights_refresh(h);
    co_await std::move(refresh);
    co_return lights_view(*h);
}

}  // namespace morvik
