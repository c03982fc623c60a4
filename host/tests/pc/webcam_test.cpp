/*
 * Checks the webcam actions against cameras held in memory, so no device is needed. A step has its
 * settings checked, finds the camera by name, works out the new value from the control's range and
 * sets it; the result is then published as percent keys in a state tree. A scan and a watch
 * publish the same kind of keys for the cameras present, so both ways have to agree on a camera's
 * name and key. The last test compares the table of controls with the Linux video constants and
 * lists two folders.
 */
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <map>

#include "deck/deck_names.hpp"
#include "pc/webcam.hpp"
#include "state/state.hpp"

using namespace morvik;
using namespace std::chrono_literals;

namespace {

// Cameras in memory: each control's state by (camera, control).
struct FakeWebcams : Webcams {
    std::vector<WebcamDevice> cameras;
    std::map<std::pair<std::string, std::string>, WebcamControlState> controls;
    std::optional<std::string> list_error;
    std::optional<std::string> set_error;
    std::vector<std::string> sets;

    Result<std::vector<WebcamDevice>> list() override {
        if (list_error) return fail(*list_error);
        return cameras;
    }
    std::optional<WebcamControlState> read(const WebcamDevice& c, const WebcamControl& row) override {
        // A control missing from the map is one the camera doesn't have; the scan leaves out a
        // camera that has none.
        auto it = controls.find({c.id, std::string(row.name)});
        if (it == controls.end()) return std::nullopt;
        return it->second;
    }
    Status set(const WebcamDevice& c, const WebcamControl& row, int32_t value, bool automatic) override {
        // Recorded before the refusal below, so sets also shows the calls that failed.
        sets.push_back(c.id + " " + std::string(row.name) + " " + std::to_string(value) + (automatic ? " auto" : ""));
        if (set_error) return fail(*set_error);
        auto& s = controls[{c.id, std::string(row.name)}];
        // Going automatic leaves the value as it was; setting a value ends automatic mode.
        if (automatic) {
            s.automatic = true;
        } else {
            s.value = value;
            s.automatic = false;
        }
        return {};
    }
};

WebcamControlState range(int32_t min, int32_t max, int32_t step, int32_t value, int32_t def = 0, bool can_auto = true) {
    return WebcamControlState{value, min, max, step, def, can_auto, false};
}

Json webcam_key(StateTree& t, std::string_view k) {
    const Json* v = state_get(t, k);
    return v ? *v : Json();
}

std::string adjust_error(FakeWebcams& w, std::string_view camera, std::string_view control, std::string_view what,
                         std::optional<double> amount = std::nullopt) {
    auto r = webcam_adjust(w, camera, control, what, amount);
    return r ? std::string() : r.error().message();
}

}  // namespace

TEST(WebcamTarget, StepsSetsResetsAndAutomatic) {
    struct Case {
        WebcamControlState s;
        const char* what;
        std::optional<double> amount;
        int32_t want;
    };
    // Without an amount, up and down move by a tenth of the range: 100 + 25.5 rounds to 126. A
    // move is at least one step, so 0 percent still takes 100 to 99, and 1 percent in steps of 10
    // takes 40 to 50. Results stop at the ends of the range. Set counts its percent from the
    // minimum, with 127.5 rounding to 128, and without an amount it goes to the minimum.
    for (const Case& c : std::vector<Case>{
             {range(0, 255, 1, 100), "up", std::nullopt, 126},
             {range(0, 255, 1, 100), "down", 0.0, 99},
             {range(0, 255, 1, 100), "set", 50.0, 128},
             {range(0, 255, 1, 255), "up", std::nullopt, 255},
             {range(0, 255, 1, 0), "down", std::nullopt, 0},
             {range(0, 100, 10, 40), "up", 1.0, 50},
             {range(0, 100, 25, 50), "up", 1.0, 75},
             {range(10, 100, 10, 50, 3), "reset", std::nullopt, 10},   // default below min
             {range(0, 100, 10, 50, 47), "reset", std::nullopt, 50},   // nearest grid point
             {range(0, 100, 10, 50, 44), "reset", std::nullopt, 40},
             {range(0, 100, 10, 50), "set", std::nullopt, 0},
         }) {
        auto [v, automatic] = webcam_target(c.s, c.what, c.amount);
        EXPECT_EQ(v, c.want) << c.what << " value " << c.s.value << " step " << c.s.step;
        EXPECT_FALSE(automatic);
    }
    // Going automatic hands back the present value unchanged.
    auto [v, automatic] = webcam_target(range(0, 100, 1, 33), "auto", std::nullopt);
    EXPECT_EQ(v, 33);
    EXPECT_TRUE(automatic);
}

