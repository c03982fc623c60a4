#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/midi_ports.hpp"
#include "platform/rtmidi_library.hpp"

namespace morvik {

namespace {

// Whether this machine has the ALSA sequencer; without it, MIDI goes
// through a JACK server if one runs (jack_midi_ports).
bool alsa_sequencer() {
    std::error_code ec;
    return std::filesystem::exists("/dev/snd/seq", ec);
}

RtMidi::Api midi_api() { return RtMidi::LINUX_ALSA; }

// The library reports through a callback once one is set; this keeps the
// last error text of one connection so each call can tell success from
// failure without exceptions.
struct ErrorBox {
    std::mutex mu;
    std::string text;
    bool failed = false;

    static void on_error(RtMidiError::Type type, const std::string& text, void* user) {
        auto* self = static_cast<ErrorBox*>(user);
        // Warnings (a JACK server that is not running, say) are failures of
        // the call they come from too: the call did nothing.
        (void)type;
        std::lock_guard lk(self->mu);
        self->text = utf8_lossy(text);
        self->failed = true;
    }
    // The failure since the last take, if any, and clears it.
    std::optional<std::string> take() {
        std::lock_guard lk(mu);
        if (!failed) return std::nullopt;
        failed = false;
        return std::move(text);
    }
};

void error_callback_set(RtMidi& port, ErrorBox& box) { rtmidi_error_callback_set(port, &ErrorBox::on_error, &box); }

// What a port gives when RtMidi itself cannot be loaded.
constexpr const char* kNoLibrary = "MIDI is not available here: RtMidi cannot be loaded";

template <class Port>
std::vector<std::string> names_of(Port& port, ErrorBox& box) {
    std::vector<std::string> out;
    unsigned count = port.getPortCount();
    if (box.take()) return out;
    for (unsigned i = 0; i < count; ++i) {
        std::string name = port.getPortName(i);
        if (box.take() || name.empty()) continue;
        out.push_back(utf8_lossy(name));
    }
    return out;
}

// The port's index; the library's text when it cannot list at all (no
// sequencer and no JACK server), else "no MIDI port named {}".
template <class Port>
std::expected<unsigned, std::string> index_of(Port& port, ErrorBox& box, std::string_view name) {
    unsigned count = port.getPortCount();
    if (auto failed = box.take()) return std::unexpected(std::move(*failed));
    for (unsigned i = 0; i < count; ++i) {
        std::string n = port.getPortName(i);
        if (box.take()) continue;
        if (utf8_lossy(n) == name) return i;
    }
    return std::unexpected(fmt::format("no MIDI port named {}", name));
}

class RtOutput final : public MidiOutput {
public:
    RtOutput(std::unique_ptr<RtMidiOut> port, std::unique_ptr<ErrorBox> box)
        : box_(std::move(box)), port_(std::move(port)) {}
    ~RtOutput() override { port_.reset(); }
    Status send(std::span<const uint8_t> bytes) override {
        port_->sendMessage(bytes.data(), bytes.size());
        if (auto failed = box_->take()) return std::unexpected(Error(*failed));
        return {};
    }

private:
    std::unique_ptr<ErrorBox> box_;
    std::unique_ptr<RtMidiOut> port_;
};

class RtInput final : public MidiInput {
public:
    RtInput(std::unique_ptr<ErrorBox> box, MidiReceive receive)
        : box_(std::move(box)), receive_(std::move(receive)) {}
    ~RtInput() override {
        if (port_) {
            rtmidi_in_callback_cancel(*port_);
            port_->closePort();
        }
    }
    static void on_message(double, std::vector<unsigned char>* message, void* user) {
        if (!message || message->empty()) return;
        static_cast<RtInput*>(user)->receive_(std::span<const uint8_t>(message->data(), message->size()));
    }
    std::unique_ptr<ErrorBox> box_;
    MidiReceive receive_;
    std::unique_ptr<RtMidiIn> port_;
};

class RtMidiPorts final : public MidiPorts {
public:
    std::vector<std::string> outputs() override {
        ErrorBox box;
        try {
            if (!rtmidi_calls()) return {};
            auto port = rtmidi_out_new(midi_api(), "Morvik Deck");
            error_callback_set(*port, box);
            return names_of(*port, box);
        } catch (const std::exception&) {
            return {};
        }
    }
    std::vector<std::string> inputs() override {
        ErrorBox box;
        try {
            if (!rtmidi_calls()) return {};
            auto port = rtmidi_in_new(midi_api(), "Morvik Deck");
            error_callback_set(*port, box);
            return names_of(*port, box);
        } catch (const std::exception&) {
            return {};
        }
    }

    Result<std::unique_ptr<MidiOutput>> open_output(std::string_view name, std::string_view connection) override {
        if (!rtmidi_calls()) return fail(kNoLibrary);
        auto box = std::make_unique<ErrorBox>();
        try {
            auto port = rtmidi_out_new(midi_api(), std::string(connection));
            error_callback_set(*port, *box);
            auto index = index_of(*port, *box, name);
            if (!index) return std::unexpected(Error(index.error()));
            port->openPort(*index, std::string(connection));
            if (auto failed = box->take()) return std::unexpected(Error(*failed));
            return std::make_unique<RtOutput>(std::move(port), std::move(box));
        } catch (const std::exception& e) {
            return std::unexpected(Error(utf8_lossy(e.what())));
        }
    }

    Result<std::unique_ptr<MidiInput>> open_input(std::string_view name, std::string_view connection,
                                                  MidiInputFilter filter, MidiReceive receive) override {
        if (!rtmidi_calls()) return fail(kNoLibrary);
        auto input = std::make_unique<RtInput>(std::make_unique<ErrorBox>(), std::move(receive));
        try {
            auto port = rtmidi_in_new(midi_api(), std::string(connection));
            error_callback_set(*port, *input->box_);
            auto index = index_of(*port, *input->box_, name);
            if (!index) return std::unexpected(Error(index.error()));
            port->ignoreTypes(filter.sysex, filter.timing, filter.sensing);
            rtmidi_in_callback_set(*port, &RtInput::on_message, input.get());
            port->openPort(*index, std::string(connection));
            if (auto failed = input->box_->take()) {
                rtmidi_in_callback_cancel(*port);
                return std::unexpected(Error(*failed));
            }
            input->port_ = std::move(port);
            return std::unique_ptr<MidiInput>(std::move(input));
        } catch (const std::exception& e) {
            return std::unexpected(Error(utf8_lossy(e.what())));
        }
    }
};

}  // namespace

std::shared_ptr<MidiPorts> rtmidi_ports() {
    // RtMidi's own JACK reader takes every event after a SysEx that never
    // ended as part of it, so one broken message would silence an input for
    // good: on JACK the host reads the ports itself.
    if (!alsa_sequencer()) return jack_midi_ports();
    return std::make_shared<RtMidiPorts>();
}

}  // namespace morvik
