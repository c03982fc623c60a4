/*
 * Drives the coroutine that runs the action lists of controls, the timers that feed it and the
 * sender that carries its answers. In the task tests a job names a control, a trigger, a page and
 * a ts; the commands it causes land in a queue that stands in for the engine, and its answers come
 * out as JSON frames. Silence is often proved by sending one more job and seeing that its answer
 * is the next frame. The timer tests share a PressBook with the timer and read the jobs it queues,
 * with no press task in between. The last test checks when a frame may skip the queue.
 */
#include "surface/press_task.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/engine_runner.hpp"
#include "engine/verbs.hpp"
#include "pages/served.hpp"
#include "support/log_capture.hpp"
#include "support/hub_rig.hpp"
#include "support/run_async.hpp"
#include "pages/compile.hpp"

using namespace morvik;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

deck::Action act(std::string id, Json settings = Json::object()) { return deck::Action{std::move(id), 1, std::move(settings), {}}; }

// Sets one trigger list of a control built by hand.
void set_list(CompiledControl& c, const char* name, std::vector<deck::Action> list) {
    // Changes a copy of the trigger map and swaps it in. Controls copied from one another may
    // share the old map and must not see the change.
    auto next = std::make_shared<Triggers>(*c.triggers);
    (*next)[name] = std::move(list);
    c.triggers = std::move(next);
}

std::shared_ptr<CompiledPage> page_with(std::string id) {
    // The controls differ so that the commands show which list ran: "plain" and "broken" mute
    // channel 0, while the hold lists of "held" solo channel 1.
    auto p = std::make_shared<CompiledPage>();
    p->page_id = std::move(id);
    auto mute = [](bool on) { return act("morvik.mixer.set_mute", Json{{"ch", 0}, {"on", on}}); };
    CompiledControl plain;
    set_list(plain, "down", {mute(true)});
    set_list(plain, "up", {mute(false)});
    p->controls["plain"] = plain;
    CompiledControl held;
    held.hold = true;
    set_list(held, "down", {mute(true)});
    set_list(held, "hold", {act("morvik.mixer.set_solo", Json{{"ch", 1}, {"on", true}})});
    set_list(held, "hold_release", {act("morvik.mixer.set_solo", Json{{"ch", 1}, {"on", false}})});
    p->controls["held"] = held;
    CompiledControl broken;
    // The unknown action stands between two known ones, which shows both that the work before it
    // is done and that the work after it is not.
    set_list(broken, "down", {mute(true), act("nothing.known"), mute(false)});
    p->controls["broken"] = broken;
    CompiledControl pc;
    set_list(pc, "down", {act("system.hotkey")});
    p->controls["pc"] = pc;
    set_list(p->controls["pc_said"], "down", {act("system.focus")});
    CompiledControl voice;
    set_list(voice, "down", {act("morvik.persona.toggle", Json{{"ch", 1}})});
    p->controls["voice"] = voice;
    for (const char* mv : {"deck.next_page", "deck.prev_page"}) set_list(p->controls[mv], "down", {act(mv)});
    set_list(p->controls["go"], "down", {act("deck.go_page", Json{{"page", "b"}})});
    // The page is a number where "go" gives a string, to bring about the refusal.
    set_list(p->controls["go_bad"], "down", {act("deck.go_page", Json{{"page", 7}})});
    return p;
}

// One running press task: its queue and the frames it sends.
struct Task {
    ChannelSender<PressJob> jobs;
    ChannelReceiver<std::string> frames;

    // Polls the queue every 2 ms and gives an empty value after the limit, so that "no frame came"
    // can be tested like any other result. It tries once before it looks at the clock, so a frame
    // already waiting is found even with a tiny limit.
    asio::awaitable<std::optional<std::string>> frame(Clock::duration limit = 2s) {
        auto end = Clock::now() + limit;
        for (;;) {
            std::optional<std::string> f;
            if (frames.try_receive(f) == TryReceive::value) co_return f;
            if (Clock::now() > end) co_return std::nullopt;
            auto sleep_op = async_sleep(2ms);
            co_await std::move(sleep_op);
        }
    }
    // An empty `ts` means that nobody is waiting for an answer, and a null page is a job in its
    // own right: both are cases under test.
    void send(std::string control, std::string trigger, std::shared_ptr<const CompiledPage> page,
              std::optional<Json> ts) {
        jobs.try_send(PressJob{std::move(control), std::move(trigger), std::move(page), std::move(ts)});
    }
};

