/*
 * Builds one row per webcam by checking which control keys exist in the state tree. The group
 * function fetches the camera names from the same state and sets a note when there are none.
 */
#include "library/groups/webcams.hpp"

#include "core/text.hpp"
#include "library/tiles.hpp"
#include "platform/webcam_controls.hpp"
#include "state/state.hpp"

namespace morvik {

Json webcam_items_build(std::span<const NamePair> cameras, const StateTree& t) {
    Json rows = Json::array();
    for (const NamePair& cam : cameras) {
        const LibWebcamRef ref{cam.id, cam.name};
        Json items = Json::array();
        for (const WebcamControl& c : webcam_controls()) {
            const std::string key = "webcam." + cam.id + "." + std::string(c.name);
            // No key means the camera does not report this control, so its buttons are skipped,
            // the automatic one included.
            if (!t.values.contains(key)) continue;
            items.push_back(webcam_step_item_build(ref, c.name, c.label, "up", std::string(c.up_text), "vol_up"));
            items.push_back(webcam_step_item_build(ref, c.name, c.label, "down", std::string(c.down_text), "vol_down"));
            if (!t.values.contains(key + ".auto")) continue;
            Json item = webcam_step_item_build(ref, c.name, c.label, "auto", "Auto " + unicode_lower(c.label), "check");
            // The toggle lights from the same ".auto" key whose presence let it be offered.
            item["tile"]["feedback"] = lib_feedback_when(key + ".auto", kLitGreen);
            items.push_back(std::move(item));
        }
        // Added even when no control was found, so such a camera shows as an empty row.
        rows.push_back(library_row("webcam_" + cam.id, cam.name, std::move(items)));
    }
    return rows;
}

GroupBody webcam_group(const LibraryInputs& in) {
    std::vector<NamePair> cameras = lib_webcam_names(in.state);
    GroupBody body;
    if (cameras.empty()) body.note = kNoWebcamNote;
    body.rows = webcam_items_build(cameras, in.state);
    return body;
}

}  // namespace morvik
