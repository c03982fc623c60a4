/*
 * Encodes text as a QR code at the smallest version that fits and draws each dark module as one
 * square in a single SVG path.
 */
#include "lan/qr.hpp"

#include <exception>

#include <fmt/format.h>
#include <qrcodegen/qrcodegen.hpp>

namespace morvik {

std::string qr_svg(std::string_view text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    std::optional<QrCode> code;
    try {
        std::string owned(text);
        auto segments = QrSegment::makeSegments(owned.c_str());
        // Level M exactly: the encoder may not raise it.
        code.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false));
    } catch (const std::exception&) {
        return {};
    }
    const int n = code->getSize();
    // Four empty modules on each side form the quiet zone scanners need. The scale is rounded up
    // to reach 220: a 21-module code gives side 29, scale 8 and width 232.
    const int side = n + 8;
    int s = (220 + side - 1) / side;
    if (s == 0) s = 1;
    const int w = side * s;
    std::string path;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (code->getModule(x, y)) path += fmt::format("M{},{}h{}v{}h-{}z", (x + 4) * s, (y + 4) * s, s, s, s);
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" "
        "shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"transparent\"/>"
        "<path fill=\"#f4f4f5\" d=\"{1}\"/></svg>",
        w, path);
}

}  // namespace morvik
