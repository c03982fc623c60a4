#pragma once
// What the host says to VTube Studio's public API and keeps from its
// answers: the request frame and its ids, the token and authentication
// requests, the three list queries, the readers of hotkeys, expressions and
// models, and the "vts." state keys.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "integrations/vtubestudio/settings.hpp"

namespace morvik {

inline constexpr size_t kVtsListMax = 300;

// The three lists the client reads.
enum class VtsList { hotkeys, expressions, models };

// What one connection has asked VTube Studio and not yet had answered. The
// token and authentication answers are taken only while asked for, and the
// start-up runs once; each list request is in flight at most once: asked for
// meanwhile (an event), it goes again once the answer is in, or once the
// request counts as lost after `kVtsAnswerWait`. So a flood of events queues
// at most one request of each list.
struct VtsLink {
    using Clock = std::chrono::steady_clock;
    struct Query {
        std::optional<Clock::time_point> since;  // sent, its answer not yet in
        bool again = false;                      // asked for again meanwhile
    };
    bool token_asked = false;
    bool auth_asked = false;
    bool accepted = false;
    Query hotkeys, expressions, models;
};
inline constexpr std::chrono::seconds kVtsAnswerWait{2};

// {"apiName":"VTubeStudioPublicAPI","apiVersion":"1.0","data","messageType","requestID"}, compact.
std::string vts_request(std::string_view request_id, std::string_view message_type, Json data);
void vts_token_request(ChannelSender<std::string>& sender);
void vts_auth_request(ChannelSender<std::string>& sender, std::string_view token);
// The two event subscriptions, "ModelLoadedEvent" first.
void vts_subscriptions(ChannelSender<std::string>& sender);
// "mk-hotkeys", "mk-expressions", "mk-models", in this order, each through
// `vts_ask`.
void vts_initial_queries(VtsLink& link, ChannelSender<std::string>& sender, VtsLink::Clock::time_point now);
// Sends the list's request, unless one is in flight: then it goes again once
// that one is answered (`vts_answered`) or lost (`vts_ask_overdue`).
void vts_ask(VtsLink& link, VtsList list, ChannelSender<std::string>& sender, VtsLink::Clock::time_point now);
// Takes a list's answer: false when no request of it waits (a list nobody
// asked for, to be ignored); a verb's expressions request counts too.
bool vts_answered(VtsHandle& h, VtsLink& link, VtsList list, ChannelSender<std::string>& sender,
                  VtsLink::Clock::time_point now);
// The lists asked for again whose request in flight counts as lost.
void vts_ask_overdue(VtsLink& link, ChannelSender<std::string>& sender, VtsLink::Clock::time_point now);
std::string vts_expressions_request();

std::optional<VtsHotkey> vts_hotkey_read(const Json& e);
std::optional<VtsExpression> vts_expression_read(const Json& e);
std::optional<VtsModel> vts_model_read(const Json& e);

// The answers' "data": lists replaced, keys published and gone items pruned.
void vts_read_hotkeys(VtsHandle& h, const Json& data);
void vts_publish_expressions(VtsHandle& h, const Json& data);
void vts_publish_models(VtsHandle& h, const Json& data);

}  // namespace morvik
