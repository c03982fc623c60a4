#include "surface/gestures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "pages/compile.hpp"

using namespace morvik;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

std::shared_ptr<const CompiledPage> test_page() {
    auto p = std::make_shared<CompiledPage>();
    p->page_id = "p";
    p->controls["plain"] = CompiledControl{};
    CompiledControl held;
    held.hold = true;
    held.release_on_link_loss = true;
    p->controls["held"] = held;
    CompiledControl loose;
    loose.hold = true;
    p->controls["loose"] = loose;
    CompiledControl dbl;
    dbl.double_ = true;
    p->controls["dbl"] = dbl;
    p->unavailable["cal"] = Unavailable{"not_now", "Connect your calendar first."};
    return p;
}

struct GesturesRig {
    explicit GesturesRig(asio::any_io_executor ex, bool pages = true) : ex(ex) {
        auto [tx, rx] = make_unbounded_channel<PressJob>(ex);
        s.press_tx = std::move(tx);
        jobs = std::move(rx);
        s.shows_pages = pages;
        s.times.hold = 20ms;
        s.times.hold_cap = 80ms;
        s.times.double_window = 30ms;
    }
    // "control/trigger/ts" of each job queued so far.
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        std::optional<PressJob> j;
        while (jobs.try_receive(j) == TryReceive::value)
            out.push_back(j->control + "/" + j->trigger + "/" + (j->ts ? json_dump(*j->ts) : "none"));
        return out;
    }
    std::optional<std::string> down(std::string c, Json ts = 1) {
        auto out = downs(std::move(c), std::move(ts));
        EXPECT_LE(out.size(), 1u);
        if (out.empty()) return std::nullopt;
        return out.front();
    }
    // Every frame the down is answered with at once.
    std::vector<std::string> downs(std::string c, Json ts) {
        return gesture_down(s, ex, page, Json{{"t", "down"}, {"c", c}, {"ts", ts}});
    }
    void up(std::string c, bool cancel = false) { gesture_up(s, ex, page, Json{{"c", c}}, cancel); }

    asio::any_io_executor ex;
    GestureState s;
    ChannelReceiver<PressJob> jobs;
    std::shared_ptr<const CompiledPage> page = test_page();
};
using Texts = std::vector<std::string>;

asio::awaitable<void> downs_and_ups() {
    LogCapture log;
    GesturesRig r(co_await asio::this_coro::executor);
    EXPECT_EQ(r.down("plain", 5), std::nullopt);
    EXPECT_EQ(r.down("plain", 6), std::nullopt);
    r.up("plain");
    EXPECT_EQ(r.queued(), (Texts{"plain/down/5", "plain/up/5"})) << "a repeat down changes nothing";
    EXPECT_TRUE(r.s.down_ts.empty());

    r.down("held", 7);
    r.up("held");
    EXPECT_EQ(r.queued(), Texts{"held/down/7"}) << "lifted before the hold";
    r.down("held", 8);
    r.up("held", true);
    EXPECT_EQ(r.queued(), Texts{});
    auto sleep_op = async_sleep(60ms);
    co_await std::move(sleep_op);
    EXPECT_EQ(r.queued(), Texts{}) << "no hold after the cancel";

    Json f = Json::parse(*r.down("cal.line3", Json{{"k", 1}}));
    EXPECT_EQ(f["text"], "Connect your calendar first.");
    EXPECT_EQ(f["ts"], (Json{{"k", 1}}));
    f = Json::parse(*r.down("nope"));
    EXPECT_EQ(f["text"], "This button isn't on this page anymore.");
    EXPECT_EQ(log.matching("down on unknown control 'nope'").size(), 1u);

    // One tap of a double control: "down" and "up" after the window; two taps: "double".
    r.down("dbl", 9);
    r.up("dbl");
    EXPECT_EQ(r.queued(), Texts{});
    auto sleep_op2 = async_sleep(80ms);
    co_await std::move(sleep_op2);
    EXPECT_EQ(r.queued(), (Texts{"dbl/down/9", "dbl/up/none"}));
    r.down("dbl", 10);
    r.up("dbl");
    r.down("dbl", 11);
    r.up("dbl");
    auto sleep_op3 = async_sleep(80ms);
    co_await std::move(sleep_op3);
    EXPECT_EQ(r.queued(), Texts{"dbl/double/11"});
}
TEST(Gestures, DownUpCancel) { run_async(downs_and_ups()); }

asio::awaitable<void> no_pages() {
    GesturesRig r(co_await asio::this_coro::executor, false);
    EXPECT_EQ(r.down("cal"), std::nullopt);
    EXPECT_EQ(r.down("nope"), std::nullopt);
    r.down("plain");
    r.up("plain");
    EXPECT_EQ(r.queued(), (Texts{"plain/down/none", "plain/up/none"}));
}
TEST(Gestures, SurfaceWithoutPagesIsNeverAnswered) { run_async(no_pages()); }