// One hub with three served pages, shared by as many press tasks as a test starts. The rig keeps
// the receiving end of the engine's queue, so commands pile up there until commands() reads them.
struct PressRig {
    explicit PressRig(asio::any_io_executor ex) : ex(ex) {
        std::tie(hub, engine_queue) = hub_with_engine_queue(ex);
        // Served pages a (in the strip), b (not), c (in the strip).
        for (const char* id : {"a", "b", "c"}) pages.push_back(page_with(id));
        auto served = std::make_shared<ServedPages>();
        for (auto& p : pages) served->pages.push_back(p);
        served->strip_indices = {0, 2};
        hub->deck_channel->publish(nullptr, served);
    }
    // Each call acts as one more surface on the same hub, with its own jobs and frames. What
    // surfaces must agree on, such as the hold counts, meets in the hub.
    Task start(PressPc pc = {}, PressTimings times = {}) {
        auto [jtx, jrx] = make_unbounded_channel<PressJob>(ex);
        auto [ftx, frx] = make_unbounded_channel<std::string>(ex);
        asio::co_spawn(ex, press_hold_task(std::move(jrx), hub, std::move(ftx), std::move(pc), times), asio::detached);
        return Task{std::move(jtx), std::move(frx)};
    }
    // "type:value" of each command the engine link was handed.
    std::vector<std::string> commands() {
        // Empties the queue, so each call reports just what was sent since the one before. A
        // command with neither "muted" nor "soloed" is listed with null as its value.
        std::vector<std::string> out;
        std::optional<EngineCommand> c;
        while (engine_queue.try_receive(c) == TryReceive::value) {
            const Json& v = c->contains("muted") ? (*c)["muted"] : c->contains("soloed") ? (*c)["soloed"] : Json();
            out.push_back((*c)["type"].get<std::string>() + ":" + json_dump(v));
        }
        return out;
    }
    asio::any_io_executor ex;
    HubHandle hub;
    std::vector<std::shared_ptr<CompiledPage>> pages;
    ChannelReceiver<EngineCommand> engine_queue;
};

// A missing frame becomes a readable string, so a comparison of the whole value shows in its
// message that nothing came.
Json J(const std::optional<std::string>& s) { return s ? Json::parse(*s) : Json("<no frame>"); }
using PressTexts = std::vector<std::string>;

asio::awaitable<void> plain_and_failures() {
    PressRig rig(co_await asio::this_coro::executor);
    auto seen_pc_verb = std::make_shared<std::string>();
    // Replaces the verbs that act on the PC. It fails each one, with words for "system.focus" and
    // with an empty text for the rest, to cover both kinds of answer.
    rig.hub->system_verbs = [seen_pc_verb](HubHandle, std::string verb, Json) -> asio::awaitable<Status> {
        *seen_pc_verb = verb;
        co_return fail(verb == "system.focus" ? "No window is called that." : "");
    };
    Task t = rig.start();
    auto page = rig.pages[0];
    t.send("plain", "down", page, Json(11));
    // `ok` is null here, neither true nor false, and the ts comes back as it was sent so that the
    // surface can match the answer to its press.
    EXPECT_EQ(co_await t.frame(), R"({"c":"plain","g":"press","ok":null,"t":"result","text":"","ts":11})");
    t.send("plain", "up", page, Json(11));
    t.send("broken", "down", page, Json("x"));
    Json f = J(co_await t.frame());
    EXPECT_EQ(f["c"], "broken") << "the up is never answered";
    EXPECT_EQ(f["ok"], false);
    EXPECT_EQ(f["text"], "Morvik Deck on your PC can't run this button.");
    // The first two come from "plain", down and up. The third is the first action of "broken"; its
    // closing unmute is missing because the list ended at the unknown action.
    EXPECT_EQ(rig.commands(), (PressTexts{"set_mute:true", "set_mute:false", "set_mute:true"}))
        << "the failed list stops at its failing action";

    t.send("pc", "down", page, Json(1));
    f = J(co_await t.frame());
    EXPECT_EQ(*seen_pc_verb, "system.hotkey");
    EXPECT_EQ(f["ok"], false) << "a failure without words is still a failure";
    // An empty failure text is replaced by a general one, so the person pressing does not get a
    // blank message. The next press shows that a text given by the verb is passed on unchanged.
    EXPECT_EQ(f["text"], std::string(kPcFailedText));
    t.send("pc_said", "down", page, Json(1));
    EXPECT_EQ(J(co_await t.frame())["text"], "No window is called that.");

    t.send("gone", "down", page, Json(2));
    EXPECT_EQ(J(co_await t.frame())["text"], "This button isn't on this page anymore.");
    // No ts: a surface without pages is never answered; no page: nothing runs.
    t.send("plain", "down", page, std::nullopt);
    t.send("plain", "down", nullptr, Json(3));
    t.send("plain", "down", page, Json(4));
    // The first frame to come is the one for ts 4, so neither job before it was answered.
    EXPECT_EQ(J(co_await t.frame())["ts"], 4);
    // Two commands for three presses: the one without a ts ran silently, and the one without a
    // page ran nothing.
    EXPECT_EQ(rig.commands(), (PressTexts{"set_mute:true", "set_mute:true"}));
}
TEST(PressTask, AnswersPressesAndFailures) { run_async(plain_and_failures()); }

