#pragma once
// The Mackie Control link: the handle, the "mcu" thread that owns the two
// MIDI connections toward the DAW, the input callback that mirrors the DAW's
// surface, and the "mcu-tick" watcher that ends fader touches and publishes
// the "mcu." keys every 50 milliseconds.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "hub/hub.hpp"
#include "integrations/mcu/protocol.hpp"
#include "platform/midi_ports.hpp"
#include "state/state.hpp"

namespace morvik {

namespace mcu {
struct Settings {
    std::string to_daw;    // the output the host sends on
    std::string from_daw;  // the input the host listens on
    bool operator==(const Settings&) const = default;
};
struct Send {
    McuBytes bytes;
};
struct SetPorts {
    Settings settings;
};
}  // namespace mcu

using McuCommand = std::variant<mcu::Send, mcu::SetPorts>;

// A queue between threads; `closed` once its sending end went.
template <class T>
struct McuQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    bool closed = false;

    void push(T v) {
        {
            std::lock_guard lk(mu);
            items.push_back(std::move(v));
        }
        cv.notify_one();
    }
    // Adds `v` at the back, bounded for a sender the host does not control:
    // a waiting item of the same kind (`same_kind`) goes first, since the
    // newer one says all it did, and past `cap` items the oldest goes.
    template <class SameKind>
    void push(T v, SameKind same_kind, std::size_t cap) {
        {
            std::lock_guard lk(mu);
            std::erase_if(items, [&](const T& waiting) { return same_kind(waiting, v); });
            while (!items.empty() && items.size() >= cap) items.pop_front();
            items.push_back(std::move(v));
        }
        cv.notify_one();
    }
    void close() {
        {
            std::lock_guard lk(mu);
            closed = true;
        }
        cv.notify_all();
    }
};

// Whether a link holds an open output toward the DAW, whether a port of
// the DAW still listens on it, and whether the library refused the last
// send on it: the verbs fail rather than report a press the DAW never got.
struct McuOutputFlags {
    std::atomic<bool> open{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> refused{false};
};

// The command channel's sending end; dropping it ends the "mcu" thread.
struct McuLink {
    std::shared_ptr<McuQueue<McuCommand>> q;
    std::shared_ptr<McuOutputFlags> output = std::make_shared<McuOutputFlags>();
    ~McuLink() {
        if (q) q->close();
    }
};

using McuClock = std::chrono::steady_clock;

struct McuHandle {
    StateHandle state;
    std::shared_ptr<MidiPorts> ports;
    Guarded<McuSurface> surface;
    Guarded<mcu::Settings> settings;
    Guarded<std::optional<std::filesystem::path>> path;
    // None: not started.
    Guarded<std::shared_ptr<McuLink>> link;
    Guarded<std::array<std::optional<McuClock::time_point>, kMcuFaders>> touch;
    Guarded<std::string> status{std::string("Mackie Control is not set up.")};
    std::atomic<uint64_t> run_token{0};
    // The link's threads of every start, each with whether it has ended:
    // an ended one is joined at the next start, the rest by `mcu_stop` (which
    // the handle's end runs too), after which no link starts again.
    struct Thread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex threads_mu;
    std::vector<Thread> threads;
    bool stopped = false;
    ~McuHandle();
};

using McuPtr = std::shared_ptr<McuHandle>;

inline constexpr std::string_view kMcuNotSetUp = "Mackie Control is not set up.";

McuPtr mcu_new(StateHandle state, std::shared_ptr<MidiPorts> ports);
// Reads "mackie.json" as it stands and keeps the path.
void mcu_load(McuHandle& h, const std::filesystem::path& path);
// Starts the "mcu" and "mcu-tick" threads; nothing when started already.
void mcu_start(const McuPtr& h);
// Asks the link to end for good without waiting: the "mcu" thread closes
// both connections and returns, the "mcu-tick" thread returns.
void mcu_stop_ask(McuHandle& h);
// Whether every thread of the link has ended; safe from any thread.
std::function<bool()> mcu_ended_test(McuHandle& h);
// Ends the link for good: the "mcu" thread closes both connections (so no
// callback of the MIDI library runs any more) and both threads are joined.
void mcu_stop(McuHandle& h);
// Queues bytes for the DAW; dropped when the link is not started.
void mcu_send(McuHandle& h, McuBytes bytes);
// Sets and logs the status; false (and no line) when it says so already.
bool mcu_set_status(McuHandle& h, std::string text);
bool mcu_is_online(McuHandle& h);

// The input callback's body for one message from the DAW: under the surface
// lock, drops the echo of a fader the host is moving, else applies the
// message and queues the answers (at most one waiting of each kind). With
// `run` (the link's run token), a message that comes once a forget has moved
// the token on is dropped.
void mcu_input(McuHandle& h, McuQueue<McuBytes>& answers, std::span<const uint8_t> message,
               std::optional<uint64_t> run = std::nullopt);

}  // namespace morvik
