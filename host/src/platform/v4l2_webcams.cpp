// Webcam controls through V4L2: VIDIOC_QUERYCAP for the camera's name,
// VIDIOC_QUERYCTRL for ranges and defaults, VIDIOC_G_CTRL / VIDIOC_S_CTRL for
// values and automatic modes.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/webcams.hpp"

namespace morvik {

namespace {

// Each row gives the control's name, the V4L2 id of its value, the id of its automatic mode (0
// when it has none), and whether that mode is the exposure menu instead of an on/off switch.
constexpr std::array<V4l2Control, 11> kControls = {{
    {"zoom", V4L2_CID_ZOOM_ABSOLUTE, 0, false},
    {"focus", V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_FOCUS_AUTO, false},
    {"exposure", V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE_AUTO, true},
    {"pan", V4L2_CID_PAN_ABSOLUTE, 0, false},
    {"tilt", V4L2_CID_TILT_ABSOLUTE, 0, false},
    {"brightness", V4L2_CID_BRIGHTNESS, V4L2_CID_AUTOBRIGHTNESS, false},
    {"contrast", V4L2_CID_CONTRAST, 0, false},
    {"saturation", V4L2_CID_SATURATION, 0, false},
    {"sharpness", V4L2_CID_SHARPNESS, 0, false},
    {"white_balance", V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_AUTO_WHITE_BALANCE, false},
    {"gain", V4L2_CID_GAIN, V4L2_CID_AUTOGAIN, false},
}};

// A signal can interrupt the call before it is done, so it is repeated. Any other failure returns
// with errno still set, which set() turns into its message.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

struct Fd {
    int fd = -1;
    explicit Fd(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A control the driver marks as disabled is treated as one the camera does not have.
std::optional<v4l2_queryctrl> query(int fd, uint32_t id) {
    v4l2_queryctrl q{};
    q.id = id;
    if (xioctl(fd, VIDIOC_QUERYCTRL, &q) < 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED)) return std::nullopt;
    return q;
}

std::optional<int32_t> get(int fd, uint32_t id) {
    v4l2_control c{};
    c.id = id;
    if (xioctl(fd, VIDIOC_G_CTRL, &c) < 0) return std::nullopt;
    return c.value;
}

bool put(int fd, uint32_t id, int32_t value) {
    v4l2_control c{};
    c.id = id;
    c.value = value;
    return xioctl(fd, VIDIOC_S_CTRL, &c) == 0;
}

// Each call opens the camera's node and closes it before returning, so no descriptor is held
// between calls. A camera's id is the node path that list() found.
class V4l2Webcams final : public Webcams {
public:
    explicit V4l2Webcams(std::string dev) : dev_(std::move(dev)) {}

    Result<std::vector<WebcamDevice>> list() override {
        std::vector<std::pair<long, std::string>> nodes;
        std::error_code ec;
        std::filesystem::directory_iterator it(dev_, ec);
        if (ec) return fail(ec.message());
        for (const auto& e : it) {
            std::string name = e.path().filename().string();
            if (!name.starts_with("video")) continue;
            char* end = nullptr;
            long n = std::strtol(name.c_str() + 5, &end, 10);
            // The rest of the name must be a whole number: "video10" is taken, "video" and
            // "video0x" are not.
            if (end && !*end && name.size() > 5) nodes.emplace_back(n, e.path().string());
        }
        // Directory order is arbitrary. Sorting on the number puts video2 before video10, which
        // sorting on the text would not.
        std::sort(nodes.begin(), nodes.end());
        std::vector<WebcamDevice> out;
        for (const auto& [n, path] : nodes) {
            Fd f(path);
            if (f.fd < 0) continue;  // a device that cannot be opened is skipped
            v4l2_capability cap{};
            if (xioctl(f.fd, VIDIOC_QUERYCAP, &cap) < 0) continue;
            // `capabilities` describes the whole device, `device_caps` just the node that was
            // opened. Without the second, the capture test below could pass for a node that does
            // not capture.
            uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            // A camera's metadata node shares its name: only capture nodes count.
            if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) continue;
            const char* card = reinterpret_cast<const char*>(cap.card);
            // The name sits in a fixed-size array, so the length is bounded by it even if no
            // terminator is found.
            out.push_back({std::string(card, ::strnlen(card, sizeof cap.card)), path});
        }
        return out;
    }

    std::optional<WebcamControlState> read(const WebcamDevice& camera, const WebcamControl& control) override {
        const V4l2Control* m = v4l2_control_for(control.name);
        if (!m) return std::nullopt;
        Fd f(camera.id);
        if (f.fd < 0) return std::nullopt;
        auto q = query(f.fd, m->id);
        auto value = q ? get(f.fd, m->id) : std::nullopt;
        // A control whose range holds a single value, or none, has nothing to adjust and is
        // reported as absent.
        if (!q || !value || q->maximum <= q->minimum) return std::nullopt;
        WebcamControlState s;
        s.value = *value;
        s.min = q->minimum;
        s.max = q->maximum;
        // A step of 0 or less becomes 1, so callers can divide by it or add it.
        s.step = q->step < 2 ? 1 : q->step;
        s.def = q->default_value;
        if (m->auto_id && query(f.fd, m->auto_id)) {
            s.can_auto = true;
            auto mode = get(f.fd, m->auto_id);
            // The exposure menu has several automatic entries and one manual one, so whatever is
            // not manual counts as automatic. For a switch, nonzero is automatic. A mode that
            // cannot be read counts as manual.
            s.automatic = mode && (m->auto_is_exposure_menu ? *mode != V4L2_EXPOSURE_MANUAL : *mode != 0);
        }
        return s;
    }

    Status set(const WebcamDevice& camera, const WebcamControl& control, int32_t value, bool automatic) override {
        const V4l2Control* m = v4l2_control_for(control.name);
        if (!m) return fail(std::strerror(EINVAL));
        Fd f(camera.id);
        if (f.fd < 0) return fail(std::strerror(errno));
        // The mode is written before the value, because a driver may refuse or override a manual
        // value while its automatic mode is on.
        if (m->auto_id) {
            int32_t mode = m->auto_is_exposure_menu ? (automatic ? V4L2_EXPOSURE_APERTURE_PRIORITY : V4L2_EXPOSURE_MANUAL)
                                                    : (automatic ? 1 : 0);
            // A failed switch to manual is passed over: a camera without the automatic control can
            // still take the value, and the write below then decides the result. When automatic
            // was asked for, the switch is the whole job, so its failure is reported.
            if (!put(f.fd, m->auto_id, mode) && automatic) return fail(std::strerror(errno));
        } else if (automatic) {
            return fail(std::strerror(EINVAL));
        }
        if (automatic) return {};
        // The value goes to the driver as given; the range that read() reports is not applied
        // here.
        if (!put(f.fd, m->id, value)) return fail(std::strerror(errno));
        return {};
    }

private:
    std::string dev_;
};

}  // namespace

std::span<const V4l2Control> v4l2_controls() noexcept { return kControls; }

// The pointer leads into the constant table, so it stays valid and must not be freed. An unknown
// name gives nullptr, which read() reports as no state and set() as an invalid argument.
const V4l2Control* v4l2_control_for(std::string_view name) noexcept {
    for (const auto& c : kControls)
        if (c.name == name) return &c;
    return nullptr;
}

std::shared_ptr<Webcams> v4l2_webcams(std::string dev) { return std::make_shared<V4l2Webcams>(std::move(dev)); }

}  // namespace morvik
