#pragma once
// The MIDI integration's handle and its "midi" thread: the one owner of every
// open MIDI connection. It opens the listened inputs (rescanning every 3
// seconds), keeps outputs open for sending, and answers the commands the rest
// of the host queues for it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/blocking.hpp"
#include "core/error.hpp"
#include "hub/hub.hpp"
#include "platform/midi_ports.hpp"
#include "state/state.hpp"

namespace morvik {

// A one-shot answer between two threads: the waiter tells an answer, a time
// out and an answerer that went away without answering apart.
template <class T>
class MidiAnswer {
public:
    enum class Outcome { answered, timed_out, dropped };
    void answer(T value) {
        {
            std::lock_guard lk(mu_);
            if (done_) return;
            value_ = std::move(value);
            done_ = true;
        }
        cv_.notify_all();
    }
    void drop() {
        {
            std::lock_guard lk(mu_);
            if (done_) return;
            done_ = true;
        }
        cv_.notify_all();
    }
    std::pair<Outcome, std::optional<T>> wait_for(std::chrono::steady_clock::duration limit) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, limit, [&] { return done_; })) return {Outcome::timed_out, std::nullopt};
        if (!value_) return {Outcome::dropped, std::nullopt};
        return {Outcome::answered, std::move(value_)};
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::optional<T> value_;
};

// The answering end of a `MidiAnswer`: an end that goes unanswered drops it,
// so the waiter learns at once that no answer comes.
template <class T>
class MidiReplyTo {
public:
    explicit MidiReplyTo(std::shared_ptr<MidiAnswer<T>> slot) : slot_(std::move(slot)) {}
    MidiReplyTo(MidiReplyTo&&) noexcept = default;
    MidiReplyTo& operator=(MidiReplyTo&&) noexcept = default;
    ~MidiReplyTo() {
        if (slot_) slot_->drop();
    }
    void answer(T value) {
        if (slot_) slot_->answer(std::move(value));
        slot_.reset();
    }

private:
    std::shared_ptr<MidiAnswer<T>> slot_;
};

struct MidiPortLists {
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
};

namespace midi {
struct Send {
    std::string port;
    std::vector<uint8_t> bytes;
    MidiReplyTo<Status> reply;
};
struct ListPorts {
    MidiReplyTo<MidiPortLists> reply;
};
struct SetListen {
    std::vector<std::string> names;
    // Answered once the thread has closed the inputs no longer listened to.
    MidiReplyTo<bool> applied = MidiReplyTo<bool>(nullptr);
};
}  // namespace midi

using MidiCommand = std::variant<midi::Send, midi::ListPorts, midi::SetListen>;

// The unbounded channel to the "midi" thread. It is disconnected when its
// sending end goes, and a send fails once the thread has gone.
struct MidiQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<MidiCommand> commands;
    bool sender_gone = false;
    bool receiver_gone = false;
};

// The sending end, kept by the handle; dropping it ends the thread.
class MidiSender {
public:
    explicit MidiSender(std::shared_ptr<MidiQueue> q) : q_(std::move(q)) {}
    MidiSender(const MidiSender&) = delete;
    MidiSender& operator=(const MidiSender&) = delete;
    ~MidiSender();
    // False when the thread has gone.
    bool send(MidiCommand command);
    // As if the sending end went: the thread serves what is queued and ends.
    void close();

private:
    std::shared_ptr<MidiQueue> q_;
};

using MidiStatusTable = Guarded<std::map<std::string, std::string, std::less<>>>;

struct MidiHandle {
    StateHandle state;
    std::shared_ptr<MidiPorts> ports;
    // Input port name -> status text; written by the "midi" thread, only for
    // listened ports.
    std::shared_ptr<MidiStatusTable> status = std::make_shared<MidiStatusTable>();
    Guarded<std::vector<std::string>> listen;
    Guarded<std::optional<std::filesystem::path>> path;
    // What became of a "midi.json" kept aside at start, until a save.
    Guarded<std::string> file_status;
    Guarded<std::shared_ptr<MidiSender>> sender;
    // Where "midi.send" waits for the thread's answer, off the I/O threads.
    std::shared_ptr<BlockingPool> pool;
    // How long `midi_ports` waits for the thread's answer.
    std::chrono::steady_clock::duration ports_wait = std::chrono::seconds(2);
    // The "midi" thread, joined by `midi_stop`; no start after a stop.
    // `thread_ended` turns true as its loop returns (its connections closed).
    std::mutex thread_mu;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> thread_ended = std::make_shared<std::atomic<bool>>(true);
    bool stopped = false;
    ~MidiHandle();
};

using MidiPtr = std::shared_ptr<MidiHandle>;

MidiPtr midi_new(StateHandle state, std::shared_ptr<MidiPorts> ports);

// Reads "midi.json" (as it stands, unfiltered), keeps the path and starts the
// "midi" thread; nothing when it runs already.
void midi_start(const MidiPtr& h, const std::filesystem::path& settings_path);

// Asks the "midi" thread to end (it serves what is queued, closes its
// inputs and outputs and returns) without waiting for it; no start after.
void midi_stop_ask(MidiHandle& h);
// Whether the "midi" thread has ended (or never ran); safe from any thread.
std::function<bool()> midi_ended_test(MidiHandle& h);
// Ends the "midi" thread (its inputs and outputs close, so no callback of
// the MIDI library runs any more), then the pool the verbs wait on. Later
// commands answer "MIDI stopped".
void midi_stop(MidiHandle& h);

// Queues a command: "MIDI is not started" without a thread, "MIDI stopped"
// once it has gone.
Status midi_command(MidiHandle& h, MidiCommand command);

// The output and input port names as the thread lists them; both empty when
// it cannot be asked or does not answer within 2 seconds.
MidiPortLists midi_ports(MidiHandle& h);

// The thread's loop, run by `midi_start` on its own thread (tests run it on
// one of theirs).
void midi_thread_run(std::shared_ptr<MidiQueue> q, StateHandle state, std::shared_ptr<MidiPorts> ports,
                     std::shared_ptr<MidiStatusTable> status, std::vector<std::string> listen);

}  // namespace morvik
