#pragma once
// The built-in catalogue of applications' default keyboard shortcuts: its
// records, its reader and the one parse of the text the program carries.
//
// The reader follows the catalogue's format strictly: keys match exactly, a
// key the record does not define is skipped with its value, a defined key
// given twice fails, a required key missing fails, null only where a field
// allows it, whole numbers only as unsigned JSON integers (80, not 80.0, -1
// or "80"), and a record may also be written as an array of its fields in
// declaration order. Read with the SAX interface, since a parsed value has
// already dropped duplicate keys and blurred number forms.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "hub/integrations.hpp"

namespace morvik::packs {

struct WinApp {
    std::string exe;  // the program's file name
};

struct MacApp {
    std::string app;
};

// An in-order pack's key sequences: the key held throughout and the timing.
struct InOrder {
    std::optional<std::string> hold;
    std::optional<uint64_t> lead_ms;
    std::optional<uint64_t> press_ms;
    std::optional<uint64_t> gap_ms;
};

// One shortcut of a pack (not the deck's action record).
struct Action {
    std::string id;
    std::string label;
    std::optional<std::string> win;  // none: not offered on Windows
    std::optional<std::string> mac;
    std::optional<std::string> section;  // none: "Shortcuts"
    std::optional<uint64_t> hold_ms;
};

struct Pack {
    std::string id;
    std::string name;
    std::string group;
    std::optional<WinApp> win;  // none: this host offers nothing of it
    std::optional<MacApp> mac;
    std::string source;
    std::optional<std::string> follows;
    std::vector<Action> actions;
    bool global = false;  // its keys need no focus first
    std::optional<uint64_t> hold_ms;
    std::optional<InOrder> in_order;
};

struct Data {
    std::vector<Pack> apps;
};

// Reads a catalogue text; the error says where it broke (never shown).
Result<Data> data_read(std::string_view text);

}  // namespace morvik::packs

namespace morvik {

// The catalogue the program carries, as text.
std::string_view packs_catalogue_text();

// The catalogue's packs in document order, parsed on the first call (one
// parse, whichever thread comes first; the others wait for it) and kept
// until the process ends. A text that does not read gives no packs.
std::span<const packs::Pack> packs_all();

// The integration catalogue's view of the packs: views of `packs_all`'s
// records, made once.
std::span<const ShortcutPackInfo> pack_infos();

}  // namespace morvik
