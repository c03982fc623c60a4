#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/text.hpp"
#include "integrations/midi/client.hpp"
#include "integrations/midi/settings.hpp"
#include "integrations/midi/verbs.hpp"
#include "platform/midi_ports.hpp"
#include "support/eventually.hpp"
#include "support/jack_server.hpp"
#include "support/log_capture.hpp"
#include "support/peers/jack_midi_client.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;

std::string tool(const char* program) { return test::JackServer::tool(program); }

// A JACK server of its own for this test's clients.
struct JackRig : ::testing::Test {
    std::unique_ptr<test::JackServer> server;

    void SetUp() override {
        if (!test::JackServer::installed()) GTEST_SKIP() << "JACK is not installed";
        server = std::make_unique<test::JackServer>("morvik-test-midi");
        if (server->ready()) return;
        // A registry filled by servers that others killed without a clean
        // stop is the machine's state, not this code's fault.
        if (server->registry_full()) GTEST_SKIP() << "JACK's server registry is full: " << server->why();
        FAIL() << "the JACK server did not start: " << server->why();
    }
};

TEST_F(JackRig, SendReachesAJackPortAndAListenedPortSetsKeys) {
    // jack_midi_dump prints what its port receives; its output goes to the
    // stream the test reads.
    test::RunningProcess dump({"/bin/sh", "-c", "exec jack_midi_dump 1>&2"});
    std::shared_ptr<MidiPorts> ports = rtmidi_ports();
    ASSERT_TRUE(test::eventually(
        [&] {
            for (const auto& p : ports->outputs())
                if (p == "midi-monitor:input") return true;
            return false;
        },
        20s));

    TempDir dir;
    StateHandle state = state_handle_new();
    MidiPtr h = midi_new(state, ports);
    midi_start(h, dir.path() / "midi.json");
    const Json note = Json::parse(R"({"port":"midi-monitor:input","channel":1,"number":60,"value":100})");
    auto sent = run_for_result(midi_run_verb(h, note));
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_TRUE(dump.wait_for_err("90 3c 64", 20s)) << dump.err();
    Json program = Json::parse(R"({"port":"midi-monitor:input","channel":2,"number":5,"value":300,"message":"program"})");
    auto changed = run_for_result(midi_run_verb(h, program));
    ASSERT_TRUE(changed) << changed.error().display();
    EXPECT_TRUE(dump.wait_for_err("c1 05", 20s)) << dump.err();

    Json nowhere = note;
    nowhere["port"] = "no-such:port";
    auto missing = run_for_result(midi_run_verb(h, nowhere));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), error_from_text("no MIDI port named no-such:port"));

    // A sequencer's notes into a listened port become keys.
    test::RunningProcess seq({tool("jack_midiseq"), "morvik_seq", "24000", "0", "60", "2000"});
    ASSERT_TRUE(test::eventually(
        [&] {
            for (const auto& p : ports->inputs())
                if (p == "morvik_seq:out") return true;
            return false;
        },
        20s));
    ASSERT_TRUE(midi_listen_set(*h, {"morvik_seq:out"}));
    ASSERT_TRUE(test::eventually(
        [&] {
            auto t = state->lock();
            const Json* v = state_get(*t, "midi.ch.1.note.60");
            return v && v->is_boolean();
        },
        20s));
    EXPECT_EQ(h->status->copy()["morvik_seq:out"], "listening");

    // Dropping the channel ends the "midi" thread, which closes its JACK
    // clients; the test ends only once they are gone, so no library thread
    // outlives it.
    h->sender.set(nullptr);
    EXPECT_TRUE(test::eventually(
        [&] { return test::run_process({tool("jack_lsp")}, 5s).out.find("Morvik Deck") == std::string::npos; }, 20s));
}