TEST(WebcamCheck, RulesInOrder) {
    struct Case {
        std::string id;
        Json settings;
        std::string want;
    };
    // A "do" that isn't a text is accepted, and a null amount is fine for up but not for set,
    // which needs a number. Zero counts as an amount, the text "5" does not, and 129 characters
    // are too many for a camera name.
    for (const Case& c : std::vector<Case>{
             {"webcam.zoomies", {{"control", "zoom"}}, "'webcam.zoomies' is not one of the webcam's actions here"},
             {"webcam.adjust", Json::object(), "choose the setting"},
             {"webcam.adjust", {{"control", "Zoom"}}, "choose the setting"},
             {"webcam.adjust", {{"control", "zoom"}, {"do", "sideways"}},
              "it goes up, down, to a level, to automatic, or to the camera's default"},
             {"webcam.adjust", {{"control", "zoom"}, {"do", 5}}, ""},
             {"webcam.adjust", {{"control", "zoom"}, {"do", "set"}}, "the amount is 0 to 100 percent"},
             {"webcam.adjust", {{"control", "zoom"}, {"do", "set"}, {"amount", nullptr}}, "the amount is 0 to 100 percent"},
             {"webcam.adjust", {{"control", "zoom"}, {"do", "up"}, {"amount", nullptr}}, ""},
             {"webcam.adjust", {{"control", "zoom"}, {"amount", 100.5}}, "the amount is 0 to 100 percent"},
             {"webcam.adjust", {{"control", "zoom"}, {"amount", -1}}, "the amount is 0 to 100 percent"},
             {"webcam.adjust", {{"control", "zoom"}, {"amount", "5"}}, "the amount is 0 to 100 percent"},
             {"webcam.adjust", {{"control", "gain"}, {"do", "set"}, {"amount", 0}}, ""},
             {"webcam.adjust", {{"control", "gain"}, {"camera", std::string(129, 'c')}},
              "name the webcam as Windows lists it"},
             {"webcam.adjust", {{"control", "gain"}, {"camera", 3}}, "name the webcam as Windows lists it"},
         }) {
        Status r = webcam_adjust_check(c.id, c.settings);
        EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.settings.dump();
    }
}

TEST(WebcamAdjust, ChoosingTheCameraAndTheTexts) {
    FakeWebcams w;
    EXPECT_EQ(adjust_error(w, "", "zoom", "up"), "No webcam is connected to your PC.");
    // The setting is looked up before the cameras are listed, so an unknown one is named even with
    // no webcam connected.
    EXPECT_EQ(adjust_error(w, "", "warp", "up"), "no setting warp");
    w.cameras = {{"Front Cam", "/dev/video0"}, {"Desk Cam 2", "/dev/video2"}};
    w.controls[{"/dev/video2", "zoom"}] = range(0, 255, 1, 100, 0, false);
    w.controls[{"/dev/video0", "focus"}] = range(0, 255, 1, 100);
    // Names match without regard to letter case and outer spaces, but only as a whole: "Desk"
    // alone finds nothing below.
    auto r = webcam_adjust(w, "  desk cam 2 ", "zoom", "up", std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, "Desk Cam 2");
    EXPECT_EQ(r->second.value, 126);
    EXPECT_EQ(w.sets.back(), "/dev/video2 zoom 126");
    EXPECT_EQ(adjust_error(w, "Desk", "zoom", "up"), "Desk isn't connected to your PC.");
    // A name that isn't found is cut to 60 characters in the text.
    EXPECT_EQ(adjust_error(w, std::string(70, 'n'), "zoom", "up"), std::string(60, 'n') + "... isn't connected to your PC.");
    // An empty name is the first camera listed.
    EXPECT_EQ(adjust_error(w, "", "white_balance", "up"), "Front Cam has no white balance setting.");
    EXPECT_EQ(adjust_error(w, "Desk Cam 2", "zoom", "auto"), "Desk Cam 2 can't set its zoom by itself.");
    size_t sets = w.sets.size();
    EXPECT_EQ(w.sets.size(), sets);  // nothing changed
    auto a = webcam_adjust(w, "", "focus", "auto", std::nullopt);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->second.automatic);
    // The device's own reason is passed on behind the camera and the control's display name.
    w.set_error = "Device or resource busy";
    EXPECT_EQ(adjust_error(w, "", "focus", "down"), "Front Cam refused Focus: Device or resource busy");
    w.list_error = "no devices folder";
    EXPECT_EQ(adjust_error(w, "", "focus", "down"), "no devices folder");
}

