/*
 * Builds a JSON array of entity states for a made-up Home Assistant home of any size.
 * ha_home_states draws a room for each index, picks a builder by the index, and the builder hands
 * its own attributes to entity, which adds the fields all entities share. One Dice runs through
 * the whole build, so adding, dropping or reordering a draw changes the random values of
 * everything after it. The index goes into each entity id, which keeps ids distinct when rooms and
 * kinds repeat.
 */
#include "support/peers/ha_home.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace morvik::test {

namespace {

// The count is part of the type: a sixteenth name needs it raised, and a removed name without
// lowering it would leave an empty room at the end. Changing the count also changes which room
// each draw gives.
constexpr std::array<std::string_view, 15> kRooms = {
    "Living Room", "Kitchen",  "Main Bedroom", "Kids Room", "Office",   "Garage",    "Basement",   "Hallway",
    "Bathroom",    "Garden",   "Attic",        "Guest Room", "Laundry", "Dining Room", "Front Porch"};

// A fixed sequence, so every run builds the same home.
class Dice {
public:
    // A linear congruential generator whose product is meant to wrap modulo 2^64, which unsigned
    // arithmetic defines. The shift by 33 keeps the upper 31 bits, because the low bits of such a
    // generator repeat in short cycles.
    std::uint64_t next() {
        s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return s_ >> 33;
    }
    // Gives 0 to n - 1; n must not be zero.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // Splits the range into 10000 steps, with lo possible and hi never reached. For real(16, 26),
    // a draw that leaves 2500 gives 16 + 10 * 0.25 = 18.5.
    double real(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() % 10000) / 10000.0; }

private:
    // The fixed start of the sequence; another value gives another home.
    std::uint64_t s_ = 0x2545F4914F6CDD1DULL;
};

