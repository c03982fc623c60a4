/*
 * Builds one row of three starter buttons per MIDI output port, as Json made at once. The group
 * function turns port names into key segments and passes both on: the segment goes into ids, while
 * the port's own name goes into the row title and each action's settings. The buttons differ in
 * the messages they send on press and release, which one helper builds.
 */
#include "library/groups/midi.hpp"

#include "deck/deck_names.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

// One [1, 1] button marked "setup": the user picks the channel and numbers.
Json send_item(std::string id, std::string label, std::string_view tile_label, std::string_view icon, Json down,
               Json up) {
    Json style = Json::object();
    lib_put(style, "label", tile_label);
    lib_put(style, "icon", icon);
    Json triggers = Json::object();
    lib_put(triggers, "down", Json::array({std::move(down)}));
    // A null up action leaves out the "up" trigger altogether, as for the program change, which
    // sends nothing on release.
    if (!up.is_null()) triggers["up"] = Json::array({std::move(up)});
    Json tile = Json::object();
    lib_put(tile, "kind", "button");
    lib_put(tile, "style", std::move(style));
    lib_put(tile, "triggers", std::move(triggers));
    Json item = library_item(std::move(id), std::move(label), {1, 1}, std::move(tile));
    lib_put(item, "setup", true);
    return item;
}

}  // namespace

Json lib_triggers_midi_send(std::string_view port, std::string_view message, int number, int value) {
    Json settings = Json::object();
    lib_put(settings, "port", port);
    lib_put(settings, "message", message);
    // Starts on channel 1 for all messages; the item's setup mark lets the user change it.
    lib_put(settings, "channel", 1);
    lib_put(settings, "number", number);
    lib_put(settings, "value", value);
    return lib_action("midi.send", std::move(settings));
}

Json midi_items_build(std::string_view port, const std::string& s) {
    Json items = lib_items_reserved(3);
    // Pressing sends note 60 at velocity 100 and releasing sends note_off for the same number; if
    // the two numbers differed, the pressed note would keep sounding.
    items.push_back(send_item("midi_" + s + "_note", "Note", "Note", "music",
                              lib_triggers_midi_send(port, "note_on", 60, 100),
                              lib_triggers_midi_send(port, "note_off", 60, 0)));
    items.push_back(send_item("midi_" + s + "_cc", "Control change", "CC", "interface",
                              lib_triggers_midi_send(port, "cc", 1, 127), lib_triggers_midi_send(port, "cc", 1, 0)));
    items.push_back(send_item("midi_" + s + "_program", "Program change", "Program", "interface",
                              lib_triggers_midi_send(port, "program", 0, 0), nullptr));
    return library_row("midi_port_" + s, std::string(port), std::move(items));
}

GroupBody midi_group(const LibraryLateInputs& in) {
    GroupBody body;
    const std::vector<std::string>& ports = in.lists.midi_outputs;
    // Made from the full port list, before the row cap is applied.
    const KeySegments ids("midi.port", ports);
    for (std::size_t i = 0; i < ports.size() && i < kMidiPortRowsMost; ++i)
        body.rows.push_back(midi_items_build(ports[i], ids.of(ports[i])));
    // Depends on the list being empty, since no connection state is read here.
    if (ports.empty()) body.note = std::string(kMidiLibraryNote);
    return body;
}

}  // namespace morvik
