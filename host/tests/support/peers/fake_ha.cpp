/*
 * Answers each JSON frame a client sends with the steps of a small Home Assistant WebSocket
 * exchange. The optional greeting is fixed at construction; after it, each frame goes through
 * reply, which chooses by the frame's type and by the token, states and call outcome that the
 * setters hold. Setters and reply take the same mutex, so a test may change the script while a
 * client is connected.
 */
#include "support/peers/fake_ha.hpp"

namespace morvik::test {

namespace {
WsSteps greeting(bool greet) {
    if (!greet) return {};
    return {WsStep::text(R"({"type":"auth_required","ha_version":"2024.1.0"})")};
}
}  // namespace

FakeHa::FakeHa(std::string token, bool greet)
    : ToolPeer([this](const Json& f) { return reply(f); }, greeting(greet)), token_(std::move(token)) {}

void FakeHa::set_states(Json states) {
    std::lock_guard lk(mu_);
    states_ = std::move(states);
}
void FakeHa::set_call(Call c) {
    std::lock_guard lk(mu_);
    call_ = c;
}
void FakeHa::set_token(std::string token) {
    std::lock_guard lk(mu_);
    token_ = std::move(token);
}

std::string FakeHa::state_changed(std::string_view entity, Json new_state) {
    // The id is fixed at 2, so a client that pairs events with its subscription by id must have
    // sent subscribe_events as id 2.
    return json_dump(Json{{"id", 2},
                          {"type", "event"},
                          {"event", {{"event_type", "state_changed"},
                                     {"data", {{"entity_id", entity}, {"new_state", std::move(new_state)}}}}}});
}

WsSteps FakeHa::reply(const Json& f) {
    std::lock_guard lk(mu_);
    const std::string type = f.value("type", "");
    if (type == "auth") {
        // The outcome is not remembered: later frames are answered the same way whether or not the
        // token matched.
        bool ok = f.value("access_token", "") == token_;
        return {WsStep::text(ok ? R"({"type":"auth_ok"})" : R"({"type":"auth_invalid","message":"bad"})")};
    }
    // Echoed in each result so the client can pair it with its command; a frame without an id gets
    // null back.
    const Json id = f.value("id", Json());
    if (type == "get_states")
        return {WsStep::text(json_dump(Json{{"id", id}, {"type", "result"}, {"success", true}, {"result", states_}}))};
    if (type == "subscribe_events")
        return {WsStep::text(json_dump(Json{{"id", id}, {"type", "result"}, {"success", true}, {"result", nullptr}}))};
    if (type == "call_service") {
        if (call_ == Call::Never) return {};
        if (call_ == Call::Refuse)
            return {WsStep::text(json_dump(Json{{"id", id},
                                                {"type", "result"},
                                                {"success", false},
                                                {"error", {{"code", "not_found"}, {"message", "Service not found."}}}}))};
        return {WsStep::text(json_dump(Json{{"id", id}, {"type", "result"}, {"success", true}, {"result", {}}}))};
    }
    return {};
}

}  // namespace morvik::test
