#pragma once
// The PC's cameras and their picture controls (zoom, focus, exposure, …).
// On Linux: V4L2 controls on /dev/video*, mapped to the webcam control table.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/webcam_controls.hpp"

namespace morvik {

// One control of one camera as read from the device.
struct WebcamControlState {
    int32_t value = 0;
    int32_t min = 0, max = 0;  // supported only when max > min
    int32_t step = 1;          // 1 when the device reports less than 2
    int32_t def = 0;
    bool can_auto = false;
    bool automatic = false;
    bool operator==(const WebcamControlState&) const = default;
};

struct WebcamDevice {
    std::string name;  // as the system lists it
    std::string id;    // how the layer finds it again (a device path)
};

class Webcams {
public:
    virtual ~Webcams() = default;
    // The cameras in the system's order; the system's error when listing fails.
    virtual Result<std::vector<WebcamDevice>> list() = 0;
    // The control, or none when the camera does not support it.
    virtual std::optional<WebcamControlState> read(const WebcamDevice& camera, const WebcamControl& control) = 0;
    // Sets the value in manual mode, or automatic mode (value unchanged).
    virtual Status set(const WebcamDevice& camera, const WebcamControl& control, int32_t value, bool automatic) = 0;
};

// How a control of the table is reached through V4L2: its control id, and
// the control that switches it to automatic (none: it has no automatic
// mode), a boolean or the exposure menu.
struct V4l2Control {
    std::string_view name;
    uint32_t id = 0;
    uint32_t auto_id = 0;  // 0: none
    bool auto_is_exposure_menu = false;
};
std::span<const V4l2Control> v4l2_controls() noexcept;
const V4l2Control* v4l2_control_for(std::string_view name) noexcept;

// Capture devices among /dev/video* (in `dev`), in number order.
std::shared_ptr<Webcams> v4l2_webcams(std::string dev = "/dev");

}  // namespace morvik
