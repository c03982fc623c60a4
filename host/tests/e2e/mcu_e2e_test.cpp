// The real host as a Mackie Control surface toward a DAW: a JACK server of
// the test's own, and a JACK MIDI client standing in for the DAW that
// answers the handshake, drives the display, faders, meters and lights, and
// records what the host sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "support/eventually.hpp"
#include "support/host_e2e.hpp"
#include "support/jack_server.hpp"
#include "support/peers/jack_midi_client.hpp"
#include "support/peers/mackie_daw.hpp"
#include "support/surface_client.hpp"

namespace morvik::test {
namespace {

using namespace std::chrono_literals;

// A deck with an "mcu." verb, so the link starts at start-up.
const char* kDeck = R"({"schema":2,"name":"N","pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[
 {"id":"play","cells":{"up":[0,0,1,1]},"kind":"button",
  "triggers":{"down":[{"action":"mcu.button","settings":{"button":"play"}}]}}]}]})";

struct McuE2e : HostE2eTest {
    std::unique_ptr<JackServer> jack;
    std::unique_ptr<JackMidiClient> daw;

    void SetUp() override {
        if (!JackServer::installed()) GTEST_SKIP() << "JACK is not installed";
        jack = std::make_unique<JackServer>("morvik-test-mcu");
        if (!jack->ready()) {
            if (jack->registry_full()) GTEST_SKIP() << "JACK's server registry is full: " << jack->why();
            FAIL() << "the JACK server did not start: " << jack->why();
        }
        daw = std::make_unique<JackMidiClient>("test-daw", mackie_daw_answers);
        ASSERT_TRUE(daw->ready()) << daw->error();
    }
    void TearDown() override {
        // The host's JACK clients go before the server does.
        if (host) {
            host->signal(SIGINT);
            host_log_on_failure(host->finish(20s).err);
        }
        daw.reset();
    }
    void start_with_ports(const std::string& to_daw, const std::string& from_daw) {
        write_settings("mackie.json", Json{{"to_daw", to_daw}, {"from_daw", from_daw}});
        start(kDeck);
    }
    // The host's "mcu." keys, read as the command line prints them.
    Json keys() {
        ProcessResult r = cli({"state", "mcu."});
        Json out = Json::object();
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find(" = ");
            if (eq != std::string::npos) out[line.substr(0, eq)] = json_try_parse(line.substr(eq + 3)).value_or(Json());
        }
        return out;
    }
    bool key_becomes(const std::string& key, const Json& value, std::chrono::milliseconds limit = 20s) {
        return eventually([&] { return keys().value(key, Json("(absent)")) == value; }, limit);
    }
    // How many times the host's log holds `line`.
    size_t said(const std::string& line) {
        const std::string log = host->err();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    // Both ports joined and the handshake done: online, and the DAW has its
    // `n`th confirmation.
    void handshake(size_t n) {
        const std::string ready = "[mcu] Ready on test-daw:in. Add a Mackie Control surface on it in your DAW.";
        ASSERT_TRUE(eventually([&] { return said(ready) == n; }, 30s)) << host->err();
        ASSERT_GE(daw->wait_for(mackie_sysex(0x03, "XYZMKK1")), 0) << host->err();
        ASSERT_TRUE(key_becomes("mcu.online", true)) << keys().dump();
    }
    // `act mcu.button button=play`: whether it answered done, and its text.
    std::pair<bool, std::string> press_play() {
        ProcessResult r = cli({"act", "mcu.button", "button=play"});
        return {r.status == 0, r.out + r.err};
    }
    // Whether a press of play reaches the DAW.
    bool play_reaches_daw() {
        const size_t mark = daw->received().size();
        auto [done, text] = press_play();
        EXPECT_TRUE(done) << text;
        return daw->wait_for({0x90, 0x5E, 0x7F}, mark) >= 0;
    }
};

