#pragma once
// Surfaces that press one control of a running host as fast as it answers:
// each sends a "press" request, waits for its answer, and sends the next,
// until the host goes or the flood is stopped. What came back is counted:
// presses answered as done, presses refused because the host is stopping,
// and presses that got no answer (at most one a surface: the one under way
// when the host went).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/surface_client.hpp"

namespace morvik::test {

struct PressCounts {
    long done = 0;        // answered "ok": true
    long refused = 0;     // answered with the host's "stopping" text
    long failed = 0;      // answered with any other failure
    long unanswered = 0;  // sent, and the host went before answering
};

// A deck of one page whose tile "count" adds 1 to var.count when pressed:
// what the floods press, so every press answered as done is one more count.
inline std::string counting_deck() {
    nlohmann::json tile{
        {"id", "count"},
        {"cells", {{"up", {0, 0, 1, 1}}}},
        {"kind", "button"},
        {"triggers", {{"down", {{{"action", "var.add"}, {"settings", {{"name", "count"}, {"by", 1}}}}}}}}};
    return nlohmann::json{{"schema", 2},
                          {"name", "D"},
                          {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", {tile}}}}}}
        .dump();
}

class PressFlood {
public:
    PressFlood(std::uint16_t port, int surfaces, std::string control) : control_(std::move(control)) {
        for (int i = 0; i < surfaces; ++i) {
            auto client = std::make_shared<SurfaceClient>(port);
            threads_.emplace_back([this, client] { press_on(*client); });
        }
    }
    ~PressFlood() { join(); }
    PressFlood(const PressFlood&) = delete;
    PressFlood& operator=(const PressFlood&) = delete;

    // Asks every surface to stop once its press under way is answered.
    void stop() { stop_ = true; }
    // Waits for every surface to end (the host gone, or `stop`).
    void join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    PressCounts counts() {
        std::lock_guard lock(mu_);
        return counts_;
    }
    // The presses answered as done so far.
    long done() { return counts().done; }

private:
    void press_on(SurfaceClient& client) {
        for (std::uint64_t qid = 1; !stop_; ++qid) {
            const nlohmann::json press{{"t", "press"}, {"control", control_}, {"qid", qid}};
            if (!client.send(press.dump())) return;
            bool answered = false;
            while (!answered) {
                auto frame = client.next(std::chrono::seconds(10));
                if (!frame) {
                    add([](PressCounts& c) { ++c.unanswered; });
                    return;
                }
                auto reply = nlohmann::json::parse(frame->text, nullptr, false);
                if (!reply.is_object() || !reply.contains("re") || reply["re"] != qid) continue;
                answered = true;
                if (reply.value("ok", false) == true) {
                    add([](PressCounts& c) { ++c.done; });
                } else if (reply.value("error", std::string()).find("stopping") != std::string::npos) {
                    add([](PressCounts& c) { ++c.refused; });
                } else {
                    add([](PressCounts& c) { ++c.failed; });
                }
            }
        }
    }
    template <class F>
    void add(F f) {
        std::lock_guard lock(mu_);
        f(counts_);
    }

    std::string control_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    PressCounts counts_;
    std::vector<std::thread> threads_;
};

}  // namespace morvik::test
