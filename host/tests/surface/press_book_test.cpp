/*
 * Checks the rules that turn the downs, lifts and cancels of a control into trigger names, by
 * calling the press functions on a PressBook that the test owns. press_down opens an entry and
 * numbers it, press_up and press_cancel close it, and the hold and tap functions take that number
 * so that a late timer can act only on its own press. Draining and link loss then empty what is
 * still open. The touch marks at the end are a separate piece with the same trait: time is passed
 * in, so no test here sleeps.
 */
#include "surface/press_book.hpp"

#include <gtest/gtest.h>

#include "pages/compile.hpp"

namespace morvik {
namespace {

using Triggers_ = std::vector<std::string>;

// Named flags for `down`, so that a call can say `.lift = true` in place of a row of bare
// booleans.
struct Flags {
    bool hold = false, lift = false, dbl = false;
};

// For a press that must be accepted. An accepted press that runs nothing yet and a refused one
// both return an empty value; the check inside tells them apart.
std::optional<std::string> down(PressBook& b, std::string_view id, Flags f) {
    auto d = press_down(b, id, f.hold, f.lift, f.dbl);
    EXPECT_TRUE(d.has_value());
    return d ? d->trigger : std::nullopt;
}

TEST(PressBook, PlainControlRunsDownAtOnceAndUpOnLiftOrCancel) {
    PressBook b;
    auto d = press_down(b, "p", false, false, false);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->trigger, "down");
    EXPECT_EQ(d->seq, 1u);
    EXPECT_FALSE(press_down(b, "p", false, false, false)) << "repeat down is ignored";
    // The ignored repeat used up no number, so the count tells real presses and not the events
    // received.
    EXPECT_EQ(b.press_count, 1u);
    EXPECT_EQ(press_up(b, "p"), (Triggers_{"up"}));
    EXPECT_EQ(press_up(b, "p"), Triggers_{}) << "nothing is down any more";
    EXPECT_FALSE(press_cancel(b, "p"));

