/*
 * Writes the transport row, the bank row and eight strip rows from constant tables. The stored
 * callback captures nothing, so unlike a callback over a list it depends on no input staying
 * alive; the inputs decide the note alone. The two item writers take a span of table rows and
 * neither open nor close a row, so their caller must do both around them.
 */
#include "library/groups/mcu.hpp"

#include <array>

#include <fmt/format.h>

#include "library/item_text.hpp"

namespace morvik {

namespace {

// A name goes into the item id, the "button" setting and, where there is a tint, the LED key.
// Changing one therefore changes all of these together.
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

constexpr std::array<McuBankButton, 5> kMcuBanks = {{
    {"bank_left", "Bank left"},
    {"bank_right", "Bank right"},
    {"channel_left", "Channel left"},
    {"channel_right", "Channel right"},
    {"flip", "Flip"},
}};

// The button member goes into ids, settings and live keys, word into the item's label, and label
// onto the tile.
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

// Strips count from 1, so ids and keys run from 1 to 8.
constexpr int kStrips = 8;

// For strip 3 the id is "mcu_fader_3", the position is read from "mcu.ch.3.fader" and the label
// comes from "mcu.ch.3.name". The formatted strings are temporaries that last until the call ends.
void strip_fader(LibText& w, int n) {
    const LibField settings[] = {{"ch", n}};
    w.fader({.id = fmt::format("mcu_fader_{}", n), .label = fmt::format("Strip {} fader", n), .dir = "side",
             .style_label = fmt::format("Strip {}", n), .label_from = fmt::format("mcu.ch.{}.name", n),
             .read = fmt::format("mcu.ch.{}.fader", n), .verb = "mcu.fader", .settings = settings});
}

// The "rec" entry on strip 2 gives id "mcu_rec_2", label "Strip 2 arm" and key "mcu.ch.2.rec".
void strip_button(LibText& w, int n, const StripButton& b) {
    const LibField settings[] = {{"button", b.button}, {"ch", n}};
    w.button({.id = fmt::format("mcu_{}_{}", b.button, n), .label = fmt::format("Strip {} {}", n, b.word),
              .size = {1, 1}, .badge = fmt::format("STRIP {}", n), .style_label = b.label,
              .when = fmt::format("mcu.ch.{}.{}", n, b.button), .colour = b.colour, .verb = "mcu.button",
              .settings = settings});
}

}  // namespace

// Both spans view constants that last as long as the program, so callers may keep them.
std::span<const McuTransportButton> mcu_transport_table() { return kTransport; }
std::span<const McuBankButton> mcu_bank_table() { return kMcuBanks; }

void mcu_transport_items_write(std::span<const McuTransportButton> rows, LibText& w) {
    for (const McuTransportButton& r : rows) {
        const LibField settings[] = {{"button", r.name}};
        // Without a tint the key stays empty and the button has no lit state: "record" reads
        // "mcu.led.record", while "stop" reads nothing.
        const std::string when = r.tint ? "mcu.led." + std::string(r.name) : std::string();
        w.button({.id = "mcu_" + std::string(r.name), .label = r.label, .size = {1, 1}, .icon = r.icon,
                  .style_label = r.label, .when = when, .colour = r.tint.value_or(""), .verb = "mcu.button",
                  .settings = settings});
    }
}

// Sends the same verb and settings shape as the transport buttons, but with no icon and no
// lighting.
void mcu_button_items_write(std::span<const McuBankButton> rows, LibText& w) {
    for (const McuBankButton& r : rows) {
        const LibField settings[] = {{"button", r.name}};
        w.button({.id = "mcu_" + std::string(r.name), .label = r.label, .size = {1, 1}, .style_label = r.label,
                  .verb = "mcu.button", .settings = settings});
    }
}

GroupBody mcu_group(const LibraryLateInputs& in) {
    GroupBody body;
    body.text = [](LibText& w) {
        w.row_open("mcu_transport");
        mcu_transport_items_write(kTransport, w);
        w.row_close("Transport");
        w.row_open("mcu_banks");
        mcu_button_items_write(kMcuBanks, w);
        w.row_close("Banks");
        // Each strip's row holds its fader first and then the four buttons in table order.
        for (int n = 1; n <= kStrips; ++n) {
            w.row_open(fmt::format("mcu_strip_{}", n));
            strip_fader(w, n);
            for (const StripButton& b : kStripButtons) strip_button(w, n, b);
            w.row_close(fmt::format("Strip {}", n));
        }
    };
    if (!in.reads.mackie) body.note = std::string(kMackieLibraryNote);
    return body;
}

}  // namespace morvik
