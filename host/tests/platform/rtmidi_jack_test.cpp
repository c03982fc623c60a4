#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/text.hpp"
#include "integrations/midi/client.hpp"
#include "integrations/midi/settings.hpp"
#include "integrations/midi/verbs.hpp"
#include "platform/midi_ports.hpp"
#include "support/eventually.hpp"
#include "support/jack_server.hpp"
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

}  // namespace
}  // namespace morvik
