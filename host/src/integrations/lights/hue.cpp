/*
 * Reads a Hue bridge's lights, groups and scenes into light readings, and turns light changes into
 * requests to the bridge. `lights_hue_entries` does the reading: it orders members by number,
 * applies the caps, gives each entry an id and attaches scenes to their rooms. For a change,
 * `hue_path` and `hue_body` give the two halves that `hue_put` sends. The member lists hold
 * pointers into the JSON they were made from, so that JSON must outlive them.
 */
#include "integrations/lights/hue.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include <openssl/sha.h>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/common/outside_name.hpp"
#include "net/lanhttp.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

// A member name read as a decimal number (an optional "+", digits, 64 bits).
std::optional<uint64_t> member_number(std::string_view s) {
    // "+5" and "05" both read as 5. A lone "+", "-1", "12a" and a number too big for 64 bits are
    // no numbers.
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
    // Plain text order would put "10" before "2"; this gives "2", "10", "x".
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
    // Rooms, zones and scenes get their names here too, so "Hue light" is also their fallback.
    const std::string* n = v.is_object() ? json_member_str(v, "name") : nullptr;
    return outside_name_or(n ? std::string_view(*n) : std::string_view(), "Hue light");
}

const Json* at(const Json& v, const char* pointer) {
    if (!v.is_object()) return nullptr;
    // `Json::at` throws when a step of the path is missing; that counts as absent here, so a
    // partial answer reads as off or 0. The pointer given back points into `v`.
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
    // The bridge's full brightness is 254, so 127 reads as 0.5.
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

namespace {

// Calls f(scene id, group, scene) for each scene whose "group" is a text, in
// the order of the scenes' ids.
template <class F>
void each_grouped_scene(const Json& scenes, F f) {
    if (!scenes.is_object()) return;
    for (auto it = scenes.begin(); it != scenes.end(); ++it) {
        const std::string* g = it->is_object() ? json_member_str(*it, "group") : nullptr;
        if (g) f(it.key(), *g, *it);
    }
}

}  // namespace

std::string hue_entry_id(std::string_view bridge, bool light, std::string_view number) {
    std::string whole(bridge);
    // "_l" and "_g" keep light 1 and group 1 of the same bridge apart.
    whole += light ? "_l" : "_g";
    whole += number;
    if (slug_whole(whole)) return slug(whole);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The digest covers the whole text, so long texts that share their kept beginning still get
    // different ids. It depends on nothing else, so an entry has the same id after each refresh.
    SHA256(reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = slug(whole).substr(0, kHueIdKept);
    while (!id.empty() && id.back() == '_') id.pop_back();
    id += '_';
    // Six bytes of the digest give twelve hex digits.
    for (int i = 0; i < 6; ++i) {
        id += kHex[digest[i] >> 4];
        id += kHex[digest[i] & 0xF];
    }
    return id;
}

namespace {

LightReading hue_reading(const Device& bridge, LightSelector::What what, const std::string& number, const Json& v) {
    LightReading r;
    const bool light = what == LightSelector::What::hue_light;
    r.entry.selector = {what, number};
    r.entry.id = hue_entry_id(bridge.id, light, number);
    r.entry.name = name_of(v);
    r.entry.device = bridge.id;
    r.entry.kind = "hue";
    // A group is on when at least one of its lights is; its brightness is read under "action",
    // where a light has it under "state".
    r.on = bool_at(v, light ? "/state/on" : "/state/any_on");
    r.level = bri_at(v, light ? "/state/bri" : "/action/bri");
    return r;
}

}  // namespace

std::vector<LightReading> lights_hue_entries(const Device& bridge, const Json& lights, const Json& groups,
                                             const Json& scenes, HueCapped* capped) {
    std::vector<LightReading> out;
    // Two numbers whose ids would still meet (their slugs alike, such as
    // "A" and "a"): the later one is left out, so a button never drives a
    // light other than the one it was made for.
    std::unordered_set<std::string> ids;
    // The first entry with an id stays, and lights are kept before rooms. `capped` may be null, so
    // each use tests it.
    auto keep = [&](LightReading r) {
        if (ids.insert(r.entry.id).second) out.push_back(std::move(r));
        else if (capped) capped->same_id = true;
    };
    Members lit = by_number(members(lights));
    // The cut follows the sort, so the lowest numbers stay.
    if (lit.size() > kHueLightsMost) {
        lit.resize(kHueLightsMost);
        if (capped) capped->lights = true;
    }
    for (const auto& [n, v] : lit) keep(hue_reading(bridge, LightSelector::What::hue_light, n, *v));
    Members rooms = by_number(hue_rooms_and_zones(groups));
    if (rooms.size() > kHueGroupsMost) {
        rooms.resize(kHueGroupsMost);
        if (capped) capped->groups = true;
    }
    // The scenes of every room and zone, found in one pass over the scenes:
    // (id, name, the name's lower-case form for the sort).
    struct Scene {
        const std::string* id;
        std::string name;
        std::string lower;
    };
    std::unordered_map<std::string_view, std::vector<Scene>> by_group;
    // The map's keys are views of the strings in `rooms`, so `rooms` must not change from here on.
    // Scenes of a group left out above find no entry and are skipped.
    for (const auto& [g, v] : rooms) by_group.emplace(g, std::vector<Scene>());
    each_grouped_scene(scenes, [&](const std::string& id, const std::string& g, const Json& v) {
        auto it = by_group.find(g);
        if (it == by_group.end()) return;
        // The cap works in the order of the scenes' ids, before the sort by name, so which scenes
        // stay doesn't depend on their names.
        if (it->second.size() == kHueScenesMost) {
            if (capped) capped->scenes = true;
            return;
        }
        std::string name = name_of(v);
        std::string lower = unicode_lower(name);
        it->second.push_back(Scene{&id, std::move(name), std::move(lower)});
    });
    for (const auto& [g, v] : rooms) {
        LightReading r = hue_reading(bridge, LightSelector::What::hue_group, g, *v);
        std::vector<Scene>& found = by_group[g];
        // Sorting by the stored lower-case form avoids lowering names at each comparison; equal
        // names stay in id order.
        std::stable_sort(found.begin(), found.end(), [](const Scene& a, const Scene& b) { return a.lower < b.lower; });
        r.entry.scenes.reserve(found.size());
        for (Scene& sc : found) r.entry.scenes.emplace_back(*sc.id, std::move(sc.name));
        keep(std::move(r));
    }
    return out;
}

Json hue_body(const LightChange& c) {
    switch (c.what) {
    case LightChange::What::power: return Json{{"on", c.on}};
    case LightChange::What::level:
        // Brightness is never sent below 1, so level 0 goes out as 1 with the light off; a
        // fraction of 0.5 gives 127.
        return Json{{"bri", light_clamp(light_round(254.0 * c.f), 1, 254)}, {"on", c.p != 0}};
    case LightChange::What::color:
        // 2700 kelvin gives 1000000 / 2700 = 370; results are held to 153 to 500. Kelvin must not
        // be zero.
        if (c.color.white) return Json{{"ct", light_clamp(1000000 / long(c.color.kelvin), 153, 500)}, {"on", true}};
        // The colour circle is spread over 0 to 65535, so 120 degrees become 21845; full
        // saturation becomes 254.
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
    // A refusal is read from the body's first item, not from the HTTP status. An answer that is no
    // array, or an empty one, leaves `first` null and counts as success.
    const Json& first = got->value.is_array() && !got->value.empty() ? got->value[0] : kNull;
    const Json* d = at(first, "/error/description");
    if (d && d->is_string()) co_return fail("the Hue bridge refused it: " + d->get<std::string>());
    co_return Status{};
}

}  // namespace morvik
