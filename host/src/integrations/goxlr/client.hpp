#pragma once
// GoXLR Utility's poll: every second one "GetStatus" command, the first
// device's status published as "goxlr." keys and kept as the snapshot.
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/oversize.hpp"
#include "integrations/goxlr/settings.hpp"

namespace morvik {

inline constexpr std::string_view kGoxlrNotAnswering = "GoXLR Utility isn't answering. Open it on this PC.";
inline constexpr std::string_view kGoxlrNoDevice = "GoXLR Utility is open, but no GoXLR is plugged in.";
inline constexpr std::string_view kGoxlrSomethingElse =
    "Something else answers at that address, not GoXLR Utility. Its port is 14564.";
inline constexpr std::string_view kGoxlrConnected = "Connected to GoXLR Utility.";

// One exchange: POST "/api/command" with `body`; the answer's JSON (null
// when it is empty or not JSON), or the failure's text.
boost::asio::awaitable<HttpResult<Json>> goxlr_command(std::shared_ptr<GoxlrHandle> h, Json body);

boost::asio::awaitable<void> goxlr_check(std::shared_ptr<GoxlrHandle> h);

// The status of the device whose serial sorts first; none without one.
std::optional<GoxlrStatus> goxlr_parse_status(const Json& answer);

}  // namespace morvik
