#include <cerrno>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include <pthread.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/jack_library.hpp"
#include "platform/midi_ports.hpp"
#include "platform/midi_stream.hpp"

namespace morvik {

namespace {

constexpr const char* kNoLibrary = "MIDI is not available here: libjack cannot be loaded";
// What is queued toward an output and not yet taken by JACK's cycle; a
// sender that outruns the port is told its message was dropped.
constexpr std::size_t kOutputQueue = 64 * 1024;
// The longest message an output takes (the port's buffer holds one cycle).
constexpr std::size_t kMessageMax = 4096;

Status client_open(JackClient& client, std::string_view name) {
    jack_status_t status{};
    if (client.open(std::string(name), status)) return {};
    if (status & JackServerFailed) return fail("the JACK server is not running");
    return fail(fmt::format("the JACK server refused a client (status 0x{:x})", static_cast<unsigned>(status)));
}

// The client the port lists are read through. It stays open: opening and
// closing a whole client for every look (every few seconds while a port is
// missing) is churn the server and libjack handle badly. A listing reads
// the server's port table from shared memory, so a server that stops
// answering does not hold it; one that went away closes the client, and
// the next look opens another (or says the server is not running).
class Lister {
public:
    Result<std::vector<std::string>> list(unsigned long flags) {
        if (!jack_calls()) return fail(kNoLibrary);
        const JackCalls& j = *jack_calls();
        JackCallsUnderWay under_way;
        std::lock_guard lk(mu_);
        if (open_ && (open_->gone.load() || !open_->client.alive())) open_.reset();
        if (!open_) {
            auto fresh = std::make_unique<Open>();
            if (auto opened = client_open(fresh->client, "Morvik Deck"); !opened) return std::unexpected(opened.error());
            fresh->client.with([&](jack_client_t* c) { j.jack_on_info_shutdown(c, &Open::on_shutdown, fresh.get()); });
            open_ = std::move(fresh);
        }
        std::vector<std::string> out;
        open_->client.with([&](jack_client_t* c) {
            if (const char** names = j.jack_get_ports(c, nullptr, JACK_DEFAULT_MIDI_TYPE, flags)) {
                for (const char** n = names; *n; ++n)
                    if (**n) out.push_back(utf8_lossy(*n));
                j.jack_free(names);
            }
        });
        return out;
    }
    void close() {
        JackCallsUnderWay under_way;
        std::lock_guard lk(mu_);
        open_.reset();
    }

private:
    struct Open {
        static void on_shutdown(jack_status_t, const char*, void* self) { static_cast<Open*>(self)->gone = true; }
        std::atomic<bool> gone{false};
        JackClient client;  // last: closed first, so the callback ends before `gone` goes
    };
    std::mutex mu_;
    std::unique_ptr<Open> open_;
};

// The shared part of an input and an output: one client with one port,
// joined to the peer's port, and whether the server has shut it down.
class Connection {
public:
    Connection() = default;
    // Closed while every member is whole: the process callback may run
    // until the close returns.
    ~Connection() { client_.close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Status open(std::string_view peer, std::string_view connection, bool input, JackProcessCallback process,
                void* arg) {
        const JackCalls& j = *jack_calls();
        if (auto opened = client_open(client_, connection); !opened) return opened;
        const std::string peer_name(peer);
        Status made = fail("the JACK server went away");
        client_.with([&](jack_client_t* c) {
            jack_port_t* other = j.jack_port_by_name(c, peer_name.c_str());
            const unsigned long peer_flag = input ? JackPortIsOutput : JackPortIsInput;
            if (!other || !(j.jack_port_flags(other) & peer_flag) ||
                std::strcmp(j.jack_port_type(other), JACK_DEFAULT_MIDI_TYPE) != 0) {
                made = fail(fmt::format("no MIDI port named {}", peer));
                return;
            }
            port_ = j.jack_port_register(c, input ? "in" : "out", JACK_DEFAULT_MIDI_TYPE,
                                         input ? JackPortIsInput : JackPortIsOutput, 0);
            if (!port_) {
                made = fail("the JACK server refused a port");
                return;
            }
            j.jack_on_info_shutdown(c, &Connection::on_shutdown, this);
            j.jack_set_process_callback(c, process, arg);
            if (j.jack_activate(c) != 0) {
                made = fail("the JACK server did not start the connection");
                return;
            }
            const char* ours = j.jack_port_name(port_);
            const int joined =
                input ? j.jack_connect(c, peer_name.c_str(), ours) : j.jack_connect(c, ours, peer_name.c_str());
            if (joined != 0 && joined != EEXIST) {
                made = fail(fmt::format("the JACK server did not join {}", peer));
                return;
            }
            made = {};
        });
        return made;
    }
    bool connected() {
        if (gone()) return false;
        bool joined = false;
        client_.with([&](jack_client_t*) { joined = jack_calls()->jack_port_connected(port_) > 0; });
        return joined;
    }
    bool gone() const { return gone_.load() || !client_.alive(); }
    // For the process callback only (which runs while the client is open).
    jack_port_t* port() const { return port_; }

private:
    static void on_shutdown(jack_status_t, const char*, void* self) { static_cast<Connection*>(self)->gone_ = true; }

    JackClient client_;
    jack_port_t* port_ = nullptr;
    std::atomic<bool> gone_{false};
};

// Closing a client makes libjack end its process thread with an
// asynchronous cancel. Landing inside host code that has something to undo
// (a lock, a vector, a std::function call), the cancel cannot unwind and the
// process ends in std::terminate. So a cycle's work runs with cancelling held
// off; a cancel that came meanwhile takes effect as it is let back on, where
// nothing is left to undo.
template <int (*Work)(jack_nframes_t, void*)>
int uncancellable(jack_nframes_t frames, void* self) {
    int before = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before);
    const int r = Work(frames, self);
    pthread_setcancelstate(before, nullptr);
    return r;
}

class JackInput final : public MidiInput {
public:
    JackInput(MidiInputFilter filter, MidiReceive receive) : reader_(filter), receive_(std::move(receive)) {}
    ~JackInput() override = default;  // closing the client ends the callbacks first

