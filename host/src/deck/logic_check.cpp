/*
 * Walks a list of steps depth first and answers with the first broken rule. The two entry points
 * at the end wrap the caller's checker and start the walk; each step is then judged by its verb
 * family, and a step with branches sends its lists back through the same walk one level deeper.
 * Branch lists in the plain JSON shape are checked where they stand, while others are first read
 * by `branch_parse`, which can put the error into words. One `waited` flag is passed by reference
 * through the whole walk, so the order in which steps and branches are visited decides some
 * answers.
 */
#include "deck/logic_check.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "deck/feedback.hpp"
#include "deck/label.hpp"
#include "deck/verb_family.hpp"

namespace morvik {

// Answers with a reference, so an absent setting needs a null that outlives the call: the static
// one. A found value lives inside `step` and is good only as long as the step is.
const Json& step_setting(const deck::Action& step, std::string_view key) {
    static const Json kNull;
    const Json* v = json_member(step.settings, key);
    return v ? *v : kNull;
}

namespace {
// Null is an absent branch and reads as an empty list, so an if without "else" still parses.
Result<std::vector<deck::Action>> read_steps(const Json& v) {
    if (v.is_null()) return std::vector<deck::Action>{};
    auto r = actions_deserialize(v);
    if (!r) return fail("its steps are not steps: " + r.error().message());
    return r;
}
}  // namespace

// Explicit ranges rather than `isalnum`, so the locale has no say: "score_2" passes, while "Score"
// and a name with an accented letter do not.
bool is_var_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 32) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; });
}

std::optional<uint64_t> json_integer(const Json& v) { return json_as_uint(v); }

namespace {

// A step read straight from its JSON form, when it is in the shape the deck
// reader takes without complaint; none otherwise, and the deck reader then
// words what is wrong. Reading it here copies only what the step keeps,
// not the whole list first.
std::optional<deck::Action> plain_step(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    deck::Action a;
    bool has_action = false;
    for (const auto& [name, val] : v.get_ref<const Json::object_t&>()) {
        if (name == "action") {
            if (!val.is_string()) return std::nullopt;
            a.action = val.get_ref<const std::string&>();
            has_action = true;
        } else if (name == "settings") {
            a.settings = val;
        } else if (name == "v") {
            // A version written 2.0 is a float to the JSON library and is left to the deck reader.
            if (!val.is_number_integer()) return std::nullopt;
            // The library keeps signed and unsigned integers apart, so each is compared in its own
            // type. 4294967295 fits, 4294967296 does not, and a signed -1 stops at the >= 0 test
            // before it could wrap in the cast.
            const bool fits = val.is_number_unsigned()
                                  ? val.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                  : val.get<std::int64_t>() >= 0 &&
                                        val.get<std::int64_t>() <= std::int64_t{std::numeric_limits<std::uint32_t>::max()};
            if (!fits) return std::nullopt;
            a.v = static_cast<std::uint32_t>(val.is_number_unsigned() ? val.get<std::uint64_t>()
                                                                     : static_cast<std::uint64_t>(val.get<std::int64_t>()));
        } else {
            // Members without a meaning here are kept under their own names, so reading a step
            // drops nothing. The end is a hint: names arriving in ascending order go in without a
            // search, and a wrong hint costs time, not correctness.
            a.extra.emplace_hint(a.extra.end(), name, val);
        }
    }
    if (!has_action) return std::nullopt;
    return a;
}

// Whether `plain_step` reads the step, without reading it.
bool plain_step_shape(const Json& v) {
    // Has to accept exactly what `plain_step` accepts, so change the two together. `whole_step`
    // and `Checker` dereference the result of `plain_step` untested because this answered true
    // earlier.
    if (!v.is_object()) return false;
    const Json* action = json_member(v, "action");
    if (!action || !action->is_string()) return false;
    const Json* n = json_member(v, "v");
    if (!n) return true;
    if (!n->is_number_integer()) return false;
    return n->is_number_unsigned() ? n->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                   : n->get<std::int64_t>() >= 0 &&
                                         n->get<std::int64_t>() <= std::int64_t{std::numeric_limits<std::uint32_t>::max()};
}

// A list of steps as `read_steps` reads it, when every step is plain.
bool plain_steps(const Json& v, std::vector<std::vector<deck::Action>>& out) {
    // The list is added before anything is checked: null thus leaves an empty list in its place,
    // and a false answer leaves a half-read one, so the caller must then drop `out`.
    std::vector<deck::Action>& list = out.emplace_back();
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    list.reserve(v.size());
    for (const Json& el : v) {
        auto step = plain_step(el);
        if (!step) return false;
        list.push_back(std::move(*step));
    }
    return true;
}

// The branch lists when every one of them is plain; none when any is not.
std::optional<std::vector<std::vector<deck::Action>>> plain_branches(const deck::Action& step) {
    // A verb without branches falls through to an empty result, which still counts as plain. An if
    // gives exactly two lists, "then" at 0 and "else" at 1, even when one is absent.
    std::vector<std::vector<deck::Action>> out;
    std::string_view id = step.action;
    if (id == "logic.if") {
        for (std::string_view key : {"then", "else"})
            if (!plain_steps(step_setting(step, key), out)) return std::nullopt;
    } else if (id == "logic.cycle" || id == "logic.random") {
        const Json& lists = step_setting(step, "lists");
        if (!lists.is_array()) return std::nullopt;
        for (const Json& l : lists)
            if (!plain_steps(l, out)) return std::nullopt;
    } else if (id == "logic.repeat" || id == "logic.while_held") {
        if (!plain_steps(step_setting(step, "steps"), out)) return std::nullopt;
    }
    return out;
}

}  // namespace

Result<std::vector<std::vector<deck::Action>>> branch_parse(const deck::Action& step) {
    // The quick reading comes first; if it gives up, its partial result is gone and the lists are
    // read again from the start below, in the same order.
    if (auto plain = plain_branches(step)) return std::move(*plain);
    std::vector<std::vector<deck::Action>> out;
    std::string_view id = step.action;
    if (id == "logic.if") {
        for (std::string_view key : {"then", "else"}) {
            auto list = read_steps(step_setting(step, key));
            if (!list) return std::unexpected(list.error());
            out.push_back(std::move(*list));
        }
    } else if (id == "logic.cycle" || id == "logic.random") {
        const Json& lists = step_setting(step, "lists");
        if (!lists.is_array()) return fail("a toggle needs its lists");
        for (const Json& l : lists) {
            auto list = read_steps(l);
            if (!list) return std::unexpected(list.error());
            out.push_back(std::move(*list));
        }
    } else if (id == "logic.repeat" || id == "logic.while_held") {
        auto list = read_steps(step_setting(step, "steps"));
        if (!list) return std::unexpected(list.error());
        out.push_back(std::move(*list));
    }
    return out;
}

namespace {

// The letters of `is_var_name`, with up to 64 of them instead of 32.
bool is_id_text(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
    });
}

using Check = std::optional<std::string>;

// Why a condition does not compile, or none. The answer depends on the text
// alone (the key schema does not change while the host runs) and decks
// repeat the same few conditions on many buttons, so each thread keeps the
// answers for the texts it met last.
Check condition_check(std::string_view when) {
    // Together with `std::equal_to<>`, the transparent hash lets `find` take the view as it is, so
    // a hit builds no string for the lookup.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    constexpr std::size_t kKept = 256;
    constexpr std::size_t kKeptTextMax = 4096;  // longer texts are no repeated short condition
    // One table per thread needs no lock. A stored none means the condition compiles, so a hit is
    // told by the iterator and not by the value.
    thread_local std::unordered_map<std::string, Check, Hash, std::equal_to<>> answers;
    if (auto it = answers.find(when); it != answers.end()) return it->second;
    CheckingResolver resolver;
    Check answer;
    if (auto code = expr_compile(when, resolver); !code) answer = std::move(code.error());
    // Long texts are answered but not stored, which bounds the kept text at 256 times 4096 bytes
    // for each thread.
    if (when.size() > kKeptTextMax) return answer;
    // A full table is emptied whole instead of tracking ages: the 257th distinct text clears it
    // and becomes its single entry.
    if (answers.size() >= kKept) answers.clear();
    answers.emplace(std::string(when), answer);
    return answer;
}

