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
                         const MeldObjectInfo& info, std::set<std::string>& observed);

enum class MeldHandled { go_on, not_meld };

// One text frame. `not_meld`: a start-up answer without the "meld" object,
// which ends the connection.
MeldHandled meld_handle_message(MeldHandle& handle, std::string_view frame, MeldOutgoing& out, MeldObjectInfo& info,
                                std::set<std::string>& observed);

}  // namespace morvik
