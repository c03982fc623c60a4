#include "integrations/lights/hue.hpp"

#include <algorithm>
#include <charconv>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "net/lanhttp.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

// A member name read as a decimal number (an optional "+", digits, 64 bits).
std::optional<uint64_t> member_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Members by number; names that are no number after all numbers; ties keep
// their order (the object's own, by name as text).
using Members = std::vector<std::pair<std::string, const Json*>>;
Members by_number(Members out) {
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        auto x = member_number(a.first), y = member_number(b.first);
        if (x && y) return *x < *y;
        return x.has_value() && !y.has_value();
    });
    return out;
}

Members members(const Json& obj) {
    Members out;
    if (!obj.is_object()) return out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.emplace_back(it.key(), &it.value());
    return out;
}

std::string name_of(const Json& v) {
    const std::string* n = v.is_object() ? json_member_str(v, "name") : nullptr;
    return std::string(take_chars(n ? std::string_view(*n) : std::string_view("Hue light"), 64));
}

const Json* at(const Json& v, const char* pointer) {
    if (!v.is_object()) return nullptr;
    try {
        const Json& got = v.at(Json::json_pointer(pointer));
        return &got;
    } catch (...) {
        return nullptr;
    }
}

bool bool_at(const Json& v, const char* pointer) {
    const Json* b = at(v, pointer);
    return b && b->is_boolean() && b->get<bool>();
}

double bri_at(const Json& v, const char* pointer) {
    const Json* b = at(v, pointer);
    return b && b->is_number() ? b->get<double>() / 254.0 : 0.0;
}

}  // namespace

std::vector<std::pair<std::string, const Json*>> hue_rooms_and_zones(const Json& groups) {
    std::vector<std::pair<std::string, const Json*>> out;
    if (!groups.is_object()) return out;
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        const std::string* type = it->is_object() ? json_member_str(*it, "type") : nullptr;
        if (type && (*type == "Room" || *type == "Zone")) out.emplace_back(it.key(), &it.value());
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> hue_group_scenes(const Json& scenes, std::string_view group) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!scenes.is_object()) return out;
    for (auto it = scenes.begin(); it != scenes.end(); ++it) {
        const std::string* g = it->is_object() ? json_member_str(*it, "group") : nullptr;
        if (g && *g == group) out.emplace_back(it.key(), name_of(*it));
    }
    return out;
}

namespace {

LightReading hue_reading(const Device& bridge, LightSelector::What what, const std::string& number, const Json& v) {
    LightReading r;
    const bool light = what == LightSelector::What::hue_light;
    r.entry.selector = {what, number};
    r.entry.id = slug(bridge.id + (light ? "_l" : "_g") + number);
    r.entry.name = name_of(v);
    r.entry.device = bridge.id;
    r.entry.kind = "hue";
    r.on = bool_at(v, light ? "/state/on" : "/state/any_on");
    r.level = bri_at(v, light ? "/state/bri" : "/action/bri");
    return r;
}

}  // namespace

std::vector<LightReading> lights_hue_entries(const Device& bridge, const Json& lights, const Json& groups,
                                             const Json& scenes) {
    std::vector<LightReading> out;
    for (const auto& [n, v] : by_number(members(lights)))
        out.push_back(hue_reading(bridge, LightSelector::What::hue_light, n, *v));
    for (const auto& [g, v] : by_number(hue_rooms_and_zones(groups))) {
        LightReading r = hue_reading(bridge, LightSelector::What::hue_group, g, *v);
        r.entry.scenes = hue_group_scenes(scenes, g);
        std::stable_sort(r.entry.scenes.begin(), r.entry.scenes.end(), [](const auto& a, const auto& b) {
            return unicode_lower(a.second) < unicode_lower(b.second);
        });
        out.push_back(std::move(r));
    }
    return out;
}

Json hue_body(const LightChange& c) {
    switch (c.what) {
    case LightChange::What::power: return Json{{"on", c.on}};
    case LightChange::What::level:
        return Json{{"bri", light_clamp(light_round(254.0 * c.f), 1, 254)}, {"on", c.p != 0}};
    case LightChange::What::color:
        if (c.color.white) return Json{{"ct", light_clamp(1000000 / long(c.color.kelvin), 153, 500)}, {"on", true}};
        return Json{{"hue", light_round(c.color.hue / 360.0 * 65535.0)},
                    {"on", true},
                    {"sat", light_round(c.color.saturation * 254.0)}};
    case LightChange::What::scene: return Json{{"scene", c.scene}};
    }
    return Json::object();
}

std::optional<std::string> hue_path(const LightSelector& s) {
    if (s.what == LightSelector::What::hue_light) return "lights/" + s.number + "/state";
    if (s.what == LightSelector::What::hue_group) return "groups/" + s.number + "/action";
    return std::nullopt;
}

asio::awaitable<Status> hue_put(Device device, std::string path, Json body) {
    LanRequest req{"PUT", device.host, device.port, "/api/" + device.token + "/" + path, std::move(body)};
    auto op = lan_request_json(std::move(req));
    Result<LanJsonAnswer> got = co_await std::move(op);
    if (!got) co_return fail(got.error());
    static const Json kNull;
    const Json& first = got->value.is_array() && !got->value.empty() ? got->value[0] : kNull;
    const Json* d = at(first, "/error/description");
    if (d && d->is_string()) co_return fail("the Hue bridge refused it: " + d->get<std::string>());
    co_return Status{};
}

}  // namespace morvik
