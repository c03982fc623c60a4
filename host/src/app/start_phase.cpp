#include "app/start_phase.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/tick_services.hpp"
#include "deck/key_memory.hpp"
#include "hub/hub.hpp"
#include "hub/integrations.hpp"
#include "integrations/obs/client.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/firebot/settings.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "integrations/lights/client.hpp"
#include "integrations/goxlr/settings.hpp"
#include "integrations/nvbroadcast/client.hpp"
#include "integrations/reaper/settings.hpp"
#include "integrations/teamspeak/settings.hpp"
#include "integrations/vmix/settings.hpp"
#include "integrations/mcu/client.hpp"
#include "integrations/midi/client.hpp"
#include "integrations/osc/client.hpp"
#include "integrations/mixitup/settings.hpp"
#include "integrations/sound/client.hpp"
#include "integrations/soundboard/settings.hpp"
#include "integrations/streamerbot/client.hpp"
#include "integrations/streamlabs/client.hpp"
#include "integrations/twitch/settings.hpp"
#include "integrations/vtubestudio/client.hpp"
#include "integrations/calendar/client.hpp"
#include "integrations/calendar/settings.hpp"
#include "integrations/lights/settings.hpp"
#include "integrations/nvbroadcast/settings.hpp"
#include "integrations/soundboard/player.hpp"
#include "integrations/webvalues/client.hpp"
#include "integrations/acc/client.hpp"
#include "integrations/elite/client.hpp"
#include "integrations/iracing/client.hpp"
#include "integrations/xplane/client.hpp"
#include "pc/clock.hpp"
#include "pc/media.hpp"
#include "pc/running.hpp"
#include "pc/stats.hpp"
#include "pc/system.hpp"
#include "pc/typing.hpp"
#include "pc/webcam.hpp"
#include "router/timers.hpp"
#include "state/values.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

// The PC-sound and soundboard threads are part of the host: without them the
// program does not run on.
template <class F>
void thread_or_exit(F start) {
    try {
        start();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::exit(1);
    }
}

// Whether "mackie" is in the added list (`integrations_added`), asked of its
// own row only: the deck's text is searched once, not once per integration.
bool mackie_added(IntegrationHub& hub) {
    constexpr std::string_view kId = "mackie";
    if (auto list = hub.added.copy()) return std::find(list->begin(), list->end(), kId) != list->end();
    const std::vector<std::string_view> set_up = integrations_set_up(hub);
    if (std::find(set_up.begin(), set_up.end(), kId) != set_up.end()) return true;
    DeckRef deck = deck_snapshot(hub);
    if (!deck) return false;
    for (const IntegrationInfo& row : integration_catalogue())
        if (row.id == kId) return integration_used(*deck, row.prefix);
    return false;
}

}  // namespace

