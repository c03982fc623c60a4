#pragma once
// A surface for end-to-end tests: connects to a host's surface port over
// loopback, sends text frames and records every frame that comes back with
// the moment it came.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace morvik::test {

struct ReceivedFrame {
    std::string text;
    std::chrono::steady_clock::time_point at;
};

class SurfaceClient {
public:
    // Connects and completes the WebSocket handshake; throws when it cannot.
    explicit SurfaceClient(std::uint16_t port, const std::string& host = "127.0.0.1");
    ~SurfaceClient();
    SurfaceClient(const SurfaceClient&) = delete;
    SurfaceClient& operator=(const SurfaceClient&) = delete;

    // Sends one text (or binary) frame; false when the connection failed.
    bool send(const std::string& text, bool binary = false);
    // The next frame within `limit`, or none.
    std::optional<ReceivedFrame> next(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Frames of these types ("t") are dropped, those already received and
    // those to come, for tests that look at other frames while the tick
    // sends patches.
    void drop_types(std::set<std::string> types);
    // Stops taking frames off the socket until `resume_reading`: once the
    // socket's buffers are full, the host's writes to this surface wait.
    // A read already under way still takes the next whole frame, however
    // big: `reading_stopped` tells when it has.
    void pause_reading();
    bool reading_stopped(std::chrono::milliseconds limit);
    void resume_reading();
    // Bytes the host has sent that wait unread in this socket's buffer.
    std::size_t unread_bytes();
    // Bytes of every message received so far, dropped ones included.
    std::size_t received_bytes();
    // True once the host closed the connection (waits up to `limit`).
    bool closed(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvik::test
