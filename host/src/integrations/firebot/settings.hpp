#pragma once
// Firebot's shared handle, its settings file "firebot.json" ({host, port},
// sealed), the one-time start and the Bench's view and save.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "integrations/common/app_lists.hpp"
#include "integrations/common/host_port.hpp"
#include "integrations/common/polled.hpp"
#include "state/state.hpp"

namespace morvik {

namespace firebot {
using Settings = HostPort;
}  // namespace firebot

inline constexpr HostPortApp kFirebotApp{
    "firebot", 7472, "Firebot's address looks like 127.0.0.1:7472", "Firebot's port is a number, like 7472", true,
    "/api/v1", false};

inline constexpr std::string_view kFirebotNotSetUp = "Firebot is not set up.";
inline constexpr std::string_view kFirebotNotAnswering = "Firebot is not answering. Open Firebot on this PC.";
inline constexpr std::string_view kFirebotSomethingElse =
    "Something else answers at that address, not Firebot. Check the port: Firebot's is 7472.";
inline constexpr std::string_view kFirebotConnected = "Connected to Firebot.";

// What one successful refresh read.
struct FirebotLists {
    std::vector<FirebotPreset> presets;
    std::vector<FirebotCounter> counters;
    std::vector<FirebotTimer> timers;
    std::vector<FirebotVariable> variables;
    std::vector<FirebotQueue> queues;
    bool chat = false;
};

struct FirebotHandle : PolledHandle<FirebotLists> {
    explicit FirebotHandle(StateHandle s) : PolledHandle(std::move(s), "firebot", kFirebotNotSetUp) {}
};

std::shared_ptr<FirebotHandle> firebot_new(StateHandle state);

// Reads the settings file (when given) and starts the poll task, once.
void firebot_start(const std::shared_ptr<FirebotHandle>& h, std::optional<std::filesystem::path> path,
                   boost::asio::any_io_executor ex);

bool firebot_is_connected(const FirebotHandle& h);
// Copies of the lists; empty while not connected.
FirebotLists firebot_lists(const FirebotHandle& h);

// The Bench's "app_get" view and "app_set" save for "firebot".
Json firebot_app_info(const FirebotHandle& h);
Status firebot_app_set(FirebotHandle& h, const std::optional<std::string>& url, bool clear);

}  // namespace morvik
