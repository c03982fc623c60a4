#pragma once
// What the host says to VTube Studio's public API and keeps from its
// answers: the request frame and its ids, the token and authentication
// requests, the three list queries, the readers of hotkeys, expressions and
// models, and the "vts." state keys.
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "integrations/vtubestudio/settings.hpp"

namespace morvik {

inline constexpr size_t kVtsListMax = 300;

// {"apiName":"VTubeStudioPublicAPI","apiVersion":"1.0","data","messageType","requestID"}, compact.
std::string vts_request(std::string_view request_id, std::string_view message_type, Json data);
void vts_token_request(ChannelSender<std::string>& sender);
void vts_auth_request(ChannelSender<std::string>& sender, std::string_view token);
// The two event subscriptions, "ModelLoadedEvent" first.
void vts_subscriptions(ChannelSender<std::string>& sender);
// "mk-hotkeys", "mk-expressions", "mk-models", in this order.
void vts_initial_queries(VtsHandle& h, ChannelSender<std::string>& sender);
// One list request ("mk-hotkeys", "mk-expressions" or "mk-models"), unless
// the same one still waits for its reply.
void vts_query(VtsHandle& h, ChannelSender<std::string>& sender, std::string_view request_id);
std::string vts_expressions_request();

std::optional<VtsHotkey> vts_hotkey_read(const Json& e);
std::optional<VtsExpression> vts_expression_read(const Json& e);
std::optional<VtsModel> vts_model_read(const Json& e);

// The answers' "data": lists replaced, keys published and gone items pruned.
void vts_read_hotkeys(VtsHandle& h, const Json& data);
void vts_publish_expressions(VtsHandle& h, const Json& data);
void vts_publish_models(VtsHandle& h, const Json& data);

}  // namespace morvik
