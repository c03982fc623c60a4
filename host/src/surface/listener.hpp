#pragma once
// The surface port's serve loop and the console signal wait that ends it.
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "platform/console_signals.hpp"
#include "surface/connection.hpp"

namespace morvik {

// Takes every console event this platform has; when one cannot be taken,
// says so and keeps Ctrl-C alone. `given`, when set, is taken in place of
// the platform's own (tests).
std::unique_ptr<ConsoleSignals> console_events_take(boost::asio::any_io_executor ex,
                                                    std::unique_ptr<ConsoleSignals> given = nullptr);

// Serves the surface port at `listen` until one of the console events
// `taken` holds: the event's reason text ("Ctrl-C", "Ctrl-Break", …), or
// the error that kept the port from being set up. An event that came before
// the wait ends it as soon as it begins. The caller keeps `taken` (and so
// the events) for as long as it likes after the return.
boost::asio::awaitable<Result<std::string>> serve_until_event(std::string listen,
                                                              std::shared_ptr<const SurfacePort> port,
                                                              ConsoleSignals& taken);

// The same, with the events taken first (`console_events_take`).
boost::asio::awaitable<Result<std::string>> serve_until_signal(std::string listen,
                                                               std::shared_ptr<const SurfacePort> port,
                                                               std::unique_ptr<ConsoleSignals> signals = nullptr);

// Binds `listen`, logs the listening line, starts the background tasks and
// accepts for ever; returns only with an error.
boost::asio::awaitable<Status> serve_surfaces(std::string listen, std::shared_ptr<const SurfacePort> port);

}  // namespace morvik
