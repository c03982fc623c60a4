/*
 * Builds two rows whose content does not depend on the inputs: the large view alone, then two
 * read-outs and a button for the next meeting. Those three carry "cal.next." keys, so no meeting
 * details are read here. The one input is a flag that decides whether the note is added.
 */
#include "library/groups/calendar.hpp"

#include "library/tiles.hpp"

namespace morvik {

namespace {

// A read-out of a "cal.next." key with its badge, lit while `lit_by` holds.
Json next_reading(std::string id, std::string label, std::string shown, std::string badge, std::string_view lit_by,
                  std::string_view colour) {
    Json item = lib_tile_label(std::move(id), std::move(label), std::move(shown), std::move(badge));
    // The condition belongs on the inner "tile", not on the item around it.
    item["tile"]["feedback"] = lib_feedback_when(lit_by, colour);
    return item;
}

Json join_item() {
    Json style = Json::object();
    style["label"] = "Join";
    style["icon"] = "launch";
    Json tile = Json::object();
    tile["kind"] = "button";
    tile["style"] = std::move(style);
    // The trigger's settings are empty: the press does not say which meeting it means.
    tile["triggers"] = lib_triggers_down("cal.join", Json::object());
    // Only a meeting that is near and has a link to open lights it.
    tile["feedback"] = lib_feedback_when("cal.next.soon && cal.next.has_link", kLitGreen);
    return library_item("cal_join", "Join the meeting", {1, 1}, std::move(tile));
}

}  // namespace

GroupBody calendar_group(const LibraryLateInputs& in) {
    GroupBody body;
    Json view = Json::array();
    // The tile holds nothing but its kind; the final pass gives calendars no icon either.
    view.push_back(library_item("cal_view", "Calendar view", {5, 3}, Json{{"kind", "calendar"}}));
    body.rows.push_back(library_row("cal_view", "Calendar view", std::move(view)));
    Json next = lib_items_reserved(3);
    next.push_back(next_reading("cal_title", "Next meeting", "{cal.next.title}", "NEXT", "cal.next.now", kLitGreen));
    next.push_back(next_reading("cal_in", "Countdown to it", "{cal.next.in}", "MEETING", "cal.next.soon", kLitAmber));
    next.push_back(join_item());
    body.rows.push_back(library_row("cal_next", "Next meeting", std::move(next)));
    if (!in.reads.calendar_next) body.note = kCalendarLibraryNote;
    return body;
}

}  // namespace morvik
