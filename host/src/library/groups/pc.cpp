/*
 * Assembles a library group row by row: small builders make a tile, wrap it as an item and gather
 * the items under a row id and title, and pc_group stacks the rows in a fixed order. Apart from
 * the sound rows, nothing here depends on the inputs, so the content is mostly literals in the row
 * builders. The sound rows come last, through pc_sound_rows_insert, which places them by position.
 * The number and order of the rows pushed before that call are therefore part of the contract
 * between the two.
 */
#include "library/groups/pc.hpp"

#include <initializer_list>
#include <utility>

#include "library/groups/pc_sound.hpp"
#include "library/state_names.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

using Member = std::pair<const char*, Json>;

// Builds an object from key and value pairs so that settings can be written inline. The elements
// of an initializer list are const, so values are copied rather than moved, and a repeated key
// keeps its last value.
Json object_of(std::initializer_list<Member> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o[k] = v;
    return o;
}

// A tile of kind "button" with style {label, icon}, or {label} when the icon is empty.
Json plain_tile(std::string_view label, std::string_view icon) {
    Json style = Json::object();
    style["label"] = label;
    if (!icon.empty()) style["icon"] = icon;
    Json tile = Json::object();
    tile["kind"] = "button";
    tile["style"] = std::move(style);
    return tile;
}

// Open and Website run the same verb with the same blank target; they differ in id, label and
// icon. The settings are blank because the user has to supply the target, app or url.
Json apps_row() {
    Json items = Json::array();
    items.push_back(lib_tile_setup("pc_open", "Open", "launch", "system.open", object_of({{"target", ""}})));
    items.push_back(lib_tile_setup("pc_web", "Website", "browser", "system.open", object_of({{"target", ""}})));
    items.push_back(lib_tile_setup("pc_close", "Close an app", "power", "system.close", object_of({{"app", ""}})));
    items.push_back(lib_tile_setup("pc_request", "Web request", "broadcast", "system.web",
                                   object_of({{"method", "POST"}, {"url", ""}, {"body", ""}})));
    return library_row("pc_apps", "Apps, files and websites", std::move(items));
}

// The three file tiles share the verb system.file and are told apart by "do". Write and append
// carry the "text" to put in the file, while read carries "save" in its place, so the settings are
// not interchangeable between them.
Json files_row() {
    Json items = Json::array();
    items.push_back(lib_tile_setup("pc_file_write", "Write a file", "text", "system.file",
                                   object_of({{"do", "write"}, {"path", ""}, {"text", ""}})));
    items.push_back(lib_tile_setup("pc_file_append", "Add a line to a file", "text", "system.file",
                                   object_of({{"do", "append"}, {"path", ""}, {"text", ""}})));
    items.push_back(lib_tile_setup("pc_file_read", "Read a file", "text", "system.file",
                                   object_of({{"do", "read"}, {"path", ""}, {"save", ""}})));
    items.push_back(lib_tile_setup("pc_popup", "Show a popup", "monitor", "system.notify",
                                   object_of({{"title", ""}, {"text", ""}})));
    return library_row("pc_files", "Files and popups", std::move(items));
}

// Hotkey and Hold keys both take a "keys" setting, so the verb alone separates them; Type text
// takes "text".
Json keys_row() {
    Json items = Json::array();
    items.push_back(lib_tile_setup("pc_hotkey", "Hotkey", "keyboard", "system.hotkey", object_of({{"keys", ""}})));
    items.push_back(lib_tile_setup("pc_text", "Type text", "text", "system.text", object_of({{"text", ""}})));
    items.push_back(lib_tile_setup("pc_hold", "Hold keys", "keyboard", "system.hold_keys", object_of({{"keys", ""}})));
    return library_row("pc_keys", "Keys and text", std::move(items));
}

// A media-row button with its own label, one "down" action and an "on"-only rule.
Json media_lit(std::string id, std::string label, LibSize size, std::string_view tile_label, std::string_view icon,
               std::string_view verb, Json settings, std::string_view when) {
    // Two labels are in play: tile_label goes on the button itself, while label names the library
    // item. Now playing relies on this, showing {media.title} on the tile under a fixed name in
    // the library. The state named by when drives the feedback rule.
    Json tile = plain_tile(tile_label, icon);
    tile["triggers"] = lib_triggers_down(verb, std::move(settings));
    tile["feedback"] = Json::array({object_of({{"when", when}, {"set", object_of({{"on", true}})}})});
    return library_item(std::move(id), std::move(label), size, std::move(tile));
}

