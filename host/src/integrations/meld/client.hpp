#pragma once
// Meld Studio's connection task: the supervisor that runs one connection at
// a time for the whole run, turns the way each ended into the status text
// and waits with a doubling back-off before the next, and one connection
// with its start-up limit and read loop.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "core/error.hpp"
#include "integrations/common/tool_end.hpp"
#include "net/json_keep.hpp"

namespace morvik {

struct MeldHandle;

// What the client keeps of each message Meld sends; the rest is never built.
const JsonKeepPtr& meld_keep();

// Never returns.
boost::asio::awaitable<void> meld_supervisor(std::shared_ptr<MeldHandle> handle);

// One connection to its end: none when the settings changed under it, else
// how it ended (the status text, and whether a message was too big).
using MeldEnd = std::expected<void, ToolEnd>;
boost::asio::awaitable<MeldEnd> meld_client(std::string address, uint64_t revision, std::shared_ptr<MeldHandle> handle);

}  // namespace morvik
