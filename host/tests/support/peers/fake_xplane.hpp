#pragma once
// A stand-in for X-Plane 12's web API on 127.0.0.1, as the host uses it: the
// REST lookups of datarefs and commands by name, the activation of a
// command, and the WebSocket "/api/v3" that takes a subscription and sends
// "dataref_update_values" on cue. Every request line and every WebSocket
// message is recorded.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/raw_test_server.hpp"

namespace morvik::test {

class FakeXplane {
public:
    // `port` 0 binds a free one; X-Plane's own 8086 only inside a test's network namespace.
    explicit FakeXplane(uint16_t port = 0);
    ~FakeXplane();
    FakeXplane(const FakeXplane&) = delete;
    FakeXplane& operator=(const FakeXplane&) = delete;

    uint16_t port() const { return server_.port(); }

    // What X-Plane knows: a name and its id.
    void dataref(const std::string& name, uint64_t id);
    void command(const std::string& name, uint64_t id);
    // The status an activation of this id gets (200 by default).
    void activate_status(uint64_t id, int status);
    // The status every lookup gets (200 by default).
    void lookup_status(int status);

    // Sends a text frame on the open WebSocket link.
    void push(const std::string& text);
    // Ends the open link with a close frame.
    void close_link();

    // "GET /api/v3/…" and "POST /api/v3/…" lines, in order.
    std::vector<std::string> requests() const;
    void clear_requests();
    // The text messages the links received.
    std::vector<std::string> ws_messages() const;
    // Waits until the links have received `n` messages in all.
    bool wait_ws_messages(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void serve(RawConn& c);
    void serve_ws(RawConn& c, const std::string& head);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::string, uint64_t> datarefs_, commands_;
    std::map<uint64_t, int> activate_;
    int lookup_status_ = 200;
    std::vector<std::string> requests_;
    std::vector<std::string> ws_messages_;
    std::deque<std::string> outgoing_;  // "" closes the link
    bool stopping_ = false;
    RawTestServer server_;  // last: its threads use the members above
};

}  // namespace morvik::test
