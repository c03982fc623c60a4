/*
 * Builds three fixed rows as Json at once, from constant tables plus a few tiles made by hand, and
 * returns them in the group body. The inputs decide nothing but the note, so the rows are the same
 * whether or not the simulator runs. Pit and chat tiles carry an action with its settings, while
 * the readings show live keys.
 */
#include "library/groups/iracing.hpp"

#include "library/tiles.hpp"

namespace morvik {

namespace {

struct PitRequest {
    std::string_view id;
    std::string_view label;
    // Sent as the "do" setting of the "ir.pit" action, apart from the item's id: "ir_pit_repair"
    // asks for "fast_repair".
    std::string_view what;
    std::string_view lit_by;  // empty: the tile has no feedback
};

constexpr PitRequest kPit[] = {
    {"ir_pit_fuel", "Add fuel", "fuel", "ir.pit.fuel"},
    {"ir_pit_tires", "Four tires", "tires", "ir.pit.tires"},
    {"ir_pit_tearoff", "Tear-off", "tearoff", "ir.pit.tearoff"},
    {"ir_pit_repair", "Fast repair", "fast_repair", "ir.pit.fast_repair"},
    {"ir_pit_clear", "Clear the stop", "clear", ""},
};

struct IrReading {
    std::string_view id;
    std::string_view label;
    // The tile's text, with live keys in braces among fixed characters, as in "P{ir.position}";
    // the badge says what the value is.
    std::string_view shown;
    std::string_view badge;
};

constexpr IrReading kIrReadings[] = {
    {"ir_position", "Position", "P{ir.position}", "POSITION"},
    {"ir_lap", "Lap", "Lap {ir.lap}", "LAP"},
    {"ir_fuel", "Fuel", "{ir.fuel} L", "FUEL"},
    {"ir_last", "Last lap", "{ir.last_lap}", "LAST LAP"},
    {"ir_best", "Best lap", "{ir.best_lap}", "BEST LAP"},
    {"ir_left", "Laps left", "{ir.laps_left}", "LAPS LEFT"},
    {"ir_time", "Time left", "{ir.time_left}", "TIME LEFT"},
};

constexpr LibFlag kIrFlags[] = {
    {"green", "#3DE0A0", "Green"},  {"blue", "#3B82F6", "Blue"},          {"white", "#F4F4F5", "White"},
    {"yellow", "#F59E0B", "Yellow"}, {"checkered", "#71717A", "Checkered"}, {"red", "#EF4444", "Red"},
    {"black", "#0A0A0A", "Black"},
};

Json pit_row() {
    Json items = lib_items_reserved(std::size(kPit));
    for (const PitRequest& p : kPit) {
        Json settings = Json::object();
        settings["do"] = p.what;
        std::optional<std::string> lit;
        // An empty lit_by must become no value rather than an empty key, so that "Clear the stop"
        // is built without feedback.
        if (!p.lit_by.empty()) lit = std::string(p.lit_by);
        items.push_back(lib_tile_badged(std::string(p.id), std::string(p.label), "power", "ir.pit",
                                        std::move(settings), std::move(lit)));
    }
    return library_row("ir_pit", "Pit service", std::move(items));
}

Json chat_row() {
    // Room for three macros and the screenshot.
    Json items = lib_items_reserved(4);
    for (unsigned macro = 1; macro <= 3; ++macro) {
        Json settings = Json::object();
        // Stored as a number, while the id and label carry it as text: macro 2 gives "ir_chat_2"
        // and "Chat macro 2".
        settings["macro"] = macro;
        items.push_back(lib_tile_badged("ir_chat_" + std::to_string(macro), "Chat macro " + std::to_string(macro),
                                        "text", "ir.chat", std::move(settings)));
    }
    Json shot = Json::object();
    shot["do"] = "screenshot";
    items.push_back(lib_tile_badged("ir_shot", "Screenshot", "monitor", "ir.capture", std::move(shot)));
    return library_row("ir_chat", "Chat and capture", std::move(items));
}

Json ir_readings_row() {
    // The two extra places are for the flag and the limiter, added after the table's seven
    // readings: nine in all.
    Json items = lib_items_reserved(std::size(kIrReadings) + 2);
    for (const IrReading& r : kIrReadings)
        items.push_back(lib_tile_label(std::string(r.id), std::string(r.label), std::string(r.shown),
                                       std::string(r.badge)));
    items.push_back(lib_tile_flag("ir_flag", "IRACING", "ir.flag.", kIrFlags));
    Json limiter = lib_tile_label("ir_limiter", "Pit limiter", "Pit limiter", "IRACING");
    // The label tile is built without feedback, so it is set inside the finished item's "tile"
    // object, before the item is moved into the list. The text stays "Pit limiter" and the amber
    // light tells its state.
    limiter["tile"]["feedback"] = lib_feedback_when("ir.pit_limiter", kLitAmber);
    items.push_back(std::move(limiter));
    return library_row("ir_readings", "Readings", std::move(items));
}

}  // namespace

GroupBody iracing_group(const LibraryLateInputs& in) {
    GroupBody body;
    body.rows.push_back(pit_row());
    body.rows.push_back(chat_row());
    body.rows.push_back(ir_readings_row());
    // Tied to the known stopped state, so no note appears while that flag is unset.
    if (in.reads.iracing_stopped) body.note = kIracingLibraryNote;
    return body;
}

}  // namespace morvik
