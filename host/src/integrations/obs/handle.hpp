#pragma once
// The OBS Studio handle: one per host, made when the hub is built and shared
// for the whole run by the client task, the verbs, the Bench and the hub. It
// keeps the settings and their file, the outgoing sender while the host is
// identified with OBS, the requests waiting for their replies, the request
// counter and the status text. It keeps no lists: OBS's scenes, inputs and
// the rest live only as "obs." state keys.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "integrations/common/replies.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/common/status.hpp"
#include "integrations/common/ws_writer.hpp"
#include "state/state.hpp"

namespace morvik {

namespace obs {

inline constexpr std::string_view kDefaultUrl = "ws://127.0.0.1:4455";

struct Settings {
    std::string url;
    std::string password;  // empty when OBS asks for none
    bool operator==(const Settings&) const = default;
};

}  // namespace obs

struct ObsHandle {
    explicit ObsHandle(StateHandle s) : state(std::move(s)) {}
    ObsHandle(const ObsHandle&) = delete;
    ObsHandle& operator=(const ObsHandle&) = delete;

    StateHandle state;
    SettingsCell<obs::Settings> settings;
    // Present exactly while the client is identified with OBS.
    std::mutex sender_mu;
    std::optional<WsOutSender> sender;
    // requestId -> the reply slot of a waiting `obs_request`.
    PendingReplies<std::string> pending;
    std::atomic<uint64_t> request_counter{0};
    StatusText status{"obs", "OBS is not set up."};
};

using ObsHandlePtr = std::shared_ptr<ObsHandle>;

ObsHandlePtr obs_new(StateHandle state);

// Whether the host is identified with OBS now (the outgoing sender is there).
bool obs_is_connected(ObsHandle& h);
// A copy of the outgoing sender, none while not identified.
std::optional<WsOutSender> obs_sender(ObsHandle& h);
// Stores one "obs." key under one hold of the state lock.
void obs_publish(ObsHandle& h, std::string_view key, Json value);

}  // namespace morvik
