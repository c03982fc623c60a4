#pragma once
// The run time's worker contexts: one io_context per logical processor, each
// with a thread of its own, so the tasks on one of them never run at once and
// need no strand. Context 0 runs the program's main road, the engine link,
// the tick, the timers and the background readers; the listeners accept each
// connection into a socket of the next context in turn, and all of that
// connection's tasks run there. With three contexts or more the last one is
// kept for reading the outside applications' connections: no surface is
// served there, so nothing a peer sends (a message of many MiB, read and
// checked frame by frame) takes a turn on any surface's press road. Work
// between contexts goes only through the channels and signals of core/async.
#include <cstddef>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace morvik {

// Installed by the program entry before its threads start, and taken away
// after they have ended. While none is installed (tests), connections stay
// on the context that accepted them, each on a strand.
void workers_install(std::vector<boost::asio::io_context*> contexts);
void workers_clear();

// The number of worker contexts installed (0: none).
std::size_t workers_count();

// The executor of the next worker context in turn (never the peers' own),
// or `fallback` when none is installed.
boost::asio::any_io_executor worker_next_or(boost::asio::any_io_executor fallback);

// The smallest number of contexts from which one is kept for peers.
inline constexpr std::size_t kWorkersWithPeerContext = 3;

// Where an outside application's connection is read: the context kept for
// peers when there is one, else the next context in turn other than the one
// `ex` runs on (`ex` itself when no other is installed).
boost::asio::any_io_executor worker_for_peers(boost::asio::any_io_executor ex);

// The executor of the next worker context in turn other than the one `ex`
// runs on (a strand on a context counts as that context), for work that must
// stay off the caller's thread; `ex` itself when no other is installed.
boost::asio::any_io_executor worker_apart_from(boost::asio::any_io_executor ex);

// The number of the worker context `ex` runs on: none when `ex` is no
// worker context's own executor (a strand, another context, none installed).
std::optional<std::size_t> worker_index(const boost::asio::any_io_executor& ex);
// The executor of worker context `i`, while it is installed.
std::optional<boost::asio::any_io_executor> worker_executor(std::size_t i);

// An executor on which one connection's tasks run one at a time: `ex` itself
// when it is a worker context's (one thread), else a strand on `ex`.
boost::asio::any_io_executor serial_executor(boost::asio::any_io_executor ex);

}  // namespace morvik
