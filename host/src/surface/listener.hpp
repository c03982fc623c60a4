#pragma once
// The surface port's serve loop and the console signal wait that ends it.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "platform/console_signals.hpp"
#include "surface/connection.hpp"

namespace morvik {



// Serves the surface port at `listen` until a console event: the event's
// reason text ("Ctrl-C", "Ctrl-Break", …), or the error that kept the port
// from being set up. `signals`, when given, replaces the platform's own (tests).
boost::asio::awaitable<Result<std::string>> serve_until_signal(std::string listen,
                                                               std::shared_ptr<const SurfacePort> port,
                                                               std::unique_ptr<ConsoleSignals> signals = nullptr);

// Binds `listen`, logs the listening line, starts the background tasks and
// accepts for ever; returns only with an error.
boost::asio::awaitable<Status> serve_surfaces(std::string listen, std::shared_ptr<const SurfacePort> port);

}  // namespace morvik
