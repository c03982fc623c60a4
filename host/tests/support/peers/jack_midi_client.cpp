/*
 * Puts a MIDI client on JACK and passes messages between the test's threads and JACK's process
 * thread. `send` only queues; `process` records what came in, queues the responder's answers and
 * then writes the queue to the output port. `mu` guards the queue, the received messages and the
 * registered names, and `cv` wakes `wait_for` when something was received. The ports, name and
 * responder are set before activation and not changed afterwards, so they are read without the
 * lock.
 */
#include "support/peers/jack_midi_client.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/jack_library.hpp"

namespace morvik::test {

struct JackMidiClient::Impl {
    bool ready = false;
    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;
    std::string name;
    std::string error;
    Responder responder;

    // Mutable so that the const readers can lock and wait.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::deque<MidiBytes> outgoing;
    std::vector<MidiBytes> got;
    std::vector<std::string> registered;
    // Opened and closed the host's way: in a process that also runs the
    // host's MIDI code, libjack may free this client once the server dies.
    // Last, so it closes (and the process callback ends) first.
    JackClient client;

    // JACK's process thread. The test's threads hold the lock only for a
    // copy, so waiting for it here costs the dummy backend nothing.
    int process(jack_nframes_t frames) {
        void* inbuf = jack_port_get_buffer(in, frames);
        void* outbuf = jack_port_get_buffer(out, frames);
        // An output buffer has to be cleared in each cycle before events are written to it.
        jack_midi_clear_buffer(outbuf);
        std::vector<MidiBytes> heard;
        const jack_nframes_t count = jack_midi_get_event_count(inbuf);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t ev;
            // Copied out because the event's bytes belong to the port buffer, which is good for
            // this cycle only.
            if (jack_midi_event_get(&ev, inbuf, i) == 0) heard.emplace_back(ev.buffer, ev.buffer + ev.size);
        }
        std::lock_guard lk(mu);
        for (auto& m : heard) {
            // The responder runs with `mu` held, so it must not call back into this client's
            // `send`, `pending` or `received`: the mutex is not recursive. Its answers go behind
            // messages already queued and can leave in this same cycle.
            if (responder)
                for (auto& answer : responder(m)) outgoing.push_back(std::move(answer));
            got.push_back(std::move(m));
        }
        while (!outgoing.empty()) {
            // Every event is written at frame 0, so the order of the queue is the order on the
            // wire. A message is removed only after its write succeeded.
            const MidiBytes& m = outgoing.front();
            // Full: the next cycle (checked first, so libjack does not
            // complain once per message that does not fit).
            if (jack_midi_max_event_size(outbuf) < m.size() || jack_midi_event_write(outbuf, 0, m.data(), m.size()) != 0)
                break;
            outgoing.pop_front();
        }
        // The messages were moved from, but `heard` keeps its size, so this still tells whether
        // any arrived.
        if (!heard.empty()) cv.notify_all();
        return 0;
    }
};

namespace {
int on_process(jack_nframes_t frames, void* arg) { return static_cast<JackMidiClient::Impl*>(arg)->process(frames); }
// JACK's notification thread, for each client that comes or goes.
void on_client(const char* name, int registered, void* arg) {
    auto* impl = static_cast<JackMidiClient::Impl*>(arg);
    // Departures are skipped and nothing is removed, so a name that registers twice counts twice.
    if (!registered) return;
    std::lock_guard lk(impl->mu);
    impl->registered.emplace_back(name);
}
}  // namespace

JackMidiClient::JackMidiClient(const std::string& name, Responder responder) : impl_(std::make_unique<Impl>()) {
    impl_->responder = std::move(responder);
    jack_status_t status{};
    if (!impl_->client.open(name, status)) {
        impl_->error = fmt::format("jack_client_open failed (status 0x{:x})", static_cast<unsigned>(status));
        return;
    }
    impl_->client.with([&](jack_client_t* c) {
        impl_->name = jack_get_client_name(c);
        impl_->in = jack_port_register(c, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        impl_->out = jack_port_register(c, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        // The chain stops at the first failure, and activation comes last: JACK wants callbacks
        // set on an inactive client, and `process` needs both ports from its first call.
        impl_->ready = impl_->in && impl_->out && jack_set_process_callback(c, on_process, impl_.get()) == 0 &&
                       jack_set_client_registration_callback(c, on_client, impl_.get()) == 0 &&
                       jack_activate(c) == 0;
    });
    if (!impl_->ready) impl_->error = "the ports could not be made";
}

JackMidiClient::~JackMidiClient() {
    // Ends the callbacks while the whole of `Impl` still exists.
    impl_->client.with([](jack_client_t* c) { jack_deactivate(c); });
}

bool JackMidiClient::ready() const { return impl_->ready; }
std::string JackMidiClient::error() const { return impl_->error; }
std::string JackMidiClient::in_port() const { return impl_->name + ":in"; }
std::string JackMidiClient::out_port() const { return impl_->name + ":out"; }

std::size_t JackMidiClient::joined() const {
    std::size_t n = 0;
    impl_->client.with([&](jack_client_t*) {
        // Counts connections, not connected ports: two into "in" and one from "out" give 3.
        n = static_cast<std::size_t>(jack_port_connected(impl_->in) + jack_port_connected(impl_->out));
    });
    return n;
}

std::size_t JackMidiClient::clients_registered(const std::string& prefix) const {
    std::lock_guard lk(impl_->mu);
    return static_cast<std::size_t>(
        std::count_if(impl_->registered.begin(), impl_->registered.end(),
                      [&](const std::string& name) { return name.starts_with(prefix); }));
}

void JackMidiClient::disconnect_all() {
    impl_->client.with([&](jack_client_t* c) {
        jack_port_disconnect(c, impl_->in);
        jack_port_disconnect(c, impl_->out);
    });
}

void JackMidiClient::send(MidiBytes bytes) {
    std::lock_guard lk(impl_->mu);
    impl_->outgoing.push_back(std::move(bytes));
}

std::size_t JackMidiClient::pending() const {
    std::lock_guard lk(impl_->mu);
    return impl_->outgoing.size();
}

std::vector<MidiBytes> JackMidiClient::received() const {
    std::lock_guard lk(impl_->mu);
    return impl_->got;
}

long JackMidiClient::wait_for(const MidiBytes& bytes, std::size_t from, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    long found = -1;
    // The condition is tested before any waiting, so a message that already arrived is found at
    // once. Each wake scans again from `from`; passing the last result plus one finds the next
    // equal message.
    impl_->cv.wait_for(lk, timeout, [&] {
        for (std::size_t i = from; i < impl_->got.size(); ++i)
            if (impl_->got[i] == bytes) {
                found = static_cast<long>(i);
                return true;
            }
        return false;
    });
    return found;
}

std::string midi_hex(const MidiBytes& bytes) {
    std::string s;
    for (auto b : bytes) s += fmt::format("{}{:02x}", s.empty() ? "" : " ", b);
    return s;
}

}  // namespace morvik::test
