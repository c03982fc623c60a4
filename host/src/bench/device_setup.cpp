#include "bench/device_setup.hpp"

#include "hub/hub.hpp"
#include "integrations/soundboard/settings.hpp"

namespace morvik {

namespace {

using SoundboardOp = Result<Json> (*)(SoundboardHandle&, const Json&);

// The soundboard's answer as the Bench's reply: its view, or the error reply.
Json soundboard_answer(IntegrationHub& hub, const Json& request, SoundboardOp op) {
    if (!hub.soundboard) return error_reply("this PC keeps no sounds");
    Result<Json> reply = op(*hub.soundboard, request);
    if (!reply) return error_reply(reply.error().message());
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

// Setting the output writes a file and stops the playing one; an upload
// decodes a sound of up to 20 MB: both leave the I/O thread.
constexpr BenchBranch kDeviceSetupBranches[] = {
    {"soundboard_get", soundboard_get_request},
    {"soundboard_set", soundboard_set_request, nullptr, nullptr, true},
    {"sound_add", sound_add_request, nullptr, nullptr, true},
    {"sound_remove", sound_remove_request, nullptr, nullptr, true},
};

}  // namespace

std::span<const BenchBranch> device_setup_branches() { return kDeviceSetupBranches; }

}  // namespace morvik
