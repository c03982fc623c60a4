// The Webcams group: the note, the camera order, the items per present
// control key and the automatic items, against the control table.
#include <gtest/gtest.h>

#include "library/groups/webcams.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Calls webcam_group directly with inputs made from a snapshot of the fixture's tree and default
// page settings. Both are named locals, so they live until the call has returned.
GroupBody build_webcams(const LibraryFixture& f) {
    PersonaSnapshot p = persona_snapshot(f.tree);
    PersonaPageSettings page;
    return webcam_group(f.inputs(p, page));
}

}  // namespace

// The name key alone decides whether there is a camera. A number there leaves the note in place,
// while a text name with no control keys gives a row with an empty items array and clears the
// note.
TEST(WebcamGroup, NoCameraGivesTheNoteAndOneClearsIt) {
    LibraryFixture f;
    f.set("webcam.cam_1.name", Json(5));  // not a name: no camera
    GroupBody none = build_webcams(f);
    EXPECT_EQ(none.note, "No USB webcam found on this PC. Plug one in: it shows here within 10 seconds.");
    EXPECT_EQ(none.rows, Json::array());

    f.set("webcam.bare.name", "Bare");
    GroupBody one = build_webcams(f);
    EXPECT_EQ(one.note, "");
    EXPECT_EQ(one.rows, Json::parse(R"([{"id":"webcam_bare","name":"Bare","hidden":false,"items":[]}])"));
}

// The controls are set in the order white balance, zoom, yet the zoom items come first, so the
// order comes from the control table and not from the keys.
TEST(WebcamGroup, ItemsFollowThePresentKeysInTableOrder) {
    LibraryFixture f;
    f.set("webcam.desk_cam.name", "Studio Cam 2");
    // A null value still counts as a present control: the up and down items appear because the key
    // exists.
    f.set("webcam.desk_cam.white_balance", Json(nullptr));
    f.set("webcam.desk_cam.white_balance.auto", true);
    f.set("webcam.desk_cam.zoom", Json(40));
    f.set("webcam.desk_cam.gain.auto", false);  // without its control: nothing
    GroupBody b = build_webcams(f);
    ASSERT_EQ(b.rows.size(), 1u);
    const Json& items = b.rows[0]["items"];
    // Two items for each control, and a third for white balance because its auto key exists as
    // well. Zoom has no such key and gets no automatic item.
    EXPECT_EQ(ids_of(items), (std::vector<std::string>{"webcam_desk_cam_zoom_up", "webcam_desk_cam_zoom_down",
                                                       "webcam_desk_cam_white_balance_up",
                                                       "webcam_desk_cam_white_balance_down",
                                                       "webcam_desk_cam_white_balance_auto"}));
    // The camera setting carries the name, Studio Cam 2, while the item id is built from the key
    // part, desk_cam.
    EXPECT_EQ(items[0], Json::parse(R"({"id":"webcam_desk_cam_zoom_up","label":"Zoom in","size":[1,1],"tile":{
      "kind":"button","style":{"label":"Zoom in","icon":"vol_up","badge":"ZOOM"},
      "triggers":{"down":[{"action":"webcam.adjust","v":1,"settings":{"camera":"Studio Cam 2","control":"zoom","do":"up"}}]}}})"));
    EXPECT_EQ(items[3]["tile"]["style"]["icon"], "vol_down");
    EXPECT_EQ(items[3]["label"], "White balance down");
    EXPECT_EQ(items[4], Json::parse(R"({"id":"webcam_desk_cam_white_balance_auto","label":"Auto white balance","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Auto white balance","icon":"check","badge":"WHITE BALANCE"},
      "triggers":{"down":[{"action":"webcam.adjust","v":1,"settings":{"camera":"Studio Cam 2","control":"white_balance","do":"auto"}}]},
      "feedback":[{"when":"webcam.desk_cam.white_balance.auto","set":{"on":true,"bg":"#3DE0A0"}}]}})"));
    EXPECT_FALSE(items[0]["tile"].contains("feedback"));
}

// Lower-casing makes "cam" and "Cam" equal, so webcam_b and webcam_c keep their key order. "cam b"
// follows them because a shorter text sorts before a longer one that starts with it.
TEST(WebcamGroup, CamerasSortByLowerCasedNameKeepingKeyOrderOnTies) {
    LibraryFixture f;
    f.set("webcam.a.name", "cam b");
    f.set("webcam.b.name", "cam");
    f.set("webcam.c.name", "Cam");
    // The first byte, 0xC3, is above any ASCII letter, which puts this name last in a comparison
    // by bytes.
    f.set("webcam.d.name", "\xC3\x84rger");  // Ärger sorts after the ASCII names
    EXPECT_EQ(ids_of(build_webcams(f).rows), (std::vector<std::string>{"webcam_b", "webcam_c", "webcam_a", "webcam_d"}));
}