// A control's list is read once per page: the same control on a page of a
// newer deck (alive beside the old one, or made after it is gone) runs its
// own list, never the one read before.
asio::awaitable<void> lists_follow_the_page() {
    PressRig rig(co_await asio::this_coro::executor);
    Task t = rig.start();
    // These pages share their id and control name and differ only in the value sent, so a list
    // remembered under the id or the name would give the wrong command.
    auto page_muting = [](bool on) {
        auto p = std::make_shared<CompiledPage>();
        p->page_id = "a";
        set_list(p->controls["plain"], "down", {act("morvik.mixer.set_mute", Json{{"ch", 0}, {"on", on}})});
        return p;
    };
    std::shared_ptr<const CompiledPage> first = page_muting(true);
    // The second round presses the same page again, which covers a list that has been read
    // already.
    for (int i = 0; i < 2; ++i) {
        t.send("plain", "down", first, Json(i));
        EXPECT_TRUE(co_await t.frame());
    }
    auto second = page_muting(false);
    t.send("plain", "down", second, Json(2));
    EXPECT_TRUE(co_await t.frame());
    t.send("plain", "down", first, Json(3));
    EXPECT_TRUE(co_await t.frame());
    // With both pages let go, a page made next may be placed at the address of a freed one. A bare
    // address would then not be enough to tell them apart.
    first.reset();
    second.reset();
    for (bool on : {false, true}) {
        t.send("plain", "down", page_muting(on), Json(4));
        EXPECT_TRUE(co_await t.frame());
    }
    // In order: the first page twice, the second page, the first again, and then the two pages
    // made in the loop, unmuting and muting.
    EXPECT_EQ(rig.commands(), (PressTexts{"set_mute:true", "set_mute:true", "set_mute:false", "set_mute:true",
                                     "set_mute:false", "set_mute:true"}));
}
TEST(PressTask, ListsFollowThePage) { run_async(lists_follow_the_page()); }

