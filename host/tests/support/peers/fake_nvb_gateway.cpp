/*
 * Plays a JSON-RPC gateway that serves one HTTP request per connection. The handler records the
 * request, picks an answer by its method and the script, applies set_effects to the scripted
 * state, then writes the response by hand and closes. One mutex guards the script, the state, the
 * records and the counters against other handlers and the test's thread; it is released for the
 * scripted delay and before sending.
 */
#include "support/peers/fake_nvb_gateway.hpp"

#include <algorithm>
#include <thread>

namespace morvik::test {

FakeNvbGateway::FakeNvbGateway(FakeNvbScript script, uint16_t port)
    : script_(std::move(script)), server_([this](RawConn& c) { serve(c); }, RawServerOptions::at_port(port)) {}

// Replaces the state along with the rest, so changes made by earlier set_effects calls are lost.
void FakeNvbGateway::script(FakeNvbScript s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
}

Json FakeNvbGateway::state() const {
    std::lock_guard lk(mu_);
    return script_.state;
}

void FakeNvbGateway::end_session() {
    std::lock_guard lk(mu_);
    end_next_ = true;
}

std::vector<FakeNvbRequest> FakeNvbGateway::requests() const {
    std::lock_guard lk(mu_);
    return seen_;
}

int FakeNvbGateway::most_calls_at_once() const {
    std::lock_guard lk(mu_);
    return calls_most_;
}

void FakeNvbGateway::serve(RawConn& c) {
    std::string req = c.read_request();
    auto end = req.find("\r\n\r\n");
    FakeNvbRequest seen;
    seen.head = req.substr(0, end);
    if (end != std::string::npos) seen.body = json_try_parse(req.substr(end + 4)).value_or(Json());
    const Json body = seen.body;
    std::string method = body.value("method", "");
    if (method == "tools/call") {
        std::chrono::milliseconds delay;
        {
            std::lock_guard lk(mu_);
            // The call is counted before its delay, so two calls held together give a peak of 2.
            // The sleep comes after the lock is released, or overlapping calls would have to wait
            // their turn.
            calls_most_ = std::max(calls_most_, ++calls_now_);
            delay = script_.call_delay;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
    }
    int status = 200;
    Json answer;
    std::optional<std::string> session;
    bool stream = false;
    {
        std::lock_guard lk(mu_);
        seen_.push_back(std::move(seen));
        stream = script_.event_stream;
        if (method == "initialize") {
            session = script_.session_id;
            answer = Json{{"jsonrpc", "2.0"},
                          {"id", body["id"]},
                          {"result", {{"protocolVersion", "2025-06-18"}, {"serverInfo", {{"name", script_.server_name}}}}}};
        } else if (method == "tools/call" && end_next_) {
            // One call uses the flag up: it gets the 404 and changes no state, and the next is
            // answered as usual.
            end_next_ = false;
            status = 404;
        } else if (method == "tools/call") {
            std::string tool = body["params"].value("name", "");
            // This stays null for a tool not handled below, which then gets a null result and no
            // error.
            Json result;
            if (tool == "get_broadcast_state") {
                result = {{"structuredContent", script_.state}};
            } else if (tool == "set_effects") {
                for (const Json& e : body["params"]["arguments"]["effects"]) {
                    std::string id = e.value("effectId", "");
                    std::string side = id.starts_with("speaker") ? "speaker"
                                       : (id == "noise_removal" || id == "room_echo_removal" || id == "studio_voice")
                                           ? "microphone"
                                           : "camera";
                    // Indexing creates objects that are not there yet, so an effect absent from
                    // the script can still be switched; a missing "enabled" counts as false.
                    script_.state[side][id]["enabled"] = e.value("enabled", false);
                }
                result = {{"content", Json::array()}};
            }
            answer = Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", result}};
        } else {
            status = 202;
        }
    }
    std::string text;
    // The 404 and 202 cases leave the answer null, so they go out with an empty body and a length
    // of 0.
    if (!answer.is_null()) {
        text = stream ? "event: message\ndata: " + answer.dump() + "\n\n" : answer.dump();
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    out += stream ? "Content-Type: text/event-stream\r\n" : "Content-Type: application/json\r\n";
    if (session) out += "mcp-session-id: " + *session + "\r\n";
    out += "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    // The call ends as its answer leaves: the host may send the next one
    // as soon as it has read this.
    if (method == "tools/call") {
        std::lock_guard lk(mu_);
        --calls_now_;
    }
    c.send(out);
    c.close();
}

}  // namespace morvik::test