// The first three buttons follow a media state and so go through media_lit, each pairing its
// action with the state that lights it: play_pause with media.playing, shuffle with media.shuffle,
// repeat with media.repeating. Now playing asks for size {2, 1}, while Shuffle and Repeat pass {}
// for the default size. The plain keys after them pass their key name as the first argument, with
// no state to follow.
Json media_row() {
    Json items = Json::array();
    items.push_back(media_lit("pc_now_playing", "Now playing", {2, 1}, "{media.title}", "music", "system.media",
                              object_of({{"key", "play_pause"}}), "media.playing"));
    items.push_back(media_lit("pc_shuffle", "Shuffle", {}, "Shuffle", "shuffle", "media.shuffle",
                              object_of({{"do", "toggle"}}), "media.shuffle"));
    items.push_back(media_lit("pc_repeat", "Repeat", {}, "Repeat", "repeat", "media.repeat",
                              object_of({{"mode", "next"}}), "media.repeating"));
    items.push_back(lib_tile_media("play_pause", "Play / pause", "play_pause"));
    items.push_back(lib_tile_media("previous", "Previous", "previous"));
    items.push_back(lib_tile_media("next", "Next", "next"));
    items.push_back(lib_tile_media("volume_up", "PC volume up", "vol_up"));
    items.push_back(lib_tile_media("volume_down", "PC volume down", "vol_down"));
    items.push_back(lib_tile_media("mute", "PC mute", "speaker_off"));
    return library_row("pc_media", "Media", std::move(items));
}

// The "do" setting picks the mouse action, and the two scroll tiles add an amount of 3.
Json mouse_row() {
    Json items = Json::array();
    items.push_back(lib_tile_mouse("pc_mouse_click", "Click", object_of({{"do", "click"}})));
    items.push_back(lib_tile_mouse("pc_mouse_right", "Right-click", object_of({{"do", "right_click"}})));
    items.push_back(lib_tile_mouse("pc_mouse_double", "Double-click", object_of({{"do", "double_click"}})));
    // This one goes through lib_tile_setup, unlike its neighbours, because its settings name the
    // action but hold no point to click yet.
    items.push_back(
        lib_tile_setup("pc_mouse_at", "Click at a point", "launch", "system.mouse", object_of({{"do", "move_click"}})));
    items.push_back(lib_tile_mouse("pc_mouse_up", "Scroll up", object_of({{"do", "scroll_up"}, {"amount", 3u}})));
    items.push_back(lib_tile_mouse("pc_mouse_down", "Scroll down", object_of({{"do", "scroll_down"}, {"amount", 3u}})));
    return library_row("pc_mouse", "Mouse", std::move(items));
}

Json windows_row() {
    // Keeps the three settings of a window move in one shape: app starts blank, and the caller
    // picks the place and the screen. For example, place("left", 0) gives app "", place "left" and
    // screen 0.
    auto place = [](std::string_view where, unsigned screen) {
        return object_of({{"app", ""}, {"place", where}, {"screen", screen}});
    };
    Json items = Json::array();
    items.push_back(lib_tile_window("pc_window_left", "Window to the left half", place("left", 0)));
    items.push_back(lib_tile_window("pc_window_right", "Window to the right half", place("right", 0)));
    items.push_back(lib_tile_window("pc_window_fill", "Window fills the screen", place("fill", 0)));
    // The 2 has to agree with the "screen 2" in the label; the other window tiles pass 0.
    items.push_back(lib_tile_window("pc_window_next_screen", "Window to screen 2", place("maximize", 2)));
    items.push_back(lib_tile_window("pc_window_min", "Minimize the window", place("minimize", 0)));
    return library_row("pc_windows", "Windows", std::move(items));
}

// Works like media_lit without the feedback rule: the tile gets its own shorter label, and what
// becomes the "do" setting of system.power. "Lock this PC" in the library is thus just "Lock" on
// the button.
Json power_item(std::string id, std::string label, std::string_view tile_label, std::string_view icon,
                std::string_view what) {
    Json tile = plain_tile(tile_label, icon);
    tile["triggers"] = lib_triggers_down("system.power", object_of({{"do", what}}));
    return library_item(std::move(id), std::move(label), {}, std::move(tile));
}

// The last argument is the value sent to system.power, so it must stay a word that verb knows,
// while the labels before it can change freely.
Json power_row() {
    Json items = Json::array();
    items.push_back(power_item("pc_power_lock", "Lock this PC", "Lock", "lock", "lock"));
    items.push_back(power_item("pc_power_sleep", "Sleep", "Sleep", "power", "sleep"));
    items.push_back(power_item("pc_power_screens", "Screens off", "Screens off", "monitor", "screen_off"));
    return library_row("pc_power", "Lock and sleep", std::move(items));
}

// These tiles get no triggers: they are displays whose label is a {clock...} placeholder, with the
// library label as the plain name beside it.
Json clock_row() {
    Json items = Json::array();
    items.push_back(library_item("pc_clock_time", "Time", {}, plain_tile("{clock.time}", "clock")));
    items.push_back(library_item("pc_clock_time24", "24-hour time", {}, plain_tile("{clock.time24}", "clock")));
    items.push_back(library_item("pc_clock_date", "Date", {}, plain_tile("{clock.date}", "calendar")));
    items.push_back(library_item("pc_clock_day", "Day", {}, plain_tile("{clock.weekday}", "calendar")));
    return library_row("pc_clock", "Clock", std::move(items));
}

// Builds the one-rule feedback list that turns a tile on while a timer runs; "countdown" gives the
// state name "timer.countdown.running". The name must therefore equal the "name" in the button's
// own settings, or the tile would follow a different timer.
Json timer_running_feedback(std::string_view name) {
    return Json::array(
        {object_of({{"when", "timer." + std::string(name) + ".running"}, {"set", object_of({{"on", true}})}})});
}

