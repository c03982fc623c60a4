#pragma once
// The surface session over the surface port's WebSocket: what the connection
// task runs after its handshake.
#include <memory>

#include "surface/connection.hpp"

namespace morvik {

struct IntegrationHub;

// Largest incoming message of a phone reaching the host through the phone
// rig; the PC's own window may send up to `kSurfaceMessageMax`.
inline constexpr std::size_t kPhoneMessageMax = 64 * 1024;

// The session body for one accepted connection. Subscribes to the hub's
// broadcast channel now, so the session misses nothing sent after the
// accept.
SurfaceSessionRun surface_session_runner(std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik
