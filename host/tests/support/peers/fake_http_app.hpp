#pragma once
// A fake of an application's small plain-HTTP API (Firebot, Mix It Up, ...)
// on 127.0.0.1: HTTP/1.1, one request per connection. It answers each
// "METHOD path" from a script (status, body, a delay, or no answer at all)
// and records every request's line, head and body. An unscripted request gets
// 404 with an empty body.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/raw_test_server.hpp"

namespace morvik::test {

struct FakeReply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the answer
    bool silent = false;                 // never answers; holds the connection until the client goes
};

struct SeenRequest {
    std::string method;
    std::string path;
    std::string head;  // request line and headers
    std::string body;
    std::chrono::steady_clock::time_point at;
};

class FakeHttpApp {
public:
    FakeHttpApp();
    uint16_t port() const { return server_.port(); }

    // Scripts the answer to "METHOD path" (path with its query).
    void on(const std::string& method_path, FakeReply reply);
    void on(const std::string& method_path, int status, std::string body) { on(method_path, FakeReply{status, std::move(body)}); }
    // Scripts the answer to "METHOD path" requests whose body holds
    // `body_part`, ahead of what `on` scripts for that path (an app that
    // takes every command at one path).
    void on_body(const std::string& method_path, const std::string& body_part, FakeReply reply);
    void forget(const std::string& method_path);

    std::vector<SeenRequest> requests() const;
    // The requests whose "METHOD path" is `method_path`.
    std::vector<SeenRequest> requests(const std::string& method_path) const;
    // The requests that are not GETs (the verbs).
    std::vector<SeenRequest> calls() const;
    void clear_requests();
    // Waits until `n` requests have matched `method_path`.
    bool wait_requests(const std::string& method_path, std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void serve(RawConn& c);
    mutable std::mutex mu_;
    std::map<std::string, FakeReply> script_;
    struct BodyScript {
        std::string method_path, body_part;
        FakeReply reply;
    };
    std::vector<BodyScript> body_script_;
    std::vector<SeenRequest> seen_;
    RawTestServer server_;  // last: its threads use the members above
};

// A request's line, head and body as read off the connection; none when
// the request line is not "METHOD path VERSION".
std::optional<SeenRequest> seen_parse(const std::string& request);
// The requests of `all` whose "METHOD path" is `method_path`.
std::vector<SeenRequest> seen_matching(std::vector<SeenRequest> all, const std::string& method_path);
// Waits until `count()` reaches `n`, looking every 20 ms, up to `limit`.
bool seen_wait(const std::function<std::size_t()>& count, std::size_t n, std::chrono::milliseconds limit);

// A loopback port where nothing listens (connections are refused).
uint16_t closed_port();

}  // namespace morvik::test
