#pragma once
// The Mackie Control group: the transport, bank and channel navigation, and
// eight strips of a fader with mute, solo, record arm and select, toward the
// DAW the host plays a Mackie Control surface for. The rows never change; a
// note stays until the DAW talks to the host.
#include <optional>
#include <span>
#include <string_view>

#include "library/document.hpp"

namespace morvik {

inline constexpr std::string_view kMackieLibraryNote =
    "Your DAW isn't talking to Morvik Deck yet. Add a Mackie Control surface in your DAW on Morvik Deck's port: "
    "the gear beside Mackie Control says how.";

struct McuTransportButton {
    std::string_view name;
    std::string_view label;
    std::string_view icon;
    std::optional<std::string_view> tint;  // lit in it while the DAW has the LED on
};

struct McuBankButton {
    std::string_view name;
    std::string_view label;
};

std::span<const McuTransportButton> mcu_transport_table();
std::span<const McuBankButton> mcu_bank_table();

void mcu_transport_items_write(std::span<const McuTransportButton> rows, LibText& out);
void mcu_button_items_write(std::span<const McuBankButton> rows, LibText& out);

GroupBody mcu_group(const LibraryLateInputs& in);

}  // namespace morvik
