#pragma once
// Mix It Up's shared handle, its settings file "mixitup.json" ({host, port},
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

namespace mixitup {
using Settings = HostPort;
}  // namespace mixitup

inline constexpr HostPortApp kMixitupApp{
    "mixitup", 8911, "Mix It Up's address looks like 127.0.0.1:8911", "Mix It Up's port is a number, like 8911", true,
    "/api/v2", false};

inline constexpr std::string_view kMixitupNotSetUp = "Mix It Up is not set up.";
inline constexpr std::string_view kMixitupNotAnswering =
    "Mix It Up is not answering. Open it, then in Services, click Connect beside Developer API.";
inline constexpr std::string_view kMixitupSomethingElse =
    "Something else answers at that address, not Mix It Up. Check the port: Mix It Up's is 8911.";
inline constexpr std::string_view kMixitupNoCommands =
    "Mix It Up answers but won't list its commands. Update Mix It Up, then try again.";
inline constexpr std::string_view kMixitupConnected = "Connected to Mix It Up.";

struct MixitupLists {
    std::vector<MixitupCommand> commands;  // by lower-case type, then lower-case name
    std::vector<MixitupCounter> counters;
};

struct MixitupHandle : PolledHandle<MixitupLists> {
    explicit MixitupHandle(StateHandle s) : PolledHandle(std::move(s), "mixitup", kMixitupNotSetUp) {}
};

std::shared_ptr<MixitupHandle> mixitup_new(StateHandle state);

// Reads the settings file (when given) and starts the poll task, once.
void mixitup_start(const std::shared_ptr<MixitupHandle>& h, std::optional<std::filesystem::path> path,
                   boost::asio::any_io_executor ex);

bool mixitup_is_connected(const MixitupHandle& h);
MixitupLists mixitup_lists(const MixitupHandle& h);

// The Bench's "app_get" view and "app_set" save for "mixitup".
Json mixitup_app_info(const MixitupHandle& h);
Status mixitup_app_set(MixitupHandle& h, const std::optional<std::string>& url, bool clear);

}  // namespace morvik