    EXPECT_EQ(down(b, "p", {}), "down");
    // For a control whose "down" has already run, a cancel must still run "up", or whatever the
    // press switched on would stay on.
    EXPECT_EQ(press_cancel(b, "p"), "up");
    EXPECT_EQ(b.press_count, 2u);
}

TEST(PressBook, LiftControlRunsDownAndUpOnLiftOnly) {
    PressBook b;
    EXPECT_EQ(down(b, "l", {.lift = true}), std::nullopt);
    EXPECT_EQ(press_up(b, "l"), (Triggers_{"down", "up"}));
    down(b, "l", {.lift = true});
    // Nothing ran at the press, so a cancel has nothing to undo and the control stays silent.
    EXPECT_EQ(press_cancel(b, "l"), std::nullopt);
}

TEST(PressBook, HoldControlTapRunsDownFiredHoldReleases) {
    PressBook b;
    auto d = press_down(b, "h", true, false, false);
    EXPECT_FALSE(d->trigger);
    // With a hold possible, the press cannot know yet what it is. "down" waits for the lift, and
    // no "up" follows it.
    EXPECT_EQ(press_up(b, "h"), (Triggers_{"down"}));

    d = press_down(b, "h", true, false, false);
    EXPECT_FALSE(hold_mark(b, "h", d->seq - 1)) << "an older press's timer";
    EXPECT_TRUE(hold_mark(b, "h", d->seq));
    EXPECT_EQ(press_up(b, "h"), (Triggers_{"hold_release"}));

    d = press_down(b, "h", true, false, false);
    // The same cancel has two outcomes: before the hold fires it runs nothing, and after it fires
    // it must run "hold_release".
    EXPECT_EQ(press_cancel(b, "h"), std::nullopt);
    d = press_down(b, "h", true, false, false);
    hold_mark(b, "h", d->seq);
    EXPECT_EQ(press_cancel(b, "h"), "hold_release");
}

TEST(PressBook, DoubleControlRecordsTapAndSecondDownRunsDouble) {
    PressBook b;
    auto first = press_down(b, "d", false, false, true);
    EXPECT_FALSE(first->trigger);
    EXPECT_EQ(press_up(b, "d"), Triggers_{});
    // The tap keeps the number of the press that made it, which the timer of the double window
    // uses to claim it.
    EXPECT_EQ(tap_pending(b, "d"), first->seq);
    auto second = press_down(b, "d", false, false, true);
    EXPECT_EQ(second->trigger, "double");
    EXPECT_FALSE(tap_pending(b, "d"));
    EXPECT_FALSE(hold_mark(b, "d", second->seq)) << "a second press never holds";
    EXPECT_EQ(press_up(b, "d"), Triggers_{});
    EXPECT_FALSE(tap_pending(b, "d")) << "the second press's lift records no tap";

    auto lone = press_down(b, "d", false, false, true);
    press_up(b, "d");
    // A tap is claimed once and by its own number: a wrong number leaves it in place, and a second
    // claim with the right one finds it gone.
    EXPECT_FALSE(tap_take_if(b, "d", lone->seq + 1));
    EXPECT_TRUE(tap_take_if(b, "d", lone->seq));
    EXPECT_FALSE(tap_take_if(b, "d", lone->seq));

    press_down(b, "d", false, false, true);
    EXPECT_EQ(press_cancel(b, "d"), std::nullopt);
    EXPECT_FALSE(tap_pending(b, "d")) << "a cancel records no tap";
}

TEST(PressBook, HoldAndDoubleTogether) {
    PressBook b;
    auto d = press_down(b, "hd", true, false, true);
    EXPECT_EQ(press_up(b, "hd"), Triggers_{});
    EXPECT_TRUE(tap_pending(b, "hd"));
    // Claiming the tap ends the double window. Without it the next down would be a "double", which
    // cannot turn into a hold.
    tap_take_if(b, "hd", d->seq);
    d = press_down(b, "hd", true, false, true);
    EXPECT_TRUE(hold_mark(b, "hd", d->seq));
    EXPECT_EQ(press_up(b, "hd"), (Triggers_{"hold_release"}));
}

TEST(PressBook, HoldTakeIfOnlyForTheSamePress) {
    PressBook b;
    auto d1 = press_down(b, "h", true, false, false);
    hold_mark(b, "h", d1->seq);
    press_up(b, "h");
    auto d2 = press_down(b, "h", true, false, false);
    // A number from an earlier press changes nothing, so the open entry survives. The matching
    // number below removes the entry even when the answer is false.
    EXPECT_FALSE(hold_take_if(b, "h", d1->seq));
    EXPECT_TRUE(b.entries.contains("h"));
    EXPECT_FALSE(hold_take_if(b, "h", d2->seq)) << "its hold did not fire";
    EXPECT_FALSE(b.entries.contains("h"));
    auto d3 = press_down(b, "h", true, false, false);
    hold_mark(b, "h", d3->seq);
    EXPECT_TRUE(hold_take_if(b, "h", d3->seq));
    EXPECT_EQ(press_up(b, "h"), Triggers_{}) << "the later lift finds nothing";
}

TEST(PressBook, DrainGivesReleasesAndEmptiesBoth) {
    PressBook b;
    press_down(b, "plain", false, false, false);
    press_down(b, "lift", false, true, false);
    press_down(b, "dbl", false, false, true);
    press_up(b, "dbl");
    auto out = press_drain(b);
    ASSERT_EQ(out.size(), 1u);
    // Only "plain" had run something that needs undoing. "lift" had not run its "down" yet, and
    // "dbl" had left just a tap.
    EXPECT_EQ(out[0], (std::pair<std::string, std::string>{"plain", "up"}));
    EXPECT_TRUE(b.entries.empty());
    EXPECT_TRUE(b.taps.empty());
}

TEST(PressBook, LinkLossSplitsFiredHoldsByTheirOption) {
    CompiledPage page;
    page.controls["safe"].release_on_link_loss = true;
    page.controls["safe"].hold = true;
    page.controls["plainhold"].hold = true;
    PressBook b;
    press_down(b, "plain", false, false, false);
    auto s = press_down(b, "safe", true, false, false);
    auto p = press_down(b, "plainhold", true, false, false);
    auto g = press_down(b, "gone", true, false, false);
    press_down(b, "dbl", false, false, true);
    press_up(b, "dbl");
    hold_mark(b, "safe", s->seq);
    hold_mark(b, "plainhold", p->seq);
    hold_mark(b, "gone", g->seq);
    LinkLoss out = link_loss_split(b, page);
    EXPECT_EQ(out.releases, std::vector<std::string>{"safe"});
    // "gone" is not on the page at all and is treated like a hold without the option. It comes out
    // first although it was pressed after "plainhold". The plain press is in neither list, so it
    // gets no release.
    EXPECT_EQ(out.let_go, (std::vector<std::string>{"gone", "plainhold"}));
    EXPECT_TRUE(b.entries.empty());
    EXPECT_TRUE(b.taps.contains("dbl")) << "the taps stay";

    press_down(b, "safe", true, false, false);  // not fired
    out = link_loss_split(b, page);
    EXPECT_TRUE(out.releases.empty());
    EXPECT_TRUE(out.let_go.empty());
    // This new press is accepted because the split above removed the entry that had not fired;
    // otherwise it would be an ignored repeat.
    auto again = press_down(b, "safe", true, false, false);
    hold_mark(b, "safe", again->seq);
    press_down(b, "plainhold", true, false, false);
    EXPECT_EQ(link_loss_releases(b, page), std::vector<std::string>{"safe"});
    EXPECT_TRUE(b.entries.empty());
}

TEST(TouchMarks, ReleaseLingersThenExpires) {
    auto t0 = std::chrono::steady_clock::now();
    TouchMarks m = touch_marks_new();
    std::atomic<bool> flag{false};
    touch_release(m, 4, t0);
    EXPECT_TRUE(m.empty()) << "no mark, nothing added";
    // An empty time means that the finger is still down; touch_release fills in when it was
    // lifted.
    m[4] = std::nullopt;
    m[9] = std::nullopt;
    touch_flag_refresh(flag, m);
    EXPECT_TRUE(flag.load());
    touch_release(m, 4, t0);
    touch_release(m, 9, t0 + std::chrono::milliseconds(50));
    EXPECT_EQ(touch_snapshot(m), (std::set<uint16_t>{4, 9})) << "lifted marks still count";
    // Returns when the next mark runs out. At 199 ms nothing has expired, and mark 4, lifted at
    // t0, is the first due.
    EXPECT_EQ(touch_expire(m, t0 + std::chrono::milliseconds(199)), t0 + kTouchLinger);
    // The bound is inclusive: mark 4 goes at exactly 200 ms. Mark 9 was lifted at 50 ms, so it is
    // due at 50 + 200 = 250 ms.
    EXPECT_EQ(touch_expire(m, t0 + std::chrono::milliseconds(200)), t0 + std::chrono::milliseconds(250));
    EXPECT_EQ(touch_snapshot(m), (std::set<uint16_t>{9}));
    touch_expire(m, t0 + std::chrono::milliseconds(250));
    // The flag does not follow the marks by itself. It has to be refreshed after each change for
    // readers of the flag to see it.
    touch_flag_refresh(flag, m);
    EXPECT_FALSE(flag.load());
}

}  // namespace
}  // namespace morvik
