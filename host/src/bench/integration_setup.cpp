/*
 * Answers the Bench's questions about integrations and carries out its changes to them, by
 * matching an id to the client the hub holds for it. Reads end in app_get_reply and writes in
 * app_setup_set, two chains that test the id together with the client pointer, so an absent client
 * is never dereferenced. After a successful write the reply is built from the new settings and its
 * status text is corrected before it goes out. Removing an integration first forgets its data,
 * through the same write path with clear set unless the id has a route of its own.
 */
#include "bench/integration_setup.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/vault.hpp"
#include "hub/hub.hpp"
#include "hub/integrations.hpp"
#include "integrations/calendar/settings.hpp"
#include "integrations/firebot/settings.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "integrations/lights/settings.hpp"
#include "integrations/goxlr/settings.hpp"
#include "integrations/reaper/settings.hpp"
#include "integrations/teamspeak/settings.hpp"
#include "integrations/vmix/settings.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/mixitup/settings.hpp"
#include "integrations/obs/settings.hpp"
#include "integrations/soundboard/settings.hpp"
#include "integrations/mcu/client.hpp"
#include "integrations/mcu/settings.hpp"
#include "integrations/midi/client.hpp"
#include "integrations/midi/settings.hpp"
#include "integrations/osc/client.hpp"
#include "integrations/osc/settings.hpp"
#include "integrations/streamerbot/settings.hpp"
#include "integrations/streamlabs/settings.hpp"
#include "integrations/twitch/client.hpp"
#include "integrations/vtubestudio/settings.hpp"

