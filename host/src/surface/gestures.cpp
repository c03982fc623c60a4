#include "surface/gestures.hpp"

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log.hpp"
#include "pages/compile.hpp"
#include "surface/fader.hpp"
#include "surface/result_frame.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

const std::string* control_of(const Json& frame) {
    return frame.is_object() ? json_member_str(frame, "c") : nullptr;
}

// The why text of an unavailable tile: the whole id, or the part before its
// first "." (a line of an unavailable tile).
const Unavailable* unavailable_of(const CompiledPage& page, std::string_view c) {
    auto it = page.unavailable.find(c);
    if (it == page.unavailable.end()) {
        auto dot = c.find('.');
        if (dot != std::string_view::npos) it = page.unavailable.find(c.substr(0, dot));
    }
    return it == page.unavailable.end() ? nullptr : &it->second;
}

void queue(GestureState& s, PressJob job) { s.press_tx.try_send(std::move(job)); }

// The presses that end here without having run anything (a tap that runs at
// its lift, a hold that had not fired) leave their downs free to run when
// the phone sends them again on its next connection. With the book locked.
void unclaim_unrun(GestureState& s, const PressBook& book) {
    PhoneStory* story = s.story->story.get();
    if (!story) return;
    for (const auto& [c, e] : book.entries) {
        const bool ran = e.hold_fired || e.second_press || (!e.hold && !e.fires_on_lift && !e.double_);
        if (ran) continue;
        if (auto it = s.down_ts.find(c); it != s.down_ts.end() && !it->second.is_null())
            story->down_unclaim(c, it->second);
    }
}

}  // namespace

std::vector<std::string> gesture_down(GestureState& s, asio::any_io_executor ex,
                                      const std::shared_ptr<const CompiledPage>& page, const Json& frame) {
    const std::string* c = control_of(frame);
    if (!page || !c) return {};
    std::optional<Json> ts;
    if (s.shows_pages) {
        const Json* t = json_member(frame, "ts");
        ts = t ? *t : Json(nullptr);
    }
    // Claimed before anything runs, so that of two connections of one phone
    // sending the same down only one runs it.
    PhoneStory* story = ts && !ts->is_null() && s.story->story ? s.story->story.get() : nullptr;
    if (story) {
        if (auto results = story->down_claim(*c, *ts, s.story->connection)) {
            // The lift that follows is this down's, unless the same down is
            // held here (sent twice on this connection): that one it lifts.
            if (!s.book->with([&](PressBook& b) { return b.entries.contains(*c); })) s.repeats.insert(*c);
            return std::move(*results);
        }
    }
    if (!s.repeats.empty()) {
        if (auto it = s.repeats.find(*c); it != s.repeats.end()) s.repeats.erase(it);
    }
    // An answer that runs nothing leaves the down free to run when sent again.
    auto answer_only = [&](std::string text) {
        if (story) story->down_unclaim(*c, *ts);
        std::vector<std::string> out;
        if (ts) out.push_back(std::move(text));
        return out;
    };
    if (const Unavailable* u = unavailable_of(*page, *c))
        return answer_only(result_frame_opt(*c, ts.value_or(nullptr), "press", u->text));
    auto control = page->controls.find(*c);
    if (control == page->controls.end()) {
        if (s.unknown_downs.due()) logf("surface", "down on unknown control '{}'", log_cut(*c));
        return answer_only(result_frame_opt(*c, ts.value_or(nullptr), "press", std::string(kNotOnPageText)));
    }
    const CompiledControl& cc = control->second;
    // A flood of downs must not grow the queue without end: past the cap a
    // down is refused, and said so in the log once a spell.
    if (s.press_tx.queued() >= kPressQueueMax) {
        if (s.refused_downs.due()) logf("surface", "too many presses at once: down on '{}' refused", log_cut(*c));
        return answer_only(result_frame_opt(*c, ts.value_or(nullptr), "press", std::string(kTooManyPressesText)));
    }
    std::optional<PressDown> down = s.book->with([&](PressBook& b) {
        auto d = press_down(b, *c, cc.hold, cc.fires_on_lift, cc.double_);
        if (d && d->trigger) queue(s, PressJob{*c, *d->trigger, page, ts});
        return d;
    });
    if (!down) {
        if (story) story->down_unclaim(*c, *ts);
        return {};
    }
    if (ts) s.down_ts.insert_or_assign(*c, *ts);
    if (cc.hold)
        asio::co_spawn(ex,
                       hold_cap_task(*c, ts, s.book, s.press_tx, page, down->seq, cc.release_on_link_loss, s.times),
                       asio::detached);
    return {};
}