// Handles ASCII letters only: "Living Room" becomes "living_room". Characters other than capitals,
// spaces and hyphens pass unchanged, so a new name with punctuation would carry it into the entity
// id.
std::string slug_of(std::string_view s) {
    std::string out;
    for (char c : s) out += (c == ' ' || c == '-') ? '_' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// Takes five draws. Days run from 1 to 16, so the stamp is always a valid December date and no
// later than the day on which the prices and the forecast start.
std::string when(Dice& d) {
    return fmt::format("2026-12-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", 1 + d.below(16), d.below(24), d.below(60),
                       d.below(60), d.below(1000000));
}

// Has the shape of a ULID: 26 characters from a 32-letter alphabet without I, L, O and U. The
// first four are fixed, so each call takes 22 draws.
std::string ulid(Dice& d) {
    static constexpr std::string_view kChars = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string s = "01JF";
    while (s.size() < 26) s += kChars[d.below(kChars.size())];
    return s;
}

Json entity(Dice& d, std::string id, Json state, Json attributes) {
    // Drawn once and used twice, so last_changed and last_updated agree. last_reported has a draw
    // of its own and may fall before or after them.
    const std::string changed = when(d);
    // The JSON library turns a braced list into an object when every element is a pair that starts
    // with a string; other lists become arrays. Attribute lists passed in by the builders rely on
    // the same rule.
    return {{"entity_id", std::move(id)},
            {"state", std::move(state)},
            {"attributes", std::move(attributes)},
            {"last_changed", changed},
            {"last_reported", when(d)},
            {"last_updated", changed},
            {"context", {{"id", ulid(d)}, {"parent_id", nullptr}, {"user_id", nullptr}}}};
}

Json sensor(Dice& d, std::size_t n, std::string_view room) {
    struct Kind {
        std::string_view what, device_class, unit, state_class, device;
        double lo, hi;
    };
    // The degree sign is written as its two UTF-8 bytes, and the literal is split before "C"
    // because C is a hex digit and would otherwise be read as part of the escape.
    static constexpr std::array<Kind, 9> kKinds = {{
        {"Temperature", "temperature", "\xC2\xB0" "C", "measurement", "Aqara Temperature and Humidity Sensor", 16, 26},
        {"Humidity", "humidity", "%", "measurement", "Aqara Temperature and Humidity Sensor", 30, 70},
        {"Power", "power", "W", "measurement", "Shelly Plus Plug S", 0, 2300},
        {"Energy", "energy", "kWh", "total_increasing", "Shelly Plus Plug S", 0, 9000},
        {"Battery", "battery", "%", "measurement", "Philips Hue Motion Sensor", 5, 100},
        {"Illuminance", "illuminance", "lx", "measurement", "Philips Hue Motion Sensor", 0, 900},
        {"Signal strength", "signal_strength", "dBm", "measurement", "Shelly Plus 1PM", -90, -40},
        {"Voltage", "voltage", "V", "measurement", "Shelly Pro 3EM", 225, 245},
        {"Current", "current", "A", "measurement", "Shelly Pro 3EM", 0, 16},
    }};
    // Nine sensors in a row cover all the kinds: n = 20 gives 20 % 9 = 2, the power sensor.
    const Kind& k = kKinds[n % kKinds.size()];
    const std::string name = fmt::format("{} {} {}", room, k.device, k.what);
    Json a = {{"state_class", k.state_class},
              {"unit_of_measurement", k.unit},
              {"device_class", k.device_class},
              {"friendly_name", name}};
    // Of the kinds above, only energy is a running total, so only it gets this key.
    if (k.state_class == "total_increasing") a["last_reset"] = nullptr;
    // Now and then an energy price sensor with its day's prices.
    if (n % 250 == 7) {
        // Sensors hold the first 38 places of each hundred, so of 7, 257, 507 and 757 only 7 and
        // 507 get here; 257 and 757 are lights. That makes one price list in 500 entities. The
        // sensor keeps its ordinary kind: n = 7 is a voltage sensor, n = 507 an energy one.
        Json today = Json::array();
        for (int h = 0; h < 24; ++h)
            today.push_back({{"start", fmt::format("2026-12-16T{:02}:00:00+01:00", h)},
                             {"end", fmt::format("2026-12-16T{:02}:00:00+01:00", (h + 1) % 24)},
                             {"value", d.real(0.05, 0.45)}});
        a["raw_today"] = today;
        // A copy, so tomorrow's list repeats today's dates and prices and takes no draws.
        a["raw_tomorrow"] = today;
        a["today"] = Json::array();
        // The same 24 prices again as bare numbers, without their start and end.
        for (const Json& t : today) a["today"].push_back(t["value"]);
        a["currency"] = "EUR";
        a["unit"] = "kWh";
        a["tomorrow_valid"] = true;
    }
    // The state is text with two decimals, not a JSON number. The name lacks the index here, so it
    // is added to the id: n = 20 in the kitchen gives
    // "sensor.kitchen_shelly_plus_plug_s_power_20".
    return entity(d, fmt::format("sensor.{}_{}", slug_of(name), n), fmt::format("{:.2f}", d.real(k.lo, k.hi)), a);
}

Json binary_sensor(Dice& d, std::size_t n, std::string_view room) {
    static constexpr std::array<std::string_view, 5> kClasses = {"motion", "door", "window", "occupancy", "connectivity"};
    const std::string_view c = kClasses[n % kClasses.size()];
    const std::string name = fmt::format("{} Aqara {} Sensor {}", room, c, c == "connectivity" ? "Cloud" : "Occupancy");
    // below(3) gives 0, 1 or 2 and only 0 means "on", so about two in three are off. As with
    // sensors, the index is added to the id because the name does not hold it.
    return entity(d, fmt::format("binary_sensor.{}_{}", slug_of(name), n), d.below(3) ? "off" : "on",
                  {{"device_class", c}, {"friendly_name", name}});
}

Json light(Dice& d, std::size_t n, std::string_view room) {
    // Lights take places 52 to 59 of each hundred, so only 53 matches: one light in eight is a
    // strip.
    const bool wled = n % 10 == 3;
    Json effects = Json::array({"None", "candle", "fire", "prism", "sparkle", "opal", "glisten", "underwater",
                                "cosmos", "sunbeam", "enchant"});
    if (wled) {
        // Replaces the 11 short effects with 180 longer ones, which makes a strip's state far
        // larger than that of other lights.
        effects = Json::array();
        for (int e = 0; e < 180; ++e) effects.push_back(fmt::format("Effect {:03} Rainbow Chase", e));
    }
    const std::string name = fmt::format("{} {} Ceiling Light {}", room, wled ? "WLED Strip" : "Hue White and Color Ambiance", n);
    // 0 or 1 becomes the flag, so about half the lights are on.
    const bool on = d.below(2);
    Json a = {{"min_color_temp_kelvin", 2000}, {"max_color_temp_kelvin", 6535}, {"min_mireds", 153},
              {"max_mireds", 500},             {"effect_list", effects},       {"supported_color_modes", {"color_temp", "xy"}},
              {"friendly_name", name},          {"supported_features", 44}};
    // A light that is off lacks these keys altogether, rather than holding nulls. It also takes
    // eight draws fewer, which shifts the values of all later entities. The colour temperature is
    // null in a lit one because its mode is "xy".
    if (on) {
        a["color_mode"] = "xy";
        a["brightness"] = d.below(255);
        a["hs_color"] = {d.real(0, 360), d.real(0, 100)};
        a["rgb_color"] = {d.below(256), d.below(256), d.below(256)};
        a["xy_color"] = {d.real(0, 0.7), d.real(0, 0.7)};
        a["color_temp_kelvin"] = nullptr;
        a["color_temp"] = nullptr;
        a["effect"] = "None";
    }
    return entity(d, fmt::format("light.{}", slug_of(name)), on ? "on" : "off", a);
}

Json media_player(Dice& d, std::size_t n, std::string_view room) {
    Json sources = Json::array();
    for (std::string_view s : {"TV", "Line-in", "Spotify", "Radio Paradise", "BBC Radio 6 Music", "Jazz24", "Deutschlandfunk",
                               "NTS 1", "KEXP", "FIP", "Chillhop", "Lofi Girl", "Morning Mix", "Dinner Playlist",
                               "Workout Playlist"})
        sources.push_back(s);
    const std::string name = fmt::format("{} Sonos Arc {}", room, n);
    // Built once because it appears three times: as the entity's id, as the only member of its
    // group, and in the picture's path.
    const std::string id = "media_player." + slug_of(name);
    // The track is the same for every player; only the volume, position, times and tokens vary.
    // The position is drawn below 212, the duration, so it stays short of the track's end.
    return entity(d, id, "playing",
                  {{"group_members", {id}},
                   {"volume_level", d.real(0, 1)},
                   {"is_volume_muted", false},
                   {"media_content_id", "x-sonos-spotify:spotify%3atrack%3a4uLU6hMCjMI75M1A2tKUQC?sid=12&flags=8232&sn=3"},
                   {"media_content_type", "music"},
                   {"media_duration", 212},
                   {"media_position", d.below(212)},
                   {"media_position_updated_at", when(d)},
                   {"media_title", "Never Gonna Give You Up (Remastered 2022)"},
                   {"media_artist", "Rick Astley"},
                   {"media_album_name", "Whenever You Need Somebody (Deluxe Edition)"},
                   {"media_playlist", "Dinner Playlist"},
                   {"source_list", sources},
                   {"source", "Spotify"},
                   {"sound_mode_list", {"Music", "Movie", "Night", "Dialogue"}},
                   {"shuffle", false},
                   {"repeat", "off"},
                   {"queue_position", 4},
                   {"queue_size", 38},
                   {"device_class", "speaker"},
                   {"entity_picture", "/api/media_player_proxy/" + id + "?token=" + ulid(d) + ulid(d) + "&cache=" + ulid(d)},
                   {"friendly_name", name},
                   {"supported_features", 4127295}});
}

Json update(Dice& d, std::size_t n, std::string_view room) {
    const std::string name = fmt::format("{} Shelly Plus 1PM Firmware {}", room, n);
    // Only a draw of 0 out of five means "on", so about one in five reports an update as
    // available.
    return entity(d, "update." + slug_of(name), d.below(5) ? "off" : "on",
                  {{"auto_update", false},
                   {"display_precision", 0},
                   {"installed_version", "1.4.4-g6d2a586"},
                   {"in_progress", false},
                   {"latest_version", "1.5.0-g8e1f2c3"},
                   {"release_summary",
                    "Adds support for matter bridging of attached sensors, improves Wi-Fi roaming between access "
                    "points, fixes a rare reboot when the power meter saturates, and lowers standby consumption."},
                   {"release_url", "https://shelly-api-docs.shelly.cloud/gen2/changelog/#150"},
                   {"skipped_version", nullptr},
                   {"title", "Shelly Plus 1PM"},
                   {"update_percentage", nullptr},
                   {"entity_picture", "https://brands.home-assistant.io/_/shelly/icon.png"},
                   {"friendly_name", name},
                   {"supported_features", 23}});
}

Json climate(Dice& d, std::size_t n, std::string_view room) {
    const std::string name = fmt::format("{} Ecobee Smart Thermostat {}", room, n);
    // Only the current temperature and humidity are drawn; the mode, target and limits are the
    // same for every thermostat.
    return entity(d, "climate." + slug_of(name), "heat",
                  {{"hvac_modes", {"heat_cool", "heat", "cool", "off"}},
                   {"min_temp", 7},
                   {"max_temp", 35},
                   {"target_temp_step", 0.5},
                   {"fan_modes", {"on", "auto"}},
                   {"preset_modes", {"Away", "Home", "Sleep", "Vacation", "Eco", "Comfort"}},
                   {"current_temperature", d.real(17, 23)},
                   {"temperature", 21.5},
                   {"target_temp_high", nullptr},
                   {"target_temp_low", nullptr},
                   {"current_humidity", d.below(60)},
                   {"fan_mode", "auto"},
                   {"hvac_action", "heating"},
                   {"preset_mode", "Home"},
                   {"fan_min_on_time", 0},
                   {"friendly_name", name},
                   {"supported_features", 411}});
}

Json plain(Dice& d, std::size_t n, std::string_view room) {
    // Places 68 to 99 of each hundred come here, 32 in a row, so each case gets four of them. The
    // exception is every 500th entity, which the weather takes from this range.
    switch (n % 8) {
    case 0: {
        const std::string name = fmt::format("{} Sonoff Zigbee Smart Plug {}", room, n);
        return entity(d, "switch." + slug_of(name), d.below(2) ? "on" : "off", {{"device_class", "outlet"}, {"friendly_name", name}});
    }
    case 1: {
        const std::string name = fmt::format("{} lights follow motion after sunset {}", room, n);
        // The index makes the automation's inner id distinct too: n = 73 gives "1700000000073". It
        // is stored as text.
        return entity(d, "automation." + slug_of(name), "on",
                      {{"id", std::to_string(1700000000000ULL + n)}, {"last_triggered", when(d)}, {"mode", "restart"},
                       {"current", 0}, {"friendly_name", name}});
    }
    case 2: {
        const std::string name = fmt::format("{} Goodnight Scene {}", room, n);
        return entity(d, "script." + slug_of(name), "off",
                      {{"last_triggered", when(d)}, {"mode", "single"}, {"current", 0}, {"icon", "mdi:weather-night"},
                       {"friendly_name", name}});
    }
    case 3: {
        const std::string name = fmt::format("{} Heating Mode {}", room, n);
        return entity(d, "input_select." + slug_of(name), "Comfort",
                      {{"options", {"Off", "Frost", "Eco", "Comfort", "Boost", "Away", "Holiday", "Schedule"}},
                       {"editable", true}, {"icon", "mdi:radiator"}, {"friendly_name", name}});
    }
    case 4: {
        const std::string name = fmt::format("{} Guest Mode {}", room, n);
        return entity(d, "input_boolean." + slug_of(name), "off", {{"editable", true}, {"icon", "mdi:account"}, {"friendly_name", name}});
    }
    case 5: {
        const std::string name = fmt::format("{} Shelly Plus 1PM Identify {}", room, n);
        return entity(d, "button." + slug_of(name), "unknown", {{"device_class", "identify"}, {"friendly_name", name}});
    }
    case 6: {
        const std::string name = fmt::format("{} Aqara Motion Sensor Detection Interval {}", room, n);
        return entity(d, "number." + slug_of(name), "30",
                      {{"min", 2}, {"max", 65535}, {"step", 1}, {"mode", "auto"}, {"unit_of_measurement", "s"},
                       {"icon", "mdi:timer"}, {"friendly_name", name}});
    }
    // Only the remainder 7 arrives here; as the default it also ensures that every path returns a
    // value.
    default: {
        const std::string name = fmt::format("Phone of someone in the {} {}", room, n);
        // The position is drawn from a box of 0.3 by 0.4 degrees, so all the phones are near each
        // other.
        return entity(d, "device_tracker." + slug_of(name), "home",
                      {{"source_type", "gps"}, {"battery_level", d.below(100)}, {"latitude", d.real(52.3, 52.6)},
                       {"longitude", d.real(13.2, 13.6)}, {"gps_accuracy", d.below(40)}, {"altitude", d.real(30, 60)},
                       {"course", -1}, {"speed", 0}, {"vertical_accuracy", 3}, {"friendly_name", name}});
    }
    }
}

Json weather(Dice& d, std::size_t n) {
    Json forecast = Json::array();
    // Ten days from the 16th end on the 25th, so the day needs no carry into the next month. A
    // loop longer than 16 days would produce invalid dates.
    for (int day = 0; day < 10; ++day)
        forecast.push_back({{"condition", "partlycloudy"}, {"datetime", fmt::format("2026-12-{:02}T11:00:00+00:00", 16 + day)},
                            {"wind_bearing", d.real(0, 360)}, {"temperature", d.real(-2, 8)}, {"templow", d.real(-8, 2)},
                            {"wind_speed", d.real(0, 40)}, {"precipitation", d.real(0, 6)}, {"humidity", d.below(100)}});
    // The id carries the index, but the friendly name is the same for every weather entity.
    return entity(d, fmt::format("weather.forecast_home_{}", n), "partlycloudy",
                  {{"temperature", d.real(-2, 8)}, {"dew_point", -1.2}, {"temperature_unit", "\xC2\xB0" "C"},
                   {"humidity", 81}, {"cloud_coverage", 64.1}, {"pressure", 1018.3}, {"pressure_unit", "hPa"},
                   {"wind_bearing", 221.5}, {"wind_speed", 14.4}, {"wind_speed_unit", "km/h"},
                   {"visibility_unit", "km"}, {"precipitation_unit", "mm"}, {"forecast", forecast},
                   {"attribution", "Weather forecast from met.no, delivered by the Norwegian Meteorological Institute."},
                   {"friendly_name", "Forecast Home"}, {"supported_features", 3}});
}

}  // namespace

