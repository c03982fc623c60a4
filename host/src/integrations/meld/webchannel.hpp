#pragma once
// What the host says and hears on one Qt WebChannel connection to Meld
// Studio: the start-up exchange that fetches the "meld" object's
// description, the "gainUpdated" subscription, property values and updates,
// method calls, and the routing of answers to the calls waiting for them.
// Everything here runs on the connection's task, one frame at a time.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"

namespace morvik {

struct MeldHandle;

using MeldOutgoing = ChannelSender<std::string>;

// What the host keeps of the "meld" object's description, per connection.
struct MeldObjectInfo {
    std::optional<uint64_t> gain_signal;
    std::set<std::string> methods;
    std::map<uint64_t, std::string> properties;
    bool operator==(const MeldObjectInfo&) const = default;
};

// The tracks observed on one connection: those whose "registerTrackObserver"
// call is queued (`ids`), and those of the current model still waiting for
// theirs, in list order. The calls go out only while the outgoing queue is
// short, so a stream of big models holds at most one model's worth of calls
// here instead of a queued message per track per model.
struct MeldObservers {
    std::set<std::string> ids;
    std::vector<std::string> waiting;
};

// How many messages may wait in the outgoing queue before the waiting
// observer calls hold back.
inline constexpr std::size_t kMeldObserveQueued = 256;

// Queues waiting observer calls while the outgoing queue holds fewer than
// `kMeldObserveQueued` messages.
void meld_observe_more(MeldHandle& handle, MeldOutgoing& out, MeldObservers& observers);

// 1 to 64 bytes of A-Z, a-z, 0-9, "-" and "_".
bool meld_id_ok(std::string_view id) noexcept;

// The description's methods, properties (index to name) and gain signal.
MeldObjectInfo meld_object_read(const Json& description);

// The first message of every connection, and the idle message.
inline constexpr std::string_view kMeldInitMessage = R"({"id":0,"type":3})";
inline constexpr std::string_view kMeldIdleMessage = R"({"type":4})";
// {"args":…,"id":…,"method":…,"object":"meld","type":6}
std::string meld_invoke_message(std::string_view method, Json args, uint64_t id);

// The level a gain (linear amplitude) shows as: -60 dB to 0 dB as 0 to 1 in
// steps of 0.001; 0 for no gain or a gain that is not a number.
double meld_gain_level(double gain);

// A call that waits for no answer: the next id, and the message queued
// (dropped when the writer has stopped).
void meld_invoke(MeldHandle& handle, MeldOutgoing& out, std::string_view method, Json args);

void meld_property_apply(MeldHandle& handle, std::string_view name, const Json& value, MeldOutgoing& out,
                         const MeldObjectInfo& info, MeldObservers& observers);

enum class MeldHandled { go_on, not_meld };

// One text frame. `not_meld`: a start-up answer without the "meld" object,
// which ends the connection.
MeldHandled meld_handle_message(MeldHandle& handle, std::string_view frame, MeldOutgoing& out, MeldObjectInfo& info,
                                MeldObservers& observers);
// The same for a frame already parsed.
MeldHandled meld_handle_parsed(MeldHandle& handle, const Json& msg, MeldOutgoing& out, MeldObjectInfo& info,
                               MeldObservers& observers);

}  // namespace morvik
