#include "surface/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/dispatch.hpp"
#include "deck/deck.hpp"
#include "pages/deck_view.hpp"
#include "pages/served.hpp"
#include "hub/hub.hpp"
#include "state/state.hpp"
#include "pages/compile.hpp"
#include "surface/press_book.hpp"
#include "surface/press_task.hpp"
#include "surface/session_table.hpp"
#include "core/workers.hpp"
#include "support/hub_rig.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/session_link.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDeck = R"({"schema":2,"name":"D","pages":[{"page_id":"main","name":"Main","kind":"custom",
  "tiles":[{"id":"ptt","kind":"button","safety":{"release_on_link_loss":true},
            "triggers":{"hold":[{"action":"deck.wait","settings":{"ms":10}}]}},
           {"id":"keep","kind":"button","triggers":{"hold":[{"action":"deck.wait","settings":{"ms":10}}]}}]}]})";

std::shared_ptr<const CompiledDeck> compiled_deck() {
    auto deck = deck_read(Json::parse(kDeck));
    EXPECT_TRUE(deck);
    return compile_deck(*deck);
}

using Link = SessionLink;

SessionServices services(HubHandle hub) { return SessionServices{hub, request_dispatch}; }

HubHandle new_hub() { return hub_with_tables(state_handle_new(), EngineContext{}, {}, false); }

const std::string kHello = R"({"caps":[],"host":{"app":"morvik-surface","ver":"1.0.3"},"proto":1,"t":"hello"})";

