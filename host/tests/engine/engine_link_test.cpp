#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "engine/engine_direct.hpp"
#include "engine/engine_link.hpp"
#include "support/socket_probe.hpp"
#include "support/fake_engine.hpp"
#include "support/ws_test_server.hpp"
#include "support/log_capture.hpp"

using namespace morvik;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

const EngineLinkTimings kFast{20ms, 160ms, 100ms};

// A loopback port that nothing listens on.
uint16_t dead_port() {
    asio::io_context ioc;
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// The link on its own io_context (two threads), with its log captured.
struct LinkRig {
    LogCapture log;
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    StateHandle state = state_handle_new();
    EngineCommandSender tx;
    PendingEngineRequests pending;

    void start(std::string url, bool dry_run = false, EngineLinkTimings timings = kFast,
               std::shared_ptr<const StateTakeSchedule> takes = nullptr) {
        std::tie(tx, pending) =
            engine_link_spawn(ioc.get_executor(), std::move(url), state, dry_run, timings, std::move(takes));
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    ~LinkRig() {
        tx.reset();
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
    }

    // Lines that start with `head`, once at least n of them are there.
    std::vector<std::string> wait_lines(std::string_view head, size_t n = 1, std::chrono::milliseconds limit = 5s) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::vector<std::string> got;
            for (auto& l : log.lines())
                if (l.starts_with(head)) got.push_back(l);
            if (got.size() >= n || std::chrono::steady_clock::now() > until) return got;
            std::this_thread::sleep_for(2ms);
        }
    }
    bool connected() { return state_is_true(*state, "engine.connected"); }
    template <class Pred>
    bool wait_state(Pred pred, std::chrono::milliseconds limit = 5s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (state->with(pred)) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
};

Json mute(unsigned ch) { return Json{{"type", "set_mute"}, {"channel", ch}, {"muted", true}}; }

const Json kSnapshot = Json::parse(R"({
    "channels":[{"volume":1.0,"muted":true}],
    "outputs":[{},{},{},{},{},{},{},{},{}],
    "persona":[{"enabled":true,"dspVoiceId":"robot"}],
    "app":{"persona_catalog":{"v":1,"voices":[{"id":"robot","name":"Robot","kind":"dsp"}]}}})");

}  // namespace

