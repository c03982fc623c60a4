#pragma once
// Streamer.bot: the handle the hub holds for the whole run, the settings in
// "streamerbot.json" (the WebSocket server's address and password), the
// status text, "streamerbot.connected", the acceptance of a connection and
// the Bench's view and save.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/common/asked.hpp"
#include "core/json.hpp"
#include "hub/hub.hpp"
#include "integrations/common/replies.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/common/status.hpp"

namespace morvik {

namespace streamerbot {
struct Settings {
    std::string url;
    std::string password;  // empty: the server has none; never logged, never shown
    bool operator==(const Settings&) const = default;
};
Result<Settings> settings_read(const Json& doc);
std::string settings_text(const Settings& s);
}  // namespace streamerbot

inline constexpr std::string_view kStreamerbotDefaultUrl = "ws://127.0.0.1:8080/";
inline constexpr std::string_view kStreamerbotNotSetUp = "Streamer.bot is not set up.";

// The most characters of an action's name the run verb sends.
inline constexpr std::size_t kStreamerbotNameMost = 256;

// An action as Streamer.bot lists it: its id and name whole, to run it by.
struct StreamerbotAction {
    std::string id;
    std::string name;
    std::string group;  // "" for none
    bool enabled = true;
    bool operator==(const StreamerbotAction&) const = default;
};

struct StreamerbotHandle {
    explicit StreamerbotHandle(StateHandle s) : state(std::move(s)) {}
    StateHandle state;
    SettingsCell<streamerbot::Settings> settings;
    // Present exactly while a connection is accepted.
    Guarded<std::optional<ChannelSender<std::string>>> sender;
    PendingReplies<std::string> pending;
    std::atomic<uint64_t> next_id{0};
    StatusText status{"streamerbot", std::string(kStreamerbotNotSetUp)};
    Guarded<std::vector<StreamerbotAction>> actions;
    // The action list asked for and not yet answered.
    AskedRequests asked;
};

std::shared_ptr<StreamerbotHandle> streamerbot_new(StateHandle state);
void streamerbot_set_status(StreamerbotHandle& h, std::string_view text);
void streamerbot_set_connected(StreamerbotHandle& h, bool connected);
bool streamerbot_is_connected(StreamerbotHandle& h);
// Accepts a connection: the sender into the handle, "streamerbot.connected"
// true, the connected status, and the action-list request queued.
void streamerbot_on_connected(StreamerbotHandle& h, const ChannelSender<std::string>& sender);
// "Streamer.bot is not answering at <url>. Is it open, with its WebSocket server on?"
std::string err_streamerbot_not_answering(std::string_view url);

// The action-list request, {"id":"list","request":"GetActions"}.
std::string streamerbot_list_request();
// The most actions kept from Streamer.bot's list: far above real use; past
// it the rest are left out, with one log line.
inline constexpr std::size_t kStreamerbotActionsMost = 1000;
// Asks for the action list unless that request still waits for its reply.
void streamerbot_ask_list(StreamerbotHandle& h, ChannelSender<std::string>& sender);
std::optional<StreamerbotAction> streamerbot_action_read(const Json& element);
// Replaces the actions with those of the answer's "actions" array.
void streamerbot_read_actions(StreamerbotHandle& h, const Json& message);
std::vector<StreamerbotAction> streamerbot_actions(StreamerbotHandle& h);

Json streamerbot_app_info(StreamerbotHandle& h);
// The Bench's save; written first, so a failed write changes nothing.
Status streamerbot_app_set(StreamerbotHandle& h, std::optional<std::string> url, std::optional<std::string> password,
                           bool clear);

// What the hub needs of this module: the handle's maker, the id and the set-up test.
HubIntegration streamerbot_hub_entry();

}  // namespace morvik
