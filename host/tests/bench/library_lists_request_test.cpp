// The library request gathers the MIDI output ports from the MIDI thread and
// GoXLR Utility's last status before it builds: both reach their groups, and
// a MIDI thread that never answers costs the reply its 2-second wait, no
// more, with one "[midi]" line.
#include <chrono>

#include <gtest/gtest.h>

#include "bench/library_request.hpp"
#include "hub/hub.hpp"
#include "integrations/goxlr/settings.hpp"
#include "integrations/midi/client.hpp"
#include "support/fake_midi_ports.hpp"
#include "support/library_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

struct Rig {
    TempDir tmp;
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    std::shared_ptr<FakeMidiPorts> ports = std::make_shared<FakeMidiPorts>();
    Rig() {
        hub->midi = midi_new(hub->state, ports);
        midi_start(hub->midi, tmp.path() / "midi.json");
        hub->goxlr = goxlr_new(hub->state);
    }
    ~Rig() { ports->stall(false); }
    Json group(const Json& doc, std::string_view id) { return by_id(doc["groups"], id); }
};

// The request's reply, which the session sends as it is, read back.
Json library_of(IntegrationHub& hub) {
    return json_try_parse(library_request(hub, Json{{"t", "bench_library"}})).value_or(Json());
}

}  // namespace

TEST(LibraryListsRequest, MidiOutputsAndTheGoxlrStatusReachTheirGroups) {
    Rig r;
    r.ports->set_outputs({"Synth A", "Synth B"});
    r.ports->set_inputs({"Keys"});  // inputs get no row
    GoxlrStatus status;
    status.faders = {{"A", "Mic", false}, {"B", "", false}, {"C", "Game", false}, {"D", "Chat", false}};
    status.profiles = {"Podcast"};
    r.hub->goxlr->lists.set(status);
    r.hub->state->with([](StateTree& t) { state_set(t, "mcu.online", true); });

    const Json doc = library_of(*r.hub);
    const Json midi = r.group(doc, "midi");
    EXPECT_EQ(midi["note"], "");
    EXPECT_EQ(ids_of(midi["rows"]), (std::vector<std::string>{"midi_port_synth_a", "midi_port_synth_b"}));
    const Json goxlr = r.group(doc, "goxlr");
    EXPECT_EQ(goxlr["note"], "");
    EXPECT_EQ(ids_of(goxlr["rows"]), (std::vector<std::string>{"goxlr_mutes", "goxlr_profiles"}));
    EXPECT_EQ(r.group(doc, "mackie")["note"], "");

    r.hub->goxlr->lists.set(std::nullopt);  // GoXLR Utility went away
    r.ports->set_outputs({});
    const Json later = library_of(*r.hub);
    EXPECT_EQ(r.group(later, "goxlr")["rows"], Json::array());
    EXPECT_NE(r.group(later, "goxlr")["note"], "");
    EXPECT_EQ(r.group(later, "midi")["rows"], Json::array());
}

TEST(LibraryListsRequest, ASilentMidiThreadCostsTwoSecondsAndOneLine) {
    Rig r;
    r.ports->set_outputs({"Synth A"});
    r.ports->stall(true);  // a driver stuck in its listing
    LogCapture logs;
    const auto t0 = std::chrono::steady_clock::now();
    const Json doc = library_of(*r.hub);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 20s);
    const Json midi = r.group(doc, "midi");
    EXPECT_EQ(midi["rows"], Json::array());
    EXPECT_EQ(midi["note"],
              "This PC has no MIDI ports yet. Plug in a device, or add a virtual port to reach a program on this PC "
              "(its gear explains how).");
    EXPECT_EQ(logs.matching("[midi] ").size(), 1u);
    EXPECT_EQ(logs.matching("[midi] the MIDI thread didn't answer within 2 seconds").size(), 1u);
    EXPECT_EQ(r.group(doc, "mackie")["rows"].size(), 10u);  // the rest is built all the same
}
