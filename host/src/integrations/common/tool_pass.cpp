/*
 * Runs one connection attempt from connect to end and reads the open connection while sending
 * periodic refreshes. `tool_attempt` hands the new connection to its `pass` callback, and
 * `tool_pass_read` is a read loop such a pass can use. No error means the settings changed.
 */
#include "integrations/common/tool_pass.hpp"

namespace morvik {

namespace asio = boost::asio;

asio::awaitable<std::optional<ToolEnd>> tool_pass_read(WsReader& reader, ToolPassPace pace, ToolPassHooks hooks) {
    // Counted from the start of the pass, so the first refresh comes no sooner than one full
    // `pace.refresh`.
    auto refreshed = std::chrono::steady_clock::now();
    for (;;) {
        if (!hooks.current()) co_return std::nullopt;
        // Checked only between reads: with a refresh of 10 s and a read wait of 1 s, a quiet
        // connection refreshes after 10 to 11 s.
        if (hooks.connected() && std::chrono::steady_clock::now() - refreshed >= pace.refresh) {
            refreshed = std::chrono::steady_clock::now();
            hooks.refresh();
        }
        auto read_op = tool_next_message(reader, pace.read_wait, pace.end);
        ToolRead got = co_await std::move(read_op);
        if (got.what == ToolRead::What::idle) continue;
        if (got.what == ToolRead::What::end) co_return std::move(got.error);
        std::optional<std::string> error = hooks.handle(got.message);
        got.let_go();
        if (error) co_return error;
    }
}

asio::awaitable<std::optional<ToolEnd>> tool_attempt(
    std::string tag, std::string url, std::string not_answering,
    std::function<asio::awaitable<std::optional<ToolEnd>>(WsConnection)> pass, JsonKeepPtr keep) {
    auto connect_op = tool_connect(tag, std::move(url), std::move(keep));
    Result<WsConnection> conn = co_await std::move(connect_op);
    // The cause was already logged by `tool_connect`; the caller gets only the general text.
    if (!conn) co_return ToolEnd(std::move(not_answering));
    auto pass_op = pass(std::move(*conn));
    std::optional<ToolEnd> error = co_await std::move(pass_op);
    co_return error;
}

}  // namespace morvik