TEST(EngineLink, ConnectsAsksForSnapshotAndMirrorsIt) {
    FakeEngine engine;
    engine.set_snapshot(kSnapshot);
    LinkRig rig;
    rig.start(engine.url());
    ASSERT_TRUE(engine.wait_frames(1));
    EXPECT_EQ(engine.frames()[0], R"({"type":"state_snapshot"})");
    ASSERT_EQ(rig.wait_lines("[engine] state snapshot applied").size(), 1u);
    EXPECT_EQ(rig.log.lines()[0], "[engine] connected to " + engine.url());
    EXPECT_TRUE(rig.connected());
    // The link's socket sends each command at once (Nagle off).
    const std::vector<int> link_sockets = test::tcp_nodelay_of_sockets(engine.port(), true);
    ASSERT_FALSE(link_sockets.empty());
    EXPECT_EQ(link_sockets, std::vector<int>(link_sockets.size(), 1));
    rig.state->with([](StateTree& t) {
        EXPECT_TRUE(t.engine_seen);
        EXPECT_TRUE(t.snapshotted);
        EXPECT_EQ(*state_get(t, "mixer.ch.0.muted"), Json(true));
        EXPECT_EQ(*state_get(t, "mixer.route.6.8.gain"), Json(0.78));
        EXPECT_EQ(*state_get(t, "persona.ch.0.voice.robot.on"), Json(true));
        EXPECT_EQ(*state_get(t, "persona.ch.0.voice_name"), Json("Robot"));
    });

    // Commands go out in order, compact with sorted members.
    ASSERT_TRUE(rig.tx.try_send(mute(0)));
    ASSERT_TRUE(rig.tx.try_send(Json{{"type", "set_volume"}, {"channel", 1u}, {"value", 1.0}}));
    ASSERT_TRUE(engine.wait_frames(3));
    EXPECT_EQ(engine.frames()[1], R"({"channel":0,"muted":true,"type":"set_mute"})");
    EXPECT_EQ(engine.frames()[2], R"({"channel":1,"type":"set_volume","value":1.0})");
    EXPECT_EQ(rig.wait_lines("[engine] ->", 2).at(0), R"([engine] -> {"channel":0,"muted":true,"type":"set_mute"})");

    // Frames that are not for the link leave it up and change nothing.
    uint64_t count = rig.state->with([](StateTree& t) { return t.change_count; });
    engine.send("not json");
    engine.send(R"({"type":"hello"})");
    engine.send(R"({"type":"state_changed"})");
    engine.send(R"({"type":5})");
    engine.send_json(Json{{"type", "state_changed"}, {"change", {{"type", "set_mute"}, {"channel", 0}, {"muted", false}}}});
    ASSERT_TRUE(rig.wait_state([](StateTree& t) { return *state_get(t, "mixer.ch.0.muted") == Json(false); }));
    EXPECT_EQ(rig.state->with([](StateTree& t) { return t.change_count; }), count + 1);
    EXPECT_TRUE(rig.connected());

    // A later, unrequested snapshot is applied and logged again; no 3 s line.
    engine.send_json(Json{{"type", "state_snapshot"}});
    EXPECT_EQ(rig.wait_lines("[engine] state snapshot applied", 2).size(), 2u);
    std::this_thread::sleep_for(kFast.snapshot_wait + 50ms);
    EXPECT_TRUE(rig.wait_lines("[engine] no state_snapshot", 1, 0ms).empty());
}

TEST(EngineLink, OldEngineGetsOneSnapshotNoticeAndCommandsStillFlow) {
    FakeEngine engine;  // never answers the snapshot request
    LinkRig rig;
    rig.start(engine.url());
    auto notice = rig.wait_lines("[engine] no state_snapshot");
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(notice[0],
              "[engine] no state_snapshot reply after 3 s -- this engine predates the state protocol (< 0.1.4). "
              "Absolute verbs work; toggles will refuse until the app updates.");
    ASSERT_TRUE(rig.tx.try_send(mute(2)));
    ASSERT_TRUE(engine.wait_frames(2));
    std::this_thread::sleep_for(3 * kFast.snapshot_wait);
    EXPECT_EQ(rig.wait_lines("[engine] no state_snapshot", 1, 0ms).size(), 1u);
    EXPECT_FALSE(rig.state->with([](StateTree& t) { return t.snapshotted; }));
}

TEST(EngineLink, BackOffDoublesToItsCap) {
    LinkRig rig;
    std::string url = "ws://127.0.0.1:" + std::to_string(dead_port());
    rig.start(url);
    auto lines = rig.wait_lines("[engine] connect failed", 7);
    ASSERT_GE(lines.size(), 7u);
    const char* delays[] = {"20", "40", "80", "160", "160", "160", "160"};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_TRUE(lines[i].ends_with(fmt::format(" (retrying in {} ms)", delays[i]))) << lines[i];
        EXPECT_TRUE(lines[i].starts_with("[engine] connect failed: Connection refused")) << lines[i];
    }
    EXPECT_FALSE(rig.connected());
}

