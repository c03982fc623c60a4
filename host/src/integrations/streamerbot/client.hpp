#pragma once
// The Streamer.bot client: one task for the whole run that connects, answers
// Streamer.bot's greeting (with the password when it asks for one), reads
// the actions when accepted and every 10 seconds, routes the verbs' replies,
// and reconnects with the back-off.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "net/json_keep.hpp"
#include "integrations/streamerbot/settings.hpp"

namespace morvik {

// What the client keeps of each message Streamer.bot sends.
const JsonKeepPtr& streamerbot_keep();

boost::asio::awaitable<void> streamerbot_client(std::shared_ptr<StreamerbotHandle> h);
// One message; the error that ends the connection, if any.
std::optional<std::string> streamerbot_handle_message(StreamerbotHandle& h, const Json& msg,
                                                      ChannelSender<std::string>& sender, std::string_view password);
void streamerbot_start(std::shared_ptr<StreamerbotHandle> h, std::optional<std::filesystem::path> path,
                       boost::asio::any_io_executor ex);

}  // namespace morvik