asio::awaitable<void> pc_window_requests() {
    auto ex = co_await asio::this_coro::executor;
    auto hub = new_hub();
    Link link(ex);
    asio::co_spawn(ex, run_session(&link, {}, services(hub)), asio::detached);
    EXPECT_EQ(co_await link.next(), kHello);  // before the surface says anything
    link.send("{not json");
    EXPECT_EQ(co_await link.next(),
              R"({"error":"Morvik Deck couldn't read a message from this page. Reload the page.","t":"error"})");
    link.send("binary", false);  // no answer
    struct Case {
        std::string frame, reply;
    };
    const std::string unknown_tail =
        R"x( (this host speaks: ping, state_get, act, press, deck_get, deck_put, bench_library, show_set, show_send, bench_try, pair_begin, pair_decide, pair_list, pair_waiting))x";
    for (const auto& c : std::vector<Case>{
             {R"({"t":"ping","qid":7})", R"({"re":7,"t":"pong"})"},
             {R"({"t":"ping","qid":0,"ts":"x"})", R"({"re":0,"t":"pong","ts":"x"})"},
             {R"({"t":"ping","qid":-1})", R"({"t":"pong"})"},
             {R"({"t":"ping","qid":1.5})", R"({"t":"pong"})"},
             {R"({"t":"ping","qid":"a"})", R"({"t":"pong"})"},
             {R"({"t":"whatever","qid":2})",
              std::string(R"x({"error":"unknown message type Some(\"whatever\"))x") + unknown_tail + R"(","re":2,"t":"error"})"},
             {R"({"qid":1})", R"({"error":"unknown message type None)" + unknown_tail + R"(","re":1,"t":"error"})"},
         }) {
        link.send(c.frame);
        EXPECT_EQ(co_await link.next(), c.reply) << c.frame;
    }
    EXPECT_FALSE(*link.ended);
    link.to_session.reset();  // the surface goes
    for (int i = 0; i < 200 && !*link.ended; ++i) {
        auto pause = async_sleep(5ms);
        co_await std::move(pause);
    }
    EXPECT_TRUE(*link.ended);
    EXPECT_TRUE(hub->session_table.copy().empty());
}

asio::awaitable<void> register_before_and_after_deck() {
    auto ex = co_await asio::this_coro::executor;
    LogCapture log;
    auto hub = new_hub();
    DeckViewWatch* view = hub->deck_channel.get();
    Link link(ex);
    asio::co_spawn(ex, run_session(&link, {}, services(hub)), asio::detached);
    EXPECT_EQ(co_await link.next(), kHello);
    link.send(R"({"t":"register"})");
    EXPECT_EQ(co_await link.next(),
              R"({"code":"no_deck","stop":false,"t":"notice","text":"Your PC has no deck yet. Open Morvik Deck on your PC to make one."})");
    auto next_op = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op), "");
    EXPECT_TRUE(log.matching("registered").empty());
    // A deck arrives: the held register frame is answered without a new one.
    auto deck = compiled_deck();
    auto doc = deck_read(Json::parse(kDeck));
    std::vector<ServedPage> entries{ServedPage::of(doc->pages[0], *deck, true)};
    auto served = std::make_shared<const ServedPages>(served_pages_make({deck}, entries, 0, {}));
    view->publish(deck, served);
    EXPECT_EQ(co_await link.next(), R"({"seq":0,"since":{},"surface_id":"surface","t":"registered"})");
    EXPECT_EQ(co_await link.next(), *surface_caps(*deck, nullptr));
    Json snapshot = Json::parse(co_await link.next());
    EXPECT_EQ(snapshot["t"], "snapshot");
    EXPECT_EQ(snapshot["v"]["0"], false);  // "engine.connected" holds false from the start
    EXPECT_EQ(log.matching("[surface] 'surface' registered: ? ? (build ?, ?), proto 1, pages 0").size(), 1u);

    // Register again with pages: the served pages document follows. The
    // session's registers are logged once a spell, and counted at its end.
    const std::string kitchen = R"({"t":"register","surface":{"nickname":"Kit\nchen"},"app":{"name":"w","ver":"2","build":7},
                  "proto":2.5,"caps":{"pages":2}})";
    link.send(kitchen);
    EXPECT_EQ(co_await link.next(), R"({"seq":0,"since":{"pages":1},"surface_id":"Kit\nchen","t":"registered"})");
    EXPECT_EQ(co_await link.next(), json_dump(served->doc));
    EXPECT_EQ(log.matching("registered").size(), 1u);
    link.to_session.reset();
    auto wait_ended_op = wait_ended(link);
    co_await std::move(wait_ended_op);
    EXPECT_EQ(log.matching("[surface] a surface registered 2 times (only the first was logged)").size(), 1u);

    // Another session's first register is logged, its peer texts escaped.
    Link second(ex);
    asio::co_spawn(ex, run_session(&second, {}, services(hub)), asio::detached);
    EXPECT_EQ(co_await second.next(), kHello);
    second.send(kitchen);
    EXPECT_EQ(co_await second.next(), R"({"seq":0,"since":{"pages":1},"surface_id":"Kit\nchen","t":"registered"})");
    EXPECT_EQ(log.matching("'Kit\\nchen' registered: w 2 (build ?, ?), proto 1, pages 1").size(), 1u);
    second.to_session.reset();
    auto second_ended_op = wait_ended(second);
    co_await std::move(second_ended_op);
}

asio::awaitable<void> phone_rig_gate_and_refusals() {
    auto ex = co_await asio::this_coro::executor;
    auto hub = new_hub();
    const std::string key(32, 'a');
    const std::string out_of_date =
        R"({"error":"This link is out of date or incomplete. On your PC, click Phone browser and scan the new QR code.","t":"error"})";
    for (std::string first : {R"({"t":"ping"})", R"({"t":"register","k":"aaaa"})", R"({"t":"register"})"}) {
        Link link(ex);
        asio::co_spawn(ex, run_session(&link, {key, std::nullopt, true, true}, services(hub)), asio::detached);
        link.send(first);
        EXPECT_EQ(co_await link.next(), out_of_date) << first;  // no hello before it
        auto wait_ended_op = wait_ended(link);
        co_await std::move(wait_ended_op);
    }
    Link link(ex);
    asio::co_spawn(ex, run_session(&link, {key, std::nullopt, true, true}, services(hub)), asio::detached);
    auto next_op = link.next(100ms);
    EXPECT_EQ(co_await std::move(next_op), "");  // silent until the key
    link.send(R"({"t":"register","k":")" + key + R"("})");
    EXPECT_EQ(co_await link.next(), kHello);
    EXPECT_EQ(Json::parse(co_await link.next())["code"], "no_deck");  // the same frame, answered
    const std::string refusal = R"({"error":"That can only be done on the PC itself.","t":"error"})";
    link.send(R"({"t":"deck_get","qid":3})");
    EXPECT_EQ(co_await link.next(), refusal);  // never with "re"
    link.send(R"({"t":"calendar_open"})");
    EXPECT_EQ(co_await link.next(), refusal);
    link.send(R"({"t":"whatever","qid":4})");  // ignored
    link.send(R"({"qid":5})");                 // ignored
    link.send(R"({"t":"ping","qid":6})");
    EXPECT_EQ(co_await link.next(), R"({"re":6,"t":"pong"})");
    link.to_session.reset();
    auto wait_ended_op = wait_ended(link);
    co_await std::move(wait_ended_op);
}