// The link's real pace: 500 ms, doubling, up to 5000 ms.
TEST(EngineLink, RealBackOffDoublesFromHalfASecond) {
    EXPECT_EQ(EngineLinkTimings{}.backoff_max, 5000ms);
    LinkRig rig;
    rig.start("ws://127.0.0.1:" + std::to_string(dead_port()), false, EngineLinkTimings{});
    const char* delays[] = {"500", "1000", "2000", "4000"};
    std::vector<std::chrono::steady_clock::time_point> seen;
    for (size_t n = 1; n <= 4; ++n) {
        auto lines = rig.wait_lines("[engine] connect failed", n, 6s);
        ASSERT_EQ(lines.size(), n);
        seen.push_back(std::chrono::steady_clock::now());
        EXPECT_TRUE(lines[n - 1].ends_with(fmt::format("(retrying in {} ms)", delays[n - 1]))) << lines[n - 1];
    }
    // Each attempt waited the delay its line gave.
    EXPECT_GE(seen[1] - seen[0], 450ms);
    EXPECT_GE(seen[2] - seen[1], 950ms);
    EXPECT_GE(seen[3] - seen[2], 1950ms);
    EXPECT_LT(seen[3] - seen[2], 2900ms);
}

// The snapshot notice at its real time, 3 s after connecting.
TEST(EngineLink, RealSnapshotNoticeComesAfterThreeSeconds) {
    FakeEngine engine;  // never answers the snapshot request
    LinkRig rig;
    rig.start(engine.url(), false, EngineLinkTimings{});
    ASSERT_EQ(rig.wait_lines("[engine] connected to").size(), 1u);
    auto connected = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.wait_lines("[engine] no state_snapshot", 1, 5s).size(), 1u);
    auto waited = std::chrono::steady_clock::now() - connected;
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 3900ms);
}

TEST(EngineLink, LostLinkRefusesBacklogAndRetriesFromTheStart) {
    auto engine = std::make_unique<FakeEngine>();
    LinkRig rig;
    rig.start(engine->url(), false, EngineLinkTimings{20ms, 160ms, 5s});
    ASSERT_TRUE(engine->wait_frames(1));
    ASSERT_TRUE(rig.wait_state([](StateTree& t) { return *state_get(t, "engine.connected") == Json(true); }));

    engine->drop();
    ASSERT_EQ(rig.wait_lines("[engine] link lost").size(), 1u);
    ASSERT_TRUE(rig.wait_state([](StateTree& t) { return *state_get(t, "engine.connected") == Json(false); }));
    // Reconnects 20 ms after the loss: the new link gets only the snapshot request.
    ASSERT_TRUE(engine->wait_connections(2));
    ASSERT_TRUE(engine->wait_frames(2));
    EXPECT_EQ(engine->frames()[1], R"({"type":"state_snapshot"})");

    // The engine goes away: the first retry after the loss waits twice the start.
    const uint16_t port = engine->port();
    engine.reset();
    ASSERT_EQ(rig.wait_lines("[engine] link lost", 2).size(), 2u);
    auto failed = rig.wait_lines("[engine] connect failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].ends_with("(retrying in 40 ms)")) << failed[0];

    // A command sent while the link is down is refused at the next attempt.
    ASSERT_TRUE(rig.tx.try_send(mute(3)));
    auto refused = rig.wait_lines("[engine] REFUSED");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], R"([engine] REFUSED (link was down, never replayed): {"channel":3,"muted":true,"type":"set_mute"})");

    // The engine comes back on its port: the link is up again and the refused
    // command never reaches it.
    FakeEngine back(port);
    ASSERT_TRUE(back.wait_frames(1));
    ASSERT_TRUE(rig.wait_state([](StateTree& t) { return *state_get(t, "engine.connected") == Json(true); }));
    ASSERT_TRUE(rig.tx.try_send(mute(4)));
    ASSERT_TRUE(back.wait_frames(2));
    EXPECT_EQ(back.frames(), (std::vector<std::string>{R"({"type":"state_snapshot"})",
                                                       R"({"channel":4,"muted":true,"type":"set_mute"})"}));
}