TEST_F(McuE2e, HandshakeKeysAndVerbsAgainstADaw) {
    start_with_ports(daw->in_port(), daw->out_port());
    ASSERT_TRUE(host->wait_for_err("[mcu] Ready on test-daw:in. Add a Mackie Control surface on it in your DAW.", 30s))
        << host->err();

    // The host asks at once; the DAW's reply is confirmed with its serial.
    ASSERT_TRUE(eventually([&] { return !daw->received().empty(); }, 20s));
    EXPECT_TRUE(mackie_is_host_query(daw->received()[0])) << midi_hex(daw->received()[0]);
    const MidiBytes confirmation = mackie_sysex(0x03, "XYZMKK1");
    ASSERT_EQ(confirmation.size(), 14u);
    ASSERT_GE(daw->wait_for(confirmation), 1) << host->err();

    // A device query is answered with the 18-byte host connection query.
    size_t mark = daw->received().size();
    daw->send({0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7});
    ASSERT_TRUE(eventually([&] { return daw->received().size() > mark; }, 20s));
    EXPECT_TRUE(mackie_is_host_query(daw->received()[mark])) << midi_hex(daw->received()[mark]);

    // The DAW's display, fader and lights reach the keys.
    MidiBytes names = mackie_sysex(0x12, std::string("\x00", 1) + "Drums  Bass");
    MidiBytes values = mackie_sysex(0x12, std::string("\x38", 1) + " -3.0");
    daw->send(names);
    daw->send(values);
    // A SysEx cut short costs only itself: the messages after it are read.
    daw->send({0xF0, 0x7D, 0x01});
    daw->send({0xE1, 0x00, 0x40});  // strip 2's fader at the middle
    daw->send({0xE8, 0x7F, 0x7F});  // the master at the top
    daw->send({0x90, 0x10, 0x7F});  // strip 1's mute light
    daw->send({0x90, 0x5E, 0x7F});  // play's light
    ASSERT_TRUE(key_becomes("mcu.ch.2.name", "Bass")) << keys().dump();
    Json k = keys();
    EXPECT_EQ(k["mcu.online"], true);
    EXPECT_EQ(k["mcu.ch.1.name"], "Drums");
    EXPECT_EQ(k["mcu.ch.1.value"], "-3.0");
    EXPECT_TRUE(k["mcu.ch.2.value"].is_null());
    EXPECT_EQ(k["mcu.ch.2.fader"], 0.5);
    EXPECT_TRUE(k["mcu.ch.1.fader"].is_null());
    EXPECT_EQ(k["mcu.master.fader"], 1.0);
    EXPECT_EQ(k["mcu.ch.1.mute"], true);
    EXPECT_EQ(k["mcu.ch.1.solo"], false);
    EXPECT_EQ(k["mcu.led.play"], true);

    // Meters: strip 3 held at full scale while the DAW keeps sending it, then
    // falling to 0 once it stops.
    std::atomic<bool> metering{true};
    std::thread meter([&] {
        while (metering) {
            daw->send({0xD0, 0x2C});
            std::this_thread::sleep_for(50ms);
        }
    });
    const bool full = key_becomes("mcu.ch.3.meter", 1.0);
    metering = false;
    meter.join();
    EXPECT_TRUE(full) << keys().dump();
    EXPECT_TRUE(key_becomes("mcu.ch.3.meter", 0.0)) << keys().dump();

    // "mcu.fader": a touch, then the pitch bend; a second move within the
    // touch sends only its pitch bend; the release follows once the moves stop.
    SurfaceClient c(port);
    c.drop_types({"patch", "meters", "keyframe", "layout", "snapshot", "pages", "deck", "avail"});
    ASSERT_TRUE(c.next());  // hello
    mark = daw->received().size();
    c.send(R"({"t":"act","verb":"mcu.fader","params":{"ch":1,"pos":0.5}})");
    c.send(R"({"t":"act","verb":"mcu.fader","params":{"ch":1,"pos":0.25}})");
    for (int replies = 0; replies < 2;) {
        auto f = c.next(20s);
        ASSERT_TRUE(f) << "no act_result";
        Json reply = json_try_parse(f->text).value_or(Json());
        if (reply.value("t", "") != "act_result") continue;
        EXPECT_EQ(reply.value("ok", false), true) << f->text;
        ++replies;
    }
    const long second_bend = daw->wait_for({0xE0, 0x00, 0x20}, mark);
    ASSERT_GE(second_bend, 0) << host->err();
    const long released = daw->wait_for({0x90, 0x68, 0x00}, static_cast<size_t>(second_bend));
    ASSERT_GT(released, second_bend) << host->err();
    std::vector<MidiBytes> got = daw->received();
    std::vector<std::string> hex;
    for (long i = static_cast<long>(mark); i <= released; ++i) hex.push_back(midi_hex(got[static_cast<size_t>(i)]));
    std::vector<std::string> expected{"90 68 7f", "e0 00 40", "e0 00 20", "90 68 00"};
    // On a starved machine the two moves can run more than 300 ms apart:
    // the first touch has then ended, and only then may a second begin.
    if (hex.size() == 6) expected = {"90 68 7f", "e0 00 40", "90 68 00", "90 68 7f", "e0 00 20", "90 68 00"};
    EXPECT_EQ(hex, expected);

    // "mcu.button" play: a press and its release.
    mark = daw->received().size();
    ProcessResult play = cli({"act", "mcu.button", "button=play"});
    EXPECT_EQ(play.status, 0) << play.out << play.err;
    const long press = daw->wait_for({0x90, 0x5E, 0x7F}, mark);
    ASSERT_GE(press, 0) << host->err();
    ASSERT_GE(daw->wait_for({0x90, 0x5E, 0x00}, static_cast<size_t>(press)), press + 1) << host->err();
}

