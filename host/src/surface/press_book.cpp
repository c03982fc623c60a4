/*
 * Keeps track of what each press still owes, so that a lift, a cancel, a page change or a lost
 * link runs the right triggers once. press_down enters a control under a fresh number, and
 * whichever ending comes first removes the entry, so a later one finds nothing. Hold and tap
 * timers come back with their number through hold_mark, hold_take_if and tap_take_if. The
 * functions only change the book and return trigger names or control ids; running them is the
 * caller's work. The touch marks at the end are separate state with deadlines of their own.
 */
#include "surface/press_book.hpp"

#include "pages/compile.hpp"

namespace morvik {

namespace {

// The trigger a press needs when it ends without an "up".
std::optional<std::string> release_trigger(const PressEntry& e) {
    // The order of these tests matters. A second press has already run "double", and an unfired
    // double or hold press has run nothing yet, so none of them owes a release. Only a plain
    // press, whose "down" ran at once, is left to need "up".
    if (e.second_press) return std::nullopt;
    if (e.double_ && !e.hold_fired) return std::nullopt;
    if (e.hold) return e.hold_fired ? std::optional<std::string>("hold_release") : std::nullopt;
    if (e.fires_on_lift) return std::nullopt;
    return "up";
}

std::optional<PressEntry> take_entry(PressBook& book, std::string_view control) {
    auto it = book.entries.find(control);
    if (it == book.entries.end()) return std::nullopt;
    PressEntry e = it->second;
    book.entries.erase(it);
    return e;
}

}  // namespace

std::optional<PressDown> press_down(PressBook& book, std::string_view control, bool hold, bool fires_on_lift,
                                    bool double_) {
    if (book.entries.contains(control)) return std::nullopt;
    // Counted after the repeat check, so a refused down uses up no number.
    uint64_t seq = ++book.press_count;
    bool second = false;
    if (double_) {
        auto it = book.taps.find(control);
        if (it != book.taps.end()) {
            // Taking the tap makes its timer's later tap_take_if fail, so the first tap does not
            // run as a single press as well.
            book.taps.erase(it);
            second = true;
        }
    }
    book.entries.emplace(std::string(control), PressEntry{seq, false, hold, fires_on_lift, double_, second});
    PressDown out{std::nullopt, seq};
    if (second)
        out.trigger = "double";
    else if (!hold && !fires_on_lift && !double_)
        out.trigger = "down";
    return out;
}

std::vector<std::string> press_up(PressBook& book, std::string_view control) {
    auto e = take_entry(book, control);
    if (!e || e->second_press) return {};
    // The first lift of a double-press control runs nothing yet. The tap waits under its press
    // number until a second down takes it or the timer claims it with tap_take_if.
    if (e->double_ && !e->hold_fired) {
        book.taps.insert_or_assign(std::string(control), e->seq);
        return {};
    }
    // A hold control runs nothing at its down, so a lift before the hold fires gives the "down"
    // now: a short press.
    if (e->hold) return {e->hold_fired ? "hold_release" : "down"};
    if (e->fires_on_lift) return {"down", "up"};
    return {"up"};
}

std::optional<std::string> press_cancel(PressBook& book, std::string_view control) {
    // Unlike press_up, a cancelled press leaves no waiting tap.
    auto e = take_entry(book, control);
    if (!e) return std::nullopt;
    return release_trigger(*e);
}

std::vector<std::pair<std::string, std::string>> press_drain(PressBook& book) {
    book.taps.clear();
    auto taken = std::move(book.entries);
    // A moved-from map is only sure to be valid, not empty, so it is cleared explicitly.
    book.entries.clear();
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [id, e] : taken)
        if (auto t = release_trigger(e)) out.emplace_back(id, std::move(*t));
    return out;
}

std::optional<uint64_t> tap_pending(const PressBook& book, std::string_view control) {
    auto it = book.taps.find(control);
    if (it == book.taps.end()) return std::nullopt;
    return it->second;
}

bool tap_take_if(PressBook& book, std::string_view control, uint64_t seq) {
    auto it = book.taps.find(control);
    // If tap 4 was taken and tap 6 now waits, the timer of 4 finds 6 and leaves it alone.
    if (it == book.taps.end() || it->second != seq) return false;
    book.taps.erase(it);
    return true;
}

bool hold_mark(PressBook& book, std::string_view control, uint64_t seq) {
    auto it = book.entries.find(control);
    // A second press has already run "double", so its hold must not fire too.
    if (it == book.entries.end() || it->second.seq != seq || it->second.second_press) return false;
    it->second.hold_fired = true;
    return true;
}

bool hold_take_if(PressBook& book, std::string_view control, uint64_t seq) {
    auto it = book.entries.find(control);
    if (it == book.entries.end() || it->second.seq != seq) return false;
    bool fired = it->second.hold_fired;
    // With the entry gone, the finger's real lift finds nothing in press_up, and "hold_release" is
    // not given twice. The entry goes even if the hold had not fired; the result tells the two
    // apart.
    book.entries.erase(it);
    return fired;
}

LinkLoss link_loss_split(PressBook& book, const CompiledPage& page) {
    LinkLoss out;
    for (const auto& [id, e] : book.entries) {
        if (!e.hold_fired) {
            out.pressed.push_back(id);
            continue;
        }
        auto c = page.controls.find(id);
        // A control that is no longer on the page cannot ask for its release actions, so its hold
        // is merely let go.
        if (c != page.controls.end() && c->second.release_on_link_loss)
            out.releases.push_back(id);
        else
            out.let_go.push_back(id);
    }
    book.entries.clear();
    return out;
}

std::vector<std::string> link_loss_releases(PressBook& book, const CompiledPage& page) {
    return link_loss_split(book, page).releases;
}

TouchMarks touch_marks_new() { return {}; }

void touch_release(TouchMarks& marks, uint16_t slot, SteadyTime now) {
    auto it = marks.find(slot);
    // Only an existing mark gets a deadline; a release without a touch creates none. A repeated
    // release starts the 200 ms again.
    if (it != marks.end()) it->second = now + kTouchLinger;
}

std::set<uint16_t> touch_snapshot(const TouchMarks& marks) {
    std::set<uint16_t> out;
    // Deadlines are not looked at, so a released fader counts as touched until touch_expire drops
    // its mark.
    for (const auto& [slot, deadline] : marks) out.insert(slot);
    return out;
}

void touch_flag_refresh(std::atomic<bool>& flag, const TouchMarks& marks) { flag.store(!marks.empty()); }

std::optional<SteadyTime> touch_expire(TouchMarks& marks, SteadyTime now) {
    std::optional<SteadyTime> earliest;
    for (auto it = marks.begin(); it != marks.end();) {
        // A deadline equal to now has passed. With deadlines at 100 and 180 and now at 100, the
        // first mark goes and 180 is returned. Marks without a deadline stay and do not affect the
        // result, so none can also mean that fingers are still down.
        if (it->second && *it->second <= now) {
            it = marks.erase(it);
            continue;
        }
        if (it->second && (!earliest || *it->second < *earliest)) earliest = it->second;
        ++it;
    }
    return earliest;
}

}  // namespace morvik
