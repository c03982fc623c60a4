/*
 * Changes one webcam control on request and publishes webcam readings into the state tree.
 * webcam_verb_run checks the settings, runs webcam_adjust on the pool and publishes that one
 * control; webcam_watcher runs webcam_scan on the pool at intervals and hands the result to
 * WebcamWatch::publish. Both paths pass the camera list through webcam_names_told_apart before
 * using a name, so that a button and a key mean the same device. The camera calls block, which is
 * why they run on the pool, and the tree is touched only inside hub->state->with. The verb finds
 * its key segment through the ".name" keys that a scan published.
 */
#include "pc/webcam.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "pc/system.hpp"
#include "hub/deck_wait.hpp"
#include "hub/hub.hpp"
#include "hub/integrations.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

constexpr std::string_view kNoCamera = "No webcam is connected to your PC.";

std::string label_lower(const WebcamControl& c) { return unicode_lower(c.label); }

// Rounded half away from zero.
int64_t round_half(double v) { return int64_t(std::llround(v)); }

// Moves `t` to the nearest value the control can take, with steps counted from `min` and not from
// zero; a tie goes up. With min 3, max 10 and step 4, a target of 5 gives off 2, k 1 and the
// result 7. A target of 10 gives k 2 and 11, which the clamp brings back to 10, so the maximum can
// be reached even when it lies between steps. A step below 1 counts as 1, which also keeps the
// division from being by zero.
int64_t snap(const WebcamControlState& s, int64_t t) {
    int64_t min = s.min, max = s.max, step = std::max<int64_t>(s.step, 1);
    int64_t off = t < min ? 0 : std::min(t, max) - min;
    int64_t k = (2 * off + step) / (2 * step);
    return std::clamp(min + k * step, min, max);
}

double percent_of(const WebcamControlState& s) {
    double span = double(s.max) - double(s.min);
    // An empty or reversed range has no meaningful percent and would divide by zero. Otherwise 128
    // in a range of 0 to 255 is 50.2 and is published as 50.
    if (!(span > 0)) return 0;
    return double(round_half(std::clamp((double(s.value) - s.min) / span * 100, 0.0, 100.0)));
}

}  // namespace

Status webcam_adjust_check(std::string_view id, const Json& settings) {
    if (id != "webcam.adjust") return fail(fmt::format("'{}' is not one of the webcam's actions here", id));
    const std::string* control = json_member_str(settings, "control");
    if (!control || !webcam_control_by_name(*control)) return fail("choose the setting");
    const std::string* what = json_member_str(settings, "do");
    // A missing "do" passes, because webcam_verb_run takes it as "up".
    if (what && *what != "up" && *what != "down" && *what != "set" && *what != "auto" && *what != "reset")
        return fail("it goes up, down, to a level, to automatic, or to the camera's default");
    const Json* amount = json_member(settings, "amount");
    bool has_amount = amount && !amount->is_null();
    // The fallbacks -1 and 101 lie outside the range, so a number that can't be read is refused
    // like one that is too small or too big.
    if (has_amount && (!amount->is_number() || json_as_number(*amount).value_or(-1) < 0 ||
                       json_as_number(*amount).value_or(101) > 100))
        return fail("the amount is 0 to 100 percent");
    // Only "set" needs an amount. Up and down fall back to 10 percent in webcam_target, and the
    // other two don't use one.
    if (what && *what == "set" && !has_amount) return fail("the amount is 0 to 100 percent");
    if (const Json* camera = json_member(settings, "camera");
        camera && (!camera->is_string() || char_count(camera->get_ref<const std::string&>()) > 128))
        return fail("name the webcam as Windows lists it");
    return {};
}

std::string webcam_name_short(std::string_view name) {
    if (char_count(name) <= 60) return std::string(name);
    return std::string(take_chars(name, 60)) + "...";
}

