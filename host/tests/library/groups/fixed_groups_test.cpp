// The groups whose rows are fixed or come from the page list: This PC, OSC
// and Pages, each against its tables as one document.
#include <gtest/gtest.h>

#include "library/groups/osc.hpp"
#include "library/groups/pages.hpp"
#include "library/groups/pc.hpp"
#include "support/library_fixture.hpp"
#include "support/json_text.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Calls a group directly, with inputs made from a snapshot of the fixture's tree and default page
// settings. The snapshot and the settings are locals that end with this call, so the returned body
// must hold its own data and not refer back to them.
GroupBody run(GroupBody (*group)(const LibraryInputs&), const LibraryFixture& f) {
    // Kept in a named variable so that it lives until the group has returned, whatever the inputs
    // hold of it. It is taken anew on each call, so a change a test makes to the tree beforehand
    // is seen.
    PersonaSnapshot p = persona_snapshot(f.tree);
    PersonaPageSettings page;
    return group(f.inputs(p, page));
}

// The eleven rows expected of This PC, in order. The raw string needs its json delimiter: labels
// such as "Countdown (5:00)" hold a closing bracket followed by a quote, which would end a plain
// raw string early. Order counts, as the test compares row by row and also picks one item by
// position. An item that must not carry a "setup" key simply lacks it here, since a key set to
// false would not compare equal to a missing one.
const char* kPcRows = R"json([
 {"id":"pc_apps","name":"Apps, files and websites","hidden":false,"items":[
  {"id":"pc_open","label":"Open","size":[1,1],"setup":true,"tile":{"kind":"button","style":{"label":"Open","icon":"launch"},
    "triggers":{"down":[{"action":"system.open","v":1,"settings":{"target":""}}]}}},
  {"id":"pc_web","label":"Website","size":[1,1],"setup":true,"tile":{"kind":"button","style":{"label":"Website","icon":"browser"},
    "triggers":{"down":[{"action":"system.open","v":1,"settings":{"target":""}}]}}},
  {"id":"pc_close","label":"Close an app","size":[1,1],"setup":true,"tile":{"kind":"button","style":{"label":"Close an app","icon":"power"},
    "triggers":{"down":[{"action":"system.close","v":1,"settings":{"app":""}}]}}},
  {"id":"pc_request","label":"Web request","size":[1,1],"setup":true,"tile":{"kind":"button","style":{"label":"Web request","icon":"broadcast"},
    "triggers":{"down":[{"action":"system.web","v":1,"settings":{"method":"POST","url":"","body":""}}]}}}]},
 {"id":"pc_files","name":"Files and popups","hidden":false,"items":[
  {"id":"pc_file_write","label":"Write a file","size":[1,1],"setup":true,"tile":{"kind":"button","style":{"label":"Write a file","icon":"text"},
    "triggers":{"down":[{"action":"system.file","v":1,"settings":{"do":"write","path":"","text":""}}]}}},
  {"id":"pc_file_append","label":"Add a line to a file","size":[1,1],"setup":true,"tile":{"kind":"button","style":{"label":"Add a line to a file","icon":"text"},
    "triggers":{"down":[{"action":"system.file","v":1,"settings":{"do":"append","path":"","text":""}}]}}},
  {"id":"pc_file_read","label":"Read a file","size":[1,1],"setup":true,"tile":{"kind":"button","style":{"label":"Read a file","icon":"text"},
    "triggers":{"down":[{"action":"system.file","v":1,"settings":{"do":"read","path":"","save":""}}]}}},
  {"id":"pc_popup","label":"Show a popup","size":[1,1],"setup":true,"tile":{"kind":"button","style":{"label":"Show a popup","icon":"monitor"},
    "triggers":{"down":[{"action":"system.notify","v":1,"settings":{"title":"","text":""}}]}}}]},
 {"id":"pc_keys","name":"Keys and text","hidden":false,"items":[
  {"id":"pc_hotkey","label":"Hotkey","size":[1,1],"setup":true,"tile":{"kind":"button","style":{"label":"Hotkey","icon":"keyboard"},
    "triggers":{"down":[{"action":"system.hotkey","v":1,"settings":{"keys":""}}]}}},
  {"id":"pc_text","label":"Type text","size":[1,1],"setup":true,"tile":{"kind":"button","style":{"label":"Type text","icon":"text"},
    "triggers":{"down":[{"action":"system.text","v":1,"settings":{"text":""}}]}}},
  {"id":"pc_hold","label":"Hold keys","size":[1,1],"setup":true,"tile":{"kind":"button","style":{"label":"Hold keys","icon":"keyboard"},
    "triggers":{"down":[{"action":"system.hold_keys","v":1,"settings":{"keys":""}}]}}}]},
 {"id":"pc_media","name":"Media","hidden":false,"items":[
  {"id":"pc_now_playing","label":"Now playing","size":[2,1],"tile":{"kind":"button","style":{"label":"{media.title}","icon":"music"},
    "triggers":{"down":[{"action":"system.media","v":1,"settings":{"key":"play_pause"}}]},
    "feedback":[{"when":"media.playing","set":{"on":true}}]}},
  {"id":"pc_shuffle","label":"Shuffle","size":[1,1],"tile":{"kind":"button","style":{"label":"Shuffle","icon":"shuffle"},
    "triggers":{"down":[{"action":"media.shuffle","v":1,"settings":{"do":"toggle"}}]},
    "feedback":[{"when":"media.shuffle","set":{"on":true}}]}},
  {"id":"pc_repeat","label":"Repeat","size":[1,1],"tile":{"kind":"button","style":{"label":"Repeat","icon":"repeat"},
    "triggers":{"down":[{"action":"media.repeat","v":1,"settings":{"mode":"next"}}]},
    "feedback":[{"when":"media.repeating","set":{"on":true}}]}},
  {"id":"pc_media_play_pause","label":"Play / pause","size":[1,1],"tile":{"kind":"button","style":{"label":"Play / pause","icon":"play_pause"},
    "triggers":{"down":[{"action":"system.media","v":1,"settings":{"key":"play_pause"}}]}}},
  {"id":"pc_media_previous","label":"Previous","size":[1,1],"tile":{"kind":"button","style":{"label":"Previous","icon":"previous"},
    "triggers":{"down":[{"action":"system.media","v":1,"settings":{"key":"previous"}}]}}},
  {"id":"pc_media_next","label":"Next","size":[1,1],"tile":{"kind":"button","style":{"label":"Next","icon":"next"},
    "triggers":{"down":[{"action":"system.media","v":1,"settings":{"key":"next"}}]}}},
  {"id":"pc_media_volume_up","label":"PC volume up","size":[1,1],"tile":{"kind":"button","style":{"label":"PC volume up","icon":"vol_up"},
    "triggers":{"down":[{"action":"system.media","v":1,"settings":{"key":"volume_up"}}]}}},
  {"id":"pc_media_volume_down","label":"PC volume down","size":[1,1],"tile":{"kind":"button","style":{"label":"PC volume down","icon":"vol_down"},
    "triggers":{"down":[{"action":"system.media","v":1,"settings":{"key":"volume_down"}}]}}},
  {"id":"pc_media_mute","label":"PC mute","size":[1,1],"tile":{"kind":"button","style":{"label":"PC mute","icon":"speaker_off"},
    "triggers":{"down":[{"action":"system.media","v":1,"settings":{"key":"mute"}}]}}}]},
 {"id":"pc_mouse","name":"Mouse","hidden":false,"items":[
  {"id":"pc_mouse_click","label":"Click","size":[1,1],"tile":{"kind":"button","style":{"label":"Click","icon":"launch"},
    "triggers":{"down":[{"action":"system.mouse","v":1,"settings":{"do":"click"}}]}}},
  {"id":"pc_mouse_right","label":"Right-click","size":[1,1],"tile":{"kind":"button","style":{"label":"Right-click","icon":"launch"},
    "triggers":{"down":[{"action":"system.mouse","v":1,"settings":{"do":"right_click"}}]}}},
  {"id":"pc_mouse_double","label":"Double-click","size":[1,1],"tile":{"kind":"button","style":{"label":"Double-click","icon":"launch"},
    "triggers":{"down":[{"action":"system.mouse","v":1,"settings":{"do":"double_click"}}]}}},
  {"id":"pc_mouse_at","label":"Click at a point","size":[1,1],"setup":true,"tile":{"kind":"button","style":{"label":"Click at a point","icon":"launch"},
    "triggers":{"down":[{"action":"system.mouse","v":1,"settings":{"do":"move_click"}}]}}},
  {"id":"pc_mouse_up","label":"Scroll up","size":[1,1],"tile":{"kind":"button","style":{"label":"Scroll up","icon":"launch"},
    "triggers":{"down":[{"action":"system.mouse","v":1,"settings":{"do":"scroll_up","amount":3}}]}}},
  {"id":"pc_mouse_down","label":"Scroll down","size":[1,1],"tile":{"kind":"button","style":{"label":"Scroll down","icon":"launch"},
    "triggers":{"down":[{"action":"system.mouse","v":1,"settings":{"do":"scroll_down","amount":3}}]}}}]},
 {"id":"pc_windows","name":"Windows","hidden":false,"items":[
  {"id":"pc_window_left","label":"Window to the left half","size":[1,1],"tile":{"kind":"button","style":{"label":"Window to the left half","icon":"monitor"},
    "triggers":{"down":[{"action":"system.window","v":1,"settings":{"app":"","place":"left","screen":0}}]}}},
  {"id":"pc_window_right","label":"Window to the right half","size":[1,1],"tile":{"kind":"button","style":{"label":"Window to the right half","icon":"monitor"},
    "triggers":{"down":[{"action":"system.window","v":1,"settings":{"app":"","place":"right","screen":0}}]}}},
  {"id":"pc_window_fill","label":"Window fills the screen","size":[1,1],"tile":{"kind":"button","style":{"label":"Window fills the screen","icon":"monitor"},
    "triggers":{"down":[{"action":"system.window","v":1,"settings":{"app":"","place":"fill","screen":0}}]}}},
  {"id":"pc_window_next_screen","label":"Window to screen 2","size":[1,1],"tile":{"kind":"button","style":{"label":"Window to screen 2","icon":"monitor"},
    "triggers":{"down":[{"action":"system.window","v":1,"settings":{"app":"","place":"maximize","screen":2}}]}}},
  {"id":"pc_window_min","label":"Minimize the window","size":[1,1],"tile":{"kind":"button","style":{"label":"Minimize the window","icon":"monitor"},
    "triggers":{"down":[{"action":"system.window","v":1,"settings":{"app":"","place":"minimize","screen":0}}]}}}]},
 {"id":"pc_power","name":"Lock and sleep","hidden":false,"items":[
  {"id":"pc_power_lock","label":"Lock this PC","size":[1,1],"tile":{"kind":"button","style":{"label":"Lock","icon":"lock"},
    "triggers":{"down":[{"action":"system.power","v":1,"settings":{"do":"lock"}}]}}},
  {"id":"pc_power_sleep","label":"Sleep","size":[1,1],"tile":{"kind":"button","style":{"label":"Sleep","icon":"power"},
    "triggers":{"down":[{"action":"system.power","v":1,"settings":{"do":"sleep"}}]}}},
  {"id":"pc_power_screens","label":"Screens off","size":[1,1],"tile":{"kind":"button","style":{"label":"Screens off","icon":"monitor"},
    "triggers":{"down":[{"action":"system.power","v":1,"settings":{"do":"screen_off"}}]}}}]},
 {"id":"pc_clock","name":"Clock","hidden":false,"items":[
  {"id":"pc_clock_time","label":"Time","size":[1,1],"tile":{"kind":"button","style":{"label":"{clock.time}","icon":"clock"}}},
  {"id":"pc_clock_time24","label":"24-hour time","size":[1,1],"tile":{"kind":"button","style":{"label":"{clock.time24}","icon":"clock"}}},
  {"id":"pc_clock_date","label":"Date","size":[1,1],"tile":{"kind":"button","style":{"label":"{clock.date}","icon":"calendar"}}},
  {"id":"pc_clock_day","label":"Day","size":[1,1],"tile":{"kind":"button","style":{"label":"{clock.weekday}","icon":"calendar"}}}]},
 {"id":"pc_timers","name":"Timers and counters","hidden":false,"items":[
  {"id":"pc_timer_countdown","label":"Countdown (5:00)","size":[1,1],"tile":{"kind":"button",
    "style":{"label":"{timer.countdown.text}","badge":"COUNTDOWN"},
    "triggers":{"down":[{"action":"timer.countdown","v":1,"settings":{"name":"countdown","minutes":5,"do":"toggle"}}],
                "hold":[{"action":"timer.reset","v":1,"settings":{"name":"countdown"}}]},
    "feedback":[{"when":"timer.countdown.running","set":{"on":true}}]}},
  {"id":"pc_timer_add","label":"Countdown: add a minute","size":[1,1],"tile":{"kind":"button",
    "style":{"label":"+1 min","badge":"COUNTDOWN"},
    "triggers":{"down":[{"action":"timer.countdown","v":1,"settings":{"name":"countdown","minutes":5,"do":"add"}}]}}},
  {"id":"pc_timer_stopwatch","label":"Stopwatch","size":[1,1],"tile":{"kind":"button",
    "style":{"label":"{timer.stopwatch.text}","badge":"STOPWATCH"},
    "triggers":{"down":[{"action":"timer.stopwatch","v":1,"settings":{"name":"stopwatch","do":"toggle"}}],
                "hold":[{"action":"timer.reset","v":1,"settings":{"name":"stopwatch"}}]},
    "feedback":[{"when":"timer.stopwatch.running","set":{"on":true}}]}},
  {"id":"pc_timer_pomodoro","label":"Pomodoro (25 and 5)","size":[1,1],"tile":{"kind":"button",
    "style":{"label":"{timer.pomodoro.phase} {timer.pomodoro.text}","badge":"POMODORO"},
    "triggers":{"down":[{"action":"timer.pomodoro","v":1,"settings":{"name":"pomodoro","work":25,"rest":5,"do":"toggle"}}],
                "hold":[{"action":"timer.reset","v":1,"settings":{"name":"pomodoro"}}]},
    "feedback":[{"when":"timer.pomodoro.running","set":{"on":true}}]}},
  {"id":"pc_counter","label":"Counter","size":[1,1],"tile":{"kind":"button","style":{"label":"{var.count}","badge":"COUNT"},
    "triggers":{"down":[{"action":"var.add","v":1,"settings":{"name":"count","by":1}}],
                "hold":[{"action":"var.set","v":1,"settings":{"name":"count","value":0}}]}}},
  {"id":"pc_counter_down","label":"Counter: take one off","size":[1,1],"tile":{"kind":"button","style":{"label":"-1","badge":"COUNT"},
    "triggers":{"down":[{"action":"var.add","v":1,"settings":{"name":"count","by":-1}}]}}}]},
 {"id":"pc_stats","name":"PC stats","hidden":false,"items":[
  {"id":"pc_stats_cpu","label":"CPU load","size":[1,1],"tile":{"kind":"button","style":{"label":"CPU {stats.cpu}%"}}},
  {"id":"pc_stats_memory","label":"Memory in use","size":[1,1],"tile":{"kind":"button","style":{"label":"RAM {stats.memory}%"}}},
  {"id":"pc_stats_memory_gb","label":"Memory used (GB)","size":[1,1],"tile":{"kind":"button","style":{"label":"RAM {stats.memory_gb} GB"}}},
  {"id":"pc_stats_gpu","label":"GPU load","size":[1,1],"tile":{"kind":"button","style":{"label":"GPU {stats.gpu}%"}}},
  {"id":"pc_stats_gpu_temp","label":"GPU temperature (NVIDIA, °C)","size":[1,1],"tile":{"kind":"button","style":{"label":"GPU {stats.gpu_temp}°C"}}},
  {"id":"pc_stats_gpu_temp_f","label":"GPU temperature (NVIDIA, °F)","size":[1,1],"tile":{"kind":"button","style":{"label":"GPU {stats.gpu_temp_f}°F"}}},
  {"id":"pc_stats_download","label":"Download speed","size":[1,1],"tile":{"kind":"button","style":{"label":"Down {stats.download}"}}},
  {"id":"pc_stats_upload","label":"Upload speed","size":[1,1],"tile":{"kind":"button","style":{"label":"Up {stats.upload}"}}},
  {"id":"pc_stats_disk_free","label":"Disk space free","size":[1,1],"tile":{"kind":"button","style":{"label":"{stats.disk_free} GB free"}}}]},
 {"id":"pc_blank","name":"Your own steps","hidden":false,"items":[
  {"id":"pc_blank","label":"Blank button","size":[1,1],"tile":{"kind":"button","style":{"label":"Button"}}}]}
])json";

}  // namespace

