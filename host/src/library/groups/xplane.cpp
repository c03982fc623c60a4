/*
 * Puts the X-Plane rows together: the control rows first, then the read-outs. The connection flag
 * decides only the note.
 */
#include "library/groups/xplane.hpp"

#include "library/tiles.hpp"

namespace morvik {

namespace {

// The "{xp.altitude}" style parts are passed on as written; no value is read here, so the row is
// the same on each build.
Json xplane_readings_row() {
    // Six read-outs and the command button; keep the number in step when adding one.
    Json items = lib_items_reserved(7);
    items.push_back(lib_tile_label_b("altitude", "Altitude", "{xp.altitude} ft", "ALTITUDE"));
    items.push_back(lib_tile_label_b("speed", "Airspeed", "{xp.speed} kt", "AIRSPEED"));
    items.push_back(lib_tile_label_b("heading", "Heading", "{xp.heading}°", "HEADING"));
    items.push_back(lib_tile_label_b("vspeed", "Vertical speed", "{xp.vspeed} fpm", "V/S"));
    items.push_back(lib_tile_label_b("fuel", "Fuel", "{xp.fuel_kg} kg", "FUEL"));
    items.push_back(lib_tile_label_b("flaps", "Flaps", "{xp.flaps}%", "FLAPS"));
    Json settings = Json::object();
    settings["command"] = "";
    items.push_back(lib_tile_setup("xp_any", "Any X-Plane command", "bolt", "xp.command", std::move(settings)));
    return library_row("xp_readings", "Readings", std::move(items));
}

}  // namespace

GroupBody xplane_group(const LibraryLateInputs& in) {
    GroupBody body;
    xplane_control_rows(body.rows);
    body.rows.push_back(xplane_readings_row());
    if (!in.reads.xplane) body.note = kXplaneLibraryNote;
    return body;
}

}  // namespace morvik
