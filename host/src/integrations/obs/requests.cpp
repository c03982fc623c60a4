/*
 * Builds the request frames sent to OBS and turns its replies into response data or an error. A
 * caller awaiting obs_request is suspended in a reply exchange over the handle's `pending`, where
 * obs_handle_reply finds the waiter by request id and hands it the reply's "d". obs_reply_outcome
 * then judges that reply, and obs_error_text words the refusals a user can act on.
 * obs_send_with_id instead sends without waiting, under an id its caller chose.
 */
#include "integrations/obs/requests.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/json_peer.hpp"
#include "core/text.hpp"

namespace morvik {

std::string obs_request_frame(std::string_view type, std::string_view id, const Json& data) {
    Json d = Json::object();
    d["requestData"] = data;
    d["requestId"] = std::string(id);
    d["requestType"] = std::string(type);
    // Op 6 marks a request in the obs-websocket protocol.
    return json_dump(Json{{"d", std::move(d)}, {"op", 6}});
}

VerbError obs_verb_error(const ObsRequestError& e) {
    if (e.user_text) return VerbError::message(*e.user_text);
    return VerbError::system(e.message);
}

// The parameters are taken by value because the coroutine suspends: its frame must own them until
// the reply comes.
boost::asio::awaitable<std::expected<Json, ObsRequestError>> obs_request(ObsHandlePtr h, std::string type,
                                                                         Json data) {
    std::optional<WsOutSender> out = obs_sender(*h);
    if (!out) co_return std::unexpected(ObsRequestError{"OBS is not connected", std::nullopt});
    // The host's own requests draw on the same counter, but their ids start with "init:", so the
    // two kinds never collide.
    std::string id = fmt::format("deck:{}", h->request_counter.fetch_add(1));
    std::string frame = obs_request_frame(type, id, data);
    const std::string no_answer = "OBS did not answer " + type;
    ReplyTexts texts{"OBS is not connected", "OBS went away", no_answer};
    // Points into the coroutine frame, so it stays valid while the exchange is suspended.
    WsOutSender* sender = &*out;
    auto send = [sender](std::string text) { return sender->try_send(std::move(text)); };
    auto exchange_op = reply_exchange(h->pending, id, std::move(frame), send, texts);
    std::expected<Json, VerbError> got = co_await std::move(exchange_op);
    // A failed exchange carries no user text, so obs_verb_error reports it as a system error.
    if (!got) co_return std::unexpected(ObsRequestError{got.error().text(), std::nullopt});
    co_return obs_reply_outcome(type, *got);
}

std::expected<Json, ObsRequestError> obs_reply_outcome(std::string_view type, const Json& d) {
    const Json* status = d.is_object() ? json_member(d, "requestStatus") : nullptr;
    const Json* ok = status && status->is_object() ? json_member(*status, "result") : nullptr;
    // A missing or non-boolean "result" counts as a refusal; a success without "responseData"
    // gives a JSON null.
    if (ok && ok->is_boolean() && ok->get<bool>()) {
        const Json* response = json_member(d, "responseData");
        return response ? *response : Json(nullptr);
    }
    const bool has = status && status->is_object();
    const std::string* comment = has ? json_member_str(*status, "comment") : nullptr;
    uint64_t code = 0;
    // An absent or unusable code becomes 0, which no case in obs_error_text matches, leaving type
    // and comment to decide.
    if (const Json* c = has ? json_member(*status, "code") : nullptr) code = json_whole_uint(*c).value_or(0);
    std::string comment_text = comment ? *comment : std::string("no reason given");
    return std::unexpected(ObsRequestError{fmt::format("OBS refused {}: {}", type, comment_text),
                                           obs_error_text(type, code, comment_text)});
}

void obs_send_with_id(WsOutSender& out, std::string_view type, std::string_view id, const Json& data) {
    (void)out.try_send(obs_request_frame(type, id, data));
}


// The checks before the switch win over the code: SaveReplayBuffer with 504 gets the settings
// hint, while with 501 and a comment lacking "not available" it reaches the switch and is told to
// start the buffer.
std::optional<std::string> obs_error_text(std::string_view type, uint64_t code, std::string_view comment) {
    const std::string lower = unicode_lower(comment);
    auto in = [](std::string_view t, std::initializer_list<std::string_view> names) {
        for (auto n : names)
            if (t == n) return true;
        return false;
    };
    if (lower.find("does not support audio") != std::string::npos)
        return "That source has no sound in OBS. Pick another in Morvik Deck on your PC.";
    if (type.find("ReplayBuffer") != std::string_view::npos &&
        (code == 504 || lower.find("not available") != std::string::npos))
        return "Turn on the replay buffer in OBS (Settings, Output, Replay Buffer).";
    if (type == "CreateRecordChapter")
        return code == 501 ? "OBS isn't recording, so there's no chapter to mark."
                           : "A chapter marker needs OBS recording as Hybrid MP4 (Settings, Output, Recording Format).";
    switch (code) {
    case 500: return "OBS is already doing that.";
    case 501:
        if (type == "StopStream") return "OBS isn't streaming.";
        if (in(type, {"StopRecord", "PauseRecord", "ResumeRecord", "ToggleRecordPause"})) return "OBS isn't recording.";
        if (type == "StopVirtualCam") return "OBS's virtual camera isn't on.";
        if (in(type, {"SaveReplayBuffer", "StopReplayBuffer"})) return "Start the replay buffer in OBS first.";
        return "OBS isn't running that now.";
    case 506: return "Turn on Studio Mode in OBS first.";
    case 600: return "OBS doesn't have that now. Pick another in Morvik Deck on your PC.";
    // With no text here, obs_verb_error falls back to the "OBS refused ..." message.
    default: return std::nullopt;
    }
}

}  // namespace morvik
