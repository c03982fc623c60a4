// The real host stopped while its peers keep it busy: a MIDI input hearing
// note-ons as fast as a short JACK cycle carries them and a Mackie Control
// link whose DAW moves faders without pause; then every integration the
// tests can stand in for at once. Every stop by SIGINT or SIGTERM ends with 0
// within 2 s, and the host's JACK clients are closed on the way out, not left
// for the server to find dead. A JACK server frozen under the host holds
// Ctrl-C no longer than the stop's deadline. And every press answered as
// done while Ctrl-C comes is read back by the next host.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "support/busy_peers.hpp"
#include "support/fake_engine.hpp"
#include "support/jack_server.hpp"
#include "support/jack_stop_rig.hpp"
#include "support/press_flood.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace morvik::test {
namespace {

using namespace std::chrono_literals;

// Starts the host on `peers` `rounds` times and stops each run by the
// signals in turn once it is joined to every peer.
void stop_runs(BusyPeers::Kind kind, const std::vector<int>& signals, int rounds) {
    if (!JackServer::installed()) GTEST_SKIP() << "JACK is not installed";
    BusyPeers peers(kind);
    ASSERT_EQ(peers.why_not(), "");
    TempDir tmp;
    FakeEngine engine;
    peers.write(tmp.path() / "data");
    for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
        const BusyPeers::Marks before = peers.marks();
        HostUnderTest host = host_start(tmp.path(), engine.url(), peers.deck(), peers.env(), 20s);
        ASSERT_NE(host.port, 0) << host.process->err();
        ASSERT_EQ(peers.wait_busy(before, 30s), "") << "round " << round << ": " << host.process->err();
        if (std::vector<std::string> act = peers.loop_sound_act(); !act.empty()) {
            act.insert(act.begin(), surface_bin());
            act.insert(act.end(), {"--host", "127.0.0.1:" + std::to_string(host.port)});
            ProcessResult looped = run_process(act);
            EXPECT_EQ(looped.status, 0) << looped.out << looped.err;
            std::this_thread::sleep_for(300ms);
        }
        const int sig = signals[static_cast<size_t>(round) % signals.size()];
        const auto t0 = std::chrono::steady_clock::now();
        host.process->signal(sig);
        ProcessResult r = host.process->finish(20s);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r.status, 0) << "round " << round << ", signal " << sig << ": " << r.err;
        EXPECT_LT(took, 2s) << "round " << round << ", signal " << sig;
        // Closing a client takes its ports off the server before the close
        // returns, so a host that closed its clients has no port joined to
        // the keyboard or the DAW once it has ended. One that left them open
        // is still joined until the server finds its clients dead. (The
        // server's log is no judge: it prints the cycles before the close
        // late on a loaded machine.)
        EXPECT_EQ(peers.host_joins(), 0u) << "round " << round << ": a JACK client of the host was left open";
        // The next host starts a moment later, as a user's restart would:
        // hosts back to back on a loaded machine have hung in JACK's calls.
        std::this_thread::sleep_for(350ms);
    }
}

TEST(StopE2e, CtrlCDuringMidiAndMackieFloodsEndsCleanly) {
    stop_runs(BusyPeers::Kind::jack, {SIGINT}, 20);
}

TEST(StopE2e, SigtermDuringMidiAndMackieFloodsEndsCleanly) {
    stop_runs(BusyPeers::Kind::jack, {SIGTERM}, 20);
}