TEST(EngineLink, CommandsAcceptedWhileDownAreNeverReplayed) {
    FakeEngine engine;
    LinkRig rig;
    rig.start(engine.url(), false, EngineLinkTimings{300ms, 300ms, 5s});
    ASSERT_TRUE(engine.wait_frames(1));
    engine.drop();
    ASSERT_EQ(rig.wait_lines("[engine] link lost").size(), 1u);
    std::this_thread::sleep_for(50ms);  // past the refusal that follows the loss
    ASSERT_TRUE(rig.tx.try_send(mute(4)));
    auto refused = rig.wait_lines("[engine] REFUSED");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0],
              R"([engine] REFUSED (accepted while link was down, never replayed): {"channel":4,"muted":true,"type":"set_mute"})");
    ASSERT_TRUE(engine.wait_frames(2));
    ASSERT_TRUE(rig.tx.try_send(mute(5)));
    ASSERT_TRUE(engine.wait_frames(3));
    auto frames = engine.frames();
    EXPECT_EQ(frames, (std::vector<std::string>{R"({"type":"state_snapshot"})", R"({"type":"state_snapshot"})",
                                                R"({"channel":5,"muted":true,"type":"set_mute"})"}));
    // The refused line comes before the connected line of that attempt.
    auto lines = rig.log.lines();
    auto at = [&](std::string_view head) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].starts_with(head)) return i;
        return lines.size();
    };
    EXPECT_LT(at("[engine] REFUSED"), lines.size());
    EXPECT_EQ(lines[at("[engine] REFUSED") + 1], "[engine] connected to " + engine.url());
}

TEST(EngineLink, FullChannelMakesTheNextSenderWaitForTheRefusal) {
    LinkRig rig;
    rig.start("ws://127.0.0.1:" + std::to_string(dead_port()), false, EngineLinkTimings{300ms, 300ms, 5s});
    ASSERT_EQ(rig.wait_lines("[engine] connect failed").size(), 1u);
    std::this_thread::sleep_for(30ms);
    for (unsigned i = 0; i < kEngineCommandCapacity; ++i) ASSERT_TRUE(rig.tx.try_send(mute(i % 7))) << i;
    EXPECT_FALSE(rig.tx.try_send(mute(0)));  // no room, nothing dropped
    EXPECT_EQ(rig.wait_lines("[engine] REFUSED", kEngineCommandCapacity).size(), kEngineCommandCapacity);
    EXPECT_TRUE(rig.tx.try_send(mute(0)));
}

TEST(EngineLink, DryRunMirrorsButWritesNoCommand) {
    FakeEngine engine;
    engine.set_snapshot(Json::object());
    LinkRig rig;
    rig.start(engine.url(), true);
    ASSERT_EQ(rig.wait_lines("[engine] state snapshot applied").size(), 1u);
    ASSERT_TRUE(rig.tx.try_send(mute(1)));
    auto dry = rig.wait_lines("[dry-run] would send: ");
    ASSERT_EQ(dry.size(), 1u);
    EXPECT_EQ(dry[0], R"([dry-run] would send: {"channel":1,"muted":true,"type":"set_mute"})");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(engine.frames(), std::vector<std::string>{R"({"type":"state_snapshot"})"});
    EXPECT_TRUE(rig.wait_lines("[engine] ->", 1, 0ms).empty());
}

TEST(EngineLink, PersonaAnswersFillTheirSlot) {
    FakeEngine engine;
    LinkRig rig;
    rig.start(engine.url());
    ASSERT_TRUE(engine.wait_frames(1));
    auto [slot_tx, slot_rx] = make_answer_slot<Json>(rig.ioc.get_executor());
    rig.pending->insert("deck-7", std::move(slot_tx));
    engine.send(R"({"type":"persona_request_result","request_id":"deck-99","ok":true})");  // nobody waits
    engine.send(R"({"type":"persona_request_result","request_id":"deck-7","ok":false,"reason":"busy"})");
    auto until = std::chrono::steady_clock::now() + 5s;
    while (rig.pending->contains("deck-7") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(rig.pending->contains("deck-7"));

    std::optional<AnswerResult<Json>> got;
    asio::io_context local;
    asio::co_spawn(local, slot_rx.wait(1s), [&](std::exception_ptr, AnswerResult<Json> r) { got = std::move(r); });
    local.run();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, AnswerStatus::answer);
    EXPECT_EQ(*got->value, Json::parse(R"({"type":"persona_request_result","request_id":"deck-7","ok":false,"reason":"busy"})"));
    EXPECT_TRUE(rig.connected());
}

