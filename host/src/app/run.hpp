#pragma once
// `run`: the host's start-up and serve loop.
#include <boost/asio/awaitable.hpp>

#include "app/cli.hpp"
#include "core/error.hpp"

namespace morvik {

// Starts the host with the `run` options and serves until a console signal
// ends it: success then, or the error that stopped the start-up or the serve
// loop. The caller keeps `run` alive until the operation has ended.
boost::asio::awaitable<Status> run_host(const Run& run);

}  // namespace morvik
