#include "library/groups/osc.hpp"

#include "library/tiles.hpp"

namespace morvik {

GroupBody osc_group(const LibraryInputs&) {
    Json settings = Json::object();
    settings["host"] = "127.0.0.1";
    settings["port"] = 8000u;
    settings["address"] = "";
    settings["values"] = "";
    GroupBody body;
    body.rows.push_back(library_row(
        "osc_send", "Messages",
        Json::array({lib_tile_setup("osc_message", "Send an OSC message", "interface", "osc.send", std::move(settings))})));
    return body;
}

}  // namespace morvik
