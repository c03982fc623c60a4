#pragma once
// A scripted WebSocket server on 127.0.0.1 (a port of its own choosing) for
// tests of anything that talks to the host's surface port: it greets or not,
// answers each message as the script says (text, binary, ping, pong, close,
// pauses, dropping the TCP connection, or nothing) and records what it got.
// It runs on a thread of its own, apart from the code under test.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvik::test {

struct WsStep {
    enum class Kind { Text, Binary, Ping, Pong, Close, Pause, Drop, Raw };
    Kind kind = Kind::Text;
    std::string payload;                 // the frame's data; for Close, its reason
    uint16_t close_code = 1000;          // for Close
    std::chrono::milliseconds pause{0};  // for Pause

    static WsStep make(Kind kind, std::string payload = {}) {
        WsStep s;
        s.kind = kind;
        s.payload = std::move(payload);
        return s;
    }
    static WsStep text(std::string t) { return make(Kind::Text, std::move(t)); }
    static WsStep binary(std::string b) { return make(Kind::Binary, std::move(b)); }
    static WsStep ping(std::string p = {}) { return make(Kind::Ping, std::move(p)); }
    static WsStep pong(std::string p = {}) { return make(Kind::Pong, std::move(p)); }
    static WsStep close(uint16_t code = 1000, std::string reason = {}) {
        WsStep s = make(Kind::Close, std::move(reason));
        s.close_code = code;
        return s;
    }
    static WsStep wait(std::chrono::milliseconds ms) {
        WsStep s = make(Kind::Pause);
        s.pause = ms;
        return s;
    }
    // Ends the TCP connection without a close frame.
    static WsStep drop() { return make(Kind::Drop); }
    // Writes these bytes to the TCP connection as they are: hand-made frames,
    // broken ones included. The WebSocket layer's own framing is bypassed.
    static WsStep raw(std::string bytes) { return make(Kind::Raw, std::move(bytes)); }
    // The host's greeting, {"t":"hello"}.
    static WsStep hello() { return text(R"({"t":"hello"})"); }
};

using WsSteps = std::vector<WsStep>;

struct WsScript {
    // Sent right after the handshake on every connection (the greeting, or nothing).
    WsSteps on_open;
    // replies[i] is sent after the i-th message a connection receives; later
    // messages get no answer.
    std::vector<WsSteps> replies;
    // When set, answers every message instead of `replies`.
    std::function<WsSteps(const std::string& message)> on_message;
};

// What one connection did, as the server saw it.
struct WsConnectionRecord {
    std::vector<std::string> handshake_headers;  // "Name: value", as received
    std::string target;                           // the handshake's request target
    std::vector<std::string> messages;            // text (and binary) messages received
    bool got_close_frame = false;                 // the peer sent a close frame
    bool ended = false;                           // the connection is over
};

class WsTestServer {
public:
    explicit WsTestServer(WsScript script);
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    uint16_t port() const;
    // "127.0.0.1:<port>"
    std::string address() const;

    // A copy of every connection's record so far, in the order they came.
    std::vector<WsConnectionRecord> connections() const;
    // Every message received, over all connections, in order.
    std::vector<std::string> messages() const;
    // Waits until `n` connections have ended, or `timeout` has passed.
    bool wait_ended(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that was free a moment ago, for a server a test starts
// itself on it.
uint16_t unused_local_port();

// A port on 127.0.0.1 that refuses every connection for the rest of the test
// process: a socket stays bound to it without listening, so no other test (and
// no outgoing connection's own source port) can take it meanwhile.
uint16_t closed_local_port();

}  // namespace morvik::test
