#pragma once
// Govee lights over their LAN interface: JSON texts in UDP datagrams, all
// through the host's one Govee socket, which every exchange holds for its
// whole length.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "integrations/lights/settings.hpp"
#include "integrations/lights/udp.hpp"

namespace morvik {

struct GoveeSocket {
    UdpSocket socket;
};

inline constexpr std::string_view kGoveeSilent = "it didn't answer; turn on LAN Control for it in the Govee app";

// The Govee socket, held: `socket` is null when none could be bound.
struct GoveeGuard {
    AsyncPermit::Held held;
    UdpSocket* socket = nullptr;
};
boost::asio::awaitable<GoveeGuard> govee_socket(LightsHandle& h);

// {"msg":{"cmd":cmd,"data":data}} as compact text.
std::string govee_message(std::string_view cmd, Json data);
boost::asio::awaitable<Status> govee_send(LightsHandle& h, std::string host, uint16_t port, std::string text);

// What a Govee answer says: its command and data, none when it is not JSON
// with a text "/msg/cmd".
struct GoveeAnswer {
    std::string cmd;
    Json data;
};
std::optional<GoveeAnswer> govee_read(std::string_view text);

// The light's (on, level) by "devStatus".
struct GoveeStatus {
    bool on = false;
    double level = 0;
};
boost::asio::awaitable<Result<GoveeStatus>> govee_status(LightsHandle& h, const Device& d);

}  // namespace morvik