std::pair<int32_t, bool> webcam_target(const WebcamControlState& s, std::string_view what,
                                       std::optional<double> amount) {
    // Widened first, since the distance between two 32-bit limits may not fit in 32 bits.
    const int64_t span = int64_t(s.max) - int64_t(s.min);
    const int64_t step = std::max<int32_t>(s.step, 1);
    // The value is passed back unchanged; the flag is what asks for the change.
    if (what == "auto") return {s.value, true};
    if (what == "reset") return {int32_t(snap(s, s.def)), false};
    if (what == "set") {
        // The amount is a place in the range, counted from the minimum: 50 percent of 0 to 255 is
        // 127.5, rounded to 128 and then snapped.
        int64_t t = s.min + round_half(double(span) * amount.value_or(0) / 100);
        return {int32_t(snap(s, t)), false};
    }
    bool up = what != "down";
    // The amount is a share of the whole range, not of the present value, and never less than one
    // step. In a range of 0 to 255 with step 1, the default 10 percent is 25.5, so the move is 26:
    // 100 goes up to 126, and 250 stops at 255.
    int64_t d = std::max(round_half(double(span) * amount.value_or(10) / 100), step);
    int64_t v = snap(s, up ? int64_t(s.value) + d : int64_t(s.value) - d);
    if (v == s.value) v = snap(s, up ? int64_t(s.value) + step : int64_t(s.value) - step);
    return {int32_t(v), false};
}

void webcam_names_told_apart(std::vector<WebcamDevice>& cameras) {
    std::unordered_set<std::string> taken;
    // All names are taken from the start, so a new number can't collide with a camera further down
    // the list. "Cam", "Cam (2)", "Cam" turns the third into "Cam (3)".
    for (const WebcamDevice& c : cameras) taken.insert(c.name);
    std::unordered_set<std::string> seen;
    for (WebcamDevice& c : cameras) {
        // The first camera of a name keeps it plain; only repeats go on to the numbering.
        if (seen.insert(c.name).second) continue;
        for (int n = 2;; ++n) {
            std::string name = fmt::format("{} ({})", c.name, n);
            if (taken.contains(name)) continue;
            taken.insert(name);
            seen.insert(name);
            c.name = std::move(name);
            break;
        }
    }
}

Result<WebcamDevice> webcam_choose(const std::vector<WebcamDevice>& cameras, std::string_view text) {
    if (cameras.empty()) return fail(std::string(kNoCamera));
    std::string_view trimmed = trim_space(text);
    if (trimmed.empty()) return cameras.front();
    // The exact pass runs over the whole list before case is ignored, so with "cam" and "Cam"
    // connected, "Cam" finds the second. It compares the untrimmed text, so that a name with outer
    // spaces can still match itself.
    for (const auto& c : cameras)
        if (c.name == text) return c;
    for (const auto& c : cameras)
        if (ascii_iequal(c.name, trimmed)) return c;
    return fail(fmt::format("{} isn't connected to your PC.", webcam_name_short(text)));
}

Result<std::pair<std::string, WebcamControlState>> webcam_adjust(Webcams& webcams, std::string_view camera,
                                                                 std::string_view control, std::string_view what,
                                                                 std::optional<double> amount) {
    const WebcamControl* row = webcam_control_by_name(control);
    if (!row) return fail(fmt::format("no setting {}", control));
    auto cameras = webcams.list();
    if (!cameras) return fail(cameras.error());
    // This has to come before the choice: a name such as "Cam (2)" may exist only after the
    // numbering.
    webcam_names_told_apart(*cameras);
    auto chosen = webcam_choose(*cameras, camera);
    if (!chosen) return fail(chosen.error());
    // The first reading gives the range and present value that webcam_target needs, and its
    // failure shows that the camera lacks this control.
    auto state = webcams.read(*chosen, *row);
    if (!state)
        return fail(fmt::format("{} has no {} setting.", webcam_name_short(chosen->name), label_lower(*row)));
    auto [value, automatic] = webcam_target(*state, what, amount);
    if (automatic && !state->can_auto)
        return fail(fmt::format("{} can't set its {} by itself.", webcam_name_short(chosen->name), label_lower(*row)));
    if (auto set = webcams.set(*chosen, *row, value, automatic); !set)
        return fail(fmt::format("{} refused {}: {}", chosen->name, row->label, set.error().message()));
    // Read again because the camera may settle on another value than the one asked for. If that
    // fails, the earlier reading with the requested value and mode stands in, since the change
    // itself was accepted.
    auto after = webcams.read(*chosen, *row);
    if (!after) {
        after = *state;
        after->value = value;
        after->automatic = automatic;
    }
    // The name goes back as numbered, because webcam_publish looks the camera up by it.
    return std::pair<std::string, WebcamControlState>(chosen->name, *after);
}