    Status open(std::string_view name, std::string_view connection) {
        return link_.open(name, connection, true, &uncancellable<&JackInput::process>, this);
    }
    bool connected() override { return link_.connected(); }

private:
    // JACK's process thread, once a cycle.
    static int process(jack_nframes_t frames, void* self) {
        auto* me = static_cast<JackInput*>(self);
        const JackCalls& j = *jack_calls();
        void* buffer = j.jack_port_get_buffer(me->link_.port(), frames);
        const uint32_t count = j.jack_midi_get_event_count(buffer);
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t ev;
            if (j.jack_midi_event_get(&ev, buffer, i) == 0 && ev.size > 0)
                me->reader_.feed(std::span<const uint8_t>(ev.buffer, ev.size), me->receive_);
        }
        return 0;
    }

    MidiStreamReader reader_;
    MidiReceive receive_;
    Connection link_;  // last: closed first, so no callback outlives the rest
};

// A queue of messages toward JACK's process thread.
struct RingBuffer {
    jack_ringbuffer_t* r = jack_calls()->jack_ringbuffer_create(kOutputQueue);
    RingBuffer() = default;
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;
    ~RingBuffer() {
        if (r) jack_calls()->jack_ringbuffer_free(r);
    }
};

class JackOutput final : public MidiOutput {
public:
    ~JackOutput() override = default;  // closing the client ends the callbacks first

    Status open(std::string_view name, std::string_view connection) {
        if (!queue_.r) return fail("no memory for the port's queue");
        return link_.open(name, connection, false, &uncancellable<&JackOutput::process>, this);
    }
    bool connected() override { return link_.connected(); }