// A step as the check reads it: its verb id and settings, from a read
// step or straight from its JSON form inside a branch (no copy made).
struct StepRef {
    // The view and the reference point into the step or its JSON, so a StepRef must not outlive
    // either.
    std::string_view action;
    const Json& settings;
    const deck::Action* read = nullptr;  // the read step, when it is one
    const Json* json = nullptr;          // else its JSON form
};

const Json& ref_setting(const StepRef& step, std::string_view key) {
    static const Json kNull;
    const Json* v = json_member(step.settings, key);
    return v ? *v : kNull;
}

// The caller's per-step check, in either of its two forms.
struct Checker {
    // The entry points set exactly one of these two, and the call below relies on it.
    const StepChecker* action = nullptr;
    const StepSettingsChecker* settings = nullptr;

    Check operator()(std::string_view verb, const StepRef& step) const {
        if (settings) return (*settings)(verb, step.settings);
        if (step.read) return (*action)(verb, *step.read);
        // Only this form needs the step whole: read it from its JSON.
        auto read = plain_step(*step.json);
        // Not tested for none: a StepRef with a JSON form is made from lists that `plain_list` has
        // accepted. The step is a local, so the caller's checker must not keep a reference to it.
        return (*action)(verb, *read);
    }
};

Check check_ref(const StepRef& step, std::string_view trigger, int depth, bool& waited, const Checker& check);

// `waited` carries over from step to step and out of branches: a wait in the "then" of an if
// counts for its "else" and for the steps after the if.
Check check_list(const std::vector<deck::Action>& steps, std::string_view trigger, int depth, bool& waited,
                 const Checker& check) {
    // Tested before the list is looked at. From a top list at 0, depth 4 is allowed and 5 is not,
    // so an if at depth 4 is refused even when both its branches are empty. This also bounds the
    // recursion.
    if (depth > kStepsMaxDepth) return fmt::format("steps nest at most {} deep", kStepsMaxDepth);
    for (const auto& step : steps)
        if (auto e = check_ref(StepRef{step.action, step.settings, &step}, trigger, depth, waited, check)) return e;
    return std::nullopt;
}

// Stands in for absent settings. It is static because StepRef keeps a reference to it.
const Json& empty_object() {
    static const Json kEmpty = Json::object();
    return kEmpty;
}

// A list of steps as JSON whose every step is plain: checked in place.
Check check_json_list(const Json& list, std::string_view trigger, int depth, bool& waited, const Checker& check) {
    if (depth > kStepsMaxDepth) return fmt::format("steps nest at most {} deep", kStepsMaxDepth);
    if (list.is_null()) return std::nullopt;
    for (const Json& el : list) {
        const Json* settings = json_member(el, "settings");
        // The action is dereferenced untested, so the list must have passed `plain_list` first.
        const StepRef step{std::string_view(*json_member_str(el, "action")),
                           settings ? *settings : empty_object(), nullptr, &el};
        if (auto e = check_ref(step, trigger, depth, waited, check)) return e;
    }
    return std::nullopt;
}

// Looks at the steps of this one list, not into their branches; those are tested when the walk
// reaches them. A single step that is not plain sends the step's whole set of branches to
// `branch_parse`.
bool plain_list(const Json& v) {
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    return std::all_of(v.begin(), v.end(), [](const Json& el) { return plain_step_shape(el); });
}

// A step's branch lists: most steps have one or two.
using BranchLists = boost::container::small_vector<const Json*, 4>;

// The JSON branch lists of a step when every one of them is plain, in the
// order `branch_parse` reads them; false when any is not.
bool plain_branch_lists(const StepRef& step, BranchLists& out) {
    std::string_view id = step.action;
    auto add = [&](const Json& list) {
        if (!plain_list(list)) return false;
        // Storing the address is sound for an absent branch too, since `ref_setting` then answers
        // with its static null.
        out.push_back(&list);
        return true;
    };
    if (id == "logic.if") {
        for (std::string_view key : {"then", "else"})
            if (!add(ref_setting(step, key))) return false;
    } else if (id == "logic.cycle" || id == "logic.random") {
        const Json& lists = ref_setting(step, "lists");
        if (!lists.is_array()) return false;
        for (const Json& l : lists)
            if (!add(l)) return false;
    } else if (id == "logic.repeat" || id == "logic.while_held") {
        if (!add(ref_setting(step, "steps"))) return false;
    }
    return true;
}