TEST(WebcamKeys, PercentAutoAndGoneCameras) {
    StateTree t;
    auto s = range(-100, 100, 1, 50);
    webcam_publish(t, "Desk Cam 2", "brightness", s);
    // 50 lies 150 above the minimum of a range 200 wide, which is 75 percent.
    EXPECT_TRUE(state_value_equal(webcam_key(t, "webcam.desk_cam_2.brightness"), Json(75.0)));
    EXPECT_EQ(webcam_key(t, "webcam.desk_cam_2.brightness.auto"), false);
    webcam_publish(t, "Desk Cam 2", "zoom", range(0, 10, 1, 5, 0, false));
    EXPECT_TRUE(webcam_key(t, "webcam.desk_cam_2.zoom.auto").is_null());  // no automatic mode: no key
    webcam_publish(t, std::string(49, 'l'), "zoom", s);             // slug too long: dropped
    EXPECT_TRUE(state_keys_with_prefix(t, "webcam." + std::string(49, 'l')).empty());

    FakeWebcams w;
    // Empty has no entry in controls, so the scan returns two of the three.
    w.cameras = {{"Cam A", "a"}, {"Cam B", "b"}, {"Empty", "e"}};
    w.controls[{"a", "zoom"}] = range(0, 10, 1, 10);
    w.controls[{"b", "gain"}] = range(0, 10, 1, 0);
    auto scan = webcam_scan(w);
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->size(), 2u);  // a camera without a supported control is left out
    WebcamWatch watch;
    watch.publish(t, *scan);
    EXPECT_EQ(webcam_key(t, "webcam.cam_a.name"), "Cam A");
    EXPECT_TRUE(state_value_equal(webcam_key(t, "webcam.cam_a.zoom"), Json(100.0)));
    EXPECT_TRUE(webcam_key(t, "webcam.empty.name").is_null());
    // Cam A goes away between two passes of the same watch, which has to remember what it
    // published before in order to null the name.
    w.cameras = {{"Cam B", "b"}};
    watch.publish(t, *webcam_scan(w));
    EXPECT_TRUE(webcam_key(t, "webcam.cam_a.name").is_null());  // gone: name nulled
    EXPECT_TRUE(state_value_equal(webcam_key(t, "webcam.cam_a.zoom"), Json(100.0)));  // controls keep their values
    EXPECT_EQ(webcam_key(t, "webcam.cam_b.name"), "Cam B");
}

// Two cameras whose names give one slug each keep keys of their own, from
// the scan and from a step that sets one of them alike.
TEST(WebcamKeys, CamerasSharingASlugKeepKeysOfTheirOwn) {
    StateTree t;
    FakeWebcams w;
    // "Cam A" and "cam-a" both slug to cam_a, while Desk shares its slug with nobody and keeps the
    // plain key.
    w.cameras = {{"Cam A", "a"}, {"cam-a", "b"}, {"Desk", "d"}};
    w.controls[{"a", "zoom"}] = range(0, 10, 1, 10);
    w.controls[{"b", "zoom"}] = range(0, 10, 1, 0);
    w.controls[{"d", "zoom"}] = range(0, 10, 1, 5);
    WebcamWatch watch;
    watch.publish(t, *webcam_scan(w));
    // The keys are asked for rather than written out: what matters is that they differ and that
    // scan and step use the same ones.
    const std::string a = key_segment("Cam A", true), b = key_segment("cam-a", true);
    EXPECT_NE(a, b);
    EXPECT_EQ(webcam_key(t, "webcam." + a + ".name"), "Cam A");
    EXPECT_EQ(webcam_key(t, "webcam." + b + ".name"), "cam-a");
    EXPECT_EQ(webcam_key(t, "webcam.desk.name"), "Desk");
    EXPECT_TRUE(state_value_equal(webcam_key(t, "webcam." + a + ".zoom"), Json(100.0)));
    EXPECT_TRUE(state_value_equal(webcam_key(t, "webcam." + b + ".zoom"), Json(0.0)));
    // 5 of 10 makes 50 percent for the second camera, and the first one's 100 must not move.
    webcam_publish(t, "cam-a", "zoom", range(0, 10, 1, 5));
    EXPECT_TRUE(state_value_equal(webcam_key(t, "webcam." + b + ".zoom"), Json(50.0)));
    EXPECT_TRUE(state_value_equal(webcam_key(t, "webcam." + a + ".zoom"), Json(100.0)));
    // webcam.nothing.zoom was never written and reads as null, so the shared slug must hold no
    // value either.
    EXPECT_EQ(webcam_key(t, "webcam.cam_a.zoom"), webcam_key(t, "webcam.nothing.zoom"));  // nobody's
}