TEST(EngineLink, EndsQuietlyWhenEverySenderIsGone) {
    FakeEngine engine;
    LinkRig rig;
    rig.start(engine.url());
    ASSERT_TRUE(engine.wait_frames(1));
    auto copy = rig.tx;
    rig.tx.reset();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(engine.disconnections(), 0);  // a copy still sends
    ASSERT_TRUE(copy.try_send(mute(6)));
    ASSERT_TRUE(engine.wait_frames(2));
    size_t lines = rig.log.lines().size();
    copy.reset();
    ASSERT_TRUE(engine.wait_disconnections(1));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(rig.log.lines().size(), lines);  // no line on the way out
    EXPECT_EQ(engine.connections(), 1);
    EXPECT_TRUE(rig.connected());  // left as it was
}

// Frames at the link level, from an engine that sends them right after the
// handshake and then holds the connection open without reading.
TEST(EngineLink, FramesAtTheLinkLevel) {
    using test::WsStep;
    const std::string change = R"({"type":"state_snapshot","channels":[{"volume":1.0,"muted":true}]})";
    std::string deep(5000, '[');
    deep += std::string(5000, ']');
    struct Case {
        const char* name;
        test::WsSteps frames;
        bool lost;
    };
    const std::vector<Case> cases = {
        // Ignored: the link stays up and the snapshot after them is applied.
        {"binary", {WsStep::binary(change)}, false},
        {"ping", {WsStep::ping("p")}, false},
        {"pong", {WsStep::pong("p")}, false},
        {"deep JSON", {WsStep::text(deep)}, false},
        {"not JSON", {WsStep::text("{\"type\":")}, false},
        // The link is lost, and seen to be, although the engine keeps the TCP connection.
        {"text that is not UTF-8", {WsStep::raw(std::string("\x81\x02\xff\xfe", 4))}, true},
        {"a reserved opcode", {WsStep::raw(std::string("\x83\x00", 2))}, true},
        {"a masked frame", {WsStep::raw(std::string("\x81\x81\x01\x02\x03\x04\x41", 7))}, true},
        {"a huge frame", {WsStep::raw(std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10))}, true},
        {"a close frame", {WsStep::raw(std::string("\x88\x02\x03\xe8", 4))}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WsScript script;
        script.on_open = c.frames;
        script.on_open.push_back(WsStep::text(change));
        script.on_open.push_back(WsStep::wait(30s));
        test::WsTestServer engine(script);
        LinkRig rig;
        rig.start("ws://" + engine.address(), false, EngineLinkTimings{5s, 5s, 5s});
        if (c.lost) {
            ASSERT_EQ(rig.wait_lines("[engine] link lost").size(), 1u);
            EXPECT_FALSE(rig.connected());
            // The snapshot behind the broken frame was never read.
            EXPECT_FALSE(rig.state->with([](StateTree& t) { return state_get_bool(t, "mixer.ch.0.muted") == true; }));
        } else {
            ASSERT_TRUE(rig.wait_state([](StateTree& t) { return state_get_bool(t, "mixer.ch.0.muted") == true; }));
            EXPECT_TRUE(rig.connected());
            EXPECT_TRUE(rig.wait_lines("[engine] link lost", 1, 0ms).empty());
        }
    }
}

namespace {

bool muted_is(StateTree& t, unsigned ch, bool on) {
    const Json* v = state_get(t, fmt::format("mixer.ch.{}.muted", ch));
    return v && *v == Json(on);
}

Json mute_change(unsigned ch, bool on) {
    return Json{{"type", "state_changed"}, {"change", {{"type", "set_mute"}, {"channel", ch}, {"muted", on}}}};
}

// Plays the state tick: plans a take every 16 ms until it goes.
struct TakeBeat {
    std::shared_ptr<StateTakeSchedule> takes = std::make_shared<StateTakeSchedule>();
    std::atomic<bool> stop{false};
    std::thread beat{[this] {
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            next += 16ms;
            takes->planned(next);
            std::this_thread::sleep_until(next);
        }
        takes->none();
    }};
    ~TakeBeat() {
        stop = true;
        beat.join();
    }
};

}  // namespace

