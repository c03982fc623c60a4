/*
 * Keeps the camera control rows in one constant array and gives them out whole or by name; both
 * ways return views into that array, so results stay valid for the whole run and nobody frees
 * them.
 */
#include "platform/webcam_controls.hpp"

#include <array>

namespace morvik {

namespace {

// Property numbers repeat across interfaces (3 is both zoom and saturation), so use them only with
// their interface. Change the 11 with the rows: too few rows still compile, leaving an empty-named
// one.
constexpr std::array<WebcamControl, 11> kWebcamControls{{
    {"zoom", "Zoom", "Zoom in", "Zoom out", WebcamInterface::CameraControl, 3},
    {"focus", "Focus", "Focus farther", "Focus nearer", WebcamInterface::CameraControl, 6},
    {"exposure", "Exposure", "Brighter exposure", "Darker exposure", WebcamInterface::CameraControl, 4},
    {"pan", "Pan", "Pan right", "Pan left", WebcamInterface::CameraControl, 0},
    {"tilt", "Tilt", "Tilt up", "Tilt down", WebcamInterface::CameraControl, 1},
    {"brightness", "Brightness", "Brighter", "Darker", WebcamInterface::VideoProcAmp, 0},
    {"contrast", "Contrast", "More contrast", "Less contrast", WebcamInterface::VideoProcAmp, 1},
    {"saturation", "Saturation", "More color", "Less color", WebcamInterface::VideoProcAmp, 3},
    {"sharpness", "Sharpness", "Sharper", "Softer", WebcamInterface::VideoProcAmp, 4},
    {"white_balance", "White balance", "White balance up", "White balance down",
     WebcamInterface::VideoProcAmp, 7},
    {"gain", "Gain", "More gain", "Less gain", WebcamInterface::VideoProcAmp, 9},
}};

}  // namespace

std::span<const WebcamControl> webcam_controls() noexcept { return kWebcamControls; }

const WebcamControl* webcam_control_by_name(std::string_view name) noexcept {
    // By reference, so the returned address is the table's row, not a loop copy's.
    for (const WebcamControl& c : kWebcamControls)
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace morvik