// The step numbers are the phase's fixed order. An integration that joins the
// host adds its starter at its own number; steps without code here belong to
// integrations and readers this build does not have yet.
void start_phase(const Run& run, const std::filesystem::path& data, const std::shared_ptr<IntegrationHub>& hub,
                 asio::any_io_executor ex) {
    // Which names hold their keys, read before any integration keys a name,
    // and the thread that keeps the file up to date.
    key_memory_load(data / "keys.json");
    // The deck's own records come first: what its bindings were made for
    // decides before any list does. Each later change of the records is
    // carried into the deck by the saver's thread, which the stop joins
    // before the hub goes.
    deck_keys_carry(*hub);
    key_memory_saver_start(hub->savers, [h = hub.get()] { deck_keys_carry(*h); });
    // ---- settings files and their starters (1 to 16) ----
    // 1 OBS Studio, "obs.json".
    if (hub->obs) obs_start(hub->obs, data / "obs.json", ex);
    // 2 Streamer.bot, "streamerbot.json".
    if (hub->streamerbot) streamerbot_start(hub->streamerbot, data / "streamerbot.json", ex);
    // 3 Home Assistant, "homeassistant.json".
    if (hub->homeassistant) ha_start(hub->homeassistant, data / "homeassistant.json", ex);
    // 4 VTube Studio, "vtubestudio.json".
    if (hub->vtubestudio) vts_start(hub->vtubestudio, data / "vtubestudio.json", ex);
    // 5 Streamlabs Desktop, "streamlabs.json".
    if (hub->streamlabs) streamlabs_start(hub->streamlabs, data / "streamlabs.json", ex);
    // 6 MIDI, "midi.json", and the "midi" thread.
    if (hub->midi) midi_start(hub->midi, data / "midi.json");
    // 7 OSC input, "osc-in.json".
    if (hub->osc) osc_start(hub->osc, data / "osc-in.json", ex);
    // 8 the lights, "lights.json".
    if (hub->lights) lights_start(hub->lights, data / "lights.json", ex);
    // 9 vMix, "vmix.json".
    if (hub->vmix) vmix_start(hub->vmix, data / "vmix.json", ex);
    // 10 REAPER, "reaper.json".
    if (hub->reaper) reaper_start(hub->reaper, data / "reaper.json", ex);
    // 11 Meld Studio, "meld.json".
    if (hub->meld) meld_start(hub->meld, data / "meld.json", ex);
    // 12 Firebot.
    if (hub->firebot) firebot_start(hub->firebot, data / "firebot.json", ex);
    // 13 Mix It Up.
    if (hub->mixitup) mixitup_start(hub->mixitup, data / "mixitup.json", ex);
    // 14 GoXLR Utility, "goxlr.json".
    if (hub->goxlr) goxlr_start(hub->goxlr, data / "goxlr.json", ex);
    // 15 TeamSpeak, "teamspeak.json".
    if (hub->teamspeak) teamspeak_start(hub->teamspeak, data / "teamspeak.json", ex);
    // 16 the calendars, "calendars.json".
    if (hub->calendar) calendar_start(*hub->calendar, data / "calendars.json");

    // 17 the calendar task.
    if (hub->calendar) asio::co_spawn(ex, calendar_task(hub->calendar, hub), asio::detached);
    // 18 the Mackie Control link, when the added list holds "mackie". The
    // chosen list is read only at 35, so until then the default list speaks:
    // the link starts when the deck holds an "mcu." verb.
    if (hub->mcu) {
        mcu_load(*hub->mcu, data / "mackie.json");
        if (mackie_added(*hub)) mcu_start(hub->mcu);
    }
    // 19 "twitch.json".
    if (hub->twitch) twitch_start(hub->twitch, data / "twitch.json", ex);

    // ---- background readers (20 to 31): `start_readers`, once the surface port listens ----
    // 32 PC sound.
    if (hub->sound) thread_or_exit([&] { sound_thread_start(hub->sound, hub); });
    // 33 the soundboard: "soundboard.json", its sounds folder, its names, its keeper.
    if (hub->soundboard) thread_or_exit([&] { soundboard_start(hub->soundboard, data); });

    // ---- the user's own records (34 to 37) ----
    // 34 the export folder: --export-dir, or none (exports go to Downloads).
    hub->exports.with([&](ExportPlaces& e) { e.folder = run.export_dir; });
    // 35 the chosen integrations.
    integrations_load(*hub, data / "integrations.json");
    // 36 the saved values, and their saver thread.
    vars_restore(hub->state, data / "values.json", hub->savers);
    // 37 the seen marker.
    seen_marker_load(*hub, data / "morvik.json");
}

void start_readers(const std::shared_ptr<IntegrationHub>& hub, asio::any_io_executor ex) {
    // Each works only while the deck names its keys.
    // 20 now playing.
    media_start(hub);
    // 21 web values.
    asio::co_spawn(ex, web_values_task(hub), asio::detached);
    // 22 the clock.
    clock_start(hub);
    // 23 the buttons' timers.
    asio::co_spawn(ex, timers_task(hub), asio::detached);
    // 24 NVIDIA Broadcast: reads only while the deck mentions "nvb.".
    if (hub->nvb) asio::co_spawn(ex, nvb_poll_task(hub), asio::detached);
    // 25 X-Plane.
    asio::co_spawn(ex, xplane_task(hub), asio::detached);
    // 26 Elite Dangerous.
    asio::co_spawn(ex, elite_poll_task(hub), asio::detached);
    // 27 iRacing.
    asio::co_spawn(ex, iracing_task(hub), asio::detached);
    // 28 Assetto Corsa Competizione.
    asio::co_spawn(ex, acc_poll_task(hub), asio::detached);
    // 29 webcams.
    asio::co_spawn(ex, webcam_watcher(hub), asio::detached);
    // 30 running apps.
    asio::co_spawn(ex, running_watcher(hub), asio::detached);
    // 31 statistics.
    stats_start(hub);
}

}  // namespace morvik