// Two surfaces hold the same control. The hold's end must act once, when the last of them lets go,
// whether by a lift or by a lost link.
asio::awaitable<void> holds_across_surfaces() {
    LogCapture log;
    PressRig rig(co_await asio::this_coro::executor);
    auto let_go = std::make_shared<PressTexts>();
    PressPc pc;
    pc.let_go = [let_go](HubHandle, std::string tile) -> asio::awaitable<void> {
        let_go->push_back(tile);
        co_return;
    };
    Task s1 = rig.start(pc), s2 = rig.start(pc);
    auto page = rig.pages[0];
    s1.send("held", "hold", page, Json(1));
    EXPECT_EQ(J(co_await s1.frame())["g"], "hold");
    s2.send("held", "hold", page, Json(2));
    EXPECT_EQ(J(co_await s2.frame())["g"], "hold");
    // The count sits in the hub under the control's name, so the two tasks add to the same number.
    EXPECT_EQ(rig.hub->hold_counts.copy().at("held"), 2u);
    EXPECT_TRUE(hold_count_active(*rig.hub, "held"));

    // The first lift: another surface still holds it, nothing runs.
    s1.send("held", "hold_release", nullptr, Json(1));
    // There is no later job to prove the silence with, so this waits 300 ms for a frame that must
    // not come.
    auto frame_op = s1.frame(300ms);
    EXPECT_EQ(co_await std::move(frame_op), std::nullopt);
    EXPECT_EQ(log.matching("'held' released, another surface still holds it").size(), 1u);
    EXPECT_TRUE(let_go->empty());
    // The second runs its release against the page of its hold, after letting go.
    s2.send("held", "hold_release", nullptr, Json(2));
    Json f = J(co_await s2.frame());
    EXPECT_EQ(f["g"], "hold_release");
    EXPECT_EQ(f["ok"], nullptr);
    EXPECT_EQ(*let_go, PressTexts{"held"});
    EXPECT_FALSE(rig.hub->hold_counts.copy().contains("held"));
    // Each surface ran its own "hold" list, which gives two solos, but only one release list ran.
    // The release jobs carried no page, so the list came from the page remembered at the hold.
    EXPECT_EQ(rig.commands(), (PressTexts{"set_solo:true", "set_solo:true", "set_solo:false"}));

    // A hold ended by a lost link gives its count back and lets go, running nothing.
    s1.send("held", "hold", page, Json(5));
    co_await s1.frame();
    s2.send("held", "hold", page, Json(6));
    co_await s2.frame();
    s1.send("held", std::string(kHoldLost), page, std::nullopt);
    s2.send("held", std::string(kHoldLost), page, std::nullopt);
    // These jobs send no answers, so the end can be seen only in the count. The wait gives up
    // after about 500 ms.
    for (int i = 0; i < 100 && rig.hub->hold_counts.copy().contains("held"); ++i) {
        auto pause = async_sleep(5ms);
        co_await std::move(pause);
    }
    // Leaves a little more time after the count is gone, so that a release list run by mistake
    // would show up among the commands.
    auto sleep_op = async_sleep(20ms);
    co_await std::move(sleep_op);
    EXPECT_FALSE(rig.hub->hold_counts.copy().contains("held"));
    EXPECT_EQ(*let_go, (PressTexts{"held", "held"})) << "let go once, by the last surface";
    EXPECT_EQ(rig.commands(), (PressTexts{"set_solo:true", "set_solo:true"})) << "no release list runs";
    auto frame_op2 = s1.frame(50ms);
    EXPECT_EQ(co_await std::move(frame_op2), std::nullopt);
}
TEST(PressTask, HoldCountsAcrossSurfacesAndLostLinks) { run_async(holds_across_surfaces()); }

asio::awaitable<void> page_moves() {
    PressRig rig(co_await asio::this_coro::executor);
    Task t = rig.start();
    struct Case {
        const char* control;
        size_t on_page;
        const char* target;  // none: refused
        const char* text;
    };
    // The strip holds a and c. Next from c wraps round to a, and previous from a wraps to c. Page
    // b is served but is not in the strip, so from there both directions lead to a, while "go" can
    // still reach b by its name.
    for (const Case& c : {Case{"deck.next_page", 0, "c", ""}, Case{"deck.next_page", 2, "a", ""},
                          Case{"deck.prev_page", 0, "c", ""}, Case{"deck.prev_page", 1, "a", ""},
                          Case{"deck.next_page", 1, "a", ""}, Case{"go", 0, "b", ""},
                          Case{"go_bad", 0, nullptr, "That page isn't on this device."}}) {
        t.send(c.control, "down", rig.pages[c.on_page], Json(7));
        Json first = J(co_await t.frame());
        if (c.target) {
            EXPECT_EQ(first, Json::parse(fmt::format(R"({{"c":"{}","page_id":"{}","t":"goto","tile_id":null,"ts":7}})",
                                                     c.control, c.target)))
                << c.control << " on " << c.on_page;
            // A successful move sends two frames, first the "goto" and then the result. Both must
            // be read here, or the second would be taken for the next case's first.
            EXPECT_EQ(J(co_await t.frame())["ok"], nullptr);
        } else {
            EXPECT_EQ(first["text"], c.text) << c.control;
        }
    }
    // A page the served pages no longer hold.
    auto stray = page_with("zz");
    t.send("deck.next_page", "down", stray, Json(8));
    EXPECT_EQ(J(co_await t.frame())["text"], "That page isn't on your deck anymore.");
    // Without a ts the move fails; nobody is told.
    PressingSurface quiet{std::nullopt, rig.hub, rig.pages[0], "deck.next_page", {}};
    // Called directly, because without a ts there is no frame from which the reason could be read.
    EXPECT_EQ(page_for_device(quiet, "deck.next_page", Json::object()), "That page isn't on your deck anymore.");
}
TEST(PressTask, PageMovesWrapWithinTheStrip) { run_async(page_moves()); }

