#include "deck/flows.hpp"

#include <fmt/format.h>

#include "deck/deck_names.hpp"
#include "core/log.hpp"
#include "deck/verb_family.hpp"

namespace morvik {

namespace {

constexpr std::string_view kRunFlow = "logic.run_flow";

// The flow a step runs, or nullptr when it is not a run-flow step.
const std::string* run_flow_target(const deck::Action& step) {
    auto family = verb_family(step.action);
    if (!family || *family != kRunFlow) return nullptr;
    return json_member_str(step.settings, "flow");
}

// A settings member read as a list of steps, inlined and written back; a
// member that does not read, or whose new list cannot be written, is kept.
void inline_nested(Json& member, const FlowTable& table, int depth, FlowBudget& budget) {
    // A list nested deeper than any JSON document is not followed (nor copied).
    if (!member.is_array() || json_deeper_than(member, kJsonMaxDepth)) return;
    auto steps = actions_deserialize(member);
    if (!steps) return;
    // Lists inside inlined steps are copies too, and count against the budget.
    if (depth > 0) budget.steps_left -= std::min(budget.steps_left, steps->size());
    auto inlined = flow_inline_steps(*steps, table, depth, budget);
    if (auto v = actions_to_value(inlined)) member = std::move(*v);
}

// What one copy of a flow's steps costs in settings bytes, measured once.
size_t flow_settings_bytes(const std::string& id, const std::vector<deck::Action>& steps, FlowBudget& budget) {
    auto it = budget.flow_bytes.find(id);
    if (it != budget.flow_bytes.end()) return it->second;
    size_t bytes = 0;
    for (const auto& step : steps) bytes += json_dump(step.settings).size();
    budget.flow_bytes.emplace(id, bytes);
    return bytes;
}

deck::Action inline_inside(const deck::Action& step, const FlowTable& table, int depth, FlowBudget& budget) {
    deck::Action copy = step;
    if (!copy.settings.is_object()) return copy;
    auto& members = copy.settings.get_ref<Json::object_t&>();
    for (const char* name : {"then", "else", "steps"}) {
        if (auto it = members.find(name); it != members.end()) inline_nested(it->second, table, depth, budget);
    }
    if (auto it = members.find("lists"); it != members.end() && it->second.is_array()) {
        for (auto& list : it->second) inline_nested(list, table, depth, budget);
    }
    return copy;
}

}  // namespace

std::vector<deck::Action> flow_inline_steps(std::span<const deck::Action> steps, const FlowTable& table, int depth,
                                            FlowBudget& budget) {
    std::vector<deck::Action> out;
    out.reserve(steps.size());
    for (const auto& step : steps) {
        const std::string* target = run_flow_target(step);
        auto flow = target ? table.find(*target) : table.end();
        if (target && flow != table.end() && depth <= kFlowMaxDepth) {
            size_t bytes = flow_settings_bytes(flow->first, flow->second, budget);
            if (flow->second.size() > budget.steps_left || bytes > budget.bytes_left) {
                if (budget.logged.insert(flow->first).second) {
                    logf("deck", "flow '{}' was not inlined: a deck inlines at most {} steps and {} MiB of settings",
                         log_escape(*target), kFlowInlineSteps, kFlowInlineBytes >> 20);
                }
                out.push_back(step);
                continue;
            }
            budget.steps_left -= flow->second.size();
            budget.bytes_left -= bytes;
            auto inlined = flow_inline_steps(flow->second, table, depth + 1, budget);
            out.insert(out.end(), std::make_move_iterator(inlined.begin()), std::make_move_iterator(inlined.end()));
        } else if (target) {
            out.push_back(step);  // unknown flow, or nested too deeply: the step runner meets it
        } else {
            out.push_back(inline_inside(step, table, depth, budget));
        }
    }
    return out;
}

std::vector<deck::Action> flow_inline_steps(std::span<const deck::Action> steps, const FlowTable& table, int depth) {
    FlowBudget budget;
    return flow_inline_steps(steps, table, depth, budget);
}

FlowTable flow_table(const Deck& deck) {
    FlowTable table;
    auto it = deck.extra.find("flows");
    if (it == deck.extra.end() || !it->second.is_array()) return table;
    for (const auto& flow : it->second) {
        const std::string* id = json_member_str(flow, "id");
        if (!id || !is_short_id(*id, 64) || table.contains(*id)) continue;
        const Json* steps = json_member(flow, "steps");
        if (!steps) {
            table.emplace(*id, std::vector<deck::Action>{});
            continue;
        }
        if (!steps->is_array()) continue;
        auto read = actions_deserialize(*steps);
        if (read) table.emplace(*id, std::move(*read));
    }
    return table;
}

namespace {

// Inlines in place; the caller has checked that there is something to do.
// One budget covers the whole deck.
void inline_deck(Deck& deck, const FlowTable& table) {
    FlowBudget budget;
    for (auto& page : deck.pages) {
        for (auto& tile : page.tiles) {
            for (auto& [name, list] : tile.triggers) {
                list = flow_inline_steps(list, table, 0, budget);
            }
        }
    }
    auto it = deck.extra.find("automations");
    if (it == deck.extra.end() || !it->second.is_array()) return;
    for (auto& automation : it->second) {
        if (!automation.is_object()) continue;
        auto steps = automation.find("steps");
        if (steps == automation.end()) continue;
        inline_nested(*steps, table, 0, budget);
    }
}

// The deck with its flows inlined, or none when there is nothing to inline or
// the result would nest deeper than a JSON document may (then it could not be
// written, stored or served, and the run-flow steps stay for the step runner).
std::optional<Deck> inlined_copy(const Deck& deck) {
    // Anything nested past the JSON limit is not a document: such a deck is
    // neither copied nor followed, just handed back.
    for (const auto& [name, value] : deck.extra) {
        if (json_deeper_than(value, kJsonMaxDepth - 1)) return std::nullopt;
    }
    FlowTable table = flow_table(deck);
    if (table.empty()) return std::nullopt;
    // Only a deck that mentions run-flow steps pays for the copy.
    auto pages = pages_to_string(deck.pages);
    if (!pages) return std::nullopt;
    if (pages->find(kRunFlow) == std::string::npos) {
        auto it = deck.extra.find("automations");
        if (it == deck.extra.end() || json_dump(it->second).find(kRunFlow) == std::string::npos) return std::nullopt;
    }
    Deck copy = deck;
    inline_deck(copy, table);
    if (!deck_to_string(copy)) {
        log_line("deck", "saved flows were not inlined: the deck would nest too deeply");
        return std::nullopt;
    }
    return copy;
}

}  // namespace

Deck flows_normalise(Deck deck) {
    if (auto copy = inlined_copy(deck)) return std::move(*copy);
    return deck;
}

std::shared_ptr<const Deck> flows_normalise(std::shared_ptr<const Deck> deck) {
    if (!deck) return deck;
    if (auto copy = inlined_copy(*deck)) return std::make_shared<const Deck>(std::move(*copy));
    return deck;
}

std::vector<std::string> flow_ids_of_steps(const Json& value) {
    std::vector<std::string> ids;
    // Depth-first in document order, without recursion.
    std::vector<const Json*> stack{&value};
    while (!stack.empty()) {
        const Json* v = stack.back();
        stack.pop_back();
        if (v->is_array()) {
            const auto& a = v->get_ref<const Json::array_t&>();
            for (auto it = a.rbegin(); it != a.rend(); ++it) stack.push_back(&*it);
        } else if (v->is_object()) {
            const std::string* action = json_member_str(*v, "action");
            if (action && *action == kRunFlow) {
                if (const Json* settings = json_member(*v, "settings")) {
                    if (const std::string* flow = json_member_str(*settings, "flow")) ids.push_back(*flow);
                }
            }
            const auto& o = v->get_ref<const Json::object_t&>();
            for (auto it = o.rbegin(); it != o.rend(); ++it) stack.push_back(&it->second);
        }
    }
    return ids;
}

}  // namespace morvik
