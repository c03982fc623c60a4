/*
 * Ties the integrations to the rest of the host at start-up. Each module adds its row to one table
 * of verb families, which is built on first use and then only read; the router looks up a verb's
 * row there to run it. The install step also gives the hub a list of entries that make the
 * integrations' handles and tell whether they are set up, and gives the page compile its check for
 * verbs. A new integration therefore needs its line in the table and, if it keeps a handle in the
 * hub, an entry in the list.
 */
#include "router/verb_table.hpp"

#include "integrations/obs/verbs.hpp"
#include "hub/hub.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/meld/verbs.hpp"
#include "integrations/calendar/verbs.hpp"
#include "integrations/elite/verbs.hpp"
#include "integrations/iracing/verbs.hpp"
#include "integrations/xplane/verbs.hpp"
#include "integrations/firebot/settings.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "integrations/homeassistant/verbs.hpp"
#include "integrations/lights/settings.hpp"
#include "integrations/lights/verbs.hpp"
#include "integrations/goxlr/settings.hpp"
#include "integrations/goxlr/verbs.hpp"
#include "integrations/nvbroadcast/settings.hpp"
#include "integrations/nvbroadcast/verbs.hpp"
#include "integrations/reaper/settings.hpp"
#include "integrations/reaper/verbs.hpp"
#include "integrations/teamspeak/settings.hpp"
#include "integrations/teamspeak/verbs.hpp"
#include "integrations/vmix/settings.hpp"
#include "integrations/vmix/verbs.hpp"
#include "integrations/firebot/verbs.hpp"
#include "integrations/mixitup/settings.hpp"
#include "integrations/mixitup/verbs.hpp"
#include "integrations/mcu/client.hpp"
#include "integrations/mcu/verbs.hpp"
#include "integrations/midi/client.hpp"
#include "integrations/midi/verbs.hpp"
#include "integrations/osc/client.hpp"
#include "integrations/osc/verbs.hpp"
#include "platform/midi_ports.hpp"
#include "integrations/sound/client.hpp"
#include "integrations/sound/verbs.hpp"
#include "integrations/soundboard/settings.hpp"
#include "integrations/soundboard/verbs.hpp"
#include "integrations/streamerbot/settings.hpp"
#include "integrations/streamerbot/verbs.hpp"
#include "integrations/streamlabs/settings.hpp"
#include "integrations/streamlabs/verbs.hpp"
#include "integrations/twitch/settings.hpp"
#include "integrations/twitch/verbs.hpp"
#include "integrations/vtubestudio/settings.hpp"
#include "integrations/vtubestudio/verbs.hpp"
#include "pages/compile.hpp"
#include "pc/pc_verbs.hpp"
#include "pc/system.hpp"
#include "router/action_text.hpp"
#include "router/timers.hpp"

