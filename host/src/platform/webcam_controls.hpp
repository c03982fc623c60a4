#pragma once
// Webcam controls: the table of the camera settings a button can step and the
// state keys can show. The camera reading itself lives beside the PC layer.
#include <span>
#include <string_view>

namespace morvik {

// Which DirectShow interface carries a control.
enum class WebcamInterface { CameraControl, VideoProcAmp };

// One row of the webcam control table.
struct WebcamControl {
    std::string_view name;       // id in settings and state keys ("white_balance")
    std::string_view label;      // names the control in messages ("White balance")
    std::string_view up_text;    // a step up ("Zoom in")
    std::string_view down_text;  // a step down ("Zoom out")
    WebcamInterface interface;
    int property;  // the property number within its interface
};

// The eleven controls, in table order (zoom first, gain last).
std::span<const WebcamControl> webcam_controls() noexcept;

// The row of that exact (lower-case) name, or nullptr for any other text.
const WebcamControl* webcam_control_by_name(std::string_view name) noexcept;

}  // namespace morvik
