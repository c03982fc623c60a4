#pragma once
// Webcam settings: the "webcam.adjust" verb steps, sets, resets or automates
// one control of a camera; the watcher publishes every camera's controls as
// "webcam." keys while the deck shows them or the webcam integration is added.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/webcams.hpp"

namespace morvik {

struct IntegrationHub;
struct StateTree;

Status webcam_adjust_check(std::string_view id, const Json& settings);

// At most 60 characters, else the first 60 and "...".
std::string webcam_name_short(std::string_view name);

// The target value and whether it is the automatic mode.
std::pair<int32_t, bool> webcam_target(const WebcamControlState& s, std::string_view what,
                                       std::optional<double> amount);

// The cameras as buttons name them: two cameras of one model have the same
// card name, so the second and later of a name, in the system's order, are
// named with " (2)", " (3)", … after it (the first number no other camera's
// name takes), and each gets keys of its own that a button can reach.
void webcam_names_told_apart(std::vector<WebcamDevice>& cameras);

// The camera a button names: none named (blank) is the first; else an exact
// match, else one ignoring the case of A-Z.
Result<WebcamDevice> webcam_choose(const std::vector<WebcamDevice>& cameras, std::string_view text);

// The change, then the control as read again. Blocking.
Result<std::pair<std::string, WebcamControlState>> webcam_adjust(Webcams& webcams, std::string_view camera,
                                                                 std::string_view control, std::string_view what,
                                                                 std::optional<double> amount);

// The control's keys for one camera; the caller holds the state lock.
void webcam_publish(StateTree& t, std::string_view camera, std::string_view control, const WebcamControlState& s);

struct WebcamReading {
    std::string name;
    std::vector<std::pair<std::string, WebcamControlState>> controls;  // supported ones, in table order
};
// Every camera with at least one supported control. Blocking.
Result<std::vector<WebcamReading>> webcam_scan(Webcams& webcams);

// What the watcher remembers, and one publish of a scan.
struct WebcamWatch {
    std::vector<std::string> slugs;  // the key segments of the cameras published
    std::optional<std::chrono::steady_clock::time_point> last_scan;
    void publish(StateTree& t, const std::vector<WebcamReading>& scan);
    // Whether a scan is due: every 2 s while the deck mentions "webcam.",
    // every 10 s while the integration is only added.
    bool due(bool mentioned, bool added, std::chrono::steady_clock::time_point now) const;
};

boost::asio::awaitable<void> webcam_watcher(std::shared_ptr<IntegrationHub> hub);

// The router's branch for "webcam.adjust".
boost::asio::awaitable<Status> webcam_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings);

}  // namespace morvik
