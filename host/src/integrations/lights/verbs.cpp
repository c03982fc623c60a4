/*
 * Turns a button's settings into one change on one light. The settings are checked, the light's
 * entry and then its device are looked up, and the verb becomes a LightChange that is sent in the
 * form the device's kind takes. Once a power or level change is sent, the new value is published
 * to the shared state, and a later toggle reads the power value back from there. Color and scene
 * changes publish nothing.
 */
#include "integrations/lights/verbs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"
#include "hub/hub.hpp"
#include "integrations/common/tool_link.hpp"
#include "integrations/lights/client.hpp"
#include "integrations/lights/elgato_nanoleaf.hpp"
#include "integrations/lights/govee.hpp"
#include "integrations/lights/hue.hpp"
#include "integrations/lights/lifx_packet.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWhiteText = "a white is 1500 to 9000 K (2700 is warm, 6500 is daylight)";

// The id becomes the middle of a state key such as "light.<id>.on", and this alphabet has no dot
// that could split it. An empty id passes, so the caller tests for that first.
bool light_id_ok(std::string_view id) {
    if (id.size() > 48) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The whole text must be the number: " 2700 " gives 2700, while "2700K" gives none. from_chars
// also reads "inf" and "nan", which the isfinite test turns away.
std::optional<double> decimal(std::string_view s) {
    s = trim_space(s);
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A LIFX color message carries hue, saturation, brightness and kelvin together, so changing one of
// them means reading the state first and sending the rest back as they were. Power has its own
// message and skips the read.
asio::awaitable<Status> lifx_change(Device d, LightChange c) {
    if (c.what == LightChange::What::power) {
        std::string payload;
        lifx_put_u16(payload, c.on ? 65535 : 0);
        auto op = lifx_send(d.host, d.port, d.target, lifx::kSetPower, std::move(payload));
        Status r = co_await std::move(op);
        co_return r;
    }
    auto get_op = lifx_exchange(d.host, d.port, d.target, lifx::kGet, {}, lifx::kState);
    Result<std::string> state = co_await std::move(get_op);
    if (!state) co_return fail(state.error());
    const bool white = c.what == LightChange::What::color && c.color.white;
    // The state holds four 16-bit values at offsets 0, 2, 4 and 6. White reads no further than
    // brightness, which ends at byte 6; the other changes also keep the kelvin, which ends at byte
    // 8.
    if (state->size() < (white ? 6u : 8u)) co_return fail("it sent a state too short to change");
    const std::string& s = *state;
    std::string payload;
    if (c.what == LightChange::What::level) {
        auto bri = static_cast<uint16_t>(light_clamp(light_round(c.f * 65535.0), 0, 65535));
        payload = lifx_set_color(lifx_u16(s, 0), lifx_u16(s, 2), bri, lifx_u16(s, 6));
    } else if (white) {
        // Zero saturation makes the light white, so the hue no longer matters; the brightness
        // stays as the light reported it.
        auto k = static_cast<uint16_t>(light_clamp(long(c.color.kelvin), 1500, 9000));
        payload = lifx_set_color(0, 0, lifx_u16(s, 4), k);
    } else {
        // The full circle is spread over 16 bits: a hue of 120 becomes 120 / 360 * 65535 = 21845.
        auto hue = static_cast<uint16_t>(light_clamp(light_round(c.color.hue / 360.0 * 65535.0), 0, 65535));
        auto sat = static_cast<uint16_t>(light_clamp(light_round(c.color.saturation * 65535.0), 0, 65535));
        payload = lifx_set_color(hue, sat, lifx_u16(s, 4), lifx_u16(s, 6));
    }
    auto set_op = lifx_send(d.host, d.port, d.target, lifx::kSetColor, std::move(payload));
    Status r = co_await std::move(set_op);
    co_return r;
}

Json govee_command(const LightChange& c) {
    switch (c.what) {
    case LightChange::What::power: return Json{{"cmd", "turn"}, {"data", {{"value", c.on ? 1 : 0}}}};
    // Level 0 goes out as 1, so this command carries 1 to 100 and turning the light off is left to
    // "turn".
    case LightChange::What::level: return Json{{"cmd", "brightness"}, {"data", {{"value", c.p == 0 ? 1 : c.p}}}};
    default: break;
    }
    // One command serves both modes: white sends a zero color with a kelvin, a color sends kelvin
    // 0. The kelvin floor here is 2000, so a setting of 1500, which the check accepts, goes out as
    // 2000.
    if (c.color.white)
        return Json{{"cmd", "colorwc"},
                    {"data",
                     {{"color", {{"b", 0}, {"g", 0}, {"r", 0}}},
                      {"colorTemInKelvin", light_clamp(long(c.color.kelvin), 2000, 9000)}}}};
    return Json{{"cmd", "colorwc"},
                {"data",
                 {{"color", {{"b", c.color.b}, {"g", c.color.g}, {"r", c.color.r}}}, {"colorTemInKelvin", 0}}}};
}

// The kind's command for a change; `cant` when the entry cannot take it.
asio::awaitable<Status> send_change(std::shared_ptr<LightsHandle> h, LightEntry entry, Device d, LightChange c,
                                    std::string cant) {
    // Starts as the refusal, so an entry without a Hue path or a device of a kind not listed below
    // ends with the `cant` text.
    Status r = fail(std::move(cant));
    if (d.kind == "hue") {
        std::optional<std::string> path = hue_path(entry.selector);
        if (!path) co_return r;
        if (!light_key_ok(d.token)) co_return fail(std::string(kHueKeyGoneText));
        auto op = hue_put(d, *path, hue_body(c));
        r = co_await std::move(op);
    } else if (d.kind == "lifx") {
        auto op = lifx_change(d, c);
        r = co_await std::move(op);
    } else if (d.kind == "govee") {
        Json cmd = govee_command(c);
        auto op = govee_send(*h, d.host, d.port, json_dump(Json{{"msg", std::move(cmd)}}));
        r = co_await std::move(op);
    } else if (d.kind == "elgato") {
        auto op = elgato_put(d, elgato_item(c));
        r = co_await std::move(op);
    } else if (d.kind == "nanoleaf") {
        if (!light_key_ok(d.token)) co_return fail(std::string(kNanoleafTokenGoneText));
        auto [resource, body] = nanoleaf_request(c);
        auto op = nanoleaf_put(d, resource, std::move(body));
        r = co_await std::move(op);
    }
    co_return r;
}

std::string or_id(std::string_view name, std::string_view id) { return std::string(name.empty() ? id : name); }

// A light with no entry whose saved device did not answer its last reading
// (a bulb switched off at the wall, a bridge gone from the network) is not
// gone: the answer says that it did not answer, with the reading's words.
std::optional<std::string> silent_light(LightsHandle& h, std::string_view id) {
    const std::vector<Device> devices = lights_devices(h);
    // The underscore test keeps bridges apart: "br1" matches "br1_l3" but not "br10_l3". The size
    // test comes first, so the index is in range and something follows the underscore.
    auto d = std::find_if(devices.begin(), devices.end(), [&](const Device& x) {
        // A Hue bridge's entries are named after it: "<bridge>_l<n>", "<bridge>_g<n>".
        return x.id == id || (x.kind == "hue" && id.size() > x.id.size() + 1 && id.starts_with(x.id) &&
                              id[x.id.size()] == '_');
    });
    if (d == devices.end()) return std::nullopt;
    // No saved status, or "Connected", gives none; the caller then reports the light as stale
    // instead of silent.
    auto status = h.statuses.with([&](auto& m) -> std::optional<std::string> {
        auto it = m.find(d->id);
        if (it == m.end() || it->second == "Connected") return std::nullopt;
        return it->second;
    });
    if (!status) return std::nullopt;
    return fmt::format("{}: {}", d->name, *status);
}

}  // namespace

// White fills in only the kelvin. A color fills in both the RGB bytes and the hue (0 to 360) with
// saturation (0 to 1), because the kinds differ in which they send.
std::expected<LightColor, std::string> light_color_arg(const Json& s) {
    LightColor c;
    if (json_str(s, "mode") == "white") {
        // The kelvin may be a JSON number or a number as text. A missing or unreadable one leaves
        // `k` empty and gets the same message as one out of range.
        std::optional<double> k;
        if (const Json* v = json_member(s, "kelvin")) {
            if (v->is_number()) k = v->get<double>();
            else if (v->is_string()) k = decimal(v->get<std::string>());
        }
        if (!k || *k < 1500 || *k > 9000) return std::unexpected(std::string(kWhiteText));
        c.white = true;
        c.kelvin = static_cast<uint32_t>(light_round(*k));
        return c;
    }
    std::string_view hex = json_str(s, "color");
    while (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
    if (hex.size() != 6 || !std::all_of(hex.begin(), hex.end(), [](char ch) { return hex_digit(ch) >= 0; }))
        return std::unexpected(std::string("choose the color"));
    c.r = static_cast<uint8_t>(hex_digit(hex[0]) * 16 + hex_digit(hex[1]));
    c.g = static_cast<uint8_t>(hex_digit(hex[2]) * 16 + hex_digit(hex[3]));
    c.b = static_cast<uint8_t>(hex_digit(hex[4]) * 16 + hex_digit(hex[5]));
    // RGB to hue and saturation. For "ff8000", R is 1, G about 0.502 and B 0, so delta is 1, the
    // hue about 30 and the saturation 1.
    const double R = c.r / 255.0, G = c.g / 255.0, B = c.b / 255.0;
    const double mx = std::max({R, G, B}), mn = std::min({R, G, B}), delta = mx - mn;
    // Grays have no hue, and the branches below would divide by zero.
    if (delta == 0) c.hue = 0;
    else if (R == mx) {
        // Reds that lean to blue come out negative: "ff0080" gives about -0.502, which wraps to
        // 5.498 and a hue of about 330.
        double m = std::fmod((G - B) / delta, 6.0);
        if (m < 0) m += 6.0;
        c.hue = 60.0 * m;
    } else if (G == mx) c.hue = 60.0 * ((B - R) / delta + 2.0);
    else c.hue = 60.0 * ((R - G) / delta + 4.0);
    // Black has a maximum of 0, so it is kept out of the division.
    c.saturation = mx == 0 ? 0.0 : delta / mx;
    return c;
}

// Returns the problem as text for the user, or none when the settings will do. It looks at the
// settings alone; whether the light or scene exists is found out at the run.
std::optional<std::string> light_verb_check(std::string_view verb, const Json& s) {
    std::string_view light = json_str(s, "light");
    if (light.empty()) return "choose the light";
    if (!light_id_ok(light)) return "that isn't one of your lights";
    if (verb == "light.power") {
        // A missing `do` passes, and the run treats it as a toggle.
        if (const std::string* d = json_member_str(s, "do"); d && *d != "on" && *d != "off" && *d != "toggle")
            return fmt::format("'{}' is not toggle, on or off", *d);
        return std::nullopt;
    }
    if (verb == "light.level") {
        const Json* level = json_member(s, "level");
        // The level may be absent: the run then takes `pos`, or full brightness without either.
        if (!level) return std::nullopt;
        bool ok = level->is_number() && level->get<double>() >= 0 && level->get<double>() <= 100;
        if (!ok) return "the brightness is 0 to 100";
        return std::nullopt;
    }
    if (verb == "light.scene") {
        std::string_view scene = json_str(s, "scene");
        if (!text_is_plain(scene, 128)) return "choose the scene";
        return std::nullopt;
    }
    if (verb == "light.color") {
        if (auto c = light_color_arg(s); !c) return c.error();
        return std::nullopt;
    }
    return fmt::format("'{}' is not one of the lights' actions here", verb);
}

asio::awaitable<VerbResult> light_run_verb(std::shared_ptr<LightsHandle> h, std::string verb, Json s) {
    // The code below leans on this check: the color is dereferenced without a test, and the last
    // branch takes any remaining verb to be a scene.
    if (auto broken = light_verb_check(verb, s)) co_return std::unexpected(error_from_text(*broken));
    const std::string id(json_str(s, "light"));
    std::vector<LightEntry> entries = lights_entries(*h);
    auto e = std::find_if(entries.begin(), entries.end(), [&](const LightEntry& x) { return x.id == id; });
    // A light can lack an entry because its device is silent or because it is gone. The silent
    // case is tried first, so a bulb without power is not reported as a stale button.
    if (e == entries.end()) {
        if (auto silent = silent_light(*h, id)) co_return std::unexpected(error_from_text(*silent));
        co_return std::unexpected(VerbError::stale(StaleKind::Light, or_id(json_str(s, "name"), id)));
    }
    std::vector<Device> devices = lights_devices(*h);
    auto d = std::find_if(devices.begin(), devices.end(), [&](const Device& x) { return x.id == e->device; });
    if (d == devices.end()) co_return std::unexpected(VerbError::stale(StaleKind::Light, e->name));

    LightChange c;
    std::string cant;
    if (verb == "light.power") {
        c.what = LightChange::What::power;
        const std::string* word = json_member_str(s, "do");
        if (word && *word == "on") c.on = true;
        else if (word && *word == "off") c.on = false;
        else {
            std::string key = "light." + id + ".on";
            // Toggle inverts the last published state, not one read from the light. An unknown
            // state counts as off, so the first toggle switches on.
            c.on = !h->state->with([&](StateTree& t) { return state_get_bool(t, key).value_or(false); });
        }
        cant = "can't switch that";
    } else if (verb == "light.level") {
        double f = 1.0;
        const Json* pos = json_member(s, "pos");
        const Json* level = json_member(s, "level");
        // `pos` is a fraction from 0 to 1 and wins over `level`, a percentage: level 35 gives f =
        // 0.35 and p = 35.
        if (pos && pos->is_number()) f = pos->get<double>();
        else if (level && level->is_number()) f = level->get<double>() / 100.0;
        // `pos` is not covered by the settings check, so it is clamped here. Written as a
        // negation, the test also turns NaN into 0.
        if (!(f >= 0)) f = 0;
        if (f > 1) f = 1;
        c.what = LightChange::What::level;
        c.f = f;
        c.p = static_cast<int>(light_round(100.0 * f));
        cant = "can't dim that";
    } else if (verb == "light.color") {
        c.what = LightChange::What::color;
        c.color = *light_color_arg(s);
        cant = "can't color that";
    } else {
        c.what = LightChange::What::scene;
        c.scene = std::string(json_str(s, "scene"));
        bool known = std::any_of(e->scenes.begin(), e->scenes.end(), [&](const auto& p) { return p.first == c.scene; });
        if (!known)
            co_return std::unexpected(VerbError::stale(StaleKind::Light, or_id(json_str(s, "scene_name"), c.scene)));
        // Must come before the send: the LIFX and Govee commands treat whatever is neither power
        // nor level as a color, so a scene that got that far would set one. On Hue, only groups
        // take scenes.
        bool takes = d->kind == "nanoleaf" || (d->kind == "hue" && e->selector.what == LightSelector::What::hue_group);
        if (!takes) co_return std::unexpected(error_from_text(e->name + " has no scenes"));
    }

    auto op = send_change(h, *e, *d, c, cant);
    Status sent = co_await std::move(op);
    if (!sent) co_return std::unexpected(error_from_text(sent.error().message()));
    // Published only after the send succeeded, so a failed change leaves the state as it was. The
    // power key is the one that toggle reads.
    if (c.what == LightChange::What::power) state_publish_locked(*h->state, "light." + id + ".on", c.on);
    else if (c.what == LightChange::What::level)
        state_publish_locked(*h->state, "light." + id + ".level", state_number(c.f));
    co_return VerbResult{};
}

// Ties the check and the run to the Light family, with tool_verb_run given the hub's lights member
// as the source of the handle.
void light_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = light_verb_check;
    row.run = tool_verb_run<LightsHandle, &IntegrationHub::lights, light_run_verb>;
    table.add(RouterFamily::Light, std::move(row));
}

}  // namespace morvik