// A dispatcher whose branches throw: "boom" after it has waited, "boom_now"
// before it returns its work at all; every other type goes to the real one.
asio::awaitable<Json> throw_after_wait(HubHandle hub, Json request) {
    auto pause = async_sleep(1ms);
    co_await std::move(pause);
    throw std::runtime_error("the branch broke");
}

RequestDispatch throwing_dispatch() {
    return [](HubHandle hub, Json request) -> asio::awaitable<Json> {
        const std::string* t = request.is_object() ? json_member_str(request, "t") : nullptr;
        if (t && *t == "boom") return throw_after_wait(std::move(hub), std::move(request));
        if (t && *t == "boom_now") throw std::logic_error("no work made");
        return request_dispatch(std::move(hub), std::move(request));
    };
}

asio::awaitable<void> a_branch_that_throws() {
    auto ex = co_await asio::this_coro::executor;
    LogCapture log;
    auto hub = new_hub();
    Link link(ex);
    asio::co_spawn(ex, run_session(&link, {}, SessionServices{hub, throwing_dispatch()}), asio::detached);
    EXPECT_EQ(co_await link.next(), kHello);
    const std::string failed = fmt::format(R"("error":"{}")", kRequestFailedText);
    link.send(R"({"t":"boom","qid":9})");
    EXPECT_EQ(co_await link.next(), "{" + failed + R"(,"re":9,"t":"error"})");
    link.send(R"({"t":"boom_now"})");
    EXPECT_EQ(co_await link.next(), "{" + failed + R"(,"t":"error"})");
    // The session goes on: the next request is answered as usual.
    link.send(R"({"t":"ping","qid":10})");
    EXPECT_EQ(co_await link.next(), R"({"re":10,"t":"pong"})");
    EXPECT_FALSE(*link.ended);
    // One line a spell, the count when the session ends.
    EXPECT_EQ(log.matching("request failed"),
              (std::vector<std::string>{R"([host] the "boom" request failed: the branch broke)"}));
    auto end_op = end_session(link);
    co_await std::move(end_op);
    EXPECT_EQ(log.matching("[host] a request failed 2 times (only the first was logged)").size(), 1u);
    EXPECT_TRUE(hub->session_table.copy().empty());
}

struct PressLog {
    std::vector<std::string> jobs;
    bool in_table_when_run = false;
};

asio::awaitable<void> record_presses(std::shared_ptr<PressLog> log, ChannelReceiver<PressJob> rx, HubHandle hub,
                                     FrameSender out) {
    while (auto job = co_await rx.receive()) {
        auto sleep_op = async_sleep(20ms);
        co_await std::move(sleep_op);  // the session end waits for this
        log->jobs.push_back(job->control + " " + job->trigger + (job->ts ? " ts" : ""));
        log->in_table_when_run = !hub->session_table.copy().empty();
    }
}

