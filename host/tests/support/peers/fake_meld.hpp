#pragma once
// A stand-in for Meld Studio's Qt WebChannel server on 127.0.0.1: it answers
// the init message with a scripted "meld" object (or stays silent, or
// answers as something else), answers method calls by id (or never),
// pushes property updates, "gainUpdated" signals and close frames on cue,
// and records every frame it receives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvik::test {

struct FakeMeldScript {
    // The "meld" object's description: "methods", "properties", "signals".
    nlohmann::json description = nlohmann::json::object();
    bool silent = false;         // never answers the init message
    bool foreign = false;        // answers it without a "meld" object
    bool answer_calls = true;    // answers every method call by its id
    std::chrono::milliseconds call_delay{0};
    // Writes every whole number of what it sends with a fraction (a "type"
    // of 10.0), as a peer written in JavaScript or Python may.
    bool fractions = false;
};

// A description in Qt WebChannel's shape: methods as [name, index],
// properties as [index, name, [signal, index], value], and "gainUpdated"
// at `gain_signal` when given.
nlohmann::json meld_description(const std::vector<std::string>& methods,
                                const std::vector<std::pair<std::string, nlohmann::json>>& properties,
                                std::optional<uint64_t> gain_signal);

class FakeMeld {
public:
    explicit FakeMeld(FakeMeldScript script);
    ~FakeMeld();
    FakeMeld(const FakeMeld&) = delete;
    FakeMeld& operator=(const FakeMeld&) = delete;

    uint16_t port() const;
    std::string url() const;  // "ws://127.0.0.1:<port>"

    // Every text frame received, over all connections, in order.
    std::vector<std::string> frames() const;
    // The parsed method calls (type 6) received.
    std::vector<nlohmann::json> calls() const;
    size_t connections() const;
    size_t open_connections() const;
    // Waits until `pred(frames())` holds or `limit` has passed.
    bool wait_frames(const std::function<bool(const std::vector<std::string>&)>& pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    bool wait_calls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // Sends to every open connection.
    void push(std::string text);
    // A property update of the "meld" object: property index to value.
    void update(uint64_t index, nlohmann::json value);
    void signal(uint64_t index, nlohmann::json args);
    // Closes every open connection with a close frame.
    void close_all();
    // Changes how later method calls are answered.
    void set_answer_calls(bool on);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace morvik::test
