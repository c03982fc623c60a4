/*
 * Checks how fader moves become engine commands or refusals, and how moves waiting in a lane fold
 * together. The hub tests send a move through fader_move, then drain the engine's command queue
 * and compare what came out with the command the engine verb builds from the same state tree.
 * Draining also frees room in that bounded queue, so the point at which a test looks at the sent
 * commands matters. The lane test needs no hub: it pushes jobs, closes the lane and then reads it
 * to its end.
 */
#include "surface/fader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <tuple>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "engine/verbs.hpp"
#include "support/hub_rig.hpp"
#include "support/run_async.hpp"
#include "pages/compile.hpp"

using namespace morvik;
namespace asio = boost::asio;

namespace {

// A hub whose engine command channel the test drains, with one page holding
// a volume fader ("vol", reading "mixer.ch.0.volume"), a tile without a value
// and a fader whose write action has no family.
struct Rig {
    // The action's stored pos of 0.3 is a marker: a move must overwrite it while keeping ch.
    // "button" stays a default control, so it has no value binding to move.
    explicit Rig(asio::any_io_executor ex) {
        std::tie(hub, queue) = hub_with_engine_queue(ex);
        auto p = std::make_shared<CompiledPage>();
        CompiledControl vol;
        vol.value = CompiledValue{"mixer.ch.0.volume", deck::Action{"morvik.mixer.set_volume", 1,
                                                                    Json{{"ch", 0}, {"pos", 0.3}}, {}}};
        p->controls["vol"] = vol;
        p->controls["button"] = CompiledControl{};
        CompiledControl odd;
        odd.value = CompiledValue{"x.y", deck::Action{"nothing.known", 1, Json::object(), {}}};
        p->controls["odd"] = odd;
        page = p;
    }
    // Writes straight into the hub's state tree, the place a nudge reads its starting value from.
    void set(std::string_view key, Json v) {
        hub->state->with([&](StateTree& t) { state_set(t, key, std::move(v)); });
    }
    // The commands the engine link was handed.
    std::vector<Json> sent() {
        // Empties the queue without waiting, so each call returns just the commands queued since
        // the last one.
        std::vector<Json> out;
        std::optional<EngineCommand> c;
        while (queue.try_receive(c) == TryReceive::value) out.push_back(*c);
        return out;
    }
    // The command a volume move to `pos` makes.
    Json expected(double pos) {
        // Builds the command against the state as it is at the call, so set the state first.
        // Nothing is queued by this.
        return hub->state->with([&](StateTree& t) {
            return Json(run_engine_verb("mixer.set_volume", Json{{"ch", 0}, {"pos", pos}}, t)->command);
        });
    }
    // Turns success into "ok" and a failure into its error text, so a test compares one string for
    // both.
    asio::awaitable<std::string> move(std::string c, double v, bool nudge) {
        auto fader_move_op = fader_move(hub, page, std::move(c), v, nudge);
        FaderResult r = co_await std::move(fader_move_op);
        co_return r ? "ok" : r.error();
    }
    HubHandle hub;
    std::shared_ptr<const CompiledPage> page;
    ChannelReceiver<EngineCommand> queue;
};

asio::awaitable<void> abs_and_delta_clamp() {
    Rig rig(co_await asio::this_coro::executor);
    struct Case {
        Json stored;
        double v;
        bool nudge;
        double pos;
    };
    // Order matters: a null `stored` leaves the state alone rather than clearing it, so the
    // absolute moves come first, while no value exists. A nudge clamps the sum, not the stored
    // value: 0.98 + 0.05 = 1.03 gives 1.0, and -1 + 0.25 = -0.75 gives 0.0, where clamping -1
    // first would give 0.25. The 0u case covers a value stored as an unsigned integer.
    for (const Case& c : {Case{nullptr, 1.7, false, 1.0}, Case{nullptr, -0.2, false, 0.0},
                          Case{nullptr, 0.4, false, 0.4}, Case{Json(0.98), 0.05, true, 1.0},
                          Case{Json(0u), 0.05, true, 0.05}, Case{Json(0.5), -0.7, true, 0.0},
                          Case{Json(-1), 0.25, true, 0.0}}) {
        if (!c.stored.is_null()) rig.set("mixer.ch.0.volume", c.stored);
        auto move_op = rig.move("vol", c.v, c.nudge);
        EXPECT_EQ(co_await std::move(move_op), "ok") << c.v;
        auto sent = rig.sent();
        EXPECT_EQ(sent, std::vector<Json>{rig.expected(c.pos)}) << c.v << " nudge " << c.nudge;
        // Holds as long as no case expects 0.3; a new case with that position would fail here.
        EXPECT_NE(rig.expected(c.pos), rig.expected(0.3)) << "the write action's own pos must not survive";
    }
}
TEST(Fader, AbsAndDeltaClampTheSentPosition) { run_async(abs_and_delta_clamp()); }

asio::awaitable<void> refusals() {
    Rig rig(co_await asio::this_coro::executor);
    const std::string no_value =
        "cannot nudge 'vol': no value for mixer.ch.0.volume yet (the engine has not answered state_snapshot)";
    // Must run before anything sets the volume, since a nudge needs a value to start from.
    auto move_op = rig.move("vol", 0.05, true);
    EXPECT_EQ(co_await std::move(move_op), no_value);
    // A stored value that is not a number counts as no value at all.
    rig.set("mixer.ch.0.volume", "loud");
    auto move_op2 = rig.move("vol", 0.05, true);
    EXPECT_EQ(co_await std::move(move_op2), no_value);
    auto move_op3 = rig.move("gone", 0.5, false);
    EXPECT_EQ(co_await std::move(move_op3), "unknown control 'gone'");
    auto move_op4 = rig.move("button", 0.5, false);
    EXPECT_EQ(co_await std::move(move_op4), "control 'button' has no value binding");
    auto move_op5 = rig.move("odd", 0.5, false);
    EXPECT_EQ(co_await std::move(move_op5), "'nothing.known' is not an action this PC runs");
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        auto move_op = rig.move("vol", bad, false);
        EXPECT_EQ(co_await std::move(move_op), "fader position for 'vol' is not a number");
        // With a valid 0.5 stored, the nudge can be refused only for its own amount, not for a
        // missing value.
        rig.set("mixer.ch.0.volume", 0.5);
        auto move_op2 = rig.move("vol", bad, true);
        EXPECT_EQ(co_await std::move(move_op2), "fader position for 'vol' is not a number");
    }
    // The queue was not drained before this, so one look covers all the refusals above.
    EXPECT_TRUE(rig.sent().empty());
    // The engine link's refusal comes back unchanged.
    rig.set("engine.connected", false);
    auto move_op6 = rig.move("vol", 0.5, false);
    std::string refused = co_await std::move(move_op6);
    EXPECT_NE(refused, "ok");
    EXPECT_NE(refused.find("Morvik"), std::string::npos) << refused;
    EXPECT_TRUE(rig.sent().empty());
}
TEST(Fader, RefusalsSendNothing) { run_async(refusals()); }

