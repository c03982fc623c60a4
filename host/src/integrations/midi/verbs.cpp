/*
 * Checks a send step's settings, builds the MIDI bytes from them and has the MIDI thread send
 * them. The check and the run share one byte builder, so both apply the same rules. The run queues
 * a command that carries a reply slot, then suspends while a pool worker blocks on that slot. The
 * row registered at the end gives the verb table both entry points.
 */
#include "integrations/midi/verbs.hpp"

#include <exception>

#include <fmt/format.h>

#include "hub/hub.hpp"
#include "integrations/midi/client.hpp"
#include "integrations/midi/settings.hpp"

namespace morvik {

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(3);

// A whole non-negative JSON number in [lo, hi]; the rule's text otherwise. A
// fraction, a negative number or a number written as text counts as missing.
std::expected<unsigned, std::string> ranged(const Json& settings, std::string_view name, unsigned lo, unsigned hi) {
    const Json* v = json_member(settings, name);
    std::optional<uint64_t> n;
    if (v) n = json_as_uint(*v);
    if (!n) return std::unexpected(fmt::format("set the {}", name));
    // The comparison is made on the 64-bit value before the cast, so a huge number is refused and
    // not cut down into the range.
    if (*n < lo || *n > hi) return std::unexpected(fmt::format("the {} is {} to {}", name, lo, hi));
    return static_cast<unsigned>(*n);
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> midi_message(const Json& settings) {
    auto channel = ranged(settings, "channel", 1, 16);
    if (!channel) return std::unexpected(channel.error());
    auto number = ranged(settings, "number", 0, 127);
    if (!number) return std::unexpected(number.error());
    // Settings without a text "message" mean note_on.
    std::string message = "note_on";
    if (const std::string* m = json_member_str(settings, "message")) message = *m;
    // Users count channels from 1 and the status byte from 0: a cc on channel 3, number 7, value
    // 100 becomes 0xB2 0x07 0x64.
    const uint8_t ch = static_cast<uint8_t>(*channel - 1);
    const uint8_t num = static_cast<uint8_t>(*number);
    if (message == "note_on" || message == "cc") {
        auto value = ranged(settings, "value", 0, 127);
        if (!value) return std::unexpected(value.error());
        const uint8_t status = (message == "cc" ? 0xB0 : 0x90) + ch;
        return std::vector<uint8_t>{status, num, static_cast<uint8_t>(*value)};
    }
    // A note_off asks for no "value" and sends 0 as its last byte; a program change has just one
    // data byte, hence the shorter message.
    if (message == "note_off") return std::vector<uint8_t>{static_cast<uint8_t>(0x80 + ch), num, 0};
    if (message == "program") return std::vector<uint8_t>{static_cast<uint8_t>(0xC0 + ch), num};
    return std::unexpected(fmt::format("'{}' is not note_on, note_off, cc or program", message));
}

std::optional<std::string> midi_verb_check(std::string_view id, const Json& settings) {
    if (id != "midi.send") return fmt::format("'{}' is not one of MIDI's actions here", id);
    const std::string* port = json_member_str(settings, "port");
    if (!port || !midi_port_ok(*port)) return "choose the MIDI port";
    if (auto bytes = midi_message(settings); !bytes) return bytes.error();
    return std::nullopt;
}

boost::asio::awaitable<VerbResult> midi_run_verb(std::shared_ptr<MidiHandle> h, Json settings) {
    // Checked here too, since this coroutine can be called directly; the two dereferences below
    // rely on the port and the bytes being valid.
    if (auto broken = midi_verb_check("midi.send", settings)) co_return std::unexpected(error_from_text(*broken));
    auto bytes = midi_message(settings);
    std::string port = *json_member_str(settings, "port");
    auto slot = std::make_shared<MidiAnswer<Status>>();
    // If the command is destroyed unanswered, its reply end drops the slot and the wait below ends
    // at once instead of running its full time.
    if (auto queued = midi_command(*h, midi::Send{port, std::move(*bytes), MidiReplyTo<Status>(slot)}); !queued)
        co_return std::unexpected(error_from_text(queued.error().message()));
    std::optional<Status> answer;
    std::exception_ptr stopped;
    // The job holds its own share of the slot, so the slot outlives this coroutine if need be. An
    // exception from the pool becomes an ordinary failure below and doesn't leave the coroutine.
    try {
        // The wait blocks for up to 3 seconds: never on an I/O thread.
        auto job = h->pool->run([slot] { return slot->wait_for(kAnswerWait).second; });
        answer = co_await std::move(job);
    } catch (...) {
        stopped = std::current_exception();
    }
    if (stopped) co_return std::unexpected(error_from_text("MIDI stopped"));
    // Empty both after a time out and after a dropped slot. A time out doesn't withdraw the queued
    // command, so the message may still go out later.
    if (!answer) co_return std::unexpected(error_from_text("MIDI did not answer"));
    // The send's own text, a port no longer listed included ("no MIDI port
    // named {}").
    if (!*answer) co_return std::unexpected(error_from_text(answer->error().message()));
    co_return VerbResult{};
}

namespace {

boost::asio::awaitable<VerbResult> midi_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
    if (auto broken = midi_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    if (!hub->midi) co_return std::unexpected(error_from_text("MIDI is not started"));
    auto op = midi_run_verb(hub->midi, std::move(settings));
    co_return co_await std::move(op);
}

}  // namespace

void midi_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = midi_verb_check;
    row.run = midi_verb_run;
    table.add(RouterFamily::Midi, std::move(row));
}

}  // namespace morvik