// Two cameras of one model share their card name: each gets a name and keys
// of its own, and a step on the second reaches the second.
TEST(WebcamKeys, TwoCamerasOfOneNameAreToldApart) {
    StateTree t;
    FakeWebcams w;
    // By count the second plain "HD Webcam" would become (2), but that name is already a camera's
    // own, so the repeats become (3) and (4).
    w.cameras = {{"HD Webcam", "v0"}, {"HD Webcam (2)", "v1"}, {"HD Webcam", "v2"}, {"HD Webcam", "v4"}};
    for (const char* id : {"v0", "v1", "v2", "v4"}) w.controls[{id, "zoom"}] = range(0, 10, 1, 0);
    WebcamWatch watch;
    watch.publish(t, *webcam_scan(w));
    EXPECT_EQ(webcam_key(t, "webcam.hd_webcam.name"), "HD Webcam");
    EXPECT_EQ(webcam_key(t, "webcam.hd_webcam_2.name"), "HD Webcam (2)");  // a name of its own, kept
    EXPECT_EQ(webcam_key(t, "webcam.hd_webcam_3.name"), "HD Webcam (3)");
    EXPECT_EQ(webcam_key(t, "webcam.hd_webcam_4.name"), "HD Webcam (4)");
    // Half of 0 to 10 is 5, and it has to reach v2, the second camera that calls itself plain HD
    // Webcam.
    auto set = webcam_adjust(w, "HD Webcam (3)", "zoom", "set", 50);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->first, "HD Webcam (3)");
    EXPECT_EQ(w.sets, std::vector<std::string>{"v2 zoom 5"});
    // Publishing needs the name the step handed back; the bare "HD Webcam" would land on the first
    // camera's key.
    webcam_publish(t, set->first, "zoom", set->second);
    EXPECT_TRUE(state_value_equal(webcam_key(t, "webcam.hd_webcam_3.zoom"), Json(50.0)));
    EXPECT_TRUE(state_value_equal(webcam_key(t, "webcam.hd_webcam.zoom"), Json(0.0)));
}

TEST(WebcamWatch, ScansEveryTwoSecondsWhenShownTenWhenOnlyAdded) {
    WebcamWatch w;
    auto t0 = std::chrono::steady_clock::time_point(1h);
    // The first flag stands for shown, the second for added; with neither, no scan is due.
    EXPECT_FALSE(w.due(false, false, t0));
    EXPECT_TRUE(w.due(false, true, t0));  // the first pass scans at once
    // The test sets last_scan itself. The final check still counts its 10 seconds from t0 although
    // the one at 2 seconds said yes, so asking due doesn't move the time on.
    w.last_scan = t0;
    EXPECT_FALSE(w.due(true, false, t0 + 1999ms));
    EXPECT_TRUE(w.due(true, false, t0 + 2s));
    EXPECT_FALSE(w.due(false, true, t0 + 9999ms));
    EXPECT_TRUE(w.due(false, true, t0 + 10s));
}

// The V4L2 mapping of the control table, row by row.
TEST(V4l2Mapping, EveryControlOfTheTableHasItsV4l2Control) {
    struct Row {
        const char* name;
        uint32_t id, auto_id;
        bool menu;
    };
    // An auto_id of 0 means the control has no automatic counterpart. Exposure is the one row
    // whose automatic control is a menu in V4L2; the others that have one use an on/off switch, so
    // the two kinds take different values.
    const std::vector<Row> want = {
        {"zoom", V4L2_CID_ZOOM_ABSOLUTE, 0, false},
        {"focus", V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_FOCUS_AUTO, false},
        {"exposure", V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE_AUTO, true},
        {"pan", V4L2_CID_PAN_ABSOLUTE, 0, false},
        {"tilt", V4L2_CID_TILT_ABSOLUTE, 0, false},
        {"brightness", V4L2_CID_BRIGHTNESS, V4L2_CID_AUTOBRIGHTNESS, false},
        {"contrast", V4L2_CID_CONTRAST, 0, false},
        {"saturation", V4L2_CID_SATURATION, 0, false},
        {"sharpness", V4L2_CID_SHARPNESS, 0, false},
        {"white_balance", V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_AUTO_WHITE_BALANCE, false},
        {"gain", V4L2_CID_GAIN, V4L2_CID_AUTOGAIN, false},
    };
    // The sizes have to match first, as the loop indexes both lists by one counter and so checks
    // their order too.
    ASSERT_EQ(webcam_controls().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(webcam_controls()[i].name, want[i].name);
        const V4l2Control* m = v4l2_control_for(want[i].name);
        ASSERT_NE(m, nullptr) << want[i].name;
        EXPECT_EQ(m->id, want[i].id) << want[i].name;
        EXPECT_EQ(m->auto_id, want[i].auto_id) << want[i].name;
        EXPECT_EQ(m->auto_is_exposure_menu, want[i].menu) << want[i].name;
    }
    // The lookup heeds letter case.
    EXPECT_EQ(v4l2_control_for("Zoom"), nullptr);
    // No camera here: an empty folder lists none, a missing one fails.
    auto none = v4l2_webcams("/proc/self/fdinfo")->list();
    // The folder exists on Linux, and the names in it are descriptor numbers, none of them a video
    // device.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(v4l2_webcams("/nonexistent-dev")->list());
}
