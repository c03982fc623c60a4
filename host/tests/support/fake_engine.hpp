#pragma once
// A stand-in for the Morvik audio engine: a WebSocket server on 127.0.0.1 and
// a free port, run on its own thread. It records every text frame it gets,
// answers the snapshot request and persona requests as scripted, sends
// whatever frames a test hands it, and can drop the link or stop listening.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace morvik {

class FakeEngine {
public:
    // Listens on `port` of 127.0.0.1, or on a free one when 0.
    explicit FakeEngine(uint16_t port = 0);
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    uint16_t port() const { return port_; }
    // "ws://127.0.0.1:<port>"
    std::string url() const;

    // The answer to {"type":"state_snapshot"}: this message (its "type" is set
    // to "state_snapshot"), or no answer at all when none (the default).
    void set_snapshot(std::optional<Json> snapshot);
    // The answer to each "persona_request": these members plus the request's
    // "request_id" and "type":"persona_request_result"; none (the default)
    // leaves requests unanswered.
    void set_persona_answer(std::optional<Json> answer);

    // Sends a text frame on the current connection (dropped when there is none).
    void send(std::string text);
    void send_json(const Json& msg);
    // Closes the current connection's socket without a closing handshake.
    void drop();

    // Every text frame received so far, over all connections, in order.
    std::vector<std::string> frames();
    // Waits until at least n frames have come (true) or the limit passed.
    bool wait_frames(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Accepted connections so far.
    int connections();
    bool wait_connections(int n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Connections that have ended so far.
    int disconnections();
    bool wait_disconnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(5));

    struct Impl;

private:
    template <class Pred>
    bool wait_until(Pred pred, std::chrono::milliseconds limit);

    std::shared_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

}  // namespace morvik
