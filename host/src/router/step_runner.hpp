#pragma once
// The step runner task: the rest of a button's list after its first wait,
// and every automation run. It sleeps, makes sure the button has not been
// stopped meanwhile, then walks and runs the remaining steps, sleeping again
// at each further wait. It has no surface: what goes wrong is only logged.
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hub/hub.hpp"
#include "router/logic.hpp"

namespace morvik {

// How the task waits; tests give a clock of their own.
using StepSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

boost::asio::awaitable<void> step_runner_task(StepCursor cursor, HubHandle hub, uint64_t wait_ms,
                                              StepSleep sleep = {});

// Starts the task on `ex`, detached.
void step_runner_spawn(boost::asio::any_io_executor ex, StepCursor cursor, HubHandle hub, uint64_t wait_ms);

}  // namespace morvik