namespace morvik {

namespace {

// Given both for an id these chains don't know and for a known app whose client the hub doesn't
// hold.
constexpr std::string_view kNoSuchApp = "Morvik Deck doesn't connect to that app.";

// Catalogue ids with no settings on this PC of their own.
constexpr std::string_view kNothingKept[] = {"acc", "elite", "xplane", "webcam", "iracing", "nvbroadcast"};

// Ids with no connection form: only a clear does anything (for Twitch, a
// sign-out; OSC stops listening, MIDI listens to nothing).
constexpr std::string_view kFormless[] = {"pc", "osc", "midi", "twitch"};

// Exact matches only; the "pack_" family needs its own prefix test in integration_forget.
bool listed(std::span<const std::string_view> ids, std::string_view id) {
    for (std::string_view i : ids)
        if (i == id) return true;
    return false;
}

Json integrations_get_request(IntegrationHub& hub, const Json&) { return integrations_get_reply(hub); }

// Forgetting comes before the removal is recorded: if it fails, the request stops and the
// integration stays added, so the user can try again. An unknown id skips the forgetting and is
// left to integration_set_added to judge.
Json integrations_set_request(IntegrationHub& hub, const Json& request) {
    const std::string id = bench::json_str(request, "id");
    const bool added = bench::json_flag(request, "added");
    if (!added && integration_known(id)) {
        if (Status forgot = integration_forget(hub, id); !forgot) {
            const std::string why = error_chain_text(forgot.error());
            log_line("host", fmt::format("removing '{}' didn't forget what it kept: {}", id, why));
            return error_reply(fmt::format("Morvik Deck couldn't forget what it kept for this integration: {}", why));
        }
    }
    DeckRef deck = deck_snapshot(hub);
    // Gathered after the forgetting, so the list no longer rests on settings that were just
    // cleared.
    std::vector<std::string_view> set_up = integrations_set_up(hub);
    // A returned text is the reason for refusal; an empty optional means the change was made. The
    // raw deck pointer is valid because the DeckRef above stays in scope for the call.
    if (auto failed = integration_set_added(hub, id, added, deck ? &*deck : nullptr, set_up))
        return error_reply(*failed);
    log_line("host", fmt::format("integration '{}' {}", id, added ? "added" : "removed"));
    // The link toward the DAW runs while Mackie Control is chosen.
    if (added && id == "mackie" && hub.mcu) mcu_start(hub.mcu);
    return integrations_get_reply(hub);
}

Json app_get_request(IntegrationHub& hub, const Json& request) {
    return app_get_reply(hub, bench::json_str(request, "id"));
}

// The status of an app with a connection form, which a change of its
// settings makes out of date; none for the rest.
StatusText* app_status_text(IntegrationHub& hub, std::string_view id) {
    // Each line tests the pointer as well as the id, so an app without a client ends at the null
    // return and app_changed_reply leaves its reply alone. An app added to app_get_reply and
    // app_setup_set needs a line here too, or its replies keep the status from before the change.
    if (id == "obs" && hub.obs) return &hub.obs->status;
    if (id == "meld" && hub.meld) return &hub.meld->status;
    if (id == "streamlabs" && hub.streamlabs) return &hub.streamlabs->status;
    if (id == "streamerbot" && hub.streamerbot) return &hub.streamerbot->status;
    if (id == "vtubestudio" && hub.vtubestudio) return &hub.vtubestudio->status;
    if (id == "firebot" && hub.firebot) return &hub.firebot->status;
    if (id == "mixitup" && hub.mixitup) return &hub.mixitup->status;
    if (id == "homeassistant" && hub.homeassistant) return &hub.homeassistant->status;
    if (id == "vmix" && hub.vmix) return &hub.vmix->status;
    if (id == "reaper" && hub.reaper) return &hub.reaper->status;
    if (id == "goxlr" && hub.goxlr) return &hub.goxlr->status;
    if (id == "teamspeak" && hub.teamspeak) return &hub.teamspeak->status;
    return nullptr;
}

// The answer to a save or clear that succeeded. Until the app's client acts
// on the change, its status and link still describe the settings before it
// (a first save would read "not set up", a clear "isn't answering at" the
// old address), so the answer says what the change did: the app is not set
// up, or its new address is being tried, and no link serves the new settings
// yet. The app's own outcome replaces that text as soon as there is one.
Json app_changed_reply(IntegrationHub& hub, std::string_view id, bool clear, Json reply) {
    StatusText* status = app_status_text(hub, id);
    // A reply without a "status" member, such as one that isn't a connection form, passes through
    // unchanged.
    if (!status || !reply.is_object() || !reply.contains("status")) return reply;
    // The id stands in as the name when the catalogue has no entry for it.
    std::string_view app = id;
    for (const IntegrationInfo& info : integration_catalogue())
        if (info.id == id) app = info.name;
    const Json* url = json_member(reply, "url");
    // A save can also leave the app not set up, for example when the settings it stored aren't
    // enough to connect. The reply's own "set_up" decides that, so such a save gets the same text
    // as a clear.
    if (clear || !bench::json_flag(reply, "set_up"))
        status->settings_cleared();
    else
        status->settings_saved(app, url && url->is_string() ? url->get_ref<const std::string&>() : std::string());
    // Read back from the shared status object, so this reply and later reads of the status start
    // from the same text.
    reply["status"] = status->get();
    reply["connected"] = false;
    return reply;
}

Json app_set_request(IntegrationHub& hub, const Json& request) {
    const std::string id = bench::json_str(request, "id");
    const bool clear = bench::json_flag(request, "clear");
    Status saved = app_setup_set(hub, id, bench::json_str_opt(request, "url"), bench::json_str_opt(request, "password"),
                                 clear);
    if (!saved) return error_reply(saved.error());
    // The form is read only after the save has succeeded, so the "url" and "set_up" that
    // app_changed_reply relies on describe the new settings.
    return app_changed_reply(hub, id, clear, app_get_reply(hub, id));
}

Json obs_get_request(IntegrationHub& hub, const Json&) {
    if (!hub.obs) return error_reply(kNoSuchApp);
    return obs_app_info(*hub.obs);
}

// Follows the same steps as app_set_request but works on the OBS client directly, so the reply
// keeps the shape obs_app_info gives it instead of the "app" form made by app_get_reply.
Json obs_set_request(IntegrationHub& hub, const Json& request) {
    if (!hub.obs) return error_reply(kNoSuchApp);
    Status saved = obs_app_set(*hub.obs, bench::json_str_opt(request, "url"), bench::json_str_opt(request, "password"),
                               bench::json_flag(request, "clear"));
    if (!saved) return error_reply(saved.error());
    return app_changed_reply(hub, "obs", bench::json_flag(request, "clear"), obs_app_info(*hub.obs));
}

// The setters write or delete settings files, and removing an integration
// forgets what it kept (files, the MIDI thread's ports): off the I/O thread.
constexpr BenchBranch kIntegrationSetupBranches[] = {
    {"integrations_get", integrations_get_request},
    {"integrations_set", integrations_set_request, nullptr, nullptr, true},
    {"app_get", app_get_request},
    {"app_set", app_set_request, nullptr, nullptr, true},
    {"obs_get", obs_get_request},
    {"obs_set", obs_set_request, nullptr, nullptr, true},
};

}  // namespace

std::span<const BenchBranch> integration_setup_branches() { return kIntegrationSetupBranches; }

Json integrations_get_reply(IntegrationHub& hub) {
    // Holding the DeckRef keeps the deck alive while integrations_list reads it through a plain
    // pointer; with no deck open the list is built from a null one.
    DeckRef deck = deck_snapshot(hub);
    std::vector<std::string_view> set_up = integrations_set_up(hub);
    return integrations_list(hub, deck ? &*deck : nullptr, set_up);
}

// Ids that keep nothing succeed at once, as do the four named below when their client is absent:
// there is nothing to forget. The order matters, since an id that matches no line falls through to
// app_setup_set, which can fail.
Status integration_forget(IntegrationHub& hub, std::string_view id) {
    if (listed(kNothingKept, id) || id.starts_with("pack_")) return {};
    if (id == "calendar") return hub.calendar && hub.state ? calendar_forget(*hub.calendar, *hub.state) : Status{};
    if (id == "soundboard") return hub.soundboard ? soundboard_forget(*hub.soundboard) : Status{};
    if (id == "twitch") return hub.twitch ? twitch_sign_out(*hub.twitch) : Status{};
    if (id == "mackie") return hub.mcu ? mcu_forget(*hub.mcu) : Status{};
    // Covers the apps with a connection form as well as the lights, OSC and MIDI, whose clears
    // live in app_setup_set.
    return app_setup_set(hub, id, std::nullopt, std::nullopt, true);
}

Json app_get_reply(IntegrationHub& hub, std::string_view id) {
    if (id == "obs" && hub.obs) {
        // The OBS info is shared with the "obs_get" reply, so its type is overwritten and the id
        // added here to make it match the other apps' forms.
        Json info = obs_app_info(*hub.obs);
        info["t"] = "app";
        info["id"] = "obs";
        return info;
    }
    if (id == "meld" && hub.meld) return meld_app_info(*hub.meld);
    if (id == "streamlabs" && hub.streamlabs) return streamlabs_app_info(*hub.streamlabs);
    if (id == "streamerbot" && hub.streamerbot) return streamerbot_app_info(*hub.streamerbot);
    if (id == "vtubestudio" && hub.vtubestudio) return vts_app_info(*hub.vtubestudio);
    if (id == "firebot" && hub.firebot) return firebot_app_info(*hub.firebot);
    if (id == "mixitup" && hub.mixitup) return mixitup_app_info(*hub.mixitup);
    if (id == "homeassistant" && hub.homeassistant) return ha_app_info(*hub.homeassistant);
    if (id == "vmix" && hub.vmix) return vmix_app_info(*hub.vmix);
    if (id == "reaper" && hub.reaper) return reaper_app_info(*hub.reaper);
    if (id == "goxlr" && hub.goxlr) return goxlr_app_info(*hub.goxlr);
    if (id == "teamspeak" && hub.teamspeak) return teamspeak_app_info(*hub.teamspeak);
    return error_reply(kNoSuchApp);
}

// The first line whose id and client both match returns, so url and password are moved at most
// once. An absent value is passed on as absent, and its meaning is up to the app's own setter.
// Apps whose setter takes no password have it dropped here.
Status app_setup_set(IntegrationHub& hub, std::string_view id, std::optional<std::string> url,
                     std::optional<std::string> password, bool clear) {
    if (id == "obs" && hub.obs) return obs_app_set(*hub.obs, std::move(url), std::move(password), clear);
    if (id == "meld" && hub.meld) return meld_app_set(*hub.meld, std::move(url), clear);
    if (id == "streamlabs" && hub.streamlabs)
        return streamlabs_app_set(*hub.streamlabs, std::move(url), std::move(password), clear);
    if (id == "streamerbot" && hub.streamerbot)
        return streamerbot_app_set(*hub.streamerbot, std::move(url), std::move(password), clear);
    if (id == "vtubestudio" && hub.vtubestudio) return vts_app_set(*hub.vtubestudio, std::move(url), clear);
    if (id == "firebot" && hub.firebot) return firebot_app_set(*hub.firebot, url, clear);
    if (id == "mixitup" && hub.mixitup) return mixitup_app_set(*hub.mixitup, url, clear);
    // Without clear this line is passed over and the id reaches the kFormless test, where it
    // succeeds and changes nothing.
    if (id == "twitch" && clear && hub.twitch) return twitch_sign_out(*hub.twitch);
    if (id == "homeassistant" && hub.homeassistant)
        return ha_app_set(*hub.homeassistant, std::move(url), std::move(password), clear);
    // The lights have no connection form; a clear forgets every saved light.
    if (id == "lights") return clear && hub.lights ? lights_clear(*hub.lights) : Status{};
    if (id == "vmix" && hub.vmix) return vmix_app_set(*hub.vmix, url, clear);
    if (id == "reaper" && hub.reaper) return reaper_app_set(*hub.reaper, url, clear);
    if (id == "goxlr" && hub.goxlr) return goxlr_app_set(*hub.goxlr, url, clear);
    if (id == "teamspeak" && hub.teamspeak) return teamspeak_app_set(*hub.teamspeak, url, password, clear);
    if (clear && id == "osc" && hub.osc) return osc_forget(hub.osc);
    if (clear && id == "midi" && hub.midi) return midi_forget(*hub.midi);
    // Must stay below the clears above: placed earlier, it would answer "osc", "midi" and "twitch"
    // with success before anything was forgotten.
    if (listed(kFormless, id)) return {};
    // "calendar", "soundboard" and "mackie" end here too, as their clears are reached only through
    // integration_forget.
    return fail(std::string(kNoSuchApp));
}

}  // namespace morvik
