#pragma once
// A JACK MIDI client of the test's own, on the JACK server that
// JACK_DEFAULT_SERVER names: one input port "in" that records every message
// it receives, and one output port "out" that sends what the test queues.
// A responder, when given, answers received messages from JACK's process
// thread, the way a DAW answers a control surface's handshake.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvik::test {

using MidiBytes = std::vector<std::uint8_t>;

class JackMidiClient {
public:
    // Answers to one received message (each the bytes of one message).
    using Responder = std::function<std::vector<MidiBytes>(const MidiBytes&)>;

    explicit JackMidiClient(const std::string& name, Responder responder = {});
    ~JackMidiClient();
    JackMidiClient(const JackMidiClient&) = delete;
    JackMidiClient& operator=(const JackMidiClient&) = delete;

    // Whether the client is on the server; `error()` tells why not.
    bool ready() const;
    std::string error() const;
    // The full JACK names of the two ports ("<client>:in", "<client>:out").
    std::string in_port() const;
    std::string out_port() const;

    // How many ports of other clients are joined to "in" and to "out".
    std::size_t joined() const;
    // How many clients whose name begins with `prefix` the server has
    // registered since this one was activated.
    std::size_t clients_registered(const std::string& prefix) const;
    // Cuts every join of both ports, as a patchbay would; the ports stay.
    void disconnect_all();

    // Queues one message; it leaves in the next process cycle, in order.
    void send(MidiBytes bytes);
    // Messages queued and not yet written to the port.
    std::size_t pending() const;
    // Every message received so far, in order.
    std::vector<MidiBytes> received() const;
    // Waits until a received message equals `bytes`, from index `from` on;
    // its index, or -1 past `timeout`.
    long wait_for(const MidiBytes& bytes, std::size_t from = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Messages as hex bytes ("90 5e 7f"), for failure output.
std::string midi_hex(const MidiBytes& bytes);

}  // namespace morvik::test
