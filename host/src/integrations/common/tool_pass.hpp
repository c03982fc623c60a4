#pragma once
// One open connection of a stream tool, read until it ends, and the attempt
// around it: the connect, the pass, and the error that ended them.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "integrations/common/tool_link.hpp"
#include "net/wsclient.hpp"

namespace morvik {

struct ToolPassPace {
    std::chrono::milliseconds read_wait;          // the longest wait for one frame
    std::chrono::steady_clock::duration refresh;  // the pace of `ToolPassHooks::refresh`
    ToolEndTexts end;
};

struct ToolPassHooks {
    std::function<bool()> current;    // false once the settings changed: the pass ends with no error
    std::function<bool()> connected;  // the refresh is sent only once the tool has let us in
    std::function<void()> refresh;
    std::function<std::optional<std::string>(const Json&)> handle;  // an error ends the pass
};

// Reads `reader` until the connection ends, a message's handling fails, or
// the settings change: the error that ended it, or none for the settings.
boost::asio::awaitable<std::optional<ToolEnd>> tool_pass_read(WsReader& reader, ToolPassPace pace,
                                                              ToolPassHooks hooks);

// Connects to `url` and runs `pass` on the connection; `not_answering` when
// the connect fails. Each message keeps only what `keep` names (none: whole).
boost::asio::awaitable<std::optional<ToolEnd>> tool_attempt(
    std::string tag, std::string url, std::string not_answering,
    std::function<boost::asio::awaitable<std::optional<ToolEnd>>(WsConnection)> pass, JsonKeepPtr keep = nullptr);

}  // namespace morvik
