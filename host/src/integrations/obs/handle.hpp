#pragma once
// The OBS Studio handle: one per host, made when the hub is built and shared
// for the whole run by the client task, the verbs, the Bench and the hub. It
// keeps the settings and their file, the outgoing sender while the host is
// identified with OBS, the requests waiting for their replies, the request
// counter and the status text, and what bounds OBS's share of the state:
// which items each list names now (capped), which scene is live and in
// preview, and which of the host's own requests wait for their replies. The
// values themselves live only as "obs." state keys.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "deck/deck_names.hpp"
#include "integrations/common/asked.hpp"
#include "integrations/common/replies.hpp"
#include "integrations/common/settings_cell.hpp"
#include "integrations/common/status.hpp"
#include "integrations/common/ws_writer.hpp"
#include "state/state.hpp"

namespace morvik {

namespace obs {

inline constexpr std::string_view kDefaultUrl = "ws://127.0.0.1:4455";

// The most items kept of each list OBS sends, and of filters over all its
// sources: far above real use. Past a cap the rest of the list is left out,
// with one log line per connection.
inline constexpr std::size_t kListMost = 1000;
inline constexpr std::size_t kFiltersMost = 2000;

// The most characters of a name the verbs send back to OBS.
inline constexpr std::size_t kNameMost = 256;

// One list (scenes, inputs, profiles, collections or transitions) as last
// loaded: each name it kept with its key segment, and the names it once held
// and no longer does (for the verbs' stale check; at most `kListMost`). The
// names stay whole, as the verbs send them back to OBS, and their segments
// tell long names apart; only what the keys show is cut. A name longer than
// any verb sends is not kept.
struct Listed {
    std::unordered_map<std::string, std::string> listed;
    std::unordered_set<std::string> gone;
};

// What the host keeps of OBS's lists; under `ObsHandle::lists_mu`.
struct Lists {
    Listed scenes, inputs, profiles, collections, transitions;
    // The names of the scenes and inputs listed now: the sources whose
    // filters are asked for, and the names of their filters.
    std::unordered_set<std::string> sources;
    std::unordered_map<std::string, std::vector<std::string>> filters;
    std::size_t filter_count = 0;
    // Every listed filter as "<source>::<filter>", and their key segments.
    KeySegments filter_names{"obs.filter"};
    // The filters that were listed and are gone, the same way (at most
    // `kFiltersMost`).
    std::unordered_set<std::string> filters_gone;
    // The segment of the scene whose ".live" (".preview") is true, or empty.
    std::string live;
    std::string preview;
    // The program scene's whole name as OBS last told it ("obs.scene" shows
    // it cut).
    std::string program;
    // The lists whose cap was logged on this connection.
    std::set<std::string, std::less<>> capped;
};

// The whole names behind the items that "obs." keys may show cut, by the
// items' key segments: what the library's buttons send to OBS.
struct LongNames {
    std::unordered_map<std::string, std::string> scenes, inputs, profiles, collections, transitions;
    // A filter's segment: its source's whole name and its own.
    std::unordered_map<std::string, std::pair<std::string, std::string>> filters;
};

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
    std::mutex lists_mu;
    obs::Lists lists;
    // The host's own requests waiting for replies: by type for a list, by id
    // for a per-item request.
    AskedRequests asked;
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