namespace {

void publish_control(StateTree& t, std::string_view segment, std::string_view control, const WebcamControlState& s) {
    std::string base = fmt::format("webcam.{}.{}", segment, control);
    // The key holds a percent of the range, not the camera's raw value. The ".auto" key exists
    // only for controls that can run by themselves.
    state_publish(t, base, state_number(percent_of(s)));
    if (s.can_auto) state_publish(t, base + ".auto", s.automatic);
}

// The camera's key segment among the cameras the last scan published (their
// ".name" keys), as that scan gave it.
std::string camera_segment(const StateTree& t, std::string_view camera) {
    constexpr std::string_view kPrefix = "webcam.";
    std::vector<std::string> names;
    // Keys with one prefix lie next to each other in the ordered map, so the walk starts at the
    // first and stops at the first foreign key.
    for (auto it = t.values.lower_bound(kPrefix); it != t.values.end() && it->first.starts_with(kPrefix); ++it) {
        const std::string_view key = it->first;
        // The first dot after the prefix must be the one that begins ".name", five characters from
        // the end, so deeper keys don't count. An entry whose value is not a string is passed over
        // too.
        if (key.ends_with(".name") && key.find('.', kPrefix.size()) == key.size() - 5 && it->second.is_string())
            names.push_back(it->second.get<std::string>());
    }
    return KeySegments("webcam", names).of(camera);
}

}  // namespace

void webcam_publish(StateTree& t, std::string_view camera, std::string_view control, const WebcamControlState& s) {
    publish_control(t, camera_segment(t, camera), control, s);
}

Result<std::vector<WebcamReading>> webcam_scan(Webcams& webcams) {
    auto cameras = webcams.list();
    if (!cameras) return fail(cameras.error());
    // Numbered before cameras without controls are dropped below, so the numbers agree with those
    // webcam_adjust gives the full list.
    webcam_names_told_apart(*cameras);
    std::vector<WebcamReading> out;
    for (const auto& c : *cameras) {
        // A control that can't be read is left out of the reading rather than failing the scan.
        WebcamReading r{c.name, {}};
        for (const WebcamControl& row : webcam_controls())
            if (auto s = webcams.read(c, row)) r.controls.emplace_back(std::string(row.name), *s);
        if (!r.controls.empty()) out.push_back(std::move(r));
    }
    return out;
}

void WebcamWatch::publish(StateTree& t, const std::vector<WebcamReading>& scan) {
    const KeySegments segments("webcam", scan, [](const WebcamReading& r) -> const std::string& { return r.name; });
    std::vector<std::string> fresh;
    // fresh[i] is the segment of scan[i]; the publishing loop below relies on that pairing.
    for (const auto& r : scan) fresh.push_back(segments.of(r.name));
    // Cameras from the last publish that are now gone get an empty value for their name. This
    // needs the old `slugs`, so they are replaced only at the end.
    for (const auto& old : slugs)
        if (std::find(fresh.begin(), fresh.end(), old) == fresh.end())
            state_publish(t, "webcam." + old + ".name", Json());
    for (size_t i = 0; i < scan.size(); ++i) {
        state_publish(t, "webcam." + fresh[i] + ".name", scan[i].name);
        for (const auto& [control, s] : scan[i].controls) publish_control(t, fresh[i], control, s);
    }
    slugs = std::move(fresh);
}