TEST_F(McuE2e, WithoutAnOutputAPressFailsWithTheNotOnlineText) {
    start_with_ports("test-daw:nowhere", daw->out_port());
    ASSERT_TRUE(host->wait_for_err(
        "[mcu] One of the ports isn't there. Check them in Morvik Deck's Mackie Control setup.", 30s))
        << host->err();
    // The command line gets the verb's own error.
    ProcessResult act = cli({"act", "mcu.button", "button=play"});
    EXPECT_NE(act.status, 0);
    EXPECT_NE((act.out + act.err).find("the DAW is not connected: no output toward the DAW is open"), std::string::npos)
        << act.out << act.err;

    // A pressed tile shows the sentence for a DAW that never spoke.
    SurfaceClient c(port);
    c.drop_types({"patch", "meters", "keyframe", "layout", "snapshot", "pages", "deck", "avail"});
    ASSERT_TRUE(c.next());  // hello
    c.send(R"({"t":"register","caps":{"pages":1}})");
    c.send(R"({"t":"view","page_id":"main"})");
    c.send(R"({"t":"down","c":"play","ts":1})");
    std::optional<ReceivedFrame> got;
    for (;;) {
        got = c.next(20s);
        if (!got || got->text.find("\"result\"") != std::string::npos) break;
    }
    ASSERT_TRUE(got) << host->err();
    Json result = json_try_parse(got->text).value_or(Json());
    EXPECT_EQ(result["ok"], false) << got->text;
    EXPECT_EQ(result["text"],
              "Your DAW isn't talking to Morvik Deck yet. In the DAW, add a Mackie Control surface on Morvik Deck's "
              "port.");
    EXPECT_TRUE(daw->received().empty());
}

