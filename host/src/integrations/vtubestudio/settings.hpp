#pragma once
// VTube Studio: the handle the hub holds for the whole run, the settings in
// "vtubestudio.json" (the API's address and the token VTube Studio granted),
// the flag that remembers the user's refusal, the status text and the
// Bench's view and save.
//
// The token changes without a new revision (the client keeps its
// connection), so the record sits behind its own locks here rather than in a
// `SettingsCell`: settings before path, as every save takes them.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "hub/hub.hpp"
#include "integrations/common/replies.hpp"
#include "integrations/common/status.hpp"

namespace morvik {

namespace vtubestudio {
struct Settings {
    std::string url;
    std::string token;  // empty: none granted; never logged, never shown
    bool operator==(const Settings&) const = default;
};
Result<Settings> settings_read(const Json& doc);
std::string settings_text(const Settings& s);
}  // namespace vtubestudio

inline constexpr std::string_view kVtsDefaultUrl = "ws://127.0.0.1:8001";
inline constexpr std::string_view kVtsNotSetUp = "VTube Studio is not set up.";
inline constexpr std::string_view kVtsAsking =
    "VTube Studio is asking whether Morvik Deck may control it. Click Allow there.";
inline constexpr std::string_view kVtsSaidNo = "VTube Studio said no. Click Ask again here, then Allow in VTube Studio.";

struct VtsHotkey {
    std::string id;
    std::string name;
};
struct VtsExpression {
    std::string file;
    std::string name;
    bool active = false;  // as read; the lists keep it false, the state key holds it
};
struct VtsModel {
    std::string id;
    std::string name;
    bool loaded = false;  // as read; the lists keep it false
};
struct VtsLists {
    std::vector<VtsHotkey> hotkeys;
    std::vector<VtsExpression> expressions;
    std::vector<VtsModel> models;
    std::optional<std::string> loaded_model;
};

struct VtsHandle {
    explicit VtsHandle(StateHandle s) : state(std::move(s)) {}
    StateHandle state;
    Guarded<std::optional<vtubestudio::Settings>> settings;
    Guarded<std::optional<std::filesystem::path>> path;
    // Where a settings file found unusable at start was kept and why, until a save.
    Guarded<std::optional<std::pair<std::filesystem::path, std::string>>> damaged;
    std::atomic<uint64_t> revision{0};
    // Notified (every waiter) after each move of `revision`.
    std::shared_ptr<Signal> changed = std::make_shared<Signal>();
    // Present exactly while the connection is authenticated.
    Guarded<std::optional<ChannelSender<std::string>>> sender;
    PendingReplies<std::string> pending;
    std::atomic<uint64_t> next_id{1};
    // Expression lists asked for by a verb, their answers not yet in: taken
    // by the connection's reader, which ignores lists nobody asked for.
    std::atomic<uint32_t> expressions_asked_by_verbs{0};
    StatusText status{"vtubestudio", std::string(kVtsNotSetUp)};
    Guarded<VtsLists> lists;
    std::atomic<bool> started{false};
    // The user refused the token request: no connection until a save.
    std::atomic<bool> denied{false};
};

std::shared_ptr<VtsHandle> vts_new(StateHandle state);
void vts_set_status(VtsHandle& h, std::string_view text);
bool vts_is_connected(VtsHandle& h);
bool vts_set_up(VtsHandle& h);
// Reads the file at `path` once per run (a second call gives false and does
// nothing); the path is kept whatever the file held.
bool vts_load(VtsHandle& h, std::optional<std::filesystem::path> path);
// Writes the settings through the vault, or deletes the file when there are
// none (absence is no error). Without a path it writes nothing.
Status vts_settings_save(VtsHandle& h, const std::optional<vtubestudio::Settings>& s);
// Replaces the token (empty clears it) when settings exist and saves them;
// the token already held writes nothing. A failed save keeps the token for
// this run and logs the write's error.
void vts_keep_token(VtsHandle& h, std::string_view token);
VtsLists vts_lists(VtsHandle& h);
Json vts_app_info(VtsHandle& h);
// The Bench's save (its "Ask again"): written first; only a successful save
// clears the refusal and moves the revision. A clear forgets the settings
// whatever the deletion does, and answers its error.
Status vts_app_set(VtsHandle& h, std::optional<std::string> url, bool clear);

// What the hub needs of this module: the handle's maker, the id and the set-up test.
HubIntegration vts_hub_entry();

}  // namespace morvik
