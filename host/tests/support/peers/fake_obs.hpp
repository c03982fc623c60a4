#pragma once
// A fake OBS Studio on 127.0.0.1: obs-websocket 5 as the host uses it. It
// greets with Hello (with a salt and a challenge when it has a password),
// checks Identify (a wrong or missing authentication closes with 4009),
// answers Identified, answers requests from a table of responses, pushes
// events, and records every frame the host sends. On cue it refuses a request
// type with a code and a comment, answers it late, or never answers it, and
// closes its connections with any code. It runs on a thread of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvik::test {

class FakeObs {
public:
    using Json = nlohmann::json;
    static constexpr const char* kSalt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
    static constexpr const char* kChallenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";

    // An empty password: Hello carries no "authentication".
    explicit FakeObs(std::string password = "");
    ~FakeObs();
    FakeObs(const FakeObs&) = delete;
    FakeObs& operator=(const FakeObs&) = delete;

    uint16_t port() const;
    std::string url() const;  // "ws://127.0.0.1:<port>"

    // The "responseData" of a successful answer to `type` (the ten load
    // requests answer empty lists and false outputs until told otherwise;
    // any other type answers success without data).
    void respond(const std::string& type, Json response_data);
    // The same, made from each request's "requestData".
    void respond_with(const std::string& type, std::function<Json(const Json& request_data)> make);
    // Answers `type` with {"result": false, "code", "comment"} (no comment
    // member when `comment` is empty).
    void refuse(const std::string& type, int code, const std::string& comment);
    // Never answers `type`.
    void never(const std::string& type);
    // Answers `type` only after `delay`.
    void slow(const std::string& type, std::chrono::milliseconds delay);
    // Called on the fake's thread for each request before it is answered.
    void on_request(std::function<void(FakeObs&, const std::string& type, const Json& data)> hook);
    // Applied to the text of every frame the fake sends from now on: the
    // way to send what its JSON writer never writes (a number as 2.0, an
    // escape of half a surrogate pair).
    void rewrite(std::function<std::string(std::string)> f);
    // Stops answering Hello's Identify with Identified.
    void withhold_identified(bool on);

    // An event to every identified connection.
    void event(const std::string& type, Json data);
    // Any frame, as it is, to every identified connection (a reply nobody
    // asked for, say).
    void send(Json frame);
    // Stops reading what the host sends (its frames pile up in the socket)
    // until called again with false.
    void stop_reading(bool on);
    // Closes every connection with `code`.
    void close_all(uint16_t code);

    std::vector<std::string> frames() const;  // every text from the host, in order
    std::vector<Json> requests() const;       // the "d" of each request (op 6), in order
    std::vector<Json> identifies() const;     // the "d" of each Identify (op 1)
    size_t connections() const;               // connections accepted so far
    size_t identified() const;                // connections that got Identified
    // Waits until `ok` holds (checked on every frame and every 10 ms).
    bool wait(const std::function<bool(const FakeObs&)>& ok,
              std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // The first request of `type` after `from` requests, or none.
    std::optional<Json> request_of(const std::string& type, size_t from = 0) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvik::test
