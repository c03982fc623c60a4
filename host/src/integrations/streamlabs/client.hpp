#pragma once
// The Streamlabs Desktop client: one task for the whole run that connects,
// authenticates with the API token, subscribes to six events, reads the
// scenes, the active scene, the streaming model and the audio sources into
// "slobs." keys, refreshes the two lists every 2 seconds, routes the verbs'
// replies, and reconnects with the back-off.
#include <filesystem>
#include <string>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "net/json_keep.hpp"
#include "integrations/streamlabs/keys.hpp"
#include "integrations/streamlabs/settings.hpp"

namespace morvik {

// What the client keeps of each message Streamlabs sends.
const JsonKeepPtr& streamlabs_keep();

boost::asio::awaitable<void> streamlabs_client(std::shared_ptr<StreamlabsHandle> h);
// One message of an authenticated or authenticating connection, whose
// answers so far `link` holds; the answer is the error that ends the
// connection, if any. Answers to the client's own requests are taken only
// once the connection is accepted, and the start-up runs once per connection.
std::optional<std::string> streamlabs_handle_message(StreamlabsHandle& h, const Json& msg,
                                                     ChannelSender<std::string>& sender, StreamlabsLink& link);
// Reads "streamlabs.json" into the handle once per run and spawns the client
// on `ex`, with settings or without.
void streamlabs_start(std::shared_ptr<StreamlabsHandle> h, std::optional<std::filesystem::path> path,
                      boost::asio::any_io_executor ex);

}  // namespace morvik