TEST_F(McuE2e, AHandshakeFloodIsAnsweredOncePerBurst) {
    start_with_ports(daw->in_port(), daw->out_port());
    handshake(1);
    const size_t mark = daw->received().size();
    const MidiBytes device_query = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7};
    const MidiBytes version_request = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x13, 0xF7};
    const MidiBytes connection_reply = mackie_sysex(0x02, "XYZMKK1\x11\x22\x33\x44");
    // About 30,000 handshake messages a second for two seconds.
    const auto t0 = std::chrono::steady_clock::now();
    size_t sent = 0;
    while (std::chrono::steady_clock::now() - t0 < 2s) {
        for (int i = 0; i < 100; ++i, sent += 3) {
            daw->send(device_query);
            daw->send(version_request);
            daw->send(connection_reply);
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(eventually([&] { return daw->pending() == 0; }, 20s));
    const auto flooded = std::chrono::steady_clock::now() - t0;
    // The host answers while it is flooded.
    EXPECT_EQ(cli({"state", "mcu.online"}).status, 0);
    std::this_thread::sleep_for(300ms);  // answers still on their way
    const size_t answers = daw->received().size() - mark;
    // Each of the three kinds at most once per 100 ms (and once more at
    // each end of the window): never one per query.
    const size_t windows = static_cast<size_t>(flooded / 100ms) + 5;
    EXPECT_LE(answers, 3 * windows) << sent << " sent";
    EXPECT_GE(answers, 3u);
    EXPECT_GT(sent, 10000u);

    // Once the burst is over a query is answered again at once.
    std::this_thread::sleep_for(150ms);
    const size_t after = daw->received().size();
    daw->send(device_query);
    EXPECT_TRUE(eventually(
        [&] {
            const auto got = daw->received();
            return std::any_of(got.begin() + static_cast<long>(after), got.end(), mackie_is_host_query);
        },
        20s))
        << host->err();
    // libjack's complaints never reach the log once per message.
    EXPECT_EQ(said("ReserveEvent"), 0u) << host->err();
}

TEST_F(McuE2e, DawPortsThatGoAndComeBackAreJoinedAgain) {
    start_with_ports(daw->in_port(), daw->out_port());
    handshake(1);
    ASSERT_TRUE(play_reaches_daw());

    // The DAW closes its ports: the status and "mcu.online" say so, and a
    // press fails rather than answering done.
    daw.reset();
    ASSERT_TRUE(host->wait_for_err(
        "[mcu] test-daw:in went away. Morvik Deck reconnects to your DAW when it comes back.", 20s))
        << host->err();
    EXPECT_TRUE(key_becomes("mcu.online", false)) << keys().dump();
    auto [done, text] = press_play();
    EXPECT_FALSE(done);
    EXPECT_NE(text.find("the DAW is not connected"), std::string::npos) << text;

    // The same ports again: joined, asked, online, and heard.
    daw = std::make_unique<JackMidiClient>("test-daw", mackie_daw_answers);
    ASSERT_TRUE(daw->ready()) << daw->error();
    handshake(2);
    EXPECT_TRUE(play_reaches_daw());
    EXPECT_EQ(said("went away"), 1u) << host->err();
}

TEST_F(McuE2e, AJackServerThatDiesAndComesBackIsFollowed) {
    start_with_ports(daw->in_port(), daw->out_port());
    handshake(1);
    jack->kill();
    const std::string away = "[mcu] The MIDI server went away. Morvik Deck reconnects to your DAW when it's back.";
    ASSERT_TRUE(host->wait_for_err(away, 20s)) << host->err();
    EXPECT_TRUE(key_becomes("mcu.online", false)) << keys().dump();
    auto [done, text] = press_play();
    EXPECT_FALSE(done);
    EXPECT_NE(text.find("the DAW is not connected"), std::string::npos) << text;

    daw.reset();  // its client died with the server
    ASSERT_TRUE(jack->start_again()) << jack->why();
    daw = std::make_unique<JackMidiClient>("test-daw", mackie_daw_answers);
    ASSERT_TRUE(daw->ready()) << daw->error();
    handshake(2);
    EXPECT_TRUE(play_reaches_daw());
    EXPECT_EQ(said(away), 1u);
    // libjack's complaints while the server was away: each text once.
    std::istringstream lines(host->err());
    std::vector<std::string> complaints;
    for (std::string line; std::getline(lines, line);)
        if (line.find("JACK says: ") != std::string::npos) complaints.push_back(line);
    std::sort(complaints.begin(), complaints.end());
    EXPECT_EQ(std::adjacent_find(complaints.begin(), complaints.end()), complaints.end()) << host->err();
}

// A patchbay that cuts the host's joins while both ports stay: the host
// joins them again, asks the DAW again (so it comes back online without
// waiting for the DAW to speak) and says so once.
TEST_F(McuE2e, APatchbayCutIsJoinedAgainAndTheDawAskedAgain) {
    start_with_ports(daw->in_port(), daw->out_port());
    handshake(1);
    const size_t mark = daw->received().size();
    daw->disconnect_all();
    ASSERT_TRUE(eventually(
        [&] {
            auto got = daw->received();
            return std::any_of(got.begin() + static_cast<long>(mark), got.end(), mackie_is_host_query);
        },
        20s))
        << host->err();
    ASSERT_GE(daw->wait_for(mackie_sysex(0x03, "XYZMKK1"), mark), 0) << host->err();
    EXPECT_TRUE(key_becomes("mcu.online", true)) << keys().dump();
    EXPECT_EQ(said("was cut and is joined again"), 1u) << host->err();
    EXPECT_TRUE(play_reaches_daw());
}

}  // namespace
}  // namespace morvik::test