asio::awaitable<void> end_releases_held_controls() {
    auto ex = co_await asio::this_coro::executor;
    LogCapture log;
    auto hub = new_hub();
    DeckViewWatch* view = hub->deck_channel.get();
    auto deck = compiled_deck();
    EXPECT_TRUE(deck->controls.at("ptt").release_on_link_loss);
    view->publish(deck, nullptr);
    auto presses = std::make_shared<PressLog>();
    SessionServices svc = services(hub);
    svc.press_task = [presses](ChannelReceiver<PressJob> rx, HubHandle h, FrameSender out) {
        return record_presses(presses, std::move(rx), std::move(h), std::move(out));
    };
    Link link(ex);
    asio::co_spawn(ex, run_session(&link, {}, svc), asio::detached);
    EXPECT_EQ(co_await link.next(), kHello);
    auto table = hub->session_table.copy();
    EXPECT_EQ(table.size(), 1u);
    // The surface holds "ptt" and "keep" past their holds, and "ptt2" not yet.
    table.begin()->second.press_book->with([](PressBook& b) {
        b.entries["ptt"] = PressEntry{1, true, true};
        b.entries["keep"] = PressEntry{2, true, true};
    });
    link.to_session.reset();
    auto wait_ended_op = wait_ended(link);
    co_await std::move(wait_ended_op);
    // "keep" asks for no release: it only gives back what its hold holds.
    EXPECT_EQ(presses->jobs, (std::vector<std::string>{"ptt hold_release", "keep hold_lost"}));
    EXPECT_TRUE(presses->in_table_when_run);  // run before the session left the table
    EXPECT_EQ(log.matching("[surface] link lost mid-hold: releasing 'ptt'").size(), 1u);
    EXPECT_TRUE(log.matching("releasing 'keep'").empty());
    EXPECT_TRUE(hub->session_table.copy().empty());
    EXPECT_TRUE(table.begin()->second.press_book->with([](PressBook& b) { return b.entries.empty(); }));
}

WindowText window_text(std::string t) { return WindowText{std::make_shared<const std::string>(std::move(t))}; }

asio::awaitable<void> broadcasts_and_lag() {
    auto ex = co_await asio::this_coro::executor;
    LogCapture log;
    auto hub = new_hub();
    hub->deck_channel->publish(compiled_deck(), nullptr);
    Link pc(ex), phone(ex);
    asio::co_spawn(ex, run_session(&pc, {}, services(hub)), asio::detached);
    asio::co_spawn(ex, run_session(&phone, {std::nullopt, std::nullopt, true, true}, services(hub)), asio::detached);
    EXPECT_EQ(co_await pc.next(), kHello);
    EXPECT_EQ(co_await phone.next(), kHello);
    hub->surface_broadcast.send(window_text("early"));  // not registered yet: dropped
    auto sleep_op = async_sleep(20ms);
    co_await std::move(sleep_op);
    for (Link* l : {&pc, &phone}) {
        l->send(R"({"t":"register"})");
        for (int i = 0; i < 3; ++i) co_await l->next();  // registered, picture, snapshot
    }
    hub->surface_broadcast.send(window_text("for the window"));
    EXPECT_EQ(co_await pc.next(), "for the window");
    auto next_op = phone.next(100ms);
    EXPECT_EQ(co_await std::move(next_op), "");  // never to a phone
    // 300 messages before the sessions run again (one thread): one lag line
    // each, one snapshot, and the backlog is gone.
    for (int i = 0; i < 300; ++i) hub->surface_broadcast.send(window_text("old"));
    EXPECT_EQ(Json::parse(co_await pc.next())["t"], "snapshot");
    auto next_op2 = pc.next(100ms);
    EXPECT_EQ(co_await std::move(next_op2), "");
    EXPECT_EQ(log.matching("[host] surface lagged 44 frames -- fresh snapshot, backlog dropped").size(), 2u);
    hub->surface_broadcast.send(window_text("new"));
    EXPECT_EQ(co_await pc.next(), "new");
    pc.to_session.reset();
    phone.to_session.reset();
    auto wait_ended_op = wait_ended(pc);
    co_await std::move(wait_ended_op);
    auto wait_ended_op2 = wait_ended(phone);
    co_await std::move(wait_ended_op2);
}

// A deck with a mixer fader and a mixer button.
std::shared_ptr<const CompiledDeck> mixer_deck() {
    auto deck = deck_read(Json::parse(R"({"schema":2,"name":"M","pages":[{"page_id":"main","name":"Main","kind":"custom",
      "tiles":[{"id":"vol","kind":"fader","value":{"read":"mixer.ch.0.volume",
                 "write":{"action":"morvik.mixer.set_volume","settings":{"ch":0}}}},
               {"id":"p","kind":"button","triggers":{"down":[{"action":"morvik.mixer.set_mute","settings":{"ch":0,"on":true}}]}}]}]})"));
    EXPECT_TRUE(deck);
    return compile_deck(*deck);
}