// Follows requests that wait for the engine's reply through four ends: answered, timed out, not
// awaited at all, and cut short by the host stopping. After each one nothing may be left in the
// tables of waiting requests.
asio::awaitable<void> awaited_answers() {
    LogCapture log;
    PressRig rig(co_await asio::this_coro::executor);
    PressTimings quick;
    // Shortens the wait so that the unanswered case takes 150 ms, well inside the 2 s for which
    // frame() looks.
    quick.answer_wait = 150ms;
    Task t = rig.start({}, quick);
    auto page = rig.pages[0];
    // Answered: the voice frame, and the tile is busy until then.
    t.send("voice", "down", page, Json(1));
    // The request is registered some time after the job is queued. The test can answer only once
    // it is there, so it polls for up to about 400 ms.
    for (int i = 0; i < 200 && rig.hub->engine.pending->size() == 0; ++i) {
        auto pause = async_sleep(2ms);
        co_await std::move(pause);
    }
    EXPECT_EQ(rig.hub->tile_busy.copy().count("voice"), 1u);
    // Also empties the queue of engine commands.
    auto cmds = rig.commands();
    EXPECT_EQ(cmds.size(), 1u);
    // The request id the engine link waits on.
    std::string id = "deck-" + std::to_string(persona_request_counter.load() - 1);
    // The counter holds the next number to give out, so the last request is one below it. take()
    // removes the entry, so the reply goes to exactly one waiter.
    auto slot = rig.hub->engine.pending->take(id);
    if (!slot) {
        ADD_FAILURE() << "no pending request " << id;
        co_return;
    }
    slot->send(Json{{"ok", false}, {"reason", "no_voice"}, {"text", "nope"}});
    Json f = J(co_await t.frame());
    EXPECT_EQ(f["ok"], false);
    // The reason "no_voice" picks the wording; the engine's own text, "nope", is not what the
    // person sees.
    EXPECT_EQ(f["text"], "Pick a voice in Morvik first.");
    EXPECT_FALSE(rig.hub->tile_busy.copy().contains("voice"));

    // Unanswered: forgotten after the wait, with the log line.
    t.send("voice", "down", page, Json(2));
    f = J(co_await t.frame());
    EXPECT_EQ(f["text"], std::string(kNoAnswerText));
    EXPECT_EQ(f["ts"], 2);
    EXPECT_EQ(log.matching("Morvik did not answer request").size(), 1u);
    EXPECT_EQ(rig.hub->engine.pending->size(), 0u);
    EXPECT_EQ(rig.hub->engine.answers->size(), 0u);

    // No ts: forgotten at once.
    t.send("voice", "down", page, std::nullopt);
    t.send("plain", "down", page, Json(3));
    // The next frame belongs to "plain", so the voice press before it neither answered nor held up
    // the queue.
    EXPECT_EQ(J(co_await t.frame())["c"], "plain");
    EXPECT_EQ(rig.hub->engine.pending->size(), 0u);

    // At the stop, a press still waiting is let in to the stop's wait for
    // answers: once the stop leaves the work under way, it is told its step
    // was sent, the request is forgotten and the log names tile and step.
    Task waiting = rig.start();
    // This task was started with the default timings, not the short ones, so the 150 ms limit does
    // not apply and the press is still waiting when the stop begins.
    waiting.send("voice", "down", page, Json(4));
    for (int i = 0; i < 500 && rig.hub->engine.pending->size() == 0; ++i) {
        auto pause = async_sleep(2ms);
        co_await std::move(pause);
    }
    EXPECT_EQ(rig.hub->engine.pending->size(), 1u);
    std::size_t drained = 0, unanswered = 0;
    // The two stop calls block, so they get a thread of their own; on this one the press could not
    // go on to finish. The counts are plain variables and are read only after the join.
    std::thread stop([&] {
        drained = rig.hub->taking.close_and_drain(50ms);
        unanswered = rig.hub->taking.leave_and_wait(5s);
    });
    auto answer_op = waiting.frame(5s);
    f = J(co_await std::move(answer_op));
    stop.join();
    // The 50 ms wait ran out with the one press still open. The second call then told it to stop
    // waiting, after which none was left.
    EXPECT_EQ(drained, 1u) << "the wait holds its pass";
    EXPECT_EQ(unanswered, 0u);
    EXPECT_EQ(f["ts"], 4);
    // Sent but neither confirmed nor refused: not a failure; and step 1 has
    // nothing before it to call done.
    EXPECT_TRUE(f["ok"].is_null()) << f.dump();
    EXPECT_EQ(f["text"], "The host was stopping, so this didn't wait for its step 1 ('morvik.persona.toggle') to be "
                         "confirmed: that step was sent.");
    EXPECT_EQ(log.matching("voice: the host stopped while step 1 ('morvik.persona.toggle') awaited its "
                           "confirmation").size(),
              1u);
    EXPECT_EQ(log.matching("Morvik did not answer request").size(), 1u) << "only the earlier one";
    EXPECT_EQ(rig.hub->engine.pending->size(), 0u);
    EXPECT_EQ(rig.hub->engine.answers->size(), 0u);
    EXPECT_FALSE(rig.hub->tile_busy.copy().contains("voice"));
}
TEST(PressTask, LateEngineAnswers) { run_async(awaited_answers()); }

