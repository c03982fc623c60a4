#include "library/groups/mcu.hpp"

#include <array>

#include <fmt/format.h>

#include "library/tiles.hpp"

namespace morvik {

namespace {

constexpr std::array<McuTransportButton, 10> kTransport = {{
    {"play", "Play", "play_pause", kLitGreen},
    {"stop", "Stop", "power", std::nullopt},
    {"record", "Record", "record", kLitRed},
    {"rewind", "Rewind", "previous", std::nullopt},
    {"fast_forward", "Fast forward", "next", std::nullopt},
    {"cycle", "Cycle", "repeat", kLitAmber},
    {"click", "Click", "music", kLitAmber},
    {"marker", "Marker", "bolt", std::nullopt},
    {"undo", "Undo", "bolt", std::nullopt},
    {"save", "Save", "bolt", std::nullopt},
}};

constexpr std::array<McuBankButton, 5> kBanks = {{
    {"bank_left", "Bank left"},
    {"bank_right", "Bank right"},
    {"channel_left", "Channel left"},
    {"channel_right", "Channel right"},
    {"flip", "Flip"},
}};

struct StripButton {
    std::string_view button, word, label, colour;
};
// The label says "arm"; the id, settings and key keep the surface's "rec".
constexpr StripButton kStripButtons[] = {
    {"mute", "mute", "M", kLitRed},
    {"solo", "solo", "S", kLitAmber},
    {"rec", "arm", "R", kLitRed},
    {"select", "select", "Select", kLitGreen},
};

constexpr int kStrips = 8;

Json button_settings(std::string_view name) {
    Json settings = Json::object();
    lib_put(settings, "button", name);
    return settings;
}

Json button_tile(Json style, std::string_view name) {
    Json tile = Json::object();
    lib_put(tile, "kind", "button");
    lib_put(tile, "style", std::move(style));
    lib_put(tile, "triggers", lib_triggers_mcu_button(button_settings(name)));
    return tile;
}

Json strip_fader(int n) {
    Json style = Json::object();
    lib_put(style, "label", fmt::format("Strip {}", n));
    lib_put(style, "dir", "side");
    Json settings = Json::object();
    lib_put(settings, "ch", n);
    Json value = Json::object();
    lib_put(value, "read", fmt::format("mcu.ch.{}.fader", n));
    lib_put(value, "write", lib_action("mcu.fader", std::move(settings)));
    Json tile = Json::object();
    lib_put(tile, "kind", "fader");
    lib_put(tile, "style", std::move(style));
    lib_put(tile, "label_from", fmt::format("mcu.ch.{}.name", n));
    lib_put(tile, "value", std::move(value));
    return library_item(fmt::format("mcu_fader_{}", n), fmt::format("Strip {} fader", n), {5, 1}, std::move(tile));
}

Json strip_button(int n, const StripButton& b) {
    Json style = Json::object();
    lib_put(style, "label", b.label);
    lib_put(style, "badge", fmt::format("STRIP {}", n));
    Json settings = button_settings(b.button);
    lib_put(settings, "ch", n);
    Json tile = Json::object();
    lib_put(tile, "kind", "button");
    lib_put(tile, "style", std::move(style));
    lib_put(tile, "triggers", lib_triggers_mcu_button(std::move(settings)));
    lib_put(tile, "feedback", lib_feedback_when(fmt::format("mcu.ch.{}.{}", n, b.button), b.colour));
    return library_item(fmt::format("mcu_{}_{}", b.button, n), fmt::format("Strip {} {}", n, b.word), {1, 1},
                        std::move(tile));
}

}  // namespace

std::span<const McuTransportButton> mcu_transport_table() { return kTransport; }
std::span<const McuBankButton> mcu_bank_table() { return kBanks; }

Json mcu_transport_items_build(std::span<const McuTransportButton> rows) {
    Json items = lib_items_reserved(rows.size());
    for (const McuTransportButton& r : rows) {
        Json style = Json::object();
        lib_put(style, "label", r.label);
        lib_put(style, "icon", r.icon);
        Json tile = button_tile(std::move(style), r.name);
        if (r.tint) lib_put(tile, "feedback", lib_feedback_when("mcu.led." + std::string(r.name), *r.tint));
        items.push_back(library_item("mcu_" + std::string(r.name), std::string(r.label), {1, 1}, std::move(tile)));
    }
    return items;
}

Json mcu_button_items_build(std::span<const McuBankButton> rows) {
    Json items = lib_items_reserved(rows.size());
    for (const McuBankButton& r : rows) {
        Json style = Json::object();
        lib_put(style, "label", r.label);
        items.push_back(library_item("mcu_" + std::string(r.name), std::string(r.label), {1, 1},
                                     button_tile(std::move(style), r.name)));
    }
    return items;
}

GroupBody mcu_group(const LibraryLateInputs& in) {
    GroupBody body;
    body.rows.push_back(library_row("mcu_transport", "Transport", mcu_transport_items_build(kTransport)));
    body.rows.push_back(library_row("mcu_banks", "Banks", mcu_button_items_build(kBanks)));
    for (int n = 1; n <= kStrips; ++n) {
        Json items = lib_items_reserved(1 + std::size(kStripButtons));
        items.push_back(strip_fader(n));
        for (const StripButton& b : kStripButtons) items.push_back(strip_button(n, b));
        body.rows.push_back(library_row(fmt::format("mcu_strip_{}", n), fmt::format("Strip {}", n), std::move(items)));
    }
    if (!in.reads.mackie) body.note = std::string(kMackieLibraryNote);
    return body;
}

}  // namespace morvik