// The step as `branch_parse` takes it.
deck::Action whole_step(const StepRef& step) {
    if (step.read) return *step.read;
    return *plain_step(*step.json);
}

// The branch lists of a step, checked: in place when they are plain, else
// as `branch_parse` reads them (which words what is wrong). `shape` checks
// what the lists must look like before any of their steps is checked.
template <class Shape>
Check check_branches(const StepRef& step, std::string_view trigger, int depth, bool& waited, const Checker& check,
                     Shape shape) {
    BranchLists plain;
    if (plain_branch_lists(step, plain)) {
        // `shape` gets the number of lists and a function from index to length. Null counts as 0
        // steps, matching the empty list `branch_parse` makes of it, so both ways give the same
        // answer.
        if (auto e = shape(plain.size(), [&](std::size_t i) {
                const Json& l = *plain[i];
                return l.is_null() ? std::size_t(0) : l.size();
            }))
            return e;
        for (const Json* l : plain)
            if (auto e = check_json_list(*l, trigger, depth + 1, waited, check)) return e;
        return std::nullopt;
    }
    // All the lists are read before a step in them is checked, so an unreadable "else" is reported
    // ahead of a broken rule in "then".
    auto lists = branch_parse(whole_step(step));
    if (!lists) return lists.error().message();
    if (auto e = shape(lists->size(), [&](std::size_t i) { return (*lists)[i].size(); })) return e;
    for (const auto& l : *lists)
        if (auto e = check_list(l, trigger, depth + 1, waited, check)) return e;
    return std::nullopt;
}

Check check_repeat_body(const StepRef& step, std::string_view trigger, int depth, bool& waited,
                        const Checker& check) {
    return check_branches(step, trigger, depth, waited, check, [&](std::size_t count, auto size_of) -> Check {
        // The count is tested first because `size_of(0)` would otherwise index a list that is not
        // there.
        if (count == 0 || size_of(0) == 0) return "a repeat needs steps to repeat";
        // Set before the body is checked, not after: a page move or held keys inside a repeat are
        // refused even as its first step, since the body comes round again.
        waited = true;
        return std::nullopt;
    });
}

