// Window places: the rectangles, the screen order and placing through a
// recording window system.
#include <gtest/gtest.h>

#include "pc/system.hpp"
#include "pc/window.hpp"
#include "support/fake_desktop.hpp"

namespace morvik {
namespace {

using Calls = std::vector<std::string>;

// Positions and sizes are rounded separately, with halves going away from zero. On an area 1919
// wide half is 959.5, so both the X and the width of "right" become 960. From X -1920 the middle
// is -960.5, which becomes -961. In "bottom_right" half of 1051 is 525.5, giving height 526 and Y
// 30 + 525.5, rounded to 556.
TEST(WindowPlaceRect, HalvesAndThirdsRoundAsWholes) {
    struct Case {
        const char* place;
        WorkArea area;
        ScreenRect rect;
    };
    const Case cases[] = {
        {"left", {true, 0, 0, 1919, 1000}, {0, 0, 960, 1000}},
        {"right", {true, 0, 0, 1919, 1000}, {960, 0, 960, 1000}},
        {"right", {false, -1920, 0, 1919, 1000}, {-961, 0, 960, 1000}},
        {"right_third", {true, 0, 0, 1920, 1080}, {1280, 0, 640, 1080}},
        {"center_third", {true, 0, 0, 1920, 1080}, {640, 0, 640, 1080}},
        {"left_two_thirds", {true, 0, 0, 1920, 1080}, {0, 0, 1280, 1080}},
        {"right_two_thirds", {true, 100, 0, 1920, 1080}, {740, 0, 1280, 1080}},
        {"bottom_right", {true, 0, 30, 1920, 1051}, {960, 556, 960, 526}},
        {"top", {true, 0, 0, 1920, 1081}, {0, 0, 1920, 541}},
        {"fill", {true, 5, 6, 7, 8}, {5, 6, 7, 8}},
    };
    for (const auto& c : cases) EXPECT_EQ(window_place_rect(c.place, c.area), c.rect) << c.place;
    // These names have no rectangle of their own, so the answer is nullopt rather than an empty
    // rectangle.
    for (const char* none : {"maximize", "minimize", "restore", "center"})
        EXPECT_EQ(window_place_rect(none, {true, 0, 0, 10, 10}), std::nullopt) << none;
}

TEST(ScreenSetting, ReadsWholeNumbersAndTextsElseZero) {
    // Text may carry spaces and a plus sign, but a fraction, a word or a negative number reads as
    // 0, the same as no setting. The value isn't limited to the screens that exist: 9 comes back
    // as 9, and placing reports a missing screen later.
    const std::pair<const char*, uint64_t> cases[] = {
        {R"({"screen":2})", 2}, {R"({"screen":" +2 "})", 2}, {R"({"screen":2.0})", 0}, {R"({"screen":"two"})", 0},
        {R"({"screen":-1})", 0}, {R"({"screen":"-1"})", 0},  {R"({})", 0},             {R"({"screen":9})", 9},
    };
    for (auto [settings, n] : cases) EXPECT_EQ(screen_setting(Json::parse(settings)), n) << settings;
}

// A PC with two screens and three open windows. The primary screen is second in the list, so a
// test that picks a screen by its number notices if the list order is used as it stands.
struct Desk {
    FakeWindows w;
    Desk() {
        // The primary on the right at X 0, a second screen on the left.
        w.work_areas = {{false, -1920, 0, 1920, 1040}, {true, 0, 0, 1920, 1040}};
        // Only window 3 has a drawn frame that differs from its rectangle. The other two are
        // placed with no border correction.
        w.windows = {{1, "/usr/bin/codex", {100, 100, 400, 300}},
                     {2, "/opt/code/code - insiders", {-1500, 100, 400, 300}},
                     {3, "/usr/share/code/code", {10, 10, 400, 300}, ScreenRect{17, 10, 386, 293}}};
        // Settings that name no app act on this window.
        w.front = 1;
    }
    // Gives an empty string on success and the error's message otherwise, so one comparison checks
    // both the outcome and the wording.
    std::string place(const char* settings) {
        auto r = window_place_run(Json::parse(settings), w);
        return r ? std::string() : r.error().message();
    }
};

TEST(PlaceWindow, FindsTheAppsFirstWindowAndNumbersScreensPrimaryFirst) {
    Desk d;
    EXPECT_EQ(d.place(R"({"app":"Code","place":"left","screen":2})"), "");
    // "code - insiders" comes before "code" in z-order; "codex" is not Code.
    EXPECT_EQ(d.w.calls, (Calls{"move 2 -1920 0 960 1040"}));
    // Screen 1 is the area at X 0, though it is second in the list, and with no app given the
    // front window 1 is moved.
    EXPECT_EQ(d.place(R"({"place":"fill","screen":1})"), "");
    EXPECT_EQ(d.w.calls.back(), "move 1 0 0 1920 1040");
}

TEST(PlaceWindow, TheDrawnFrameLandsOnThePlace) {
    Desk d;
    // Leaves only window 3, which would otherwise lose to window 2 as the first match for this
    // app.
    d.w.windows.erase(d.w.windows.begin(), d.w.windows.begin() + 2);
    // The top left quarter is 0, 0, 960, 520. Widening it by the borders gives X 0 - 7, width 960
    // + 7 + 7 = 974 and height 520 + 7 = 527, so the visible frame fills the quarter.
    EXPECT_EQ(d.place(R"({"app":"code.exe","place":"top_left"})"), "");
    // Borders: left 7, top 0, right 7, bottom 7.
    EXPECT_EQ(d.w.calls, (Calls{"move 3 -7 0 974 527"}));
}

TEST(PlaceWindow, RestoresFirstAndMaximisesOnTheChosenScreen) {
    Desk d;
    d.w.find(1)->maximized = true;
    // The move in the middle puts the window on screen 2, so that maximising then happens there. A
    // maximised window is restored before it is moved.
    EXPECT_EQ(d.place(R"({"place":"maximize","screen":"2"})"), "");
    EXPECT_EQ(d.w.calls, (Calls{"restore 1", "move 1 -1920 0 960 520", "maximize 1"}));
    d.w.calls.clear();
    // Minimising needs no screen, so a number that doesn't exist is no error here.
    EXPECT_EQ(d.place(R"({"place":"minimize","screen":7})"), "");
    EXPECT_EQ(d.w.calls, (Calls{"minimize 1"}));
}

TEST(PlaceWindow, ACentreOffEveryScreenGoesToThePrimary) {
    Desk d;
    // The centre, 5050, 5050, lies on neither screen.
    d.w.find(1)->rect = {5000, 5000, 100, 100};
    EXPECT_EQ(d.place(R"({"place":"right"})"), "");
    EXPECT_EQ(d.w.calls, (Calls{"move 1 960 0 960 1040"}));
    // Now the centre is at X -950, which is on the second screen, so the window stays there
    // without a screen being named.
    d.w.find(1)->rect = {-1000, 10, 100, 100};
    EXPECT_EQ(d.place(R"({"place":"left"})"), "");
    EXPECT_EQ(d.w.calls.back(), "move 1 -1920 0 960 1040");
}

TEST(PlaceWindow, MissingWindowsAndScreensAreNamed) {
    Desk d;
    EXPECT_EQ(d.place(R"({"app":"Gimp","place":"left"})"), "Gimp isn't open on your PC. Open it, then try again.");
    EXPECT_EQ(d.place(R"({"place":"left","screen":3})"), "Your PC has no screen 3 now.");
    // With no screens at all even the default fails, and the message shows the 0 that stands for
    // no setting.
    d.w.work_areas.clear();
    EXPECT_EQ(d.place(R"({"place":"left"})"), "Your PC has no screen 0 now.");
    // The work areas are still empty here, so this message also shows that the window is looked
    // for before the screen.
    d.w.front.reset();
    EXPECT_EQ(d.place(R"({"place":"left"})"), "No window is in front on your PC.");
    EXPECT_TRUE(d.w.calls.empty());
}

TEST(BringToFront, SucceedsAtOnceWhenInFrontAndFailsWithoutAWindow) {
    Desk d;
    // Window 3 also belongs to Code. Any window of the app in front is enough, even though window
    // 2 comes earlier in the order.
    d.w.front = 3;
    EXPECT_TRUE(app_bring_to_front("Code", d.w));
    EXPECT_TRUE(d.w.calls.empty());
    d.w.front = 1;
    // A minimised window has to be restored before it is activated. Window 1 in front is codex,
    // which doesn't count as code.
    d.w.find(2)->minimized = true;
    EXPECT_TRUE(app_bring_to_front("code", d.w));
    EXPECT_EQ(d.w.calls, (Calls{"restore 2", "activate 2"}));
    EXPECT_EQ(app_bring_to_front("Gimp", d.w).error().message(),
              "Gimp isn't open on your PC. Open it, then try again.");
}

TEST(BringToFront, GivesUpAfterAboutOneAndAHalfSeconds) {
    Desk d;
    // The fake records the activation but leaves the front window as it was, so the wait runs to
    // its end.
    d.w.activate_brings_to_front = false;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app_bring_to_front("code", d.w).error().message(),
              "code didn't come to the front. Click it once on your PC, then try again.");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    // The upper limit is twice the lower one, which leaves room for a slow machine.
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace morvik