void gesture_up(GestureState& s, asio::any_io_executor ex, const std::shared_ptr<const CompiledPage>& page,
                const Json& frame, bool cancel) {
    const std::string* c = control_of(frame);
    if (!c) return;
    if (!s.repeats.empty()) {
        if (auto it = s.repeats.find(*c); it != s.repeats.end()) {
            s.repeats.erase(it);
            return;
        }
    }
    std::optional<Json> ts;
    if (auto it = s.down_ts.find(*c); it != s.down_ts.end()) {
        ts = std::move(it->second);
        s.down_ts.erase(it);
    }
    s.book->with([&](PressBook& b) {
        std::vector<std::string> triggers;
        if (cancel) {
            if (auto t = press_cancel(b, *c)) triggers.push_back(*t);
        } else {
            triggers = press_up(b, *c);
        }
        for (auto& t : triggers) queue(s, PressJob{*c, std::move(t), page, ts});
        if (auto seq = tap_pending(b, *c))
            asio::co_spawn(ex, down_up_task(*c, ts, s.book, s.press_tx, page, *seq, s.times), asio::detached);
    });
}

void gesture_fader(GestureState& s, std::shared_ptr<const CompiledPage> page, const Json& frame, bool nudge) {
    const std::string* c = control_of(frame);
    const Json* v = frame.is_object() ? json_member(frame, "v") : nullptr;
    if (!page || !c || !v || !v->is_number() || page->unavailable.contains(*c)) return;
    s.faders->push(FaderMoveJob{std::move(page), *c, v->get<double>(), nudge});
}

bool gesture_touch(GestureState& s, const CompiledPage* page, const Json& frame, bool release) {
    const std::string* c = control_of(frame);
    if (!page || !c) return false;
    auto slot = control_value_slot(*page, *c);
    if (!slot) return false;
    if (release)
        touch_release(s.touch, *slot);
    else
        s.touch.insert_or_assign(*slot, std::nullopt);
    touch_flag_refresh(*s.fader_touched, s.touch);
    return true;
}

bool gesture_touch_expire(GestureState& s) {
    size_t before = s.touch.size();
    touch_expire(s.touch);
    touch_flag_refresh(*s.fader_touched, s.touch);
    return s.touch.size() != before;
}

void gesture_leave_page(GestureState& s, const std::shared_ptr<const CompiledPage>& old_page) {
    s.book->with([&](PressBook& b) {
        unclaim_unrun(s, b);
        for (auto& [control, trigger] : press_drain(b)) {
            std::optional<Json> ts;
            if (auto it = s.down_ts.find(control); it != s.down_ts.end()) ts = it->second;
            queue(s, PressJob{control, trigger, old_page, std::move(ts)});
        }
    });
    s.down_ts.clear();
    s.repeats.clear();
    s.touch = touch_marks_new();
    touch_flag_refresh(*s.fader_touched, s.touch);
}

void gesture_link_lost(GestureState& s, const std::shared_ptr<const CompiledPage>& page) {
    static const CompiledPage kNoPage;
    LinkLoss lost = s.book->with([&](PressBook& b) {
        unclaim_unrun(s, b);
        return link_loss_split(b, page ? *page : kNoPage);
    });
    for (auto& id : lost.releases) {
        logf("surface", "link lost mid-hold: releasing '{}'", log_cut(id));
        queue(s, PressJob{id, "hold_release", page, std::nullopt});
    }
    for (auto& id : lost.let_go) queue(s, PressJob{id, std::string(kHoldLost), page, std::nullopt});
    for (auto& id : lost.pressed) queue(s, PressJob{id, std::string(kPressLost), page, std::nullopt});
    // No finger is left on a fader either.
    s.down_ts.clear();
    s.repeats.clear();
    s.touch = touch_marks_new();
    touch_flag_refresh(*s.fader_touched, s.touch);
}

}  // namespace morvik
