#pragma once
// A fake Home Assistant WebSocket API on 127.0.0.1: asks for auth, takes one
// token (or refuses every token), answers get_states with a list the test
// sets, acknowledges subscribe_events, and answers call_service with success
// true or false, or not at all. Events pushed by the test go out after the
// answer to the next frame.
#include <string>

#include "support/peers/tool_peers.hpp"

namespace morvik::test {

class FakeHa : public ToolPeer {
public:
    enum class Call { Ok, Refuse, Never };
    explicit FakeHa(std::string token = "tok", bool greet = true);
    void set_states(Json states);
    void set_call(Call c);
    void set_token(std::string token);
    // {"id":…,"type":"event","event":{"data":{"entity_id":…,"new_state":…}}}
    static std::string state_changed(std::string_view entity, Json new_state);

private:
    WsSteps reply(const Json& frame);
    std::string token_;
    Json states_ = Json::array();
    Call call_ = Call::Ok;
};

}  // namespace morvik::test