// A JACK server that stops answering does not hold the stop: with the
// host's MIDI input looking for a port that is not there and its Mackie
// Control link joined to a DAW, the server frozen 2 s after the host
// listens (or before it starts), then Ctrl-C (twice, once): the host names
// what it could not end, ends with 0 within 5 s, and the count a button set
// just before is read back by the next host.
TEST(StopE2e, AFrozenJackServerDoesNotHoldCtrlC) {
    JackStopRig rig;
    if (!JackServer::installed()) GTEST_SKIP() << rig.why_not();
    ASSERT_EQ(rig.why_not(), "");
    using Freeze = JackStopRig::Freeze;
    const std::string held = " did not end within 3 s: the JACK server is not answering; ending anyway";
    const Freeze rounds[] = {Freeze::after_listening, Freeze::after_listening, Freeze::before_start};
    for (size_t round = 0; round < std::size(rounds) && !::testing::Test::HasFailure(); ++round) {
        const long before = rig.presses();
        // The last round's user presses Ctrl-C again while the host stops.
        JackStopRig::Stop stop = rig.round(rounds[round], round + 1 == std::size(rounds) ? 2 : 1);
        ASSERT_TRUE(stop.listened) << "round " << round << ": " << stop.err;
        EXPECT_EQ(stop.kept, round == 0 ? -1 : before) << "round " << round << ": " << stop.err;
        EXPECT_EQ(stop.status, 0) << "round " << round << ": " << stop.err;
        EXPECT_LT(stop.took, 5s) << "round " << round << ": " << stop.err;
        EXPECT_NE(stop.err.find("[host] shutting down (Ctrl-C)"), std::string::npos) << stop.err;
        if (rounds[round] == Freeze::after_listening) {
            EXPECT_TRUE(stop.joined) << "round " << round << ": " << stop.err;
            EXPECT_NE(stop.err.find("[host] the Mackie Control link" + held), std::string::npos) << stop.err;
        } else {
            // Frozen from the start, both wait on the server for good.
            EXPECT_NE(stop.err.find("[host] the MIDI reader" + held), std::string::npos) << stop.err;
            EXPECT_NE(stop.err.find("[host] the Mackie Control link" + held), std::string::npos) << stop.err;
        }
    }
    // The server answering again, the last stop's count is there and the
    // stop takes no deadline.
    const long before = rig.presses();
    JackStopRig::Stop healthy = rig.round(Freeze::never);
    EXPECT_TRUE(healthy.joined) << healthy.err;
    EXPECT_EQ(healthy.kept, before) << healthy.err;
    EXPECT_EQ(healthy.status, 0) << healthy.err;
    EXPECT_LT(healthy.took, 2s) << healthy.err;
    EXPECT_EQ(healthy.err.find("did not end within"), std::string::npos) << healthy.err;
}

// Every faked integration connected and busy at once, stopped a few times,
// by each signal in turn.
TEST(StopE2e, EveryFakedIntegrationBusyThenStopped) {
    stop_runs(BusyPeers::Kind::all, {SIGINT, SIGTERM}, 4);
}


// var.count as the host on `port` shows it (0 when it has none).
long stop_saves_count(std::uint16_t port) {
    ProcessResult r = run_process({surface_bin(), "state", "var.", "--host", "127.0.0.1:" + std::to_string(port)});
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex(R"(var\.count = ([0-9]+))"))) return std::stol(m[1]);
    return 0;
}

// What the host answered is what it keeps: four surfaces press a button
// that adds 1 to a variable, each waiting for its answer, and Ctrl-C comes
// in the middle of the flood. Every press answered as done is read back by
// the next host; the presses after the stop began are refused with the
// host's "stopping" text, not answered as done and then lost.
TEST(StopE2e, EveryPressAnsweredThroughCtrlCIsReadBackByTheNextHost) {
    TempDir tmp;
    FakeEngine engine;
    const std::string deck = counting_deck();
    constexpr int kRounds = 4;
    long refused = 0;
    for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
        HostUnderTest host = host_start(tmp.path(), engine.url(), deck, {}, 20s);
        ASSERT_NE(host.port, 0) << host.process->err();
        const long before = stop_saves_count(host.port);
        PressFlood flood(host.port, 4, "count");
        // The flood under way, then Ctrl-C in the middle of it.
        for (auto end = std::chrono::steady_clock::now() + 5s; flood.done() < 200;) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << host.process->err();
            std::this_thread::sleep_for(10ms);
        }
        host.process->signal(SIGINT);
        ProcessResult r = host.process->finish(10s);
        flood.join();
        EXPECT_EQ(r.status, 0) << r.err;
        const PressCounts got = flood.counts();
        EXPECT_EQ(got.failed, 0) << r.err;
        refused += got.refused;

        HostUnderTest next = host_start(tmp.path(), engine.url(), deck, {}, 20s);
        ASSERT_NE(next.port, 0) << next.process->err();
        const long kept = stop_saves_count(next.port) - before;
        // Every press answered as done is kept; a press the host went away
        // from without an answer (one a surface at most) may be kept too.
        EXPECT_GE(kept, got.done) << "round " << round << ": " << got.done << " answered, " << got.refused
                                  << " refused, " << got.unanswered << " unanswered\n"
                                  << r.err;
        EXPECT_LE(kept, got.done + got.unanswered) << "round " << round << "\n" << r.err;
        next.process->signal(SIGINT);
        EXPECT_EQ(next.process->finish(10s).status, 0);
    }
    // The surfaces pressing through the stop are told it is stopping.
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace morvik::test
