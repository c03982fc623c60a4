#pragma once
// The surface session over the surface port's WebSocket: what the connection
// task runs after its handshake.
#include <memory>

#include "surface/connection.hpp"

namespace morvik {

struct IntegrationHub;

// The session body for one accepted connection. Subscribes to the hub's
// broadcast channel now, so the session misses nothing sent after the
// accept.
SurfaceSessionRun surface_session_runner(std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik
