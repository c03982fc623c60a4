/*
 * Opens a tool's WebSocket, sorts what arrives into messages, idle waits and ends, and turns an
 * end into a status text and a back-off. `tool_next_message` makes one read and `tool_read_until`
 * repeats it, passing each JSON message to a handler. An end travels as a `ToolEnd`, whose
 * `too_big` flag, set in `tool_failed_end` or below it, later picks the wait in
 * `tool_backoff_failed`. The coroutines borrow the reader and the views in `texts`, so both must
 * outlive the await.
 */
#include "integrations/common/tool_link.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/vault.hpp"
#include "integrations/common/ws_writer.hpp"

namespace morvik {

boost::asio::awaitable<ToolRead> tool_next_message(WsReader& reader, std::chrono::milliseconds limit,
                                                   ToolEndTexts texts) {
    auto read_op = reader.next(limit);
    WsRead r = co_await std::move(read_op);
    ToolRead out;
    switch (r.what) {
    // `out` still holds its defaults here, which means idle: a quiet connection is not an ended
    // one.
    case WsRead::What::timeout: co_return out;
    case WsRead::What::ended:
        out.what = ToolRead::What::end;
        out.error = std::string(texts.closed);
        co_return out;
    case WsRead::What::failed:
        out.what = ToolRead::What::end;
        out.error = tool_failed_end(texts.app, r, texts.dropped);
        co_return out;
    case WsRead::What::message: break;
    }
    // With `close_ends` false a close frame falls through to the next check, counts as idle, and
    // the end is reported by a later read.
    if (r.message.kind == WsMessage::Kind::close && texts.close_ends) {
        out.what = ToolRead::What::end;
        out.error = std::string(texts.closed);
        co_return out;
    }
    if (r.message.kind != WsMessage::Kind::text) co_return out;
    // A connection of `tool_connect` parsed it already, apart from here.
    if (!r.parsed) r.json = json_try_parse(r.message.data);
    // Text that doesn't parse is passed over as idle and the connection goes on.
    if (!r.json) co_return out;
    out.what = ToolRead::What::message;
    out.message = std::move(*r.json);
    // Weight and permit travel with the message, because `let_go` hands all three on together.
    out.weight = r.weight;
    out.hold = std::move(r.hold);
    co_return out;
}

boost::asio::awaitable<std::optional<ToolEnd>> tool_read_until(
    WsReader& reader, std::chrono::milliseconds limit, ToolEndTexts texts, std::function<bool()> stopped,
    std::function<std::optional<std::string>(const Json&)> handle) {
    for (;;) {
        // Asked again after idle reads too, so on a quiet connection a stop is noticed within
        // about one `limit`.
        if (stopped()) co_return std::nullopt;
        auto read_op = tool_next_message(reader, limit, texts);
        ToolRead got = co_await std::move(read_op);
        if (got.what == ToolRead::What::idle) continue;
        if (got.what == ToolRead::What::end) co_return std::move(got.error);
        std::optional<std::string> error = handle(got.message);
        // This moves the message away, so it must follow `handle`; coming before the return, it
        // also runs when handling failed. `error` is a string of its own and stays valid.
        got.let_go();
        if (error) co_return error;
    }
}

boost::asio::awaitable<Result<WsConnection>> tool_connect(std::string_view tag, std::string url, JsonKeepPtr keep,
                                                          std::uint64_t limit) {
    // The copy is made when the coroutine starts running, so the caller's tag must live until
    // then, but need not last through the connect.
    std::string tag_text(tag);
    auto connect_op = ws_connect(std::move(url), {}, limit, WsReading::immediate, WsParsing::json,
                                 std::move(keep));
    Result<WsConnection> conn = co_await std::move(connect_op);
    if (!conn) log_line(tag_text, log_escape(error_chain_text(conn.error())));
    co_return conn;
}

std::string tool_too_big_text(std::string_view app, const WsOversize& o) {
    static_assert(kBackoffTooBig == std::chrono::minutes(5), "the text names the wait");
    const std::string name = app.empty() ? std::string("The application") : std::string(app);
    return fmt::format(
        "{} sent a message of {}, more than the {} Morvik Deck takes in one message, so it closed the connection. If "
        "{} holds very many items (entities, scenes, sources, actions), remove those you don't need there. Morvik "
        "Deck tries again in 5 minutes, or at once when you save these settings.",
        name, oversize_size_text(o), oversize_limit_text(o), app.empty() ? std::string("it") : std::string(app));
}

ToolEnd tool_too_big_end(std::string_view app, const WsOversize& o) {
    ToolEnd end(tool_too_big_text(app, o));
    end.too_big = true;
    return end;
}

// The "5 minutes" here is the same kBackoffTooBig wait that the static_assert in
// `tool_too_big_text` ties to its wording; change both texts together.
std::string tool_not_utf8_text(std::string_view app) {
    const std::string name = app.empty() ? std::string("The application") : std::string(app);
    return fmt::format("{} sent a message that is not UTF-8 text, which a WebSocket connection may not carry, so "
                       "Morvik Deck closed the connection. Morvik Deck tries again in 5 minutes, or at once when you "
                       "save these settings.",
                       name);
}

ToolEnd tool_failed_end(std::string_view app, const WsRead& r, std::string_view dropped) {
    if (r.oversize) return tool_too_big_end(app, *r.oversize);
    if (r.not_utf8) {
        // Trying sooner could only fail the same way, as with a message too big.
        ToolEnd end(tool_not_utf8_text(app));
        // The flag chooses the wait and says nothing of the size: `tool_backoff_failed` looks only
        // at it.
        end.too_big = true;
        return end;
    }
    return ToolEnd(std::string(dropped));
}

void tool_backoff_failed(Backoff& backoff, const ToolEnd& error) {
    if (error.too_big) backoff.too_big();
    else backoff.failed();
}

void tool_pass_over(StatusText& status, Backoff& backoff, const std::optional<ToolEnd>& error) {
    if (error) {
        status.set(error->text);
        tool_backoff_failed(backoff, *error);
    } else {
        backoff.reset();
    }
}

// A null `message` gives "no reason given"; an empty string leaves nothing after the colon.
VerbError tool_refusal(std::string_view app, std::string_view what, const std::string* message) {
    return VerbError::message(
        fmt::format("{} refused {}: {}", app, what, message ? std::string_view(*message) : "no reason given"));
}

}  // namespace morvik
