// The MIDI and Mackie Control library groups on the real host, asked over
// the PC window's session, with a JACK server of the test's own: no MIDI
// port, then a port whose row's note button reaches it when placed and
// pressed, and a DAW that completes the Mackie Control handshake.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "support/eventually.hpp"
#include "support/host_e2e.hpp"
#include "support/library_host.hpp"
#include "support/jack_server.hpp"
#include "support/peers/jack_midi_client.hpp"
#include "support/peers/mackie_daw.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

const std::string kNoPorts =
    "This PC has no MIDI ports yet. Plug in a device, or add a virtual port to reach a program on this PC (its gear "
    "explains how).";

class MidiLibraryE2e : public LibraryHostTest {
protected:
    void with_jack() {
        if (!JackServer::installed()) GTEST_SKIP() << "JACK is not installed";
        jack = std::make_unique<JackServer>("morvik-test-midilib");
        if (!jack->ready()) {
            if (jack->registry_full()) GTEST_SKIP() << "JACK's server registry is full: " << jack->why();
            FAIL() << "the JACK server did not start: " << jack->why();
        }
    }
    void TearDown() override {
        // The host's JACK clients go before the server does.
        if (host) {
            host->signal(SIGTERM);
            (void)host->finish(20s);
        }
    }
    std::string deck_of(const Json& tiles) {
        return Json{{"schema", 2},
                    {"name", "MIDI"},
                    {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
            .dump();
    }
    ProcessResult press(const std::string& control) {
        return run_process({surface_bin(), "press", control, "--host", "127.0.0.1:" + std::to_string(port)}, 20s);
    }

    std::unique_ptr<JackServer> jack;
};

}  // namespace

TEST_F(MidiLibraryE2e, NoPortGivesTheNote) {
    // No MIDI server to reach: the library lists no port.
    setenv("JACK_DEFAULT_SERVER", ("morvik-none-" + random_hex(6)).c_str(), 1);
    start();
    const Json doc = library();
    ASSERT_TRUE(doc.is_object()) << host->err();
    const Json midi = group(doc, "midi");
    EXPECT_EQ(midi["rows"], Json::array());
    EXPECT_EQ(midi["note"], kNoPorts);
}

TEST_F(MidiLibraryE2e, APortsNoteButtonPlacedAndPressedReachesIt) {
    with_jack();
    if (IsSkipped() || HasFatalFailure()) return;
    // jack_midi_dump prints what its port "midi-monitor:input" receives.
    RunningProcess dump({"/bin/sh", "-c", "exec jack_midi_dump 1>&2"});
    ASSERT_TRUE(eventually([&] { return jack->ports().find("midi-monitor:input") != std::string::npos; }, 20s))
        << jack->ports();
    const Json note = {{"port", "midi-monitor:input"}, {"message", "note_on"}, {"channel", 1}, {"number", 60},
                       {"value", 100}};
    start(deck_of(Json::array({tile("note", 0, "midi.send", note)})));

    const Json doc = library();
    ASSERT_TRUE(doc.is_object()) << host->err();
    const Json midi = group(doc, "midi");
    EXPECT_EQ(midi["note"], "");
    const Json row = by_id(midi["rows"], "midi_port_midi_monitor_input");
    ASSERT_TRUE(row.is_object()) << midi.dump();
    EXPECT_EQ(row["name"], "midi-monitor:input");
    EXPECT_EQ(ids_of(row["items"]),
              (std::vector<std::string>{"midi_midi_monitor_input_note", "midi_midi_monitor_input_cc",
                                        "midi_midi_monitor_input_program"}));
    for (const Json& item : row["items"]) EXPECT_EQ(item["setup"], true) << item["id"];
    const Json& triggers = row["items"].at(0)["tile"]["triggers"];
    EXPECT_EQ(triggers["down"].at(0)["settings"], note);
    EXPECT_EQ(triggers["up"].at(0)["settings"]["message"], "note_off");

    // The library's settings, placed on the deck, reach the port.
    auto pressed = press("note");
    EXPECT_EQ(pressed.status, 0) << pressed.err << host->err();
    EXPECT_TRUE(dump.wait_for_err("90 3c 64", 20s)) << dump.err();
}

TEST_F(MidiLibraryE2e, ADawCompletingTheHandshakeClearsTheMackieNote) {
    with_jack();
    if (IsSkipped() || HasFatalFailure()) return;
    JackMidiClient daw("lib-daw", mackie_daw_answers);
    ASSERT_TRUE(daw.ready()) << daw.error();
    write_settings("mackie.json", {{"to_daw", daw.in_port()}, {"from_daw", daw.out_port()}});
    // A deck with an "mcu." button adds Mackie Control, which starts the link.
    start(deck_of(Json::array({tile("play", 0, "mcu.button", {{"button", "play"}})})));
    // The host confirms the DAW's answer to its query.
    ASSERT_GE(daw.wait_for(mackie_sysex(0x03, "XYZMKK1")), 0) << host->err();

    Json doc;
    ASSERT_TRUE(eventually([&] { return group(doc = library(), "mackie")["note"] == ""; }, 20s)) << doc.dump();
    const Json mackie = group(doc, "mackie");
    ASSERT_EQ(mackie["rows"].size(), 10u);
    size_t items = 0;
    for (const Json& r : mackie["rows"]) items += r["items"].size();
    EXPECT_EQ(items, 55u);
    auto state = run_process({surface_bin(), "state", "--host", "127.0.0.1:" + std::to_string(port), "mcu.online"});
    EXPECT_NE(state.out.find("mcu.online = true"), std::string::npos) << state.out << state.err;

    // The library's play button, placed and pressed, reaches the DAW.
    const Json play = by_id(mackie["rows"].at(0)["items"], "mcu_play");
    EXPECT_EQ(play["tile"]["triggers"]["down"].at(0)["settings"], Json::parse(R"({"button":"play"})"));
    auto pressed = press("play");
    EXPECT_EQ(pressed.status, 0) << pressed.err << host->err();
    EXPECT_GE(daw.wait_for({0x90, 0x5E, 0x7F}), 0);
}