// Sends every frame, waiting for room on the link.
asio::awaitable<void> send_all(Link& link, const std::vector<std::string>& frames) {
    for (const std::string& f : frames)
        while (!link.to_session.try_send(WsFrame{true, f})) {
            auto wait_op = async_sleep(1ms);
            co_await std::move(wait_op);
        }
}

// An engine that stopped reading: its link's queue stays full. A fader move
// waits for room off the session's loop, which answers a ping at once; the
// move fails after the engine request's 3 s with the engine-away text.
asio::awaitable<void> stalled_engine_fader() {
    auto ex = co_await asio::this_coro::executor;
    auto [hub, engine_queue] = hub_with_engine_queue(ex);
    for (std::size_t i = 0; i < kEngineCommandCapacity; ++i) EXPECT_TRUE(hub->engine.commands.try_send(Json::object()));
    hub->deck_channel->publish(mixer_deck(), nullptr);
    Link link(ex);
    asio::co_spawn(ex, run_session(&link, {}, services(hub)), asio::detached);
    EXPECT_EQ(co_await link.next(), kHello);
    link.send(R"({"t":"register"})");
    for (int i = 0; i < 3; ++i) co_await link.next();  // registered, picture, snapshot
    const auto start = std::chrono::steady_clock::now();
    link.send(R"({"t":"abs","c":"vol","v":0.5})");
    for (int i = 0; i < 50; ++i) link.send(R"({"t":"abs","c":"vol","v":0.6})");  // folded into one waiting move
    link.send(R"({"t":"ping","qid":1})");
    EXPECT_EQ(co_await link.next(), R"({"re":1,"t":"pong"})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    auto error_op = link.next(4s);
    EXPECT_EQ(co_await std::move(error_op),
              R"({"error":"Morvik isn't responding, so that change wasn't applied. Open Morvik on your PC, or restart it if it's already open.","t":"error"})");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
    auto end_op = end_session(link);
    co_await std::move(end_op);
}

// A press task that takes no job: the presses wait in the session's queue.
std::shared_ptr<ChannelReceiver<PressJob>> g_stuck_jobs;
asio::awaitable<void> stuck_press_task(ChannelReceiver<PressJob> jobs, HubHandle, FrameSender) {
    g_stuck_jobs = std::make_shared<ChannelReceiver<PressJob>>(std::move(jobs));
    co_return;
}

// A flood of presses: one session keeps at most 1,024 presses waiting, and
// says so in the log once, not once a press.
asio::awaitable<void> press_flood() {
    auto ex = co_await asio::this_coro::executor;
    LogCapture log;
    auto hub = new_hub();
    hub->deck_channel->publish(mixer_deck(), nullptr);
    Link link(ex);
    asio::co_spawn(ex, run_session(&link, {}, SessionServices{hub, request_dispatch, stuck_press_task}), asio::detached);
    EXPECT_EQ(co_await link.next(), kHello);
    link.send(R"({"t":"register"})");
    for (int i = 0; i < 3; ++i) co_await link.next();
    std::vector<std::string> frames;
    for (int i = 0; i < 1500; ++i) {
        frames.push_back(R"({"t":"down","c":"p"})");
        frames.push_back(R"({"t":"up","c":"p"})");
    }
    auto send_all_op = send_all(link, frames);
    co_await std::move(send_all_op);
    link.send(R"({"t":"ping","qid":2})");
    EXPECT_EQ(co_await link.next(), R"({"re":2,"t":"pong"})");
    // Each accepted press queued its down and its up.
    std::size_t queued = 0;
    std::optional<PressJob> job;
    while (g_stuck_jobs && g_stuck_jobs->try_receive(job) == TryReceive::value) ++queued;
    EXPECT_EQ(queued, 1024u);
    EXPECT_EQ(log.matching("[surface] too many presses at once: down on 'p' refused").size(), 1u);
    g_stuck_jobs.reset();
    auto end_op = end_session(link);
    co_await std::move(end_op);
}

// On a worker context the press task's frames go straight on the link while
// the session is parked, and wait for the session's own write otherwise.
struct OutletRig {
    std::shared_ptr<ChannelSender<std::string>> written;
    std::shared_ptr<Signal> go = std::make_shared<Signal>();       // the press task sends its next frame
    std::shared_ptr<Signal> release = std::make_shared<Signal>();  // the held write goes on
    std::shared_ptr<std::atomic<bool>> holding = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<void> send_on_cue(std::shared_ptr<Signal> go, FrameSender out) {
    for (const char* text : {"r1", "r2"}) {
        auto wait_op = go->wait();
        co_await std::move(wait_op);
        out.try_send(text);
    }
}

asio::awaitable<bool> held_write(OutletRig rig, std::string text) {
    if (text.find("\"error\"") != std::string::npos) {
        *rig.holding = true;
        auto wait_op = rig.release->wait();
        co_await std::move(wait_op);
    }
    co_return rig.written->try_send(std::move(text));
}

asio::awaitable<void> session_with_writer(Link* link, SurfaceWriter writer, SurfaceSessionParams params,
                                          SessionServices svc) {
    auto bcast = svc.hub->surface_broadcast.subscribe(link->wake);
    auto session_op = surface_session(std::move(link->session_frames), link->wake, std::move(writer), std::move(params),
                                      std::move(svc), std::move(bcast));
    co_await std::move(session_op);
    *link->ended = true;
}

asio::awaitable<void> press_frames_go_straight_out_only_while_parked() {
    auto ex = co_await asio::this_coro::executor;
    auto hub = new_hub();
    Link link(ex);
    OutletRig rig{link.written_tx};
    SurfaceSessionParams params;
    params.quick_write = [out = link.written_tx](const std::string& text) {
        out->try_send("quick " + text);
        return QuickWrite::whole;
    };
    SessionServices svc = services(hub);
    svc.press_task = [go = rig.go](ChannelReceiver<PressJob>, HubHandle, FrameSender out) {
        return send_on_cue(go, std::move(out));
    };
    SurfaceWriter writer = [rig](std::string text) { return held_write(rig, std::move(text)); };
    asio::co_spawn(ex, session_with_writer(&link, writer, params, svc), asio::detached);
    EXPECT_EQ(co_await link.next(), kHello);

    // Parked: straight out.
    rig.go->notify();
    EXPECT_EQ(co_await link.next(), "quick r1");
    // Mid-write of its own: after that write, through the session.
    link.send("{not json");
    for (int i = 0; i < 2000 && !*rig.holding; ++i) {
        auto pause = async_sleep(5ms);
        co_await std::move(pause);
    }
    EXPECT_TRUE(*rig.holding);
    if (!*rig.holding) co_return;
    rig.go->notify();
    auto early_op = link.next(100ms);
    EXPECT_EQ(co_await std::move(early_op), "");
    rig.release->notify();
    EXPECT_EQ(Json::parse(co_await link.next())["t"], "error");
    EXPECT_EQ(co_await link.next(), "r2");
    link.to_session.reset();
    auto wait_ended_op = wait_ended(link);
    co_await std::move(wait_ended_op);
}

TEST(SurfaceSession, PressFramesGoStraightOutOnlyWhileTheSessionIsParked) {
    asio::io_context io(1);
    workers_install({&io});
    run_async(io, press_frames_go_straight_out_only_while_parked(), 1);
    workers_clear();
}

}  // namespace

// A big message keeps the host's big-message permit through the install of
// the deck it saved, not through its parse only: until the tick has taken
// the deck up and had a beat with it, another session's big message waits.
// The saving session's reply and every small message go on meanwhile.
asio::awaitable<void> big_messages_wait_for_the_install() {
    auto ex = co_await asio::this_coro::executor;
    TempDir tmp;
    auto hub = new_hub();
    hub->saved_deck.store_set(tmp.path());
    Link a(ex), b(ex);
    asio::co_spawn(ex, run_session(&a, {}, services(hub)), asio::detached);
    asio::co_spawn(ex, run_session(&b, {}, services(hub)), asio::detached);
    EXPECT_EQ(co_await a.next(), kHello);
    EXPECT_EQ(co_await b.next(), kHello);

    Json put = {{"t", "deck_put"}, {"qid", 1}, {"deck", Json::parse(kDeck)}};
    put["deck"]["pages"][0]["tiles"][0]["style"] = {{"label", std::string(kBigMessageBytes, 'L')}};
    a.send(put.dump());
    auto saved_op = a.next(10s);
    Json saved = Json::parse(co_await std::move(saved_op));
    EXPECT_EQ(saved["t"], "deck_saved");
    EXPECT_EQ(saved["re"], 1);

    const std::string big_ping = R"({"t":"ping","qid":3,"x":")" + std::string(kBigMessageBytes, 'x') + R"("})";
    b.send(R"({"t":"ping","qid":2})");
    EXPECT_EQ(co_await b.next(), R"({"re":2,"t":"pong"})");
    // The save answered once its deck was handed over; the tick's beat with
    // it is not over yet.
    EXPECT_FALSE(hub->next_deck.copy().deck);
    const std::uint64_t generation = hub->deck_channel->read().deck_generation;
    EXPECT_NE(hub->tick_generation.load(), generation);
    b.send(big_ping);
    auto held_op = b.next(300ms);
    EXPECT_EQ(co_await std::move(held_op), "");
    hub->tick_generation.store(generation);
    EXPECT_EQ(co_await b.next(), R"({"re":3,"t":"pong"})");

    // The install over, big messages of either session go through.
    a.send(big_ping);
    EXPECT_EQ(co_await a.next(), R"({"re":3,"t":"pong"})");
    b.send(big_ping);
    EXPECT_EQ(co_await b.next(), R"({"re":3,"t":"pong"})");

    // A deck that waits for a control some surface holds does not keep the
    // permit: its install waits for the lift, big messages do not.
    auto book = std::make_shared<Guarded<PressBook>>();
    book->with([](PressBook& pb) { pb.entries["x"] = PressEntry{}; });
    const std::uint64_t holder = session_add(*hub, book, std::make_shared<std::atomic<bool>>(false));
    put["qid"] = 4;
    put["base_rev"] = saved["rev"];
    a.send(put.dump());
    auto again_op = a.next(10s);
    Json again = Json::parse(co_await std::move(again_op));
    EXPECT_EQ(again["t"], "deck_saved");
    EXPECT_EQ(again["waiting"], true);
    b.send(big_ping);
    EXPECT_EQ(co_await b.next(), R"({"re":3,"t":"pong"})");
    session_remove(*hub, holder);

    a.to_session.reset();
    b.to_session.reset();
    auto wait_a_op = wait_ended(a);
    co_await std::move(wait_a_op);
    auto wait_b_op = wait_ended(b);
    co_await std::move(wait_b_op);
}

TEST(SurfaceSession, PcWindowGreetsAndAnswersRequests) { run_async(pc_window_requests()); }
TEST(SurfaceSession, RegistersOnceADeckExists) { run_async(register_before_and_after_deck()); }
TEST(SurfaceSession, PhoneRigKeyGateAndPcOnlyRequests) { run_async(phone_rig_gate_and_refusals()); }
TEST(SurfaceSession, ABranchThatThrowsIsAnsweredAndTheSessionGoesOn) { run_async(a_branch_that_throws()); }
TEST(SurfaceSession, EndReleasesHeldControlsBeforeLeavingTheTable) { run_async(end_releases_held_controls()); }
TEST(SurfaceSession, WindowBroadcastsAndLagRecovery) { run_async(broadcasts_and_lag(), 1); }
TEST(SurfaceSession, AStalledEngineNeverBlocksTheSession) { run_async(stalled_engine_fader()); }
TEST(SurfaceSession, AFloodOfPressesIsCappedAndLoggedOnce) { run_async(press_flood()); }
TEST(SurfaceSession, BigMessagesWaitForTheInstallOfABigDeck) { run_async(big_messages_wait_for_the_install()); }