bool WebcamWatch::due(bool mentioned, bool added, std::chrono::steady_clock::time_point now) const {
    if (!mentioned && !added) return false;
    // The first scan is due at once.
    if (!last_scan) return true;
    // The cast cuts to whole seconds, so 1.9 seconds counts as 1 and is not yet enough for the
    // 2-second interval.
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *last_scan);
    return whole.count() >= (mentioned ? 2 : 10);
}

boost::asio::awaitable<void> webcam_watcher(std::shared_ptr<IntegrationHub> hub) {
    boost::asio::steady_timer sleep(co_await boost::asio::this_coro::executor);
    WebcamWatch watch;
    // The added list is worked out again only for a new deck.
    std::optional<uint64_t> seen;
    bool added = false;
    for (;;) {
        uint64_t generation = hub->deck_channel->read().deck_generation;
        bool mentioned = deck_mentions(*hub, "webcam.");
        if (!seen || *seen != generation) {
            seen = generation;
            auto deck = deck_snapshot(*hub);
            auto set_up = integrations_set_up(*hub);
            auto list = integrations_added(*hub, deck ? &*deck : nullptr, set_up);
            added = std::find(list.begin(), list.end(), "webcam") != list.end();
        }
        auto now = std::chrono::steady_clock::now();
        if (watch.due(mentioned, added, now) && hub->pc && hub->pc->deps && hub->pc->deps->desktop.webcams) {
            // Set before the scan runs, so a failed scan also waits out its interval instead of
            // being tried again each second.
            watch.last_scan = now;
            // Starts out as a failure, and a thrown error makes it one again. In either case
            // nothing is published and the keys keep their last values.
            Result<std::vector<WebcamReading>> scan = fail("not read");
            try {
                auto job = hub->pc->pool->run([w = hub->pc->deps->desktop.webcams] { return webcam_scan(*w); });
                scan = co_await std::move(job);
            } catch (...) {
                scan = fail("lost");
            }
            if (scan) hub->state->with([&](StateTree& t) { watch.publish(t, *scan); });
        }
        if (!mentioned && !added) {
            // No scan is ever due until a new deck (the added list is worked
            // out again only then).
            auto deck_op = deck_generation_wait(*hub, generation);
            co_await std::move(deck_op);
            continue;
        }
        // A turn each second is shorter than both intervals; due() decides whether it scans. It
        // also lets a change in `mentioned` be noticed soon.
        sleep.expires_after(std::chrono::seconds(1));
        auto wait_op = sleep.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait_op);
    }
}

boost::asio::awaitable<Status> webcam_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
    if (auto c = webcam_adjust_check(id, settings); !c) co_return c;
    if (!hub->pc || !hub->pc->deps || !hub->pc->deps->desktop.webcams)
        co_return fail(fmt::format("action '{}' is not one this PC can run", id));
    // These pointers lead into `settings`, which the coroutine holds by value, so they stay good
    // across the co_await below.
    const std::string* camera = json_member_str(settings, "camera");
    const std::string* control = json_member_str(settings, "control");
    const std::string* what = json_member_str(settings, "do");
    const Json* amount = json_member(settings, "amount");
    std::optional<double> pct = amount && amount->is_number() ? json_as_number(*amount) : std::nullopt;
    Result<std::pair<std::string, WebcamControlState>> done;
    try {
        // The job gets copies of the texts and the defaults for missing ones: an empty camera
        // name, which chooses the first camera, and "up".
        auto job = hub->pc->pool->run([w = hub->pc->deps->desktop.webcams, cam = camera ? *camera : std::string(),
                                       ctl = control ? *control : std::string(),
                                       how = what ? *what : std::string("up"), pct] {
            return webcam_adjust(*w, cam, ctl, how, pct);
        });
        done = co_await std::move(job);
    } catch (...) {
        co_return fail("the webcam step stopped: " + stopped_text(std::current_exception()));
    }
    if (!done) co_return fail(done.error());
    // `control` can't be null here, since webcam_adjust_check refused settings without a known
    // one.
    hub->state->with([&](StateTree& t) { webcam_publish(t, done->first, *control, done->second); });
    co_return Status{};
}

}  // namespace morvik
