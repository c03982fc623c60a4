#pragma once
// One surface's press book: the controls it holds down right now, the taps
// of double-press controls that wait for a second press, and a counter that
// numbers every accepted down. Timers carry the number of the press that
// started them and act only while the book still shows that number, so a
// timer left over from an earlier press of the same control does nothing.
//
// Every operation is called with the book's lock held and never waits.
//
// Beside it live the session's fader touch marks: which faders have a finger
// on them, or had one until a short while ago.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvik {

struct CompiledPage;

struct PressEntry {
    std::uint64_t seq = 0;      // the press number its down was given
    bool hold_fired = false;    // its "hold" was queued 400 ms after the down
    bool hold = false;          // the control has a hold trigger
    bool fires_on_lift = false; // its press fires when the finger lifts
    bool double_ = false;       // the control has a "double" trigger
    bool second_press = false;  // this down took a waiting tap
};

struct PressBook {
    std::map<std::string, PressEntry, std::less<>> entries;  // control id -> its press
    std::map<std::string, std::uint64_t, std::less<>> taps;  // taps waiting for a second press
    std::uint64_t press_count = 0;                           // accepted downs so far
};

// What an accepted down runs now ("double", "down" or none) and its number.
struct PressDown {
    std::optional<std::string> trigger;
    uint64_t seq = 0;
};

// None for a repeat down of a control that is already down.
std::optional<PressDown> press_down(PressBook& book, std::string_view control, bool hold, bool fires_on_lift,
                                    bool double_);
// Empty, ["up"], ["down"], ["down","up"] or ["hold_release"].
std::vector<std::string> press_up(PressBook& book, std::string_view control);
std::optional<std::string> press_cancel(PressBook& book, std::string_view control);
// Empties the book (a page change) and gives the releases its presses need.
std::vector<std::pair<std::string, std::string>> press_drain(PressBook& book);
std::optional<uint64_t> tap_pending(const PressBook& book, std::string_view control);
bool tap_take_if(PressBook& book, std::string_view control, uint64_t seq);
bool hold_mark(PressBook& book, std::string_view control, uint64_t seq);
bool hold_take_if(PressBook& book, std::string_view control, uint64_t seq);

// What a lost link leaves: the holds to release through their actions (the
// control on `page` asks for it), and the other fired holds, which only give
// back their hold count and what they hold down, running no actions, so that
// nothing repeats or stays down for a surface that is gone. Every entry is
// removed (the taps stay), so a hold timer still running finds nothing.
struct LinkLoss {
    std::vector<std::string> releases;
    std::vector<std::string> let_go;
    // Downs whose hold had not fired (plain presses among them): nothing
    // runs for them, but keys they hold down are let go.
    std::vector<std::string> pressed;
};
LinkLoss link_loss_split(PressBook& book, const CompiledPage& page);
// The releases alone (the same clearing).
std::vector<std::string> link_loss_releases(PressBook& book, const CompiledPage& page);

// ---- fader touch marks ----

using SteadyTime = std::chrono::steady_clock::time_point;
// Slot -> release deadline; none while the finger is on the fader.
using TouchMarks = std::map<uint16_t, std::optional<SteadyTime>>;

inline constexpr auto kTouchLinger = std::chrono::milliseconds(200);

TouchMarks touch_marks_new();
void touch_release(TouchMarks& marks, uint16_t slot, SteadyTime now = std::chrono::steady_clock::now());
std::set<uint16_t> touch_snapshot(const TouchMarks& marks);
void touch_flag_refresh(std::atomic<bool>& flag, const TouchMarks& marks);
// Drops the marks whose deadline has passed; gives the earliest deadline
// still ahead, or none.
std::optional<SteadyTime> touch_expire(TouchMarks& marks, SteadyTime now = std::chrono::steady_clock::now());

}  // namespace morvik