namespace morvik {

namespace {

// Shortcuts and macros of a Mac: known ids, never run here.
boost::asio::awaitable<VerbResult> mac_verb_run(std::shared_ptr<IntegrationHub>, std::string, Json) {
    // Reached through the family's row like other verbs, so the answer is the Mac text; without a
    // row the router would answer with its general text for verbs it can't run.
    co_return std::unexpected(error_from_text(kMacVerbText));
}

void mac_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    // Refuses whatever the settings are, so the check of a step gives the same text as running it
    // would.
    row.check = [](std::string_view, const Json&) -> std::optional<std::string> { return std::string(kMacVerbText); };
    row.run = mac_verb_run;
    table.add(RouterFamily::Mac, std::move(row));
}

// One line per module that runs a family of verbs.
VerbFamilyTable table_build() {
    // The table is filled here and returned whole. A family whose line is missing has no row, and
    // the router then refuses its verbs as not runnable.
    VerbFamilyTable table;
    pc_verb_families(table);
    timer_verb_family(table);
    obs_verb_family(table);
    mac_verb_family(table);
    meld_verb_family(table);
    streamerbot_verb_family(table);
    ha_verb_family(table);
    light_verb_family(table);
    vts_verb_family(table);
    streamlabs_verb_family(table);
    vmix_verb_family(table);
    reaper_verb_family(table);
    osc_verb_family(table);
    midi_verb_family(table);
    mcu_verb_family(table);
    firebot_verb_family(table);
    mixitup_verb_family(table);
    goxlr_verb_family(table);
    teamspeak_verb_family(table);
    nvb_verb_family(table);
    sound_verb_family(table);
    soundboard_verb_family(table);
    twitch_verb_family(table);
    calendar_verb_family(table);
    elite_verb_family(table);
    iracing_verb_family(table);
    xplane_verb_family(table);
    return table;
}

// The pairs below follow one pattern: one function puts a new handle into the hub, the other tells
// whether its settings are present. The second tests the handle first, so a hub whose handle has
// not been made counts as not set up instead of reading through null.
void vmix_handle_make(IntegrationHub& hub) { hub.vmix = vmix_new(hub.state); }
bool vmix_set_up(IntegrationHub& hub) { return hub.vmix && hub.vmix->settings.present(); }
void reaper_handle_make(IntegrationHub& hub) { hub.reaper = reaper_new(hub.state); }
bool reaper_set_up(IntegrationHub& hub) { return hub.reaper && hub.reaper->settings.present(); }
void goxlr_handle_make(IntegrationHub& hub) { hub.goxlr = goxlr_new(hub.state); }
bool goxlr_set_up(IntegrationHub& hub) { return hub.goxlr && hub.goxlr->settings.present(); }
void teamspeak_handle_make(IntegrationHub& hub) { hub.teamspeak = teamspeak_new(hub.state); }
bool teamspeak_set_up(IntegrationHub& hub) { return hub.teamspeak && hub.teamspeak->settings.present(); }
// Unlike its neighbours, this handle is not given the state tree.
void nvb_handle_make(IntegrationHub& hub) { hub.nvb = nvb_new(); }
void firebot_handle_make(IntegrationHub& hub) { hub.firebot = firebot_new(hub.state); }
bool firebot_set_up(IntegrationHub& hub) { return hub.firebot && hub.firebot->settings.present(); }
void mixitup_handle_make(IntegrationHub& hub) { hub.mixitup = mixitup_new(hub.state); }
bool mixitup_set_up(IntegrationHub& hub) { return hub.mixitup && hub.mixitup->settings.present(); }

// MIDI and Mackie Control share the PC's one MIDI port library.
std::shared_ptr<MidiPorts> midi_ports_of_pc() {
    // Made on the first call and kept until the program ends. C++ runs the initialiser of a local
    // static once even when two threads arrive together, so both users get the same object.
    static const std::shared_ptr<MidiPorts> ports = rtmidi_ports();
    return ports;
}
void midi_handle_make(IntegrationHub& hub) { hub.midi = midi_new(hub.state, midi_ports_of_pc()); }
bool midi_set_up(IntegrationHub& hub) {
    // Set up means that the list holds at least one name; a handle with an empty list does not
    // count.
    return hub.midi && hub.midi->listen.with([](const auto& names) { return !names.empty(); });
}
void osc_handle_make(IntegrationHub& hub) { hub.osc = osc_new(hub.state); }
bool osc_set_up(IntegrationHub& hub) {
    // A missing port and port 0 both count as not set up.
    return hub.osc && hub.osc->settings.with([](const osc::Settings& s) { return s.port.value_or(0) != 0; });
}
// Passes the same port object as midi_handle_make; a second rtmidi_ports() call here would break
// the sharing.
void mcu_handle_make(IntegrationHub& hub) { hub.mcu = mcu_new(hub.state, midi_ports_of_pc()); }

// The handles over this PC's own sound system.
void sound_handle_make(IntegrationHub& hub) { hub.sound = sound_new(hub.state, pulse_sound_endpoints()); }
void soundboard_handle_make(IntegrationHub& hub) { hub.soundboard = soundboard_new(hub.state, pulse_audio_output()); }

// What the compile asks of a verb that is neither the engine's nor a page
// move: the PC's own verbs are checked by PC control, the router's by their
// family's row.
std::optional<std::string> compile_verb_check(std::string_view verb, const Json& settings) {
    // The PC's own verbs are sorted out first, since their check answers with a result rather than
    // an optional text. Its error message becomes the text, and success becomes none, which is how
    // the compile reads "no problem".
    if (is_system_verb(verb)) {
        if (auto checked = system_verb_check(verb, settings); !checked) return checked.error().message();
        return std::nullopt;
    }
    return check_action_settings(verb, settings);
}

}  // namespace

const VerbFamilyTable& verb_families() {
    // Being const, the table takes no further rows once built, and it lives until the program
    // ends, so the row pointer the router takes from it stays valid while a verb runs.
    static const VerbFamilyTable table = table_build();
    return table;
}

// Builds the table now rather than at the first verb, unless an earlier call already has. In the
// entries written out here, the first field makes the handle, the second is its name and the third
// tells whether it is set up; a null third field marks an integration that has no such question to
// answer.
void verb_families_install() {
    (void)verb_families();
    // The integrations' handles, in the hub's order.
    hub_integrations_install({
        obs_hub_entry(),
        streamerbot_hub_entry(),
        ha_hub_entry(),
        vts_hub_entry(),
        streamlabs_hub_entry(),
        {midi_handle_make, "midi", midi_set_up},
        {osc_handle_make, "osc", osc_set_up},
        lights_hub_entry(),
        {vmix_handle_make, "vmix", vmix_set_up},
        {reaper_handle_make, "reaper", reaper_set_up},
        {meld_hub_make, "meld", meld_hub_set_up},
        {firebot_handle_make, "firebot", firebot_set_up},
        {mixitup_handle_make, "mixitup", mixitup_set_up},
        {goxlr_handle_make, "goxlr", goxlr_set_up},
        {mcu_handle_make, "mackie", nullptr},  // never counted as set up
        {teamspeak_handle_make, "teamspeak", teamspeak_set_up},
        {xplane_hub_make, "xplane", nullptr},  // nothing to set up
        {sound_handle_make, "sound", nullptr},
        {soundboard_handle_make, "soundboard", nullptr},
        twitch_hub_entry(),
        {nvb_handle_make, "nvbroadcast", nullptr},  // nothing to set up
        {calendar_hub_make, "calendar", nullptr},  // never counted as set up
    });
    // The compile receives the check as a function, so both kinds of verb, the PC's own and the
    // router's, reach it through this one call.
    compile_verb_check_install(compile_verb_check);
}

}  // namespace morvik