// ---- timers ----

struct TimerRig {
    // Creates the queue that the timers write to. The test reads the other end where a press task
    // would normally be.
    explicit TimerRig(asio::any_io_executor ex) {
        auto [tx, rx] = make_unbounded_channel<PressJob>(ex);
        queue = std::move(tx);
        jobs = std::move(rx);
    }
    // The next job and when it came.
    asio::awaitable<std::optional<std::pair<PressJob, Clock::time_point>>> next(Clock::duration limit) {
        // Polls every millisecond and stamps the time when the job is seen. The stamp can be a
        // little late but not early, so lower bounds on it are strict.
        auto end = Clock::now() + limit;
        for (;;) {
            std::optional<PressJob> j;
            if (jobs.try_receive(j) == TryReceive::value) co_return std::pair{std::move(*j), Clock::now()};
            if (Clock::now() > end) co_return std::nullopt;
            auto sleep_op = async_sleep(1ms);
            co_await std::move(sleep_op);
        }
    }
    SharedPressBook book = std::make_shared<Guarded<PressBook>>();
    ChannelSender<PressJob> queue;
    ChannelReceiver<PressJob> jobs;
    // An empty page will do, since these tests look at the trigger and the ts of a job and run
    // none of its lists.
    std::shared_ptr<const CompiledPage> page = std::make_shared<CompiledPage>();
};

