/*
 * Plays a DAW's half of the Mackie Control handshake over two RtMidi ports on JACK. A thread
 * repeats the device query until `online_` or `stop_` is set, while RtMidi's callback records each
 * incoming message, answers a host query and sets `online_` on the confirmation. Both threads send
 * through the one output, so `send_mu` serialises them; `mu_` guards only the recorded messages.
 */
#include "support/peers/jack_daw.hpp"

#include <chrono>

#include <rtmidi/RtMidi.h>

namespace morvik::test {

namespace {

// F0 00 00 66 14 <command> <payload> F7: the Mackie Control main unit's SysEx.
std::vector<uint8_t> sysex(uint8_t command, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> m;
    // Seven is the five header bytes, the command and the closing F7: the 11-byte reply payload
    // makes an 18-byte message.
    m.reserve(payload.size() + 7);
    for (uint8_t b : {uint8_t{0xF0}, uint8_t{0x00}, uint8_t{0x00}, uint8_t{0x66}, uint8_t{0x14}, command}) m.push_back(b);
    for (uint8_t b : payload) m.push_back(b);
    m.push_back(0xF7);
    return m;
}

bool is_sysex(const std::vector<unsigned char>& m, uint8_t command) {
    return m.size() >= 7 && m[0] == 0xF0 && m[1] == 0 && m[2] == 0 && m[3] == 0x66 && m[4] == 0x14 &&
           m[5] == command;
}

}  // namespace

struct JackDaw::Ports {
    std::unique_ptr<RtMidiIn> in;
    std::unique_ptr<RtMidiOut> out;
    std::mutex send_mu;
};

JackDaw::JackDaw(std::string client) : client_(std::move(client)), ports_(std::make_unique<Ports>()) {
    try {
        // The output opens before the input because the callback answers through it. If either
        // fails, no thread is started and `error_` holds the reason.
        ports_->out = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, client_ + "-out");
        ports_->out->openVirtualPort("to_surface");
        ports_->in = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, client_ + "-in");
        ports_->in->ignoreTypes(false, true, true);  // SysEx carries the handshake
        ports_->in->setCallback(&JackDaw::on_message, this);
        ports_->in->openVirtualPort("from_surface");
    } catch (const RtMidiError& e) {
        error_ = e.getMessage();
        return;
    }
    asker_ = std::thread([this] {
        while (!stop_.load() && !online_.load()) {
            send(sysex(0x00));  // device query
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
}

JackDaw::~JackDaw() {
    stop_.store(true);
    // May wait out the thread's current 300 ms sleep.
    if (asker_.joinable()) asker_.join();
    if (ports_->in) ports_->in->cancelCallback();
}

std::vector<std::vector<uint8_t>> JackDaw::received() {
    std::lock_guard lk(mu_);
    return received_;
}

void JackDaw::send(const std::vector<uint8_t>& bytes) {
    std::lock_guard lk(ports_->send_mu);
    try {
        ports_->out->sendMessage(&bytes);
    } catch (const RtMidiError&) {
        // a DAW whose output failed simply goes unheard
    }
}

void JackDaw::on_message(double, std::vector<unsigned char>* message, void* self) {
    auto* me = static_cast<JackDaw*>(self);
    {
        std::lock_guard lk(me->mu_);
        me->received_.emplace_back(message->begin(), message->end());
    }
    // Six bytes up to the command, seven of serial and at least one more, so the copy of bytes 6
    // to 12 stays in range.
    if (is_sysex(*message, 0x01) && message->size() >= 6 + 7 + 1) {
        // The host query: its serial, then a reply to its challenge.
        std::vector<uint8_t> reply(message->begin() + 6, message->begin() + 13);
        for (uint8_t b : {0x01, 0x02, 0x03, 0x04}) reply.push_back(b);
        me->send(sysex(0x02, reply));
    } else if (is_sysex(*message, 0x03)) {
        me->online_.store(true);
    }
}

}  // namespace morvik::test
