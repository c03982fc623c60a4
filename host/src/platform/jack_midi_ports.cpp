#include <cerrno>
#include <atomic>
#include <cstring>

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

// A client of our own on the server, closed (and its ports with it) when
// this goes.
struct Client {
    jack_client_t* c = nullptr;
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (c) jack_calls()->jack_client_close(c);
    }
};

Status client_open(Client& client, std::string_view name) {
    jack_status_t status{};
    client.c = jack_calls()->jack_client_open(std::string(name).c_str(), JackNoStartServer, &status);
    if (client.c) return {};
    if (status & JackServerFailed) return fail("the JACK server is not running");
    return fail(fmt::format("the JACK server refused a client (status 0x{:x})", static_cast<unsigned>(status)));
}

Result<std::vector<std::string>> list(unsigned long flags) {
    if (!jack_calls()) return fail(kNoLibrary);
    const JackCalls& j = *jack_calls();
    Client client;
    if (auto opened = client_open(client, "Morvik Deck"); !opened) return std::unexpected(opened.error());
    std::vector<std::string> out;
    if (const char** names = j.jack_get_ports(client.c, nullptr, JACK_DEFAULT_MIDI_TYPE, flags)) {
        for (const char** n = names; *n; ++n)
            if (**n) out.push_back(utf8_lossy(*n));
        j.jack_free(names);
    }
    return out;
}

// The shared part of an input and an output: one client with one port,
// joined to the peer's port, and whether the server has shut it down.
class Connection {
public:
    Status open(std::string_view peer, std::string_view connection, bool input) {
        const JackCalls& j = *jack_calls();
        if (auto opened = client_open(client_, connection); !opened) return opened;
        const std::string peer_name(peer);
        jack_port_t* other = j.jack_port_by_name(client_.c, peer_name.c_str());
        const unsigned long peer_flag = input ? JackPortIsOutput : JackPortIsInput;
        if (!other || !(j.jack_port_flags(other) & peer_flag) ||
            std::strcmp(j.jack_port_type(other), JACK_DEFAULT_MIDI_TYPE) != 0)
            return fail(fmt::format("no MIDI port named {}", peer));
        port_ = j.jack_port_register(client_.c, input ? "in" : "out", JACK_DEFAULT_MIDI_TYPE,
                                     input ? JackPortIsInput : JackPortIsOutput, 0);
        if (!port_) return fail("the JACK server refused a port");
        j.jack_on_info_shutdown(client_.c, &Connection::on_shutdown, this);
        return {};
    }
    // After the process callback is set.
    Status join(std::string_view peer, bool input) {
        const JackCalls& j = *jack_calls();
        if (j.jack_activate(client_.c) != 0) return fail("the JACK server did not start the connection");
        const std::string peer_name(peer);
        const char* ours = j.jack_port_name(port_);
        const int joined = input ? j.jack_connect(client_.c, peer_name.c_str(), ours)
                                 : j.jack_connect(client_.c, ours, peer_name.c_str());
        if (joined != 0 && joined != EEXIST) return fail(fmt::format("the JACK server did not join {}", peer));
        return {};
    }
    bool connected() const { return !gone_.load() && jack_calls()->jack_port_connected(port_) > 0; }
    bool gone() const { return gone_.load(); }
    jack_client_t* client() const { return client_.c; }
    jack_port_t* port() const { return port_; }

private:
    static void on_shutdown(jack_status_t, const char*, void* self) { static_cast<Connection*>(self)->gone_ = true; }

    Client client_;
    jack_port_t* port_ = nullptr;
    std::atomic<bool> gone_{false};
};

class JackInput final : public MidiInput {
public:
    JackInput(MidiInputFilter filter, MidiReceive receive) : reader_(filter), receive_(std::move(receive)) {}
    ~JackInput() override = default;  // closing the client ends the callbacks first