// Ports are listed through one client that stays open, not a client opened
// and closed for every look; the open one still sees ports that come and go.
TEST_F(JackRig, PortsAreListedThroughOneClientThatStaysOpen) {
    test::JackMidiClient watcher("test-watch");
    ASSERT_TRUE(watcher.ready()) << watcher.error();
    std::shared_ptr<MidiPorts> ports = rtmidi_ports();
    auto listed = [&](const std::string& name) {
        auto inputs = ports->inputs_listed();
        return inputs && std::ranges::find(*inputs, name) != inputs->end();
    };
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(ports->outputs_listed());
        ASSERT_TRUE(listed("test-watch:out"));
    }
    {
        test::JackMidiClient late("test-late");
        ASSERT_TRUE(late.ready()) << late.error();
        EXPECT_TRUE(listed("test-late:out"));
    }
    EXPECT_TRUE(test::eventually([&] { return !listed("test-late:out"); }, 5s));
    // The server tells every client of a new one; a moment more lets any
    // further one show.
    ASSERT_TRUE(test::eventually([&] { return watcher.clients_registered("Morvik Deck") > 0; }, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(watcher.clients_registered("Morvik Deck"), 1u);

    // Closed, the next look opens it again.
    ports->close();
    EXPECT_TRUE(listed("test-watch:out"));
    EXPECT_TRUE(test::eventually([&] { return watcher.clients_registered("Morvik Deck") == 2; }, 5s));
    ports->close();
}

// The "midi" thread over the test's JACK server, listening to one port.
struct ListeningRig : JackRig {
    TempDir dir;
    StateHandle state = state_handle_new();
    MidiPtr h;
    std::unique_ptr<test::JackMidiClient> source;

    void SetUp() override {
        JackRig::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        plug();
        h = midi_new(state, rtmidi_ports());
        midi_start(h, dir.path() / "midi.json");
        ASSERT_TRUE(midi_listen_set(*h, {source->out_port()}));
        ASSERT_TRUE(status_becomes("listening")) << status();
    }
    void TearDown() override {
        if (!h) return;
        // The "midi" thread closes its JACK clients as it ends; the test
        // ends once they are gone, so no library thread outlives it.
        h->sender.set(nullptr);
        EXPECT_TRUE(test::eventually(
            [&] { return test::run_process({tool("jack_lsp")}, 5s).out.find("Morvik Deck") == std::string::npos; },
            20s));
    }
    // The controller, as a program with one output port "test-keys:out".
    void plug() {
        source = std::make_unique<test::JackMidiClient>("test-keys");
        ASSERT_TRUE(source->ready()) << source->error();
        ASSERT_EQ(source->out_port(), "test-keys:out");
    }
    std::string status() { return h->status->copy()["test-keys:out"]; }
    bool status_becomes(const std::string& text) {
        return test::eventually([&] { return status() == text; }, 20s);
    }
    Json key(const std::string& name) {
        auto t = state->lock();
        const Json* v = state_get(*t, name);
        return v ? *v : Json();
    }
    // Sends a note-on of `note` to the controller's input through the verb,
    // as a tile does; whether the verb took it and the controller got it.
    bool reaches_controller(uint8_t note) {
        Json verb{{"port", source->in_port()}, {"channel", 1}, {"number", note}, {"value", 100}};
        auto sent = run_for_result(midi_run_verb(h, verb));
        if (!sent) ADD_FAILURE() << sent.error().display();
        return sent && source->wait_for({0x90, note, 100}) >= 0;
    }
    // Sends a note-on of `note` until its key shows it (the port may still
    // be joining); whether it did within 20 seconds.
    bool heard(uint8_t note) {
        const std::string name = "midi.ch.1.note." + std::to_string(note);
        return test::eventually(
            [&] {
                source->send({0x90, note, 100});
                return key(name) == true;
            },
            20s);
    }
};

TEST_F(ListeningRig, ACutShortSysexCostsOnlyThatMessage) {
    // A SysEx whose end never comes, then notes: each note is heard.
    source->send({0xF0, 0x7D, 0x01});
    for (uint8_t n = 0; n < 16; ++n) source->send({0x90, n, 100});
    ASSERT_TRUE(test::eventually([&] { return key("midi.ch.1.note.15") == true; }, 20s));
    for (uint8_t n = 0; n < 16; ++n) EXPECT_EQ(key("midi.ch.1.note." + std::to_string(n)), true) << int(n);
    // A whole SysEx (dropped, as the input asks) leaves the next message whole.
    source->send({0xF0, 0x7D, 0x01, 0xF7});
    source->send({0xB2, 7, 99});
    ASSERT_TRUE(test::eventually([&] { return key("midi.ch.3.cc.7") == 99u; }, 20s));
}

TEST_F(ListeningRig, APortThatGoesAwayAndComesBackIsHeardAgain) {
    LogCapture logs;
    source.reset();
    ASSERT_TRUE(status_becomes("not plugged in")) << status();
    EXPECT_EQ(logs.matching("[midi] test-keys:out went away").size(), 1u);

    plug();
    ASSERT_TRUE(status_becomes("listening")) << status();
    EXPECT_TRUE(heard(61));
    EXPECT_EQ(logs.matching("[midi] test-keys:out is back").size(), 1u);
    EXPECT_EQ(logs.matching("[midi] test-keys:out went away").size(), 1u);
}

TEST_F(ListeningRig, AServerThatDiesAndComesBackIsFollowed) {
    LogCapture logs;
    ASSERT_TRUE(heard(60));
    ASSERT_TRUE(reaches_controller(70));
    server->kill();
    ASSERT_TRUE(status_becomes("the MIDI server is not running")) << status();
    // A second scan (3 s on) with the server still away says nothing more.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(logs.matching("[midi] the MIDI server went away").size(), 1u);
    // libjack's complaints on each try reach the log once per text.
    std::vector<std::string> said = logs.matching("JACK says: ");
    std::sort(said.begin(), said.end());
    EXPECT_EQ(std::adjacent_find(said.begin(), said.end()), said.end());

    source.reset();  // its client died with the server
    ASSERT_TRUE(server->start_again()) << server->why();
    plug();
    ASSERT_TRUE(status_becomes("listening")) << status();
    EXPECT_TRUE(heard(62));
    EXPECT_EQ(logs.matching("[midi] the MIDI server is back").size(), 1u);
    // A message sent after the server came back goes out on a new connection.
    EXPECT_TRUE(reaches_controller(71));
}

TEST(RtMidiWithoutAServer, ListsNothingAndOpeningFailsWithTheLibrarysText) {
    setenv("JACK_DEFAULT_SERVER", ("morvik-none-" + random_hex(6)).c_str(), 1);
    if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has an ALSA sequencer";
    std::shared_ptr<MidiPorts> ports = rtmidi_ports();
    EXPECT_TRUE(ports->outputs().empty());
    EXPECT_TRUE(ports->inputs().empty());
    auto opened = ports->open_output("x:y", "Morvik Deck");
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().message().empty());
}

// Two test runs on one machine, the first with its server down for a
// moment (killed, to be started again): the second never takes the first's
// name, and each run's clients reach only its own server.
TEST(JackTestServers, TwoRunsAtOnceNeverShareAServer) {
    if (!test::JackServer::installed()) GTEST_SKIP() << "JACK is not installed";
    test::JackServer first("morvik-test-share");
    if (!first.ready() && first.registry_full()) GTEST_SKIP() << "JACK's server registry is full: " << first.why();
    ASSERT_TRUE(first.ready()) << first.why();
    first.kill();
    test::JackServer second("morvik-test-share");
    ASSERT_TRUE(second.ready()) << second.why();
    EXPECT_NE(second.name(), first.name());
    ASSERT_TRUE(first.start_again()) << first.why();
    // Each server has its own clients: a client of the first's is no port of the second's.
    test::JackMidiClient own("share-probe", {});
    ASSERT_TRUE(own.ready()) << own.error();
    EXPECT_NE(first.ports().find("share-probe"), std::string::npos) << first.ports();
    setenv("JACK_DEFAULT_SERVER", second.name().c_str(), 1);
    EXPECT_EQ(second.ports().find("share-probe"), std::string::npos) << second.ports();
}

}  // namespace
}  // namespace morvik