// The fixture is left untouched, so the rows must come out in full without any list, connection or
// page being set. A change to the group's tables fails here until kPcRows gets the same change.
TEST(FixedGroups, ThisPcIsItsTables) {
    LibraryFixture f;
    GroupBody b = f.group(&pc_group);
    EXPECT_EQ(b.note, "");
    // Comparing parsed values and not text leaves the spacing and line breaks of kPcRows free. The
    // parsed document is kept in a variable because the id check and the loop both read it.
    const Json expected = J(kPcRows);
    // The ids are compared first, and with an ASSERT, because the loop below runs to
    // expected.size() and indexes b.rows with the same number. If the group gave ten rows for the
    // eleven expected, the last step would read past the end. A missing, extra or moved row also
    // shows up here as a short list of ids instead of a long run of unequal rows.
    ASSERT_EQ(ids_of(b.rows), ids_of(expected));
    // One check a row, so a failure prints just the row that differs, with its id, and the
    // remaining rows are still compared. Comparing the two arrays at once would print the whole
    // document for one wrong icon.
    for (size_t r = 0; r < expected.size(); ++r) EXPECT_EQ(b.rows[r], expected[r]) << expected[r]["id"];
    // The whole-number settings stay whole numbers of the right sign.
    EXPECT_TRUE(b.rows[8]["items"][5]["tile"]["triggers"]["down"][0]["settings"]["by"].is_number_integer());
    // Row 8 is pc_timers and its item 5 is pc_counter_down, whose "by" is -1. The row comparison
    // above can't vouch for the kind of number, because the JSON library compares numbers by value
    // across kinds: -1.0 would equal -1. That is why the integer check stands beside this one. A
    // row added before pc_timers, or an item added before pc_counter_down, means moving these
    // indexes.
    EXPECT_EQ(b.rows[8]["items"][5]["tile"]["triggers"]["down"][0]["settings"]["by"].get<int>(), -1);
}

