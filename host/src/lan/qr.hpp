#pragma once
// QR codes drawn as SVG text for the PC's window: near-white modules on a
// transparent ground, at least 220 pixels wide, error correction level M.
#include <string>
#include <string_view>

namespace morvik {

// The SVG text (starting "<svg"), or the empty text when `text` does not fit
// in any QR code at level M.
std::string qr_svg(std::string_view text);

}  // namespace morvik