// One line of the table in timer_items_build. The text members point at string literals, so
// copying the struct is cheap and their lifetime is not a concern. A null hold_verb means that
// hold is not read, which is why those entries pass an empty Json() for it.
struct TimerButton {
    const char* id;
    const char* label;
    const char* tile_label;
    const char* badge;
    const char* down_verb;
    Json down;
    const char* hold_verb;  // nullptr: no hold
    Json hold;
    const char* running;  // the timer whose running lights it, or nullptr
};

}  // namespace

// Turns the table into items in table order, adding the hold trigger and the feedback where the
// entry asks for them. The countdown entry, for instance, toggles a 5-minute timer on press, runs
// timer.reset on hold and lights on timer.countdown.running; "+1 min" gets a down action alone.
Json timer_items_build() {
    // Names tie entries together. "+1 min" uses the name "countdown" to act on the same timer as
    // the first button, and both counter buttons add to "count", the variable shown by
    // {var.count}; renaming one side alone would separate them. The step of -1 is a signed
    // literal, unlike the unsigned numbers around it.
    const TimerButton buttons[] = {
        {"pc_timer_countdown", "Countdown (5:00)", "{timer.countdown.text}", "COUNTDOWN", "timer.countdown",
         object_of({{"name", "countdown"}, {"minutes", 5u}, {"do", "toggle"}}), "timer.reset",
         object_of({{"name", "countdown"}}), "countdown"},
        {"pc_timer_add", "Countdown: add a minute", "+1 min", "COUNTDOWN", "timer.countdown",
         object_of({{"name", "countdown"}, {"minutes", 5u}, {"do", "add"}}), nullptr, Json(), nullptr},
        {"pc_timer_stopwatch", "Stopwatch", "{timer.stopwatch.text}", "STOPWATCH", "timer.stopwatch",
         object_of({{"name", "stopwatch"}, {"do", "toggle"}}), "timer.reset", object_of({{"name", "stopwatch"}}),
         "stopwatch"},
        {"pc_timer_pomodoro", "Pomodoro (25 and 5)", "{timer.pomodoro.phase} {timer.pomodoro.text}", "POMODORO",
         "timer.pomodoro", object_of({{"name", "pomodoro"}, {"work", 25u}, {"rest", 5u}, {"do", "toggle"}}),
         "timer.reset", object_of({{"name", "pomodoro"}}), "pomodoro"},
        {"pc_counter", "Counter", "{var.count}", "COUNT", "var.add", object_of({{"name", "count"}, {"by", 1u}}),
         "var.set", object_of({{"name", "count"}, {"value", 0u}}), nullptr},
        {"pc_counter_down", "Counter: take one off", "-1", "COUNT", "var.add",
         object_of({{"name", "count"}, {"by", -1}}), nullptr, Json(), nullptr},
    };
    Json items = Json::array();
    for (const TimerButton& b : buttons) {
        Json style = Json::object();
        style["label"] = b.tile_label;
        style["badge"] = b.badge;
        Json tile = Json::object();
        tile["kind"] = "button";
        tile["style"] = std::move(style);
        // The table entries are const, so their settings are passed on as copies.
        tile["triggers"]["down"] = Json::array({lib_action(b.down_verb, b.down)});
        if (b.hold_verb) tile["triggers"]["hold"] = Json::array({lib_action(b.hold_verb, b.hold)});
        if (b.running) tile["feedback"] = timer_running_feedback(b.running);
        items.push_back(library_item(b.id, b.label, {}, std::move(tile)));
    }
    return items;
}

// Ten rows, from apps to PC stats, are pushed before the blank button's row. The sound rows are
// inserted at index 10 and before the last row, so adding, removing or moving a row here shifts
// where they land unless kDeviceRowsAt in the sound code changes too.
GroupBody pc_group(const LibraryLateInputs& in) {
    GroupBody body;
    body.rows.push_back(apps_row());
    body.rows.push_back(files_row());
    body.rows.push_back(keys_row());
    body.rows.push_back(media_row());
    body.rows.push_back(mouse_row());
    body.rows.push_back(windows_row());
    body.rows.push_back(power_row());
    body.rows.push_back(clock_row());
    body.rows.push_back(library_row("pc_timers", "Timers and counters", timer_items_build()));
    body.rows.push_back(library_row("pc_stats", "PC stats", stats_items_build(pc_stats_rows())));
    // Has a kind and a label but no triggers, leaving the steps for the user to add.
    Json blank = Json::object();
    blank["kind"] = "button";
    blank["style"] = object_of({{"label", "Button"}});
    body.rows.push_back(
        library_row("pc_blank", "Your own steps", Json::array({library_item("pc_blank", "Blank button", {}, blank)})));
    // Must run after the blank row is in place, since the apps row goes in front of whatever row
    // is last. With all sound rows present, the end of the group reads PC stats, microphones,
    // speakers, apps, blank button.
    pc_sound_rows_insert(body.rows, in.lists.sound);
    return body;
}

}  // namespace morvik