// The group is one row with one item, and the fixture has nothing set that could add to it.
TEST(FixedGroups, OscIsOneTemplate) {
    LibraryFixture f;
    GroupBody b = run(osc_group, f);
    EXPECT_EQ(b.note, "");
    // The whole array is compared, so a second row or item would fail too. The host and the port
    // come filled in, the port as a number and not as text, while the address and the values are
    // empty and the item is marked for setup.
    EXPECT_EQ(b.rows, J(R"([{"id":"osc_send","name":"Messages","hidden":false,"items":[
      {"id":"osc_message","label":"Send an OSC message","size":[1,1],"setup":true,"tile":{"kind":"button",
       "style":{"label":"Send an OSC message","icon":"interface"},
       "triggers":{"down":[{"action":"osc.send","v":1,"settings":{"host":"127.0.0.1","port":8000,"address":"","values":""}}]}}}]}])"));
}

// Two builds from one fixture: first without pages, then with three. The three moves come first in
// both, so the items for pages start at index 3.
TEST(FixedGroups, PagesListsTheDeckPagesAfterTheMoves) {
    LibraryFixture f;
    // The moves to the next and the previous page carry no "settings" key at all, unlike the
    // actions that take a value. The drawer has no triggers; its tile has "opens" instead, and it
    // is listed as "Drawer" while the button itself reads "More".
    const Json fixed = J(R"([
      {"id":"deck_next","label":"Next page","size":[1,1],"tile":{"kind":"button","style":{"label":"Next page"},
        "triggers":{"down":[{"action":"deck.next_page","v":1}]}}},
      {"id":"deck_prev","label":"Previous page","size":[1,1],"tile":{"kind":"button","style":{"label":"Previous page"},
        "triggers":{"down":[{"action":"deck.prev_page","v":1}]}}},
      {"id":"deck_drawer","label":"Drawer","size":[1,1],"tile":{"kind":"button","style":{"label":"More"},"opens":"*"}}])");
    // Built before any page is put in the fixture, so just the fixed items may come back, with no
    // entry for an empty list.
    GroupBody none = run(pages_group, f);
    // Json::array makes the outer value an array of one object. The inner braces are pairs that
    // begin with text, which the JSON library reads as an object's keys and values, so "hidden"
    // and "items" become members of the row.
    EXPECT_EQ(none.rows, Json::array({Json{{"id", "pages_nav"}, {"name", "Move between pages"}, {"hidden", false},
                                           {"items", fixed}}}));

    // Each page is an id and a name. The middle one is the edge case twice over: its id has a
    // capital and a dot, and its name is empty.
    f.pages = {{"main", "Main"}, {"Mixer.1", ""}, {"p3", "Third"}};
    GroupBody three = run(pages_group, f);
    // A reference into the body above, so that body has to stay a named variable for as long as
    // the items are read.
    const Json& items = three.rows[0]["items"];
    // Three moves and three pages make six. The ASSERT guards the reads of items 3 to 5 below.
    ASSERT_EQ(items.size(), 6u);
    // The page's id goes into the item's id and into the setting the action uses; its name goes
    // into the label, after "Go to ", and alone onto the button.
    EXPECT_EQ(items[3], J(R"({"id":"deck_go_main","label":"Go to Main","size":[1,1],"tile":{"kind":"button",
      "style":{"label":"Main"},"triggers":{"down":[{"action":"deck.go_page","v":1,"settings":{"page":"main"}}]}}})"));
    // The page's id is used as it stands, with its capital and its dot. It isn't slugged as the
    // ids in the Firebot group are, where "T-1" becomes t_1.
    EXPECT_EQ(items[4]["id"], "deck_go_Mixer.1");
    // An empty name is not replaced by the id or by other words: the label ends after the space,
    // and the button's own label is empty.
    EXPECT_EQ(items[4]["label"], "Go to ");
    EXPECT_EQ(items[4]["tile"]["style"]["label"], "");
    // The page without a name is neither dropped nor moved, so the third page keeps its place
    // after it.
    EXPECT_EQ(items[5]["id"], "deck_go_p3");
}
