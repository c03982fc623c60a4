/*
 * Keeps time without counting ticks: a timer stores the milliseconds it ran before its last start
 * and the instant of that start, and the time shown is worked out from the two. Verb steps, the
 * deck's timer buttons and the publishing pass meet in one table, and each takes the table's lock
 * before touching a timer. A verb and a publish both settle a timer whose time has run out before
 * they act on it or write its keys. The long-running task learns new decks, publishes, then sleeps
 * for one tick while something runs, or until the table's signal when nothing does.
 */
#include "router/timers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "deck/action_walk.hpp"
#include "deck/deck.hpp"
#include "hub/hub.hpp"

namespace morvik {

namespace {

constexpr uint64_t kMinuteMs = 60000;
constexpr double kDefaultWork = 25;
constexpr double kDefaultRest = 5;

// A JSON number, or a text holding one (white space around it allowed).
std::optional<double> number_setting(const Json& settings, std::string_view key) {
    const Json* v = json_member(settings, key);
    if (!v) return std::nullopt;
    if (v->is_number()) return json_as_number(*v);
    if (!v->is_string()) return std::nullopt;
    std::string_view text = trim_space(v->get_ref<const std::string&>());
    // std::from_chars takes no leading plus, so one is dropped here. A second sign is refused, or
    // "+-5" would pass as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    }
    double out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The number must fill the whole text: "5 min" stops at the space and counts as no number.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

// A finite number setting, or 0.
double finite_or_zero(const Json& settings, std::string_view key) {
    auto v = number_setting(settings, key);
    return v && std::isfinite(*v) ? *v : 0.0;
}

// Pomodoro phase minutes: the default when unusable, kept within 1 to 1440,
// the fraction dropped.
uint64_t phase_ms(const Json& settings, std::string_view key, double fallback) {
    auto v = number_setting(settings, key);
    double minutes = v && std::isfinite(*v) ? *v : fallback;
    // Clamping comes before the cast, so a negative or huge number never reaches the conversion to
    // an unsigned integer. 0.5 becomes 1 minute; 25.9 becomes 25, which is 1500000 ms.
    minutes = std::clamp(minutes, 1.0, 1440.0);
    return static_cast<uint64_t>(std::floor(minutes)) * kMinuteMs;
}

std::string_view do_of(const Json& settings) {
    const std::string* d = json_member_str(settings, "do");
    return d ? std::string_view(*d) : std::string_view("toggle");
}

std::optional<TimerKind> kind_of(std::string_view verb) {
    if (verb == "timer.countdown") return TimerKind::countdown;
    if (verb == "timer.stopwatch") return TimerKind::stopwatch;
    if (verb == "timer.pomodoro") return TimerKind::pomodoro;
    return std::nullopt;
}

// The stored time plus the stretch since the last start: 30000 ms stored and a start 5 s ago give
// 35000. An instant not later than the start adds nothing, because a negative difference cast to
// unsigned would become a huge time.
uint64_t run_ms(const Timer& t, TimerInstant now) {
    uint64_t ms = t.elapsed_ms;
    if (t.started && now > *t.started)
        ms += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *t.started).count());
    return ms;
}

// Moves a Pomodoro to its other phase with nothing run yet. A paused timer stays paused in the new
// phase. Time run past the old phase's end is not carried over, so one late call moves on by one
// phase however late it comes.
void flip_phase(Timer& t, TimerInstant now) {
    t.phase = t.phase == TimerPhase::focus ? TimerPhase::rest : TimerPhase::focus;
    t.target_ms = t.phase == TimerPhase::focus ? t.work_ms : t.rest_ms;
    t.elapsed_ms = 0;
    if (t.started) t.started = now;  // the new phase counts from this moment
}

// Settles a timer that has reached its target. A countdown stops with its elapsed time set to
// exactly the target, so a repeated call changes nothing more; a Pomodoro goes on in its next
// phase. A stopwatch has no target to reach.
void bring_up_to_date(Timer& t, TimerInstant now) {
    if (t.kind == TimerKind::stopwatch || run_ms(t, now) < t.target_ms) return;
    if (t.kind == TimerKind::countdown) {
        t.elapsed_ms = t.target_ms;
        t.started.reset();
        t.done = true;
    } else {
        flip_phase(t, now);
    }
}

// Starting a running timer changes nothing, so the stretch under way is not lost. A paused timer
// goes on from its stored time, while a countdown that has run out begins again from zero.
void start(Timer& t, TimerInstant now) {
    if (t.started) return;
    if (t.kind == TimerKind::countdown && t.elapsed_ms >= t.target_ms) t.elapsed_ms = 0;
    t.done = false;
    t.started = now;
}

// The stretch under way goes into elapsed_ms before the start instant is cleared; in the other
// order run_ms would no longer see it.
void pause(Timer& t, TimerInstant now) {
    if (!t.started) return;
    t.elapsed_ms = run_ms(t, now);
    t.started.reset();
}

// Creates or replaces the named timer when it does not fit the step; the
// caller holds the table's lock. Gives the timer.
Timer& declare_locked(TimerTable& table, std::string_view name, TimerKind kind, const Json& settings) {
    uint64_t work = phase_ms(settings, "work", kDefaultWork);
    uint64_t rest = phase_ms(settings, "rest", kDefaultRest);
    uint64_t length = timer_duration_read(settings);
    uint64_t target = kind == TimerKind::pomodoro ? work : kind == TimerKind::countdown ? length : 0;
    auto it = table.timers.find(name);
    // A timer of the same kind is kept, with its time and its own lengths. The exception is a
    // countdown that is stopped with nothing run: it takes the step's new length, so 300000 ms
    // edited to ten minutes is replaced by 600000, while a running or paused one is left alone.
    bool fresh = it == table.timers.end() || it->second.kind != kind ||
                 (kind == TimerKind::countdown && !it->second.started && it->second.elapsed_ms == 0 &&
                  it->second.target_ms != length);
    if (!fresh) return it->second;
    Timer t;
    t.kind = kind;
    t.target_ms = target;
    t.work_ms = work;
    t.rest_ms = rest;
    auto [pos, inserted] = table.timers.insert_or_assign(std::string(name), t);
    return pos->second;
}

// The view points into `settings`, which must outlive its use.
std::optional<std::string_view> valid_name(const Json& settings) {
    const std::string* name = json_member_str(settings, "name");
    if (!name || !timer_name_ok(*name)) return std::nullopt;
    return std::string_view(*name);
}

}  // namespace

