#pragma once
// The OBS client: one task for the whole run that connects to OBS Studio's
// WebSocket server (obs-websocket 5), answers Hello with Identify
// (authenticating when OBS asks), loads OBS's state once identified, hands
// every reply and event to their handlers, and reconnects with the shared
// back-off. A save from the Bench (a new settings revision) ends the
// connection or the wait at once and starts again with the new settings.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "integrations/obs/handle.hpp"
#include "net/json_keep.hpp"

namespace morvik {

// Once per handle: reads "obs.json" leniently, keeps the path, starts
// `obs_client` on `ex`. A second call does nothing.
void obs_start(const ObsHandlePtr& h, std::optional<std::filesystem::path> path, boost::asio::any_io_executor ex);

// The client task; never returns.
boost::asio::awaitable<void> obs_client(ObsHandlePtr h);

// What is kept of each message from OBS: a look at its op and its event or
// request type, then only the members the handlers and the verbs read of
// that type. An event or another op the host does not handle reads as null;
// a reply of a type whose data nobody reads keeps its outcome only, so a
// waiting request still learns it.
const JsonKeepPtr& obs_keep();

// The status for a connection that could not be opened.
std::string obs_not_answering_text(std::string_view address);

// Identify's frame for Hello's "d", or none when OBS asks for a password and
// none is set.
std::optional<std::string> obs_identify_frame(const Json& hello, std::string_view password);

// What one text frame did to the connection.
enum class ObsFrameEnd { go_on, needs_password };
// One text frame from OBS as the client handles it: Hello is answered,
// Identified stores the sender and starts the load, events and replies go to
// their handlers; anything else is ignored. Never throws.
ObsFrameEnd obs_handle_text(ObsHandle& h, WsOutSender& out, std::string_view text, std::string_view password);
// The same for a frame already parsed (`obs_handle_text` scans the common
// events without parsing and hands every other frame here).
ObsFrameEnd obs_handle_frame(ObsHandle& h, WsOutSender& out, const Json& frame, std::string_view password);

// The reset when a connection ends: no sender, every waiting request failed
// ("OBS went away"), and the link keys false.
void obs_link_down(ObsHandle& h);

}  // namespace morvik
