#pragma once
// Streamlabs Desktop: the handle the hub holds for the whole run, the
// settings in "streamlabs.json" (the remote-control address and API token),
// the start, the status text and the Bench's view and save.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "hub/hub.hpp"
#include "integrations/common/replies.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/common/status.hpp"

namespace morvik {

namespace streamlabs {
struct Settings {
    std::string url;
    std::string password;  // the API token; never logged, never shown
    bool operator==(const Settings&) const = default;
};
// The file's JSON as settings; no "url" or a member of the wrong type is refused (`url_secret_read`).
Result<Settings> settings_read(const Json& doc);
std::string settings_text(const Settings& s);
}  // namespace streamlabs

inline constexpr std::string_view kStreamlabsDefaultUrl = "ws://127.0.0.1:59650/api/websocket";
inline constexpr std::string_view kStreamlabsNotSetUp = "Streamlabs is not set up.";

struct StreamlabsScene {
    std::string id;
    std::string name;
};
struct StreamlabsSource {
    std::string id;  // "sourceId"
    std::string name;
    bool muted = false;  // as read; the lists keep it false, the state key holds it
};
struct StreamlabsLists {
    std::vector<StreamlabsScene> scenes;
    std::vector<StreamlabsSource> sources;
    // The slug of the active scene while the scene list does not hold it
    // (one switched to before the list was asked again); empty otherwise.
    std::string unlisted_live;
};

struct StreamlabsHandle {
    explicit StreamlabsHandle(StateHandle s) : state(std::move(s)) {}
    StateHandle state;
    // The record, its file, its revision and the started flag.
    SettingsCell<streamlabs::Settings> settings;
    // The live connection's queue of outgoing frames, from a successful
    // "auth" to the end of that connection.
    Guarded<std::optional<ChannelSender<std::string>>> sender;
    PendingReplies<uint64_t> pending;
    std::atomic<uint64_t> next_id{100};
    // getSources sent by a mute verb, their answers not yet in: taken by the
    // connection's reader, which ignores answers nobody asked for.
    std::atomic<uint32_t> sources_asked_by_verbs{0};
    StatusText status{"streamlabs", std::string(kStreamlabsNotSetUp)};
    Guarded<StreamlabsLists> lists;
};

std::shared_ptr<StreamlabsHandle> streamlabs_new(StateHandle state);
// Logs "[streamlabs] <text>" when the text changes.
void streamlabs_set_status(StreamlabsHandle& h, std::string_view text);
bool streamlabs_is_connected(StreamlabsHandle& h);
bool streamlabs_set_up(StreamlabsHandle& h);
StreamlabsLists streamlabs_lists(StreamlabsHandle& h);
// The Bench's view: {"t":"app","id":"streamlabs","set_up","url","has_password","connected","status"}.
Json streamlabs_app_info(StreamlabsHandle& h);
// The Bench's save. The file is written first: a failed write changes
// nothing. A clear empties the settings whatever the deletion does, and a
// deletion that fails (but for the file's absence) is its error.
Status streamlabs_app_set(StreamlabsHandle& h, std::optional<std::string> url, std::optional<std::string> password,
                          bool clear);

// What the hub needs of this module: the handle's maker, the id and the set-up test.
HubIntegration streamlabs_hub_entry();

}  // namespace morvik