// The name becomes the middle part of a state key such as "timer.tea.text"; with dots refused it
// stays one part of that key.
bool timer_name_ok(std::string_view name) noexcept {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

uint64_t timer_duration_read(const Json& settings) {
    double s = finite_or_zero(settings, "minutes") * 60 + finite_or_zero(settings, "seconds");
    // The two settings are summed first, so -1 minutes and 90 seconds give 30 s. The fraction goes
    // before the cast: 1.5 minutes and 0.9 seconds make 90.9, then 90, then 90000 ms. Half a
    // second alone comes out as 0, which timer_verb_check refuses for a countdown.
    if (!(s > 0)) return 0;
    s = std::min(std::floor(s), static_cast<double>(kTimerMaxMs / 1000));
    return static_cast<uint64_t>(s) * 1000;
}

std::string timer_text(uint64_t s) {
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::optional<std::string> timer_verb_check(std::string_view verb, const Json& settings) {
    if (!valid_name(settings)) return "name the timer (letters, numbers and _)";
    const std::string* d = json_member_str(settings, "do");
    if (verb == "timer.pomodoro") {
        for (auto key : {"work", "rest"}) {
            auto v = number_setting(settings, key);
            // Stricter than phase_ms, which would turn a missing or out-of-range value into a
            // usable one: 0.5 is refused here but would run as 1 minute.
            if (!v || !std::isfinite(*v) || *v < 1 || *v > 1440) return "say how many minutes of focus and of break";
        }
        if (d && !one_of(*d, {"skip", "start", "pause", "toggle"})) return "a Pomodoro starts, pauses or skips ahead";
    } else if (verb == "timer.countdown") {
        if (timer_duration_read(settings) == 0) return "say how long the countdown runs";
        if (d && !one_of(*d, {"add", "start", "pause", "toggle", "restart"}))
            return "a countdown starts, pauses, restarts or adds a minute";
    } else if (verb == "timer.stopwatch") {
        if (d && !one_of(*d, {"start", "pause", "toggle"})) return "a stopwatch starts or pauses";
    }
    return std::nullopt;
}

void timer_run_verb(TimerTable& table, std::string_view verb, const Json& settings) {
    std::string_view action = do_of(settings);
    uint64_t length = timer_duration_read(settings);
    auto name = valid_name(settings);
    if (!name) return;

    std::lock_guard lk(table.mu);
    TimerInstant now = table.clock();
    Timer* t = nullptr;
    if (auto kind = kind_of(verb)) {
        // The timer is made on first use, so a step works even if no deck has declared its timer.
        // A reset names no kind and therefore can't make one.
        t = &declare_locked(table, *name, *kind, settings);
    } else if (verb == "timer.reset") {
        auto it = table.timers.find(*name);
        if (it == table.timers.end()) return;
        t = &it->second;
    } else {
        return;
    }

    // Must come before the action. If a countdown ran out just after the last tick, a toggle then
    // finds it stopped and starts it again, instead of pausing a timer that is already over.
    bring_up_to_date(*t, now);
    if (verb == "timer.reset") {
        t->elapsed_ms = 0;
        t->started.reset();
        t->done = false;
        if (t->kind == TimerKind::pomodoro) {
            t->phase = TimerPhase::focus;
            t->target_ms = t->work_ms;
        }
    } else if (action == "add") {
        // On a countdown that has run out at 5000 ms, the target becomes 65000 with 5000 already
        // run. It stays stopped with a minute left, and the next start goes on from there.
        t->target_ms = std::min(t->target_ms + kMinuteMs, kTimerMaxMs);
        t->done = false;
    } else if (action == "skip") {
        flip_phase(*t, now);
    } else if (action == "start") {
        start(*t, now);
    } else if (action == "pause") {
        pause(*t, now);
    } else if (action == "restart") {
        // Restart takes the step's own length, dropping minutes added earlier, and runs at least
        // one second.
        t->target_ms = std::max<uint64_t>(length, 1000);
        t->elapsed_ms = 0;
        t->done = false;
        t->started = now;
    } else if (t->started) {
        pause(*t, now);
    } else {
        start(*t, now);
    }
    // Wakes timers_task if it is waiting with nothing running; otherwise a timer just started
    // would not be published tick by tick.
    table.changed->notify();
}

bool timers_publish(TimerTable& table, SharedState& state) {
    std::lock_guard lk(table.mu);
    TimerInstant now = table.clock();
    bool any_running = false;
    for (auto& [name, t] : table.timers) {
        bring_up_to_date(t, now);
        uint64_t ran = run_ms(t, now);
        // A stopwatch rounds down and the others round up: with 4200 ms run it shows 4, with 4200
        // ms left they show 5. The countdown thus reaches 0 only when its time is really over.
        uint64_t shown = t.kind == TimerKind::stopwatch
                             ? ran / 1000
                             : (t.target_ms > ran ? (t.target_ms - ran + 999) / 1000 : 0);
        bool running = t.started.has_value();
        any_running = any_running || running;
        std::string prefix = "timer." + name + ".";
        // The state lock is taken while the table's lock is held, so code holding the state lock
        // must not call in here. It is released after each timer, whose keys are written together.
        auto tree = state.lock();
        state_publish(*tree, prefix + "text", timer_text(shown));
        state_publish(*tree, prefix + "seconds", shown);
        state_publish(*tree, prefix + "running", running);
        state_publish(*tree, prefix + "done", t.done);
        if (t.kind == TimerKind::pomodoro)
            state_publish(*tree, prefix + "phase", t.phase == TimerPhase::focus ? "Focus" : "Break");
    }
    return any_running;
}

void timer_declare(TimerTable& table, std::string_view verb, const Json& settings) {
    auto kind = kind_of(verb);
    auto name = valid_name(settings);
    if (!kind || !name) return;
    std::lock_guard lk(table.mu);
    declare_locked(table, *name, *kind, settings);
}

namespace {

ActionVisit timer_steps_into(std::vector<TimerButton>& out) {
    return [&out](const std::string& action, const Json* settings) {
        // Reset steps have no kind and are passed over, since they don't say which timer to make.
        // The visitor holds `out` by reference and must not outlive it.
        if (kind_of(action)) out.push_back(TimerButton{action, settings ? *settings : Json()});
    };
}

}  // namespace

std::vector<TimerButton> timer_buttons_collect(const Json& deck) {
    std::vector<TimerButton> out;
    json_actions_walk(deck, timer_steps_into(out));
    return out;
}

std::vector<TimerButton> timer_buttons_collect(const Deck& deck) {
    std::vector<TimerButton> out;
    // A walk that fails may already have added steps; they are dropped so that no partial list is
    // returned.
    if (!deck_actions_walk(deck, timer_steps_into(out))) out.clear();
    return out;
}

boost::asio::awaitable<void> timers_task(std::shared_ptr<TimerTable> table, StateHandle state,
                                         TimerDeckSource deck) {
    std::optional<uint64_t> seen;
    boost::asio::steady_timer sleep(co_await boost::asio::this_coro::executor);
    for (;;) {
        uint64_t generation = deck.generation();
        if (!seen || *seen != generation) {
            seen = generation;
            // Declaring adds or refits timers and removes none, so a timer keeps running across a
            // change of deck. The publish below then shows the new ones in the same pass.
            for (const auto& button : deck.buttons()) timer_declare(*table, button.action, button.settings);
        }
        bool running = timers_publish(*table, *state);
        if (!running) {
            // Nothing runs: no key can change until a timer verb or a new deck.
            auto wait_op = table->changed->wait();
            co_await std::move(wait_op);
            continue;
        }
        sleep.expires_after(kTimerTickRunning);
        auto wait_op = sleep.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait_op);
    }
}

boost::asio::awaitable<void> timers_task(std::shared_ptr<IntegrationHub> hub) {
    // The table and the tree live as long as the hub the task holds.
    std::shared_ptr<TimerTable> table(hub, &hub->timers);
    IntegrationHub* h = hub.get();
    TimerDeckSource deck{
        [h] { return h->deck_channel->read().deck_generation; },
        [h]() -> std::vector<TimerButton> {
            auto snapshot = deck_snapshot(*h);
            if (!snapshot) return {};
            return timer_buttons_collect(*snapshot);
        }};
    // Every new deck wakes the task through the table's signal.
    DeckViewReceiver follow = h->deck_channel->subscribe(table->changed);
    // The raw pointer in the source's functions stays valid because this coroutine holds `hub`
    // until the inner task ends; `follow` stays in the same frame.
    auto timers_task_op = timers_task(std::move(table), h->state, std::move(deck));
    co_await std::move(timers_task_op);
}

namespace {

// A timer step never fails; the publish shows the press at once, before the
// timers' next pass.
boost::asio::awaitable<VerbResult> timer_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id,
                                                  Json settings) {
    timer_run_verb(hub->timers, id, settings);
    // Takes the table's lock anew, after timer_run_verb has let go of it.
    timers_publish(hub->timers, *hub->state);
    co_return VerbResult{};
}

}  // namespace

void timer_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = timer_verb_check;
    row.run = timer_verb_run;
    table.add(RouterFamily::Timer, std::move(row));
}

}  // namespace morvik