// Frames of every kind that come in one read are taken in the order they
// came: changes on either side of a snapshot, levels, a message in two
// fragments, a binary frame and a ping between them, and a frame cut at the
// end of the read whose rest comes later.
TEST(EngineLink, MessagesReadTogetherAreTakenInOrder) {
    using test::WsStep;
    auto frame = [](unsigned char head, std::string_view payload) {
        std::string f;
        f += static_cast<char>(head);
        f += static_cast<char>(payload.size());  // all under 126 bytes
        f += payload;
        return f;
    };
    auto text = [&](std::string_view payload) { return frame(0x81, payload); };
    const std::string change_ch0 = R"({"type":"state_changed","change":{"type":"set_mute","channel":0,"muted":true}})";
    const std::string snapshot = R"({"type":"state_snapshot","channels":[{"muted":false},{"muted":true}]})";
    const std::string unmute_ch1 = R"({"type":"state_changed","change":{"type":"set_mute","channel":1,"muted":false}})";
    const std::string levels = R"({"type":"levels","hw_latency_ms":7.5})";
    const std::string solo_ch2 = R"({"type":"state_changed","change":{"type":"set_solo","channel":2,"soloed":true}})";
    const std::string mute_ch3 = R"({"type":"state_changed","change":{"type":"set_mute","channel":3,"muted":true}})";
    std::string together = text(change_ch0) + text(snapshot) + frame(0x82, "binary") + frame(0x89, "p") +
                           text(unmute_ch1) + text(levels) + frame(0x01, solo_ch2.substr(0, 20)) +
                           frame(0x80, solo_ch2.substr(20));
    const std::string cut = text(mute_ch3);
    together += cut.substr(0, 30);

    test::WsScript script;
    script.on_open = {WsStep::raw(together), WsStep::wait(100ms), WsStep::raw(cut.substr(30)), WsStep::wait(30s)};
    test::WsTestServer engine(script);
    LinkRig rig;
    rig.start("ws://" + engine.address(), false, EngineLinkTimings{5s, 5s, 5s});
    ASSERT_TRUE(rig.wait_state([](StateTree& t) { return muted_is(t, 3, true); }));
    rig.state->with([](StateTree& t) {
        EXPECT_TRUE(muted_is(t, 0, false));  // the snapshot came after its change
        EXPECT_TRUE(muted_is(t, 1, false));  // this change after the snapshot
        EXPECT_EQ(state_get_bool(t, "mixer.ch.2.soloed"), true);
        const Json* latency = state_get(t, "engine.latency_ms");
        ASSERT_NE(latency, nullptr);
        EXPECT_EQ(*latency, Json(7.5));
    });
    EXPECT_TRUE(rig.connected());
    EXPECT_EQ(rig.wait_lines("[engine] state snapshot applied").size(), 1u);
}