// A phone's downs go through its story: one it already ran (on this
// connection or an earlier one) is answered with what it was answered then,
// runs nothing, and neither does the lift after it.
asio::awaitable<void> repeated_downs() {
    LogCapture log;
    GesturesRig r(co_await asio::this_coro::executor);
    auto story = std::make_shared<PhoneStory>();
    *r.s.story = StoryHold{story, 1};
    EXPECT_EQ(r.downs("plain", 5), Texts{});
    r.up("plain");
    EXPECT_EQ(r.queued(), (Texts{"plain/down/5", "plain/up/5"}));
    story->result_record("plain", 5, "result of 5", 1);

    EXPECT_EQ(r.downs("plain", 5), Texts{"result of 5"});
    r.up("plain");
    r.down("plain", 5);
    r.up("plain", true);
    EXPECT_EQ(r.queued(), Texts{}) << "a down sent again ran";
    EXPECT_TRUE(r.s.repeats.empty());

    // A new ts runs; the same down twice on this connection while it is
    // held: the lift after the second lifts the one held.
    r.down("plain", 6);
    EXPECT_EQ(r.downs("plain", 6), Texts{});
    r.up("plain");
    EXPECT_EQ(r.queued(), (Texts{"plain/down/6", "plain/up/6"}));

    // Without a ts, or with a null one, a down is never taken for a repeat.
    for (int i = 0; i < 2; ++i) {
        gesture_down(r.s, r.ex, r.page, Json{{"t", "down"}, {"c", "plain"}});
        r.up("plain");
        r.down("plain", nullptr);
        r.up("plain");
    }
    EXPECT_EQ(r.queued().size(), 8u);

    // A down answered without running anything runs when sent again, once.
    EXPECT_EQ(Json::parse(*r.down("cal", 9))["text"], "Connect your calendar first.");
    EXPECT_EQ(Json::parse(*r.down("cal", 9))["text"], "Connect your calendar first.");
    // So does one on a control this connection already holds down.
    r.down("held", 10);
    EXPECT_EQ(r.down("held", 11), std::nullopt);
    EXPECT_EQ(story->down_claim("held", 11, 1), std::nullopt) << "a down that was not taken stayed claimed";
    r.up("held");
    r.queued();
    EXPECT_TRUE(log.matching("plain").empty());

    // The link lost with fingers down: a hold that fired ran, one that had
    // not ran nothing and is free to run when sent again.
    r.down("held", 20);
    auto sleep_op = async_sleep(50ms);
    co_await std::move(sleep_op);
    r.down("loose", 21);
    gesture_link_lost(r.s, r.page);
    EXPECT_EQ(story->down_claim("held", 20, 2), Texts{});
    EXPECT_EQ(story->down_claim("loose", 21, 2), std::nullopt);
}
TEST(Gestures, ADownThePhoneAlreadyRanRunsNoMore) { run_async(repeated_downs()); }

asio::awaitable<void> leave_and_lose() {
    LogCapture log;
    GesturesRig r(co_await asio::this_coro::executor);
    r.down("plain", 1);
    r.down("dbl", 2);
    r.up("dbl");
    r.queued();
    gesture_leave_page(r.s, r.page);
    EXPECT_EQ(r.queued(), Texts{"plain/up/1"});
    auto sleep_op = async_sleep(60ms);
    co_await std::move(sleep_op);
    EXPECT_EQ(r.queued(), Texts{}) << "the page change dropped the tap";

    // Link lost in the middle of two holds: the one that asks is released
    // exactly once, the other gives its hold back; the hold cap finds nothing.
    r.down("held", 3);
    r.down("loose", 4);
    auto sleep_op2 = async_sleep(50ms);
    co_await std::move(sleep_op2);
    Texts holds = r.queued();
    std::sort(holds.begin(), holds.end());
    EXPECT_EQ(holds, (Texts{"held/hold/3", "loose/hold/4"}));
    gesture_link_lost(r.s, r.page);
    auto sleep_op3 = async_sleep(120ms);
    co_await std::move(sleep_op3);
    EXPECT_EQ(r.queued(), (Texts{"held/hold_release/none", "loose/hold_lost/none"}));
    EXPECT_EQ(log.matching("link lost mid-hold: releasing 'held'").size(), 1u);
    EXPECT_TRUE(log.matching("hold cap").empty());
}
TEST(Gestures, PageChangeAndLinkLoss) { run_async(leave_and_lose()); }

asio::awaitable<void> fader_frames() {
    auto ex = co_await asio::this_coro::executor;
    GesturesRig r(ex);
    auto [out_tx, out_rx] = make_unbounded_channel<std::string>(ex);
    asio::co_spawn(ex, fader_lane_task(r.s.faders, r.s.hub, out_tx), asio::detached);
    out_tx.reset();
    auto move = [&r](std::string text) { gesture_fader(r.s, r.page, Json::parse(text), false); };
    gesture_fader(r.s, r.page, Json{{"t", "abs"}, {"c", "plain"}, {"v", std::numeric_limits<double>::infinity()}},
                  false);
    move(R"({"t":"abs","c":"held","v":0.5})");
    move(R"({"t":"abs","c":"cal","v":0.5})");    // unavailable: ignored
    move(R"({"t":"abs","c":"dbl","v":"0.5"})");  // not a number: ignored
    move(R"({"t":"abs","v":0.5})");
    r.s.faders->close();
    // The lane's task answers the failures on the session's queue, in order.
    std::vector<std::string> answers;
    for (;;) {
        auto next = out_rx.receive();
        auto text = co_await std::move(next);
        if (!text) break;
        answers.push_back(*text);
    }
    EXPECT_EQ(answers, (std::vector<std::string>{R"({"error":"fader position for 'plain' is not a number","t":"error"})",
                                                 R"({"error":"control 'held' has no value binding","t":"error"})"}));
}
TEST(Gestures, FaderFrames) { run_async(fader_frames()); }

}  // namespace