// An engine that stopped reading leaves its link's queue full: a move waits
// the engine request's 3 s for room, then fails as with the engine away.
asio::awaitable<void> full_engine_queue() {
    Rig rig(co_await asio::this_coro::executor);
    // Nothing drains the queue in this loop, so the last move takes the last free place.
    for (std::size_t i = 0; i < kEngineCommandCapacity; ++i) {
        auto move_op = rig.move("vol", 0.5, false);
        EXPECT_EQ(co_await std::move(move_op), "ok");
    }
    const auto start = std::chrono::steady_clock::now();
    auto refused_op = rig.move("vol", 0.6, false);
    EXPECT_EQ(co_await std::move(refused_op),
              "Morvik isn't responding, so that change wasn't applied. Open Morvik on your PC, or restart it if it's "
              "already open.");
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound sits 50 ms under the 3 s wait to allow for timer rounding; the upper one
    // leaves 500 ms for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(2950));
    EXPECT_LT(waited, std::chrono::milliseconds(3500));
    // This drain also makes the room that the next move needs.
    EXPECT_EQ(rig.sent().size(), kEngineCommandCapacity);  // the refused move is not queued later
    // With room again a move goes at once.
    auto room_op = rig.move("vol", 0.7, false);
    EXPECT_EQ(co_await std::move(room_op), "ok");
    EXPECT_EQ(rig.sent(), std::vector<Json>{rig.expected(0.7)});
}
TEST(Fader, AFullEngineQueueFailsTheMoveAfterThreeSeconds) { run_async(full_engine_queue()); }

using LaneMove = std::tuple<const CompiledPage*, std::string, double, bool>;

// Ends on the empty job that a closed lane gives once its waiting moves are taken; on an open lane
// it would keep waiting. Pages are recorded as raw pointers, for identity only, so the caller must
// keep them alive.
asio::awaitable<void> take_all(FaderLane& lane, std::vector<LaneMove>& got) {
    for (;;) {
        auto next = lane.next();
        auto job = co_await std::move(next);
        if (!job) co_return;
        got.emplace_back(job->page.get(), job->control, job->value, job->nudge);
    }
}

// Moves that wait behind another fold into one per control and page: a
// position replaces, a nudge adds (from a waiting position, clamped first).
TEST(FaderLane, WaitingMovesFoldPerControl) {
    auto one = std::make_shared<CompiledPage>(), two = std::make_shared<CompiledPage>();
    FaderLane lane;
    auto push = [&](std::shared_ptr<CompiledPage> p, std::string c, double v, bool nudge) {
        lane.push(FaderMoveJob{p, std::move(c), v, nudge});
    };
    push(one, "a", 0.1, false);
    push(one, "b", 0.05, true);
    push(one, "a", 0.2, false);   // replaces 0.1
    push(one, "b", 0.05, true);   // 0.1
    push(one, "a", 1.4, false);   // replaces 0.2
    push(one, "a", -0.3, true);   // from 1.0: a position of 0.7
    push(two, "a", 0.9, false);   // another page: a move of its own
    push(one, "b", 0.2, false);   // replaces the nudges
    // Eight pushes leave three moves: "a" and "b" on the first page, "a" on the second.
    EXPECT_EQ(lane.waiting(), 3u);
    // Closing keeps the waiting moves readable and lets the reader below finish.
    lane.close();
    push(one, "c", 0.5, false);  // after the close: dropped
    std::vector<LaneMove> got;
    run_async(take_all(lane, got));
    // A folded move keeps the place of its first push: "b" stays ahead of the second page's "a"
    // although its last change came later. Its nudge flag is false because the final position
    // replaced the summed nudges.
    const std::vector<LaneMove> want{{one.get(), "a", 0.7, false}, {one.get(), "b", 0.2, false},
                                     {two.get(), "a", 0.9, false}};
    // Stops the test on a size mismatch, before the loop could index past the end of `got`.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(std::get<0>(got[i]), std::get<0>(want[i])) << i;
        EXPECT_EQ(std::get<1>(got[i]), std::get<1>(want[i])) << i;
        // The 0.7 is computed as 1.0 - 0.3, so the comparison allows for floating-point rounding.
        EXPECT_DOUBLE_EQ(std::get<2>(got[i]), std::get<2>(want[i])) << i;
        EXPECT_EQ(std::get<3>(got[i]), std::get<3>(want[i])) << i;
    }
}

}  // namespace