// A steady stream read in batches before each take: every change lands in
// order, a command's answer is not held back, and after the stream a lone
// change is read at once (the socket's low mark is back to one byte).
TEST(EngineLink, SteadyStreamReadBeforeEachTakeLosesNothing) {
    FakeEngine engine;
    TakeBeat beat;
    LinkRig rig;
    rig.start(engine.url(), false, kFast, beat.takes);
    ASSERT_TRUE(engine.wait_frames(1));
    auto [slot_tx, slot_rx] = make_answer_slot<Json>(rig.ioc.get_executor());
    constexpr unsigned kSent = 600;
    for (unsigned i = 0; i < kSent; ++i) {
        engine.send_json(mute_change(i % 7, (i / 7) % 2 == 0));
        if (i % 5 == 4) std::this_thread::sleep_for(1ms);
        if (i == kSent / 2) {
            rig.pending->insert("deck-1", std::move(slot_tx));
            ASSERT_TRUE(rig.tx.try_send(mute(3)));
            ASSERT_TRUE(engine.wait_frames(2));
            engine.send(R"({"type":"persona_request_result","request_id":"deck-1","ok":true})");
        }
    }
    auto last = [&](unsigned ch) {
        unsigned i = kSent - 1;
        while (i % 7 != ch) --i;
        return (i / 7) % 2 == 0;
    };
    ASSERT_TRUE(rig.wait_state([&](StateTree& t) {
        for (unsigned ch = 0; ch < 7; ++ch)
            if (!muted_is(t, ch, last(ch))) return false;
        return true;
    }));
    EXPECT_FALSE(rig.pending->contains("deck-1"));

    std::this_thread::sleep_for(100ms);  // a quiet spell
    engine.send_json(mute_change(0, !last(0)));
    EXPECT_TRUE(rig.wait_state([&](StateTree& t) { return muted_is(t, 0, !last(0)); }, 2s));
    EXPECT_TRUE(rig.connected());
}