// The same count gives the same list in each run of a build, and a shorter list is the beginning
// of a longer one, since nothing drawn depends on the total.
Json ha_home_states(std::size_t entities) {
    Dice d;
    // Set to an array explicitly, so that a count of zero gives [] and not null.
    Json list = Json::array();
    for (std::size_t n = 0; n < entities; ++n) {
        // Drawn before the kind is chosen, and so also for the weather, which does not use it.
        const std::string_view room = kRooms[d.below(kRooms.size())];
        // Out of every 100: 38 sensors, 14 binary sensors, 8 lights, 2 media
        // players, 5 updates, 1 thermostat, 32 switches, automations,
        // scripts, helpers, buttons, numbers and trackers; one weather in 500.
        const std::size_t slot = n % 100;
        // Has to be tested first: 499 % 100 is 99, which would otherwise fall to plain. A home
        // with fewer than 500 entities has no weather.
        if (n % 500 == 499) list.push_back(weather(d, n));
        else if (slot < 38) list.push_back(sensor(d, n, room));
        else if (slot < 52) list.push_back(binary_sensor(d, n, room));
        else if (slot < 60) list.push_back(light(d, n, room));
        else if (slot < 62) list.push_back(media_player(d, n, room));
        else if (slot < 67) list.push_back(update(d, n, room));
        else if (slot < 68) list.push_back(climate(d, n, room));
        else list.push_back(plain(d, n, room));
    }
    return list;
}

}  // namespace morvik::test
