/*
 * Runs step lists as a small stack machine. steps_program parses a list and its nested branches
 * into shared nodes, and a cursor holds a stack of frames, each a list and the place reached in
 * it. steps_walk runs variable and logic steps in place and returns when it meets an action, a
 * wait, a cut, a failure or the end; the caller deals with that and walks again with the same
 * cursor. The functions after it word what a host stop left undone, list the steps and keys of a
 * program, and read conditions, labels and values from the state.
 */
#include "router/logic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/log.hpp"
#include "core/text.hpp"
#include "deck/feedback.hpp"
#include "deck/label.hpp"
#include "deck/logic_check.hpp"
#include "deck/verb_family.hpp"

namespace morvik {

namespace {

// The limit for a stored text variable, applied after rendering and appending. Longer text is cut
// without an error.
constexpr size_t kTextMax = 200;

// "name" when it is a valid variable name.
std::optional<std::string> var_name(const deck::Action& step) {
    const Json& n = step_setting(step, "name");
    if (!n.is_string()) return std::nullopt;
    const auto& s = n.get_ref<const std::string&>();
    if (!is_var_name(s)) return std::nullopt;
    return s;
}

// Picks uniformly among n lists.
size_t random_index(size_t n) {
    // One generator per thread, seeded at its first use, so concurrent runs need no lock.
    thread_local std::mt19937_64 gen = [] {
        uint64_t seed = 0;
        random_bytes(&seed, sizeof seed);
        return std::mt19937_64(seed);
    }();
    // Needs n of at least 1, since 0 - 1 would wrap to a huge bound. lists_of keeps that by never
    // returning an empty set of lists.
    return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

// Converting a double that doesn't fit is undefined in C++, so both ends are settled first. The
// constant is rounded to 2^64 as a double, the first value too large. 3.9 gives 3.
uint64_t whole_of(double d) {
    if (!(d > 0)) return 0;  // negative and NaN
    if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

void push_list(StepCursor& c, const StepProgram& list) {
    // An empty list gets no frame, which saves the walk a turn spent only on removing it.
    if (list->nodes.empty()) return;
    c.frames.push_back(StepFrame{StepFrame::Kind::List, 0, 0, list, 0});
}

// A refused store as the step's outcome, or none when it was stored.
std::optional<StepOutcome> refused(const Result<bool>& stored) {
    if (stored) return std::nullopt;
    return StepOutcome(StepFailed{stored.error().message()});
}

// The variable steps: none when the step ran; a cut when the stop's last
// save was made already, or a failure when the saved variables have no room
// for the value (either way the value is left as it is).
std::optional<StepOutcome> run_var_number(IntegrationHub& hub, std::string_view f, const deck::Action& step,
                                          size_t place) {
    auto name = var_name(step);
    // A step without a valid variable name does nothing and the run goes on; it isn't a failure.
    if (!name) return std::nullopt;
    std::string key = "var." + *name;
    // Read and written under one hold of the lock: presses of several
    // surfaces at once each count.
    return hub.state->with([&](StateTree& t) -> std::optional<StepOutcome> {
        // Tested under the same hold as the write, so the saved values can't be closed between the
        // two.
        if (t.saved_values_closed) return StepOutcome(StepCut{step.action, place});
        const Json* v = state_get(t, key);
        // A missing value, or one that isn't a number, counts as 0: adding 2 to it gives 2, and
        // toggling it gives 1.
        double cur = v && v->is_number() ? v->get<double>() : 0.0;
        double next;
        if (f == "var.toggle") {
            // Any value but 0 toggles to 0, so 5 becomes 0 and then 1.
            next = cur == 0 ? 1 : 0;
        } else if (f == "var.set") {
            next = json_as_number(step_setting(step, "value")).value_or(0.0);
        } else {
            next = cur + json_as_number(step_setting(step, "by")).value_or(0.0);
        }
        // A sum can overflow to infinity, as 1e308 plus 1e308 does, and JSON has no such number.
        // The old value stays and the run goes on.
        if (!std::isfinite(next)) return std::nullopt;
        return refused(user_key_store(t, key, Json(next)));
    });
}

std::optional<StepOutcome> run_var_text(IntegrationHub& hub, std::string_view f, const deck::Action& step,
                                        size_t place) {
    auto name = var_name(step);
    if (!name) return std::nullopt;
    std::string key = "text." + *name;
    const Json& tv = step_setting(step, "text");
    std::string t = tv.is_string() ? tv.get<std::string>() : std::string();
    if (f == "var.append_text") {
        // The label renders under the state lock itself, so it is rendered
        // first; the read and the write of the text then take one hold, or
        // two surfaces appending at once would lose one of the pieces.
        std::string piece = render_label_text(hub, t);
        return hub.state->with([&](StateTree& tree) {
            if (tree.saved_values_closed) return std::optional<StepOutcome>(StepCut{step.action, place});
            const Json* v = state_get(tree, key);
            std::string next = v && v->is_string() ? v->get<std::string>() : std::string();
            next += piece;
            // Cut after joining, so the old text has priority: 195 characters and a piece of 10
            // keep the whole old text and 5 of the piece.
            return refused(user_key_store(tree, key, Json(std::string(take_chars(next, kTextMax)))));
        });
    }
    // Clearing stores an empty text under the key and doesn't remove it. Rendering happens before
    // the lock is taken, as it takes the state lock itself.
    std::string next = f == "var.set_text" ? render_label_text(hub, t) : std::string();
    Json value(std::string(take_chars(next, kTextMax)));
    return hub.state->with([&](StateTree& tree) {
        if (tree.saved_values_closed) return std::optional<StepOutcome>(StepCut{step.action, place});
        return refused(user_key_store(tree, key, std::move(value)));
    });
}

// The node's lists, or none when they could not be read.
const std::vector<StepProgram>* lists_of(const StepNode& node) {
    // A non-null result holds at least one list, which callers rely on when they take the first
    // one or divide by the count.
    if (node.branch_error || node.branches.empty()) return nullptr;
    return &node.branches;
}

// Runs one step in place, the `place`th of its list. Returns an outcome when
// the step yields one. The node belongs to a list that stays alive while
// frames are pushed.
std::optional<StepOutcome> handle_step(StepCursor& c, IntegrationHub& hub, const StepNode& node, size_t place) {
    const deck::Action& step = node.action;
    auto fam = verb_family(step.action);
    // A verb without a family isn't judged here. It goes to the caller as an action, like a family
    // that no branch below handles.
    if (!fam) return StepOutcome(step);
    std::string_view f = *fam;
    if (f == "var.set" || f == "var.add" || f == "var.toggle") {
        if (auto stopped = run_var_number(hub, f, step, place)) return stopped;
    } else if (f == "var.set_text" || f == "var.append_text" || f == "var.clear_text") {
        if (auto stopped = run_var_text(hub, f, step, place)) return stopped;
    } else if (f == "logic.if") {
        const Json& w = step_setting(step, "when");
        // A condition that doesn't compile counts as false and so takes the second list.
        bool yes = state_condition_eval(hub, w.is_string() ? w.get_ref<const std::string&>() : std::string_view());
        // The first list is for true, the second for false. With any other number of lists the
        // step is passed over.
        if (auto* lists = lists_of(node); lists && lists->size() == 2) push_list(c, (*lists)[yes ? 0 : 1]);
    } else if (f == "logic.cycle") {
        auto* lists = lists_of(node);
        if (!lists) return std::nullopt;
        uint64_t m = lists->size();
        std::string key = "tile." + c.owner + ".state";
        // One hold for the read and the write, so two presses at once take
        // two turns of the cycle.
        uint64_t index = hub.state->with([&](StateTree& t) {
            const Json* v = state_get(t, key);
            // The state holds the turn last taken, counted from 1. With 3 lists and nothing
            // stored, p becomes 3, so list 0 runs and 1 is stored; the next press runs list 1 and
            // stores 2. A stored 3 wraps to list 0, and a number outside 1 to 3, perhaps left from
            // a longer cycle, starts over the same way.
            uint64_t p = v && v->is_number() ? whole_of(v->get<double>()) : m;
            if (p < 1 || p > m) p = m;
            set_user_key(t, key, Json(p % m + 1));
            return p % m;
        });
        push_list(c, (*lists)[index]);
    } else if (f == "logic.random") {
        auto* lists = lists_of(node);
        if (!lists) return std::nullopt;
        push_list(c, (*lists)[random_index(lists->size())]);
    } else if (f == "logic.repeat") {
        auto times = json_integer(step_setting(step, "times"));
        // These are the rounds left after the first pass, which the new frame makes anyway: 3
        // gives 2 more, and 5000 is held to 999 more. A count of 0 or none still gives one pass.
        uint64_t rounds = (!times || *times == 0) ? 0 : std::min<uint64_t>(*times, 1000) - 1;
        uint64_t every = json_integer(step_setting(step, "every_ms")).value_or(0);
        auto* lists = lists_of(node);
        if (!lists) return std::nullopt;
        c.frames.push_back(StepFrame{StepFrame::Kind::Repeat, rounds, every, (*lists)[0], 0});
    } else if (f == "logic.while_held") {
        uint64_t every = json_integer(step_setting(step, "every_ms")).value_or(200);
        auto* lists = lists_of(node);
        if (!lists) return std::nullopt;
        // Checked before the first pass as well as after each one, so a control already let go by
        // now runs nothing.
        if (hold_count_active(hub, c.owner))
            c.frames.push_back(StepFrame{StepFrame::Kind::WhileHeld, 0, every, (*lists)[0], 0});
    } else if (f == "logic.stop") {
        const Json& b = step_setting(step, "button");
        // Nothing is unwound here: the stop only raises the button's run token, which run_token_of
        // reads. Without a button named, it is the run's own owner.
        run_token_bump(hub, b.is_string() ? b.get_ref<const std::string&>() : std::string_view(c.owner));
    } else if (f == "deck.wait") {
        auto ms = json_integer(step_setting(step, "ms"));
        // A length out of range becomes 0 and isn't clamped: 60000 waits a minute, 60001 doesn't
        // wait. A wait of 0 still returns from the walk, but doesn't restart the count of logic
        // steps.
        return StepOutcome(StepWait{ms && *ms >= 1 && *ms <= 60000 ? *ms : 0});
    } else {
        return StepOutcome(step);
    }
    return std::nullopt;
}

// Ends the top frame whose list is used up; may yield a wait.
std::optional<StepOutcome> finish_frame(StepCursor& c, IntegrationHub& hub) {
    StepFrame& top = c.frames.back();
    if (top.kind == StepFrame::Kind::WhileHeld) {
        // The hold is looked at only between passes, so a release in the middle lets the pass
        // finish. The pause is at least 50 ms even when the step asks for 0, which keeps a held
        // loop from spinning.
        if (hold_count_active(hub, c.owner)) {
            top.next = 0;
            return StepOutcome(StepWait{std::max<uint64_t>(top.every_ms, 50)});
        }
    } else if (top.kind == StepFrame::Kind::Repeat && top.rounds_left > 0) {
        // The place is reset before the wait is returned, so the next walk begins the new pass.
        // Without a delay the loop goes round inside the same walk, bound only by the walk's step
        // limits. There is no pause after the last pass, as the frame is then removed.
        --top.rounds_left;
        top.next = 0;
        if (top.every_ms > 0) return StepOutcome(StepWait{top.every_ms});
        return std::nullopt;
    }
    c.frames.pop_back();
    return std::nullopt;
}

}  // namespace

// Each branch becomes a program of its own, which a frame can hold without its parent. Branches
// that can't be read don't fail the whole: the node keeps the error, and running that step skips
// them.
StepProgram steps_program(std::vector<deck::Action> steps) {
    auto list = std::make_shared<StepList>();
    list->nodes.reserve(steps.size());
    for (auto& a : steps) {
        StepNode node;
        auto lists = branch_parse(a);
        if (!lists) {
            node.branch_error = lists.error().message();
        } else {
            node.branches.reserve(lists->size());
            for (auto& l : *lists) node.branches.push_back(steps_program(std::move(l)));
        }
        // Moved last, because the branches are parsed from the action above.
        node.action = std::move(a);
        list->nodes.push_back(std::move(node));
    }
    return list;
}

StepCursor steps_cursor_new(std::string owner, std::vector<deck::Action> steps) {
    return steps_cursor_new(std::move(owner), steps_program(std::move(steps)));
}

// Takes a program already parsed, so several runs can share one. It must not be null, as the walk
// reads its nodes. An empty list still gets its frame, and the first walk then just ends.
StepCursor steps_cursor_new(std::string owner, StepProgram steps) {
    StepCursor c;
    c.owner = std::move(owner);
    c.frames.push_back(StepFrame{StepFrame::Kind::List, 0, 0, std::move(steps), 0});
    return c;
}

// Each turn either takes one step of the top frame or deals with a frame whose list is used up.
// Both count towards the two limits, so a loop over short lists can't escape them.
StepOutcome steps_walk(StepCursor& c, IntegrationHub& hub) {
    uint64_t in_this_call = 0;
    while (!c.frames.empty()) {
        if (in_this_call >= kStepsPerWalk) return StepWait{0, true};  // give the thread back
        // This count lives in the cursor and goes on over several walks, so handing the thread
        // back doesn't reset it. A loop that never reaches an action or a real pause therefore
        // ends here.
        if (c.logic_steps >= kStepsPerRun) {
            logf("surface", "{}: stopped after {} logic steps without an action or a pause", log_cut(c.owner),
                 c.logic_steps);
            c.frames.clear();
            return StepEnd{};
        }
        ++in_this_call;
        ++c.logic_steps;
        StepFrame& top = c.frames.back();
        std::optional<StepOutcome> out;
        if (top.next < top.steps->nodes.size()) {
            // Handling a step only pushes frames: the list stays held by its
            // frame (moved, not freed, when the frames grow).
            const StepList* list = top.steps.get();
            // Moved on before the step runs: when the step pushes a branch, the walk later comes
            // back to the one after it. The result also serves as the place counted from 1, and
            // steps_under_way relies on it. Read `top` no more once handle_step has run, as a push
            // may move the frames.
            const size_t place = ++top.next;
            const StepNode& node = list->nodes[place - 1];
            // The stop no longer waits for this run: no step of it starts.
            if (hub.taking.drained()) out = StepOutcome(StepCut{node.action.action, place});
            else out = handle_step(c, hub, node, place);
        } else {
            out = finish_frame(c, hub);
        }
        // A cut or a failed step ends the run.
        if (out && (std::holds_alternative<StepCut>(*out) || std::holds_alternative<StepFailed>(*out))) {
            // With no frames left, a further walk on this cursor only reports the end.
            c.frames.clear();
            return std::move(*out);
        }
        if (out) {
            // An action or a real pause ends a stretch of logic.
            if (!std::holds_alternative<StepWait>(*out) || std::get<StepWait>(*out).ms > 0) c.logic_steps = 0;
            return std::move(*out);
        }
    }
    return StepEnd{};
}

// Finds the step that would start next, without changing the cursor, by looking from the innermost
// frame outwards. With a branch used up and its parent at 3 of 5 taken, it is the parent's step 4.
// Places count within their own list. A while-held loop is taken as still held, since the hub
// isn't asked. None means that no step was left.
std::optional<StepCut> steps_next_cut(const StepCursor& c) {
    for (auto f = c.frames.rbegin(); f != c.frames.rend(); ++f) {
        const auto& nodes = f->steps->nodes;
        if (f->next < nodes.size()) return StepCut{nodes[f->next].action.action, f->next + 1};
        // A loop at the end of a pass goes round again.
        const bool again = (f->kind == StepFrame::Kind::Repeat && f->rounds_left > 0) ||
                           f->kind == StepFrame::Kind::WhileHeld;
        if (again && !nodes.empty()) return StepCut{nodes.front().action.action, 1};
    }
    return std::nullopt;
}

void steps_cut_log(std::string_view owner, const StepCut& cut) {
    logf("surface", "{}: the host stopped it before step {} ('{}'); that step and the rest did not run",
         log_cut(owner), cut.place, log_cut(cut.action));
}

namespace {
// What the steps before `place` came to, said only when there were some: a
// stop at step 1 has nothing before it to call done.
std::string_view steps_before_done(size_t place) { return place > 1 ? "what came before it was done, " : ""; }
}  // namespace

// The sentence for a surface, where steps_cut_log writes the one for the log. The action's name is
// kept to 64 characters.
std::string steps_cut_text(const StepCut& cut) {
    return fmt::format("The host was stopping, so this stopped before its step {} ('{}'): {}that step and the rest "
                       "were not.",
                       cut.place, take_chars(cut.action, 64), steps_before_done(cut.place));
}

// Looks one step back where steps_next_cut looks ahead: the walk has already moved past a step it
// handed out, so a next of 3 means step 3, at index 2. A cursor without frames, or a top frame at
// its start, gives a default StepCut.
StepCut steps_under_way(const StepCursor& c) {
    StepCut under_way;
    if (!c.frames.empty()) {
        const StepFrame& top = c.frames.back();
        if (top.next > 0 && top.next <= top.steps->nodes.size())
            under_way = StepCut{top.steps->nodes[top.next - 1].action.action, top.next};
    }
    return under_way;
}

// For a step handed out and not known to be finished. It logs the stop and returns the sentence to
// show, both built from the same step.
std::string steps_stop_left(const StepCursor& c) {
    const StepCut under_way = steps_under_way(c);
    logf("surface",
         "{}: the host stopped while step {} ('{}') was still running; that step may not have finished, and the "
         "rest did not run",
         log_cut(c.owner), under_way.place, log_cut(under_way.action));
    return fmt::format("The host was stopping while this was at its step {} ('{}'): {}that step was started and may "
                       "not have finished, and the rest were not done.",
                       under_way.place, take_chars(under_way.action, 64), steps_before_done(under_way.place));
}

// Here the caller names the step, which was sent already. The wording leaves open only whether it
// took effect.
std::string steps_stop_unconfirmed(std::string_view owner, const StepCut& sent) {
    logf("surface",
         "{}: the host stopped while step {} ('{}') awaited its confirmation; that step was sent and may not have "
         "taken effect",
         log_cut(owner), sent.place, log_cut(sent.action));
    return fmt::format("The host was stopping, so this didn't wait for its step {} ('{}') to be confirmed: that step "
                       "was sent{}.",
                       sent.place, take_chars(sent.action, 64), sent.place > 1 ? ", and what came before it was done" : "");
}

// Names the state key a step writes, and must agree with the keys handle_step builds: a cycle
// owned by "b1" gives "tile.b1.state", and var.add on "count" gives "var.count". Other steps, and
// variable steps without a valid name, give none.
std::optional<std::string> step_written_key(std::string_view owner, const deck::Action& step) {
    std::string_view id = step.action;
    if (id == "logic.cycle") return "tile." + std::string(owner) + ".state";
    bool number = id == "var.set" || id == "var.add" || id == "var.toggle";
    bool text = id == "var.set_text" || id == "var.append_text" || id == "var.clear_text";
    if (!number && !text) return std::nullopt;
    auto name = var_name(step);
    if (!name) return std::nullopt;
    return (number ? "var." : "text.") + *name;
}

namespace {
// Puts a step before the contents of its branches: an if with lists B and C, followed by D, gives
// the if, B, C, D. All branches are included, though a run takes one of them. A step whose
// branches can't be read is listed without them.
void flatten_into(const std::vector<deck::Action>& steps, std::vector<deck::Action>& out) {
    for (const auto& s : steps) {
        out.push_back(s);
        auto lists = branch_parse(s);
        if (!lists) continue;
        for (const auto& l : *lists) flatten_into(l, out);
    }
}
}  // namespace

std::vector<deck::Action> steps_flatten(const std::vector<deck::Action>& steps) {
    std::vector<deck::Action> out;
    flatten_into(steps, out);
    return out;
}

// The compiled code refers to keys by slot number, and each slot is looked up in the tree as the
// code asks for it. A condition that didn't compile and one that fails while running both count as
// false.
bool condition_eval(const CompiledCondition& cond, const StateTree& tree) {
    if (!cond.ok) return false;
    auto load = [&](uint16_t slot) {
        if (slot >= cond.keys.size()) return FeedbackValue::missing();
        return feedback_value(state_get(tree, cond.keys[slot]));
    };
    auto r = expr_vm(cond.code, load);
    return r && *r;
}

bool condition_eval(std::string_view text, const StateTree& tree, ConditionCache& cache) {
    // The shared pointer from the cache lives until this expression ends, so the cache may be
    // emptied meanwhile.
    return condition_eval(*cache.get(text), tree);
}

bool state_condition_eval(IntegrationHub& hub, std::string_view text) {
    // Fetched before the state lock is taken, so a first compile doesn't hold up others who need
    // the state. Code that already has the tree calls condition_eval instead.
    auto cond = hub.conditions.get(text);
    if (!cond->ok) return false;
    return hub.state->with([&](StateTree& t) { return condition_eval(*cond, t); });
}

std::string render_label_text(IntegrationHub& hub, std::string_view text) {
    auto parsed = label_parse(text);
    // Text that doesn't parse as a label, or parses to nothing to render, comes back as it was.
    if (!parsed || !*parsed) return std::string(text);
    return label_render_shared(**parsed, *hub.state);
}

// The text is copied under the lock, as a pointer into the tree would not be protected after it.
std::optional<std::string> state_text_of(IntegrationHub& hub, std::string_view key) {
    return hub.state->with([&](StateTree& t) -> std::optional<std::string> {
        const Json* v = state_get(t, key);
        if (!v || !v->is_string()) return std::nullopt;
        return v->get<std::string>();
    });
}

// Returns the number itself, or none when the key is missing or holds another type. 0 is a valid
// answer, so test the optional and not the number.
std::optional<double> state_has_number(IntegrationHub& hub, std::string_view key) {
    return hub.state->with([&](StateTree& t) -> std::optional<double> {
        const Json* v = state_get(t, key);
        if (!v || !v->is_number()) return std::nullopt;
        return v->get<double>();
    });
}

bool state_set_user_key(IntegrationHub& hub, std::string_view key, Json value) {
    return hub.state->with([&](StateTree& t) { return set_user_key(t, key, std::move(value)); });
}

}  // namespace morvik