asio::awaitable<void> hold_at_real_pace() {
    auto ex = co_await asio::this_coro::executor;
    TimerRig r(ex);
    // Taken before the press, so the time measured includes the whole 400 ms and the lower bound
    // cannot fail by a hair.
    auto t0 = Clock::now();
    // The press number ties the timer to this one press. The book is reached through with(), which
    // hands it to the function for the length of the call.
    auto seq = r.book->with([](PressBook& b) { return press_down(b, "h", true, false, false)->seq; });
    asio::co_spawn(ex, hold_cap_task("h", Json(9), r.book, r.queue, r.page, seq, false), asio::detached);
    auto next_op = r.next(2s);
    auto got = co_await std::move(next_op);
    if (!got) {
        ADD_FAILURE() << "no hold";
        co_return;
    }
    EXPECT_EQ(got->first.trigger, "hold");
    EXPECT_EQ(got->first.ts, Json(9));
    EXPECT_GE(got->second - t0, 400ms);
    EXPECT_LT(got->second - t0, 700ms);
    // The timer marked the press as fired before this lift; otherwise the lift would give "down",
    // as it does in the second half.
    EXPECT_EQ(r.book->with([](PressBook& b) { return press_up(b, "h"); }), PressTexts{"hold_release"});

    // Lifted before 400 ms: no hold.
    seq = r.book->with([](PressBook& b) { return press_down(b, "h", true, false, false)->seq; });
    asio::co_spawn(ex, hold_cap_task("h", Json(10), r.book, r.queue, r.page, seq, true), asio::detached);
    // The lift comes at about 200 ms, half way to the hold. The timer keeps running and must find
    // its press gone.
    auto sleep_op = async_sleep(200ms);
    co_await std::move(sleep_op);
    EXPECT_EQ(r.book->with([](PressBook& b) { return press_up(b, "h"); }), PressTexts{"down"});
    // 200 ms have passed and 400 more are watched, so the look reaches about 600 ms, well past the
    // moment the hold would fire.
    auto next_op2 = r.next(400ms);
    EXPECT_FALSE(co_await std::move(next_op2));
}
TEST(PressTimers, HoldFiresAt400ms) { run_async(hold_at_real_pace()); }

asio::awaitable<void> double_at_real_pace() {
    auto ex = co_await asio::this_coro::executor;
    TimerRig r(ex);
    // One tap: "down" then "up" 250 ms after the lift.
    auto seq = r.book->with([](PressBook& b) { return press_down(b, "d", false, false, true)->seq; });
    r.book->with([](PressBook& b) { press_up(b, "d"); });
    // Noted before the timer is started, so the 250 ms lower bound holds however slowly the timer
    // gets going.
    auto lift = Clock::now();
    asio::co_spawn(ex, down_up_task("d", Json(1), r.book, r.queue, r.page, seq), asio::detached);
    auto next_op = r.next(2s);
    auto down = co_await std::move(next_op);
    auto next_op2 = r.next(100ms);
    auto up = co_await std::move(next_op2);
    if (!down || !up) {
        ADD_FAILURE() << "no down/up";
        co_return;
    }
    EXPECT_EQ(down->first.trigger, "down");
    EXPECT_EQ(down->first.ts, Json(1));
    EXPECT_EQ(up->first.trigger, "up");
    // The "up" carries no ts, so one tap gets one answer, the one for its "down".
    EXPECT_EQ(up->first.ts, std::nullopt);
    EXPECT_GE(down->second - lift, 250ms);
    EXPECT_LT(down->second - lift, 500ms);

    // Two taps within the window: the window finds the tap gone.
    seq = r.book->with([](PressBook& b) { return press_down(b, "d", false, false, true)->seq; });
    r.book->with([](PressBook& b) { press_up(b, "d"); });
    asio::co_spawn(ex, down_up_task("d", Json(2), r.book, r.queue, r.page, seq), asio::detached);
    // The second press comes at about 100 ms, inside the 250 ms window, and uses up the tap that
    // the timer is waiting for.
    auto sleep_op = async_sleep(100ms);
    co_await std::move(sleep_op);
    EXPECT_EQ(r.book->with([](PressBook& b) { return press_down(b, "d", false, false, true)->trigger; }), "double");
    // Watches until about 500 ms after the first lift, twice the window, so a late "down" would be
    // caught.
    auto next_op3 = r.next(400ms);
    EXPECT_FALSE(co_await std::move(next_op3));
}
TEST(PressTimers, DoubleWindowIs250ms) { run_async(double_at_real_pace()); }