    Status open(std::string_view name, std::string_view connection) {
        if (auto opened = link_.open(name, connection, true); !opened) return opened;
        jack_calls()->jack_set_process_callback(link_.client(), &JackInput::process, this);
        return link_.join(name, true);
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

class JackOutput final : public MidiOutput {
public:
    JackOutput() : queue_(jack_calls()->jack_ringbuffer_create(kOutputQueue)) {}
    ~JackOutput() override {
        link_.reset();  // the cycle stops reading the queue first
        if (queue_) jack_calls()->jack_ringbuffer_free(queue_);
    }

    Status open(std::string_view name, std::string_view connection) {
        if (!queue_) return fail("no memory for the port's queue");
        link_ = std::make_unique<Connection>();
        if (auto opened = link_->open(name, connection, false); !opened) return opened;
        jack_calls()->jack_set_process_callback(link_->client(), &JackOutput::process, this);
        return link_->join(name, false);
    }
    bool connected() override { return link_ && link_->connected(); }

    Status send(std::span<const uint8_t> bytes) override {
        if (bytes.empty()) return {};
        if (!link_ || link_->gone()) return fail("the JACK server went away");
        if (bytes.size() > kMessageMax) return fail("the message is too long for a JACK port");
        const JackCalls& j = *jack_calls();
        const uint32_t size = static_cast<uint32_t>(bytes.size());
        if (j.jack_ringbuffer_write_space(queue_) < sizeof size + size)
            return fail("the port is not taking messages as fast as they come; this one was dropped");
        j.jack_ringbuffer_write(queue_, reinterpret_cast<const char*>(&size), sizeof size);
        j.jack_ringbuffer_write(queue_, reinterpret_cast<const char*>(bytes.data()), size);
        return {};
    }

private:
    // JACK's process thread: as many queued messages as the cycle's buffer
    // holds; the rest wait for the next cycle. Checking the room first keeps
    // libjack from complaining once per message that does not fit.
    static int process(jack_nframes_t frames, void* self) {
        auto* me = static_cast<JackOutput*>(self);
        const JackCalls& j = *jack_calls();
        void* buffer = j.jack_port_get_buffer(me->link_->port(), frames);
        j.jack_midi_clear_buffer(buffer);
        bool wrote = false;
        uint32_t size = 0;
        char message[kMessageMax];
        while (j.jack_ringbuffer_peek(me->queue_, reinterpret_cast<char*>(&size), sizeof size) == sizeof size &&
               j.jack_ringbuffer_read_space(me->queue_) >= sizeof size + size) {
            // A message larger than an empty cycle's buffer could never
            // leave: it is dropped rather than holding the queue.
            if (j.jack_midi_max_event_size(buffer) < size && wrote) break;
            j.jack_ringbuffer_read_advance(me->queue_, sizeof size);
            j.jack_ringbuffer_read(me->queue_, message, size);
            if (j.jack_midi_max_event_size(buffer) < size) continue;
            wrote = j.jack_midi_event_write(buffer, 0, reinterpret_cast<const jack_midi_data_t*>(message), size) == 0 ||
                    wrote;
        }
        return 0;
    }

    jack_ringbuffer_t* queue_;
    std::unique_ptr<Connection> link_;
};

class JackMidiPorts final : public MidiPorts {
public:
    std::vector<std::string> outputs() override { return outputs_listed().value_or(std::vector<std::string>{}); }
    std::vector<std::string> inputs() override { return inputs_listed().value_or(std::vector<std::string>{}); }
    // Ports a message can be sent to are JACK's input ports, and the reverse.
    Result<std::vector<std::string>> outputs_listed() override { return list(JackPortIsInput); }
    Result<std::vector<std::string>> inputs_listed() override { return list(JackPortIsOutput); }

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
};

}  // namespace

std::shared_ptr<MidiPorts> jack_midi_ports() { return std::make_shared<JackMidiPorts>(); }

}  // namespace morvik
