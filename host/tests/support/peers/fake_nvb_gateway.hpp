#pragma once
// A fake of NVIDIA Broadcast's local gateway on 127.0.0.1: JSON-RPC over
// one HTTP exchange per connection, with a session id when scripted, plain
// or event-stream answers, a state that "set_effects" changes, and a 404
// for the next tool call on cue. Every request's head and JSON body is
// recorded.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/raw_test_server.hpp"

namespace morvik::test {

struct FakeNvbScript {
    std::optional<std::string> session_id = "s-1";
    std::string server_name = "nvidia-broadcast";
    bool event_stream = false;
    // How long each tool call is held before its answer.
    std::chrono::milliseconds call_delay{0};
    // The broadcast state: {"microphone": {"noise_removal": {"enabled": true}}, ...}.
    Json state = Json::object();
};

struct FakeNvbRequest {
    std::string head;
    Json body;
};

class FakeNvbGateway {
public:
    // `port` 0 binds a free one; the gateway's own ports only inside a test's network namespace.
    explicit FakeNvbGateway(FakeNvbScript script = {}, uint16_t port = 0);
    uint16_t port() const { return server_.port(); }
    void script(FakeNvbScript s);
    Json state() const;
    // The next tool call is answered 404.
    void end_session();
    std::vector<FakeNvbRequest> requests() const;
    // The most tool calls that were in progress at one moment.
    int most_calls_at_once() const;

private:
    void serve(RawConn& c);
    mutable std::mutex mu_;
    FakeNvbScript script_;
    bool end_next_ = false;
    int calls_now_ = 0, calls_most_ = 0;
    std::vector<FakeNvbRequest> seen_;
    RawTestServer server_;  // last: its threads use the members above
};

}  // namespace morvik::test
