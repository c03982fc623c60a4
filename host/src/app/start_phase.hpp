#pragma once
// The phase of `run` between the hub and the phone link: every integration's
// settings file goes to its starter (which keeps the settings and the file's
// path in the integration's handle and starts its client or poll task), the
// PC-sound and soundboard threads start, the export folder is set, and the
// chosen integrations, the saved values and the seen marker are read.
//
// One straight sequence in a fixed order. It never waits for an outside
// application, writes no log line of its own, holds no lock from one step to
// the next and cannot fail: a missing or damaged file leaves its defaults.
// What it starts runs until the stop (app/stop.hpp).
#include <filesystem>

#include <boost/asio/any_io_executor.hpp>

#include "app/cli.hpp"

namespace morvik {

struct IntegrationHub;

void start_phase(const Run& run, const std::filesystem::path& data, const std::shared_ptr<IntegrationHub>& hub,
                 boost::asio::any_io_executor ex);

// The background readers (now playing, web values, the clock, the buttons'
// timers, the sims, webcams, running apps, statistics), in that order. Their
// first pass reads the whole deck, so `run` starts them once the surface port
// listens, before the automation runner, the front-app follower and the tick.
void start_readers(const std::shared_ptr<IntegrationHub>& hub, boost::asio::any_io_executor ex);

}  // namespace morvik