    Status send(std::span<const uint8_t> bytes) override {
        if (bytes.empty()) return {};
        if (link_.gone()) return fail("the JACK server went away");
        if (bytes.size() > kMessageMax) return fail("the message is too long for a JACK port");
        const JackCalls& j = *jack_calls();
        const uint32_t size = static_cast<uint32_t>(bytes.size());
        if (j.jack_ringbuffer_write_space(queue_.r) < sizeof size + size)
            return fail("the port is not taking messages as fast as they come; this one was dropped");
        j.jack_ringbuffer_write(queue_.r, reinterpret_cast<const char*>(&size), sizeof size);
        j.jack_ringbuffer_write(queue_.r, reinterpret_cast<const char*>(bytes.data()), size);
        return {};
    }

private:
    // JACK's process thread: as many queued messages as the cycle's buffer
    // holds; the rest wait for the next cycle. Checking the room first keeps
    // libjack from complaining once per message that does not fit.
    static int process(jack_nframes_t frames, void* self) {
        auto* me = static_cast<JackOutput*>(self);
        const JackCalls& j = *jack_calls();
        jack_ringbuffer_t* queue = me->queue_.r;
        void* buffer = j.jack_port_get_buffer(me->link_.port(), frames);
        j.jack_midi_clear_buffer(buffer);
        // A join made a moment ago takes effect in a later cycle: until the
        // port is joined, what is queued waits rather than going nowhere
        // (the first message of a link is the question the DAW must hear).
        if (j.jack_port_connected(me->link_.port()) == 0) return 0;
        bool wrote = false;
        uint32_t size = 0;
        char message[kMessageMax];
        while (j.jack_ringbuffer_peek(queue, reinterpret_cast<char*>(&size), sizeof size) == sizeof size &&
               j.jack_ringbuffer_read_space(queue) >= sizeof size + size) {
            // A message larger than an empty cycle's buffer could never
            // leave: it is dropped rather than holding the queue.
            if (j.jack_midi_max_event_size(buffer) < size && wrote) break;
            j.jack_ringbuffer_read_advance(queue, sizeof size);
            j.jack_ringbuffer_read(queue, message, size);
            if (j.jack_midi_max_event_size(buffer) < size) continue;
            wrote = j.jack_midi_event_write(buffer, 0, reinterpret_cast<const jack_midi_data_t*>(message), size) == 0 ||
                    wrote;
        }
        return 0;
    }

    RingBuffer queue_;
    Connection link_;  // last: closed first, so no callback outlives the queue
};

class JackMidiPorts final : public MidiPorts {
public:
    std::vector<std::string> outputs() override { return outputs_listed().value_or(std::vector<std::string>{}); }
    std::vector<std::string> inputs() override { return inputs_listed().value_or(std::vector<std::string>{}); }
    // Ports a message can be sent to are JACK's input ports, and the reverse.
    Result<std::vector<std::string>> outputs_listed() override { return lister_.list(JackPortIsInput); }
    Result<std::vector<std::string>> inputs_listed() override { return lister_.list(JackPortIsOutput); }
    void close() override { lister_.close(); }
    // Only a server that does not answer keeps a libjack call (or the wait
    // for the lock before one) under way for seconds.
    std::string held_why() override {
        return JackCallsUnderWay::now() > 0 ? "the JACK server is not answering" : std::string();
    }

    Result<std::unique_ptr<MidiOutput>> open_output(std::string_view name, std::string_view connection) override {
        if (!jack_calls()) return fail(kNoLibrary);
        auto out = std::make_unique<JackOutput>();
        if (auto opened = out->open(name, connection); !opened) return std::unexpected(opened.error());
        return std::unique_ptr<MidiOutput>(std::move(out));
    }
    Result<std::unique_ptr<MidiInput>> open_input(std::string_view name, std::string_view connection,
                                                  MidiInputFilter filter, MidiReceive receive) override {
        if (!jack_calls()) return fail(kNoLibrary);
        auto in = std::make_unique<JackInput>(filter, std::move(receive));
        if (auto opened = in->open(name, connection); !opened) return std::unexpected(opened.error());
        return std::unique_ptr<MidiInput>(std::move(in));
    }

private:
    Lister lister_;
};

}  // namespace

std::shared_ptr<MidiPorts> jack_midi_ports() { return std::make_shared<JackMidiPorts>(); }

}  // namespace morvik
