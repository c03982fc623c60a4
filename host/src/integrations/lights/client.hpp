#pragma once
// Reading the saved lights: the probe of one light, the refresh that
// publishes every light's keys and statuses, the poll task that repeats it,
// and the Bench's adding and removing of a light (each answered after a
// refresh).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "integrations/lights/settings.hpp"
#include "net/oversize.hpp"

namespace morvik {

inline constexpr auto kLightsPollPause = std::chrono::seconds(3);

inline constexpr std::string_view kLightAddressText = "that light's address isn't one this PC can reach";
inline constexpr std::string_view kLightKindText = "Morvik Deck doesn't know that kind of light";
inline constexpr std::string_view kHueLinkText =
    "Press the round link button on your Hue bridge, then click Add again within 30 seconds.";
inline constexpr std::string_view kHueNoKeyText = "The Hue bridge didn't give Morvik Deck a key.";
inline constexpr std::string_view kNanoleafHoldText =
    "Hold the power button on your Nanoleaf for 5 to 7 seconds until its lights flash, then click Add again.";
inline constexpr std::string_view kHueKeyGoneText =
    "the bridge no longer takes Morvik Deck's key; remove it and add it again";
inline constexpr std::string_view kNanoleafTokenGoneText =
    "it no longer takes Morvik Deck's token; remove it and add it again";

// The one reading of a light of any kind but Hue.
std::vector<LightReading> device_reading(const Device& d, bool on, double level,
                                         std::vector<std::pair<std::string, std::string>> scenes = {});
// A light's readings, or why there are none; an answer longer than the host
// reads carries its size (`HttpFailure::too_big`).
boost::asio::awaitable<HttpResult<std::vector<LightReading>>> light_probe(std::shared_ptr<LightsHandle> h, Device d);

boost::asio::awaitable<void> lights_refresh(std::shared_ptr<LightsHandle> h);
// `lights_save` on the handle's blocking pool: a write waits on the disk.
boost::asio::awaitable<Status> lights_save_off_io(std::shared_ptr<LightsHandle> h);
boost::asio::awaitable<void> lights_poll_task(std::shared_ptr<LightsHandle> h);
// Loads the saved lights and starts the poll task, once.
void lights_start(std::shared_ptr<LightsHandle> h, std::optional<std::filesystem::path> path,
                  boost::asio::any_io_executor ex);

// The Bench's "lights_add" and "lights_remove": the lights view, or the
// failure's text.
boost::asio::awaitable<Result<Json>> lights_add(std::shared_ptr<LightsHandle> h, Json request);
boost::asio::awaitable<Result<Json>> lights_remove(std::shared_ptr<LightsHandle> h, std::string id);

}  // namespace morvik
