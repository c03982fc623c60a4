#pragma once
// The surface session over the surface port's WebSocket: what the connection
// task runs after its handshake.
#include <memory>

#include "surface/connection.hpp"
#include "surface/session.hpp"

namespace morvik {

struct IntegrationHub;

// The session body for one accepted connection. Subscribes to the hub's
// broadcast channel now, so the session misses nothing sent after the
// accept. `dispatch` answers the Bench's requests (the start-up code hands
// in the Bench's dispatcher).
SurfaceSessionRun surface_session_runner(std::shared_ptr<IntegrationHub> hub, RequestDispatch dispatch);

}  // namespace morvik
