#include "bench/device_setup.hpp"

#include "hub/hub.hpp"
#include "integrations/soundboard/settings.hpp"
#include "integrations/mcu/client.hpp"
#include "integrations/mcu/settings.hpp"
#include "integrations/midi/client.hpp"
#include "integrations/midi/settings.hpp"
#include "integrations/osc/client.hpp"
#include "integrations/osc/settings.hpp"

namespace morvik {

namespace {

using SoundboardOp = Result<Json> (*)(SoundboardHandle&, const Json&);

// The soundboard's answer as the Bench's reply: its view, or the error reply.
Json soundboard_answer(IntegrationHub& hub, const Json& request, SoundboardOp op) {
    if (!hub.soundboard) return error_reply("this PC keeps no sounds");
    Result<Json> reply = op(*hub.soundboard, request);
    if (!reply) return error_reply(reply.error());
    return std::move(*reply);
}

Json soundboard_get_request(IntegrationHub& hub, const Json& request) {
    return soundboard_answer(hub, request, [](SoundboardHandle& h, const Json&) { return soundboard_get(h); });
}
Json soundboard_set_request(IntegrationHub& hub, const Json& request) {
    return soundboard_answer(hub, request, soundboard_set);
}
Json sound_add_request(IntegrationHub& hub, const Json& request) { return soundboard_answer(hub, request, sound_add); }
Json sound_remove_request(IntegrationHub& hub, const Json& request) {
    return soundboard_answer(hub, request, sound_remove);
}

// An operation's answer as the Bench's reply, or its error reply.
Json answer_of(Result<Json> reply) {
    if (!reply) return error_reply(reply.error());
    return std::move(*reply);
}

Json midi_get_request(IntegrationHub& hub, const Json&) {
    if (!hub.midi) return error_reply("MIDI is not started");
    return answer_of(midi_get(*hub.midi));
}
Json midi_set_request(IntegrationHub& hub, const Json& request) {
    if (!hub.midi) return error_reply("MIDI is not started");
    return answer_of(midi_set(*hub.midi, request));
}
Json mackie_get_request(IntegrationHub& hub, const Json&) {
    if (!hub.mcu) return error_reply("Mackie Control is not started");
    return answer_of(mackie_get(*hub.mcu));
}
Json mackie_set_request(IntegrationHub& hub, const Json& request) {
    if (!hub.mcu) return error_reply("Mackie Control is not started");
    return answer_of(mackie_set(*hub.mcu, request));
}
Json osc_in_get_request(IntegrationHub& hub, const Json&) {
    if (!hub.osc) return error_reply("OSC is not started");
    return answer_of(osc_in_get(hub.osc));
}
Json osc_in_set_request(IntegrationHub& hub, const Json& request) {
    if (!hub.osc) return error_reply("OSC is not started");
    return answer_of(osc_in_set(hub.osc, request));
}

// The soundboard's view lists the sound system's outputs (seconds when the
// server does not answer) and reads the sounds folder; the MIDI view waits up
// to 2 seconds for the MIDI thread, the Mackie Control view lists ports, and
// the setters write files: off the I/O thread. Setting the output writes a
// file and stops the playing one; an upload decodes a sound of up to 20 MB:
// both leave the I/O thread.
constexpr BenchBranch kDeviceSetupBranches[] = {
    {"soundboard_get", soundboard_get_request, nullptr, nullptr, true},
    {"soundboard_set", soundboard_set_request, nullptr, nullptr, true},
    {"sound_add", sound_add_request, nullptr, nullptr, true},
    {"sound_remove", sound_remove_request, nullptr, nullptr, true},
    {"midi_get", midi_get_request, nullptr, nullptr, true},
    {"midi_set", midi_set_request, nullptr, nullptr, true},
    {"mackie_get", mackie_get_request, nullptr, nullptr, true},
    {"mackie_set", mackie_set_request, nullptr, nullptr, true},
    {"osc_in_get", osc_in_get_request},
    {"osc_in_set", osc_in_set_request, nullptr, nullptr, true},
};

}  // namespace

std::span<const BenchBranch> device_setup_branches() { return kDeviceSetupBranches; }

}  // namespace morvik
