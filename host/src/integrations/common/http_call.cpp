/*
 * Sends an application's HTTP call and words its failures for people. A request that brought no
 * usable answer is a transport failure; an answer with a status outside 200 to 299 is an error
 * only to http_verb_send, since http_call_send hands on whatever status came.
 */
#include "integrations/common/http_call.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace morvik {

// Arguments are taken by value so the coroutine owns them while suspended; references could
// outlive what they name.
boost::asio::awaitable<HttpResult<LanJsonAnswer>> http_call_send(std::string host, uint16_t port, HttpCall call) {
    LanRequest req;
    req.method = std::move(call.method);
    req.host = std::move(host);
    req.port = port;
    req.path = std::move(call.path);
    req.body = std::move(call.body);
    auto op = lan_request_json(std::move(req));
    co_return co_await std::move(op);
}

std::string http_failed_status(std::string_view app, std::string_view what, const HttpFailure& failure,
                               std::string_view away) {
    if (!failure.too_big) return std::string(away);
    const Oversize& o = *failure.too_big;
    return fmt::format(
        "{}'s answer for {} is {} Morvik Deck reads in one answer, so what it showed before stays as it was. If {} "
        "holds very many items, remove those you don't need there; it is read again every few seconds.",
        app, what, oversize_against_limit(o), app);
}

std::string peer_text(const Json& body, std::string_view member) {
    const std::string* s = json_member_str(body, member);
    return s ? clean_text(*s, kPeerTextMax) : std::string();
}

std::string answered_text(std::string_view app, uint16_t status, std::string_view text) {
    return fmt::format("{} answered {}: {}", app, status, text);
}

boost::asio::awaitable<VerbResult> http_verb_send(std::string host, uint16_t port, HttpCall call, std::string app,
                                                  std::string (*why)(const Json& body)) {
    auto send_op = http_call_send(std::move(host), port, std::move(call));
    HttpResult<LanJsonAnswer> answer = co_await std::move(send_op);
    if (!answer) co_return std::unexpected(VerbError::system(answer.error()));
    // `why` is called only for a refused status and must cope with whatever JSON came. With its
    // text "Not found" and status 404, Firebot's error reads "Firebot answered 404: Not found".
    if (!http_status_ok(answer->status))
        co_return std::unexpected(error_from_text(answered_text(app, answer->status, why(answer->value))));
    // The body of a successful answer is dropped; the caller learns only that the status was good.
    co_return VerbResult{};
}

}  // namespace morvik
