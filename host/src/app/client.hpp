#pragma once
// The one-shot client of `act`, `press` and `state`: one request to a host
// that is already running, over its surface port.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace morvik {

// How long the client waits for the host's greeting after connecting, and for
// the reply after sending. Tests shorten them.
struct ClientWaits {
    std::chrono::milliseconds hello{std::chrono::seconds(5)};
    std::chrono::milliseconds reply{std::chrono::seconds(5)};
};

// Connects to ws://<address> without registering, takes the host's greeting,
// sends `request` as one compact text frame and yields the next frame as JSON.
// A host that sends a non-greeting JSON frame first gets the request all the
// same, and that first frame is the reply. Closes the TCP connection at the end
// without a close frame. Must be awaited on a multi-thread-safe executor (it
// puts the connection on a strand of its own).
boost::asio::awaitable<Result<Json>> client_request(std::string address, Json request, ClientWaits waits = {});

}  // namespace morvik