Check check_ref(const StepRef& step, std::string_view trigger, int depth, bool& waited, const Checker& check) {
    auto fam = verb_family(step.action);
    if (!fam) return fmt::format("action '{}' is not one this PC can run", step.action);
    std::string_view f = *fam;

    if (f == "logic.if") {
        const Json& w = ref_setting(step, "when");
        // Trimmed before the lookup, so the same condition with and without outer spaces shares
        // one kept answer, and one of spaces alone counts as missing.
        std::string_view when = w.is_string() ? trim_space(w.get_ref<const std::string&>()) : std::string_view();
        if (when.empty()) return "an if needs its condition";
        if (auto error = condition_check(when)) return "its condition: " + *error;
        // No demand on shape: either branch may be empty. The if itself does not set `waited`,
        // though a wait inside it does.
        return check_branches(step, trigger, depth, waited, check, [](std::size_t, auto) { return Check(); });
    }
    if (f == "deck.wait") {
        auto ms = json_integer(ref_setting(step, "ms"));
        if (!ms) return "a wait needs its length in ms";
        if (*ms < 1 || *ms > 60000) return "a wait is 1 ms to 60 seconds";
        waited = true;
        return std::nullopt;
    }
    if (f == "logic.repeat") {
        auto times = json_integer(ref_setting(step, "times"));
        if (!times || *times < 1 || *times > 1000) return "a repeat runs 1 to 1000 times";
        // An absent interval counts as 0, which a counted repeat allows. The same default makes
        // `logic.while_held` refuse, as it needs at least 50.
        if (json_integer(ref_setting(step, "every_ms")).value_or(0) > 60000)
            return "a repeat comes round every 0 ms to a minute";
        return check_repeat_body(step, trigger, depth, waited, check);
    }
    if (f == "logic.while_held") {
        // The trigger is handed down unchanged, so this also holds for a step inside an if or a
        // toggle of the held list.
        if (trigger != "hold") return "repeat while held belongs in the steps run when held";
        uint64_t every = json_integer(ref_setting(step, "every_ms")).value_or(0);
        if (every < 50 || every > 60000) return "a repeat comes round every 50 ms to a minute";
        return check_repeat_body(step, trigger, depth, waited, check);
    }
    if (f == "logic.cycle" || f == "logic.random") {
        return check_branches(step, trigger, depth, waited, check, [&](std::size_t count, auto) -> Check {
            // Counts the lists, not their steps: a toggle between one list and an empty one
            // passes.
            if (count < 2 || count > 8)
                return fmt::format("a {} has 2 to 8 lists", f == "logic.cycle" ? "toggle" : "random pick");
            return std::nullopt;
        });
    }
    if (f == "logic.stop") {
        const Json& b = ref_setting(step, "button");
        // Null, an absent button, is accepted.
        if (!b.is_null() && !is_id_text(b)) return "choose the button whose steps it stops";
        return std::nullopt;
    }
    bool number = f == "var.set" || f == "var.add" || f == "var.toggle";
    bool text = f == "var.set_text" || f == "var.append_text" || f == "var.clear_text";
    if (number || text) {
        const Json& n = ref_setting(step, "name");
        // The type is tested first because `get_ref` throws on a value that is not a string.
        if (!n.is_string() || !is_var_name(n.get_ref<const std::string&>()))
            return "a variable's name is 1 to 32 of a-z, 0-9 and _";
        // `is_number` takes negatives and fractions as well. Toggling and clearing need nothing
        // beyond the name.
        if (f == "var.set" && !ref_setting(step, "value").is_number()) return "set a variable to a number";
        if (f == "var.add" && !ref_setting(step, "by").is_number()) return "add a number to a variable";
        if (text && f != "var.clear_text") {
            const Json& t = ref_setting(step, "text");
            if (!t.is_string()) return "give the text";
            const auto& s = t.get_ref<const std::string&>();
            // Counts characters rather than bytes, in the template as written with its braces, not
            // in the text it will render to.
            if (char_count(s) > 200) return "a text is at most 200 characters";
            if (auto parsed = label_parse(s); !parsed) {
                std::string e = parsed.error().message();
                // Tied to the wording of `label_parse`: 15 is the length of "its label reads". A
                // message without that phrase goes out unchanged.
                if (auto at = e.find("its label reads"); at != std::string::npos)
                    e.replace(at, 15, "its text reads");
                return e;
            }
        }
        return std::nullopt;
    }
    if (f == "logic.run_flow") {
        const Json& fl = ref_setting(step, "flow");
        if (!fl.is_string() || fl.get_ref<const std::string&>().empty()) return "choose the saved list it runs";
        // No step of this family passes, whatever it names, and the caller's checker is not asked
        // about it.
        return "its saved list isn't in this deck, or runs itself";
    }
    if (f == "deck.next_page" || f == "deck.prev_page" || f == "deck.go_page") {
        if (waited) return "a page move comes before any wait or repeat in the same list";
        return check(f, step);
    }
    if (f == "system.hold_keys") {
        // A tap would fail the next test too; it comes first to get the message that explains why.
        if (trigger == "tap")
            return "this press runs when the finger lifts (a tap on a press and hold button, or any press on a page "
                   "that scrolls), so keys can't be held: put them in the held list of a press and hold button";
        if (trigger != "down" && trigger != "hold")
            return "keys held down belong in the steps run when pressed (or held), which the lift lets go";
        if (waited) return "keys held down come before any wait or repeat";
        return check(f, step);
    }
    // The caller's checker gets the family name, not the step's own verb id.
    return check(f, step);
}

}  // namespace

// `waited` is left as the walk ended, so reset it before checking an unrelated list. With this
// form, plain steps inside branches are copied out for each call of the checker; the settings form
// below avoids that.
std::optional<std::string> steps_check(const std::vector<deck::Action>& steps, std::string_view trigger, int depth,
                                       bool& waited, const StepChecker& check) {
    return check_list(steps, trigger, depth, waited, Checker{&check, nullptr});
}

std::optional<std::string> steps_check_settings(const std::vector<deck::Action>& steps, std::string_view trigger,
                                                int depth, bool& waited, const StepSettingsChecker& check) {
    return check_list(steps, trigger, depth, waited, Checker{nullptr, &check});
}

}  // namespace morvik
