#pragma once
// The VTube Studio client: one task for the whole run that connects, asks
// for a token or authenticates with the saved one, subscribes to two events,
// reads the hotkeys, expressions and models, polls the expressions every 2
// seconds, routes the verbs' replies, and reconnects with the back-off. A
// refusal parks it until the setup is saved again.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "net/json_keep.hpp"
#include "integrations/vtubestudio/keys.hpp"
#include "integrations/vtubestudio/settings.hpp"

namespace morvik {

// What the client keeps of each message VTube Studio sends.
const JsonKeepPtr& vts_keep();

boost::asio::awaitable<void> vts_client(std::shared_ptr<VtsHandle> h);
// One message of a connection whose requests `link` follows; the error that
// ends the connection, if any.
std::optional<std::string> vts_handle_message(VtsHandle& h, const Json& msg, ChannelSender<std::string>& sender,
                                              VtsLink& link);
void vts_start(std::shared_ptr<VtsHandle> h, std::optional<std::filesystem::path> path,
               boost::asio::any_io_executor ex);

}  // namespace morvik
