#include "bench/library_request.hpp"

#include <array>

#include "hub/hub.hpp"
#include "integrations/goxlr/settings.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/midi/client.hpp"
#include "integrations/obs/keys.hpp"
#include "integrations/sound/client.hpp"
#include "integrations/soundboard/settings.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "integrations/lights/settings.hpp"
#include "integrations/reaper/settings.hpp"
#include "integrations/vmix/settings.hpp"
#include "state/state.hpp"
#include "surface/session_table.hpp"

namespace morvik {

std::string library_request(IntegrationHub& hub, const Json& request) {
    // No saved deck: no pages and null settings.
    LibraryDeckContext ctx = hub.saved_deck
                                 .with([](const std::optional<SavedDeck>& saved) {
                                     return library_deck_context(saved ? saved->deck.get() : nullptr);
                                 })
                                 .value_or(LibraryDeckContext{{}, Json(nullptr)});
    // Each integration's lists join here, copied under its own lock, before
    // the state tree is taken.
    LibraryLists gathered;
    if (hub.obs) gathered.obs = obs_long_names(*hub.obs);
    if (hub.streamerbot) gathered.streamerbot = streamerbot_actions(*hub.streamerbot);
    if (hub.vtubestudio) gathered.vtubestudio = vts_lists(*hub.vtubestudio);
    if (hub.streamlabs) gathered.streamlabs = streamlabs_lists(*hub.streamlabs);
    if (hub.meld) gathered.meld = meld_lists(*hub.meld);
    if (hub.firebot) gathered.firebot = firebot_lists(*hub.firebot);
    if (hub.mixitup) gathered.mixitup = mixitup_lists(*hub.mixitup);
    // Read afresh, on this blocking worker: it also brings the "sound." keys
    // up to date; a PC whose sound can't be read gives none (and its line).
    if (hub.sound) gathered.sound = sound_refresh(*hub.sound);
    if (hub.soundboard) gathered.sounds = soundboard_sounds(*hub.soundboard);
    if (hub.homeassistant) gathered.homeassistant = ha_entities(*hub.homeassistant);
    if (hub.lights) gathered.lights = lights_entries(*hub.lights);
    if (hub.vmix) gathered.vmix = vmix_lists(*hub.vmix);
    if (hub.reaper) gathered.reaper = reaper_lists(*hub.reaper);
    if (hub.goxlr) gathered.goxlr = goxlr_status_snapshot(*hub.goxlr);
    // Asks the MIDI thread and waits up to 2 s; a silent thread gives no
    // ports (and its own "[midi]" line).
    if (hub.midi) gathered.midi_outputs = midi_ports(*hub.midi).outputs;
    const LibraryLists& lists = gathered;
    // Every read of the tree in one hold of its lock; what reads no state
    // (the groups built from the lists and the reads copied under the lock,
    // the packs, the order, the final pass) follows it, written out group by
    // group: the document can run to tens of megabytes of text, many times
    // that as one value.
    LibraryGroupsRead read = hub.state->with(
        [&](const StateTree& t) { return library_groups_read(t, ctx.pages, ctx.persona_settings, lists); });
    // The session adds "re" to reply objects; this reply is text already.
    const Json* qid = request.is_object() ? json_member(request, "qid") : nullptr;
    return library_document_text(std::move(read), lists, qid && json_is_uint(*qid) ? qid : nullptr);
}

namespace {

// A reply that is a JSON text value is the frame's own text.
Json library_branch(IntegrationHub& hub, const Json& request) { return Json(library_request(hub, request)); }

// On the blocking pool: gathering the lists may wait on the PC (its sound,
// the MIDI thread), and the build is large.
constexpr std::array<BenchBranch, 1> kLibraryBranches = {{
    {"bench_library", library_branch, nullptr, nullptr, true},
}};

}  // namespace

std::span<const BenchBranch> library_request_branches() { return kLibraryBranches; }

}  // namespace morvik