// Commands the sender's thread writes itself and commands through the
// channel reach the engine whole and in the order given, short and long
// texts alike, each logged once as the link logs its own.
TEST(EngineLink, DirectCommandsArriveWholeAndInOrder) {
    FakeEngine engine;
    engine.set_snapshot(kSnapshot);
    LinkRig rig;
    rig.start(engine.url());
    ASSERT_EQ(rig.wait_lines("[engine] state snapshot applied").size(), 1u);
    std::shared_ptr<EngineDirect> direct = engine_direct_for(rig.pending);
    ASSERT_TRUE(direct);
    std::vector<std::string> sent;
    int direct_count = 0;
    for (unsigned i = 0; i < 60; ++i) {
        // Lengths on both sides of the one-byte length, up to the longest written directly.
        const std::size_t pad = i % 3 == 0 ? 0 : i % 3 == 1 ? 200 : 4000;
        Json cmd{{"channel", i}, {"muted", true}, {"note", std::string(pad, 'x')}, {"type", "set_mute"}};
        const std::string text = json_dump(cmd);
        sent.push_back(text);
        if (direct->try_write(text, rig.tx, rig.ioc.get_executor())) ++direct_count;
        else ASSERT_TRUE(rig.tx.try_send(std::move(cmd)));
        if (i % 10 == 9) std::this_thread::sleep_for(2ms);  // the link idle again now and then
    }
    EXPECT_GT(direct_count, 0);
    ASSERT_TRUE(engine.wait_frames(1 + sent.size()));
    auto frames = engine.frames();
    EXPECT_EQ(std::vector<std::string>(frames.begin() + 1, frames.end()), sent);
    auto lines = rig.wait_lines("[engine] ->", sent.size());
    ASSERT_EQ(lines.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(lines[i], "[engine] -> " + sent[i]);
    EXPECT_TRUE(rig.connected());
}

asio::awaitable<void> wait_then_mark(std::shared_ptr<Signal> s, bool& marked) {
    co_await s->wait();
    marked = true;
}

// When a command may not go directly: it must then wait its turn on the
// link; and the link waits for what was let pass.
TEST(EngineLink, DirectWritesOnlyWhileTheLinkIsIdle) {
    LogCapture log;
    asio::io_context ioc;
    auto link_wake = std::make_shared<Signal>();
    auto [tx, rx] = make_channel<EngineCommand>(ioc.get_executor(), 4, link_wake);
    auto direct = std::make_shared<EngineDirect>(link_wake);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const std::string text = R"({"type":"set_mute"})";
    const int frame = static_cast<int>(2 + 4 + text.size());
    auto written = [&] {
        ioc.poll();
        ioc.restart();
        char buf[256];
        ssize_t n = recv(ends[1], buf, sizeof buf, MSG_DONTWAIT);
        return n < 0 ? 0 : static_cast<int>(n);
    };
    auto ex = ioc.get_executor();

    EXPECT_FALSE(direct->try_write(text, tx, ex));  // not connected yet
    direct->open(ends[0]);
    EXPECT_TRUE(direct->try_write(text, tx, ex));
    // Two taken before the write runs go out together, after the sender's turn.
    EXPECT_TRUE(direct->try_write(text, tx, ex));
    // Meanwhile the link takes nothing and the reader may not stop.
    std::optional<EngineCommand> taken;
    EXPECT_EQ(direct->link_take(rx, taken), TryReceive::empty);
    EXPECT_FALSE(direct->reader_may_pause(std::chrono::steady_clock::now() + kEngineAnswerWindow * 2));
    EXPECT_EQ(written(), 2 * frame);
    // The link, turned away meanwhile, is woken once they are written.
    bool woken = false;
    asio::co_spawn(ioc, wait_then_mark(link_wake, woken), asio::detached);
    ioc.poll();
    ioc.restart();
    EXPECT_TRUE(woken);
    // A command sent just now: the reader may not stop yet.
    EXPECT_FALSE(direct->reader_may_pause(std::chrono::steady_clock::now()));

    // A command queued first goes first; then the link writes it.
    ASSERT_TRUE(tx.try_send(Json{{"type", "set_solo"}}));
    EXPECT_FALSE(direct->try_write(text, tx, ex));
    ASSERT_EQ(direct->link_take(rx, taken), TryReceive::value);
    EXPECT_FALSE(direct->try_write(text, tx, ex));
    direct->link_done();
    EXPECT_TRUE(direct->try_write(text, tx, ex));
    EXPECT_EQ(written(), frame);

    // A stopped reader would not see the answer come.
    ASSERT_TRUE(direct->reader_may_pause(std::chrono::steady_clock::now() + kEngineAnswerWindow * 2));
    EXPECT_FALSE(direct->try_write(text, tx, ex));
    direct->reader_resumed();
    EXPECT_TRUE(direct->try_write(text, tx, ex));
    EXPECT_EQ(written(), frame);

    // A write whose context goes before it runs still goes out.
    {
        asio::io_context gone;
        EXPECT_TRUE(direct->try_write(text, tx, gone.get_executor()));
    }
    EXPECT_EQ(written(), frame);
    EXPECT_TRUE(direct->reader_may_pause(std::chrono::steady_clock::now() + kEngineAnswerWindow * 2));
    direct->reader_resumed();

    // Little room on the socket: the link's way. What the last direct write
    // left unsent stands for the socket's queue only until the link writes
    // on it itself (here a long command the engine has not read yet).
    ASSERT_TRUE(tx.try_send(Json{{"type", "set_solo"}}));
    ASSERT_EQ(direct->link_take(rx, taken), TryReceive::value);
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    ASSERT_EQ(getsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
    const std::string long_frame(static_cast<std::size_t>(sndbuf) / 4, 'x');
    ASSERT_EQ(send(ends[0], long_frame.data(), long_frame.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(long_frame.size()));
    direct->link_done();
    EXPECT_FALSE(direct->try_write(text, tx, ex));
    std::vector<char> engine_reads(long_frame.size());
    while (recv(ends[1], engine_reads.data(), engine_reads.size(), MSG_DONTWAIT) > 0) {
    }
    EXPECT_TRUE(direct->try_write(text, tx, ex));  // read: room again
    EXPECT_EQ(written(), frame);

    // Too long for a direct write, or the connection gone: the link's way.
    EXPECT_FALSE(direct->try_write(std::string(5000, 'x'), tx, ex));
    direct->close();
    EXPECT_FALSE(direct->try_write(text, tx, ex));
    EXPECT_EQ(log.matching("[engine] -> ").size(), 6u);
    close(ends[0]);
    close(ends[1]);
}
