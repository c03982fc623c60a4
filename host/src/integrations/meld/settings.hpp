#pragma once
// Meld Studio's setup ("meld.json", sealed by the vault), the handle every
// part of the integration shares, the start of its supervisor, and the
// Bench's view and save of the setup.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "hub/hub.hpp"
#include "integrations/common/replies.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/common/status.hpp"
#include "integrations/meld/keys.hpp"
#include "state/state.hpp"

namespace morvik {

namespace meld {
struct Settings {
    std::string url;  // "ws://…" or "wss://…"
    bool operator==(const Settings&) const = default;
};
}  // namespace meld

inline constexpr std::string_view kMeldDefaultUrl = "ws://127.0.0.1:13376";
inline constexpr uint16_t kMeldDefaultPort = 13376;

inline constexpr std::string_view kMeldNotSetUpText = "Meld Studio is not set up.";
inline constexpr std::string_view kMeldConnectedText = "Connected to Meld Studio.";
inline constexpr std::string_view kMeldNotAnsweringText = "Meld Studio is not answering. Open Meld Studio on this PC.";
inline constexpr std::string_view kMeldClosedText = "Meld Studio closed the connection.";
inline constexpr std::string_view kMeldDroppedText = "The connection to Meld Studio dropped.";
inline constexpr std::string_view kMeldBadAddressText = "Meld Studio's address looks like 127.0.0.1:13376";

// How long the connection and its supervisor wait; tests shorten some.
struct MeldTimings {
    std::chrono::milliseconds startup_limit{6000};  // for the answer to the first message
    std::chrono::milliseconds read_step{250};       // one wait for a frame
    std::chrono::milliseconds backoff_start{1000};
    std::chrono::milliseconds backoff_max{10000};
};

// Shared by the supervisor, the connection, the verbs, the Bench and the
// button library. Each field with a lock is held for one copy or update.
struct MeldHandle {
    explicit MeldHandle(StateHandle s) : state(std::move(s)) {}

    StateHandle state;
    // The setup, its file, the revision every change from the Bench moves,
    // and the starter's once-only flag.
    SettingsCell<meld::Settings> settings;
    // The current connection's outgoing channel, present from the end of its
    // start-up exchange until the supervisor's clean-up.
    Guarded<std::optional<ChannelSender<std::string>>> sender;
    PendingReplies<uint64_t> pending;
    // Ids of the calls on the "meld" object; 0 is the first message's own.
    std::atomic<uint64_t> request_counter{1};
    StatusText status{"meld", std::string(kMeldNotSetUpText)};
    Guarded<MeldLists> lists;
    Guarded<std::set<std::string>> method_names;
    MeldTimings timings;
};

using MeldHandlePtr = std::shared_ptr<MeldHandle>;

MeldHandlePtr meld_new(StateHandle state);

// The hub's part: its Meld Studio handle, made with the hub, and whether
// Meld Studio is set up (for the hub's list of set-up integrations).
void meld_hub_make(IntegrationHub& hub);
bool meld_hub_set_up(IntegrationHub& hub);

// The settings in a file's JSON: an object with a "url" text (other members
// ignored) or an array holding the one text; anything else is refused with
// what is wrong.
Result<meld::Settings> meld_settings_from_json(const Json& doc);
// The same from the file's plain bytes, which must be UTF-8 JSON; an object
// naming "url" twice is refused too.
Result<meld::Settings> meld_settings_read(std::string_view bytes);
// The file's text: two-space indented, no line break at the end.
std::string meld_settings_text(const meld::Settings& settings);

// Once per run: reads the settings file (silently none when it cannot be
// read), keeps its path and starts the supervisor on `ex`.
void meld_start(const MeldHandlePtr& handle, std::optional<std::filesystem::path> path,
                boost::asio::any_io_executor ex);

// Stores the status; logs "[meld] <text>" when it differs from the last.
void meld_set_status(MeldHandle& handle, std::string_view text);
bool meld_is_connected(MeldHandle& handle);

// The port an address names, as the "isn't Meld Studio" text gives it.
std::string meld_address_port(std::string_view address);
// "Something on port <port> answered, but it isn't Meld Studio."
std::string meld_not_meld_text(std::string_view address);

// The Bench's view: {"t":"app","id":"meld","set_up","url","has_password",
// "connected","status"}.
Json meld_app_info(MeldHandle& handle);
// The Bench's save: a new address (kept when absent or empty), or the
// clear. A failed save of the file is the error, the settings revision
// staying where it was.
Status meld_app_set(MeldHandle& handle, std::optional<std::string> url, bool clear);

}  // namespace morvik
