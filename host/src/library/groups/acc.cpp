/*
 * Turns two constant tables into two rows of tiles: five hotkey buttons from one, ten labels from
 * the other with a flag tile after them. The tiles carry state keys and templates such as
 * "{acc.fuel}" instead of values, so building them reads nothing from the game. The group takes a
 * single flag from its inputs, to choose the note, and keeps nothing between calls.
 */
#include "library/groups/acc.hpp"

#include "library/tiles.hpp"

namespace morvik {

namespace {

// `lit_by` names a state of the car, not of the key, so a button shows what the car reports even
// when the press had no effect.
struct CarKey {
    std::string_view id;
    std::string_view label;
    std::string_view lit_by;
    std::string_view colour;
};

constexpr CarKey kCarKeys[] = {
    {"acc_limiter", "Pit limiter", "acc.pit_limiter", kLitAmber},
    {"acc_lights", "Headlights", "acc.lights_on", kLitGreen},
    {"acc_rain_lights", "Rain light", "acc.rain_lights", kLitRed},
    {"acc_wipers", "Wipers", "acc.wipers_on", kLitGreen},
    {"acc_ignition", "Ignition", "acc.ignition", kLitGreen},
};

// `shown` mixes plain text with a state key in braces: "P{acc.position}" reads "P4" in fourth
// place.
struct Reading {
    std::string_view id;
    std::string_view label;
    std::string_view shown;
    std::string_view badge;
    std::string_view lit_by;  // lit in amber while it holds; empty for none
};

// Before the flag, in order.
constexpr Reading kReadings[] = {
    {"acc_position", "Position", "P{acc.position}", "POSITION", ""},
    {"acc_lap", "Lap", "Lap {acc.lap}", "LAP", ""},
    {"acc_last", "Last lap", "{acc.last_lap}", "LAST LAP", ""},
    {"acc_best", "Best lap", "{acc.best_lap}", "BEST LAP", ""},
    {"acc_time", "Time left", "{acc.time_left}", "TIME LEFT", ""},
    {"acc_fuel", "Fuel", "{acc.fuel}", "FUEL", ""},
    {"acc_fuel_laps", "Laps of fuel", "{acc.fuel_laps} laps", "FUEL", ""},
    {"acc_tc", "TC", "TC {acc.tc}", "ACC", "acc.tc_acting"},
    {"acc_abs", "ABS", "ABS {acc.abs}", "ACC", "acc.abs_acting"},
    {"acc_map", "Engine map", "Map {acc.engine_map}", "ACC", ""},
};

constexpr LibFlag kFlags[] = {
    {"green", "#3DE0A0", "Green"},     {"blue", "#3B82F6", "Blue"},           {"white", "#F4F4F5", "White"},
    {"yellow", "#F59E0B", "Yellow"},   {"orange", "#F97316", "Orange"},       {"checkered", "#71717A", "Checkered"},
    {"penalty", "#EF4444", "Penalty"}, {"black", "#0A0A0A", "Black"},
};

Json car_row() {
    Json items = lib_items_reserved(std::size(kCarKeys));
    for (const CarKey& k : kCarKeys)
        items.push_back(lib_tile_hotkey(std::string(k.id), std::string(k.label), k.lit_by, k.colour));
    return library_row("acc_car", "Your keys, lit from the car", std::move(items));
}

Json readings_row() {
    // One more than the table, for the flag tile added after the loop: 10 readings make 11 items.
    Json items = lib_items_reserved(std::size(kReadings) + 1);
    for (const Reading& r : kReadings) {
        Json item =
            lib_tile_label(std::string(r.id), std::string(r.label), std::string(r.shown), std::string(r.badge));
        // Only TC and ABS name a `lit_by`; the other eight readings get no "feedback" here.
        if (!r.lit_by.empty()) item["tile"]["feedback"] = lib_feedback_when(r.lit_by, kLitAmber);
        items.push_back(std::move(item));
    }
    items.push_back(lib_tile_flag("acc_flag", "ACC", "acc.flag.", kFlags));
    return library_row("acc_readings", "Readings", std::move(items));
}

}  // namespace

GroupBody acc_group(const LibraryLateInputs& in) {
    GroupBody body;
    body.rows.push_back(car_row());
    body.rows.push_back(readings_row());
    if (in.reads.acc_stopped) body.note = kAccLibraryNote;
    return body;
}

}  // namespace morvik