// Runs the same long hold twice, with and without the forced release, on short timings: the hold
// fires at 20 ms and the cap is 120 ms.
asio::awaitable<void> hold_cap() {
    LogCapture log;
    auto ex = co_await asio::this_coro::executor;
    TimerRig r(ex);
    PressTimings quick;
    quick.hold = 20ms;
    quick.hold_cap = 120ms;
    for (bool release : {true, false}) {
        auto seq = r.book->with([](PressBook& b) { return press_down(b, "h", true, false, false)->seq; });
        asio::co_spawn(ex, hold_cap_task("h", Json(3), r.book, r.queue, r.page, seq, release, quick), asio::detached);
        auto next_op = r.next(1s);
        auto hold = co_await std::move(next_op);
        EXPECT_TRUE(hold && hold->first.trigger == "hold");
        // The 400 ms limit is well above the cap, so getting nothing means that no release was
        // forced and not that the test looked too early.
        auto next_op2 = r.next(400ms);
        auto forced = co_await std::move(next_op2);
        if (release) {
            EXPECT_TRUE(forced && forced->first.trigger == "hold_release" && forced->first.ts == Json(3));
            // The forced release has taken the entry out of the book, so the finger's real lift
            // does not release a second time.
            EXPECT_EQ(r.book->with([](PressBook& b) { return press_up(b, "h"); }), PressTexts{}) << "the lift finds nothing";
        } else {
            EXPECT_FALSE(forced);
            // Without the forced release the press stays open however long it lasts, and the lift
            // ends it. This also clears the book for another round.
            EXPECT_EQ(r.book->with([](PressBook& b) { return press_up(b, "h"); }), PressTexts{"hold_release"});
        }
    }
    // One line from two rounds: the round that forces nothing must not claim in the log that it
    // did.
    EXPECT_EQ(log.matching("hold cap: forcing release of 'h'").size(), 1u);
}
TEST(PressTimers, HoldCapForcesReleaseOnlyWhenAsked) { run_async(hold_cap()); }

// Writes what it is offered while `accept` is set; records what it wrote.
struct Outlet final : FrameOutlet {
    bool accept = true;
    std::vector<std::string> wrote;
    bool take(std::string& text) override {
        // Declines without touching the text, so the sender still has it whole to put in the
        // queue.
        if (!accept) return false;
        wrote.push_back(text);
        return true;
    }
};

// Walks one sender through the cases in turn. The aim is that frames keep their order: one may go
// straight to the outlet only if none is waiting in the queue ahead of it.
TEST(FrameSender, TheOutletTakesOnlyFramesNothingQueuedPrecedesOnTheSessionsThread) {
    asio::io_context io;
    auto [tx, rx] = make_unbounded_channel<std::string>(io.get_executor());
    auto slot = std::make_shared<FrameOutletSlot>();
    Outlet outlet;
    FrameSender out(tx, slot);
    // Empties the queue and returns what was in it. Some steps below depend on that, as a frame
    // left behind would keep the next one from the outlet.
    auto queued = [&rx = rx] {
        PressTexts got;
        std::optional<std::string> v;
        while (rx.try_receive(v) == TryReceive::value) got.push_back(*v);
        return got;
    };

    // No outlet plugged in: queued.
    EXPECT_TRUE(out.try_send("a"));
    slot->outlet = &outlet;
    // Something queued goes first: what follows queues behind it.
    EXPECT_TRUE(out.try_send("b"));
    // The outlet was plugged in before "b", yet "b" queued behind "a". Now that both are read the
    // queue is empty, and "c" can go straight through.
    EXPECT_EQ(queued(), (PressTexts{"a", "b"}));
    EXPECT_TRUE(out.try_send("c"));
    EXPECT_EQ(outlet.wrote, PressTexts{"c"});
    // Declined (the session is busy writing): queued, and the next one too.
    outlet.accept = false;
    EXPECT_TRUE(out.try_send("d"));
    outlet.accept = true;
    EXPECT_TRUE(out.try_send("e"));
    // The outlet was willing again when "e" came, but "d" was still waiting and had to stay ahead
    // of it.
    EXPECT_EQ(queued(), (PressTexts{"d", "e"}));
    // Another thread never reaches the outlet.
    std::thread([out]() mutable { EXPECT_TRUE(out.try_send("f")); }).join();
    // The thread used a copy of the sender, which shares the slot with its plugged-in outlet, and
    // the queue was empty. Only the thread it was called from made this frame queue.
    EXPECT_EQ(queued(), PressTexts{"f"});
    // Unplugged: queued again.
    slot->outlet = nullptr;
    EXPECT_TRUE(out.try_send("g"));
    EXPECT_EQ(queued(), PressTexts{"g"});
    // Of all the frames sent, the outlet got just the one that met every condition.
    EXPECT_EQ(outlet.wrote, PressTexts{"c"});
}

}  // namespace
