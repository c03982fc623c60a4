#include "deck/action_walk.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace morvik {

void json_actions_walk(const Json& value, const ActionVisit& visit) {
    // Depth first, in document order, by an explicit stack so a deep value
    // cannot exhaust ours.
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json* v = pending.back();
        pending.pop_back();
        if (v->is_object()) {
            if (const std::string* action = json_member_str(*v, "action")) visit(*action, json_member(*v, "settings"));
        } else if (!v->is_array()) {
            continue;
        }
        for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    }
}

namespace {

// One pass over the records, laid out as the deck writer lays them out: a
// record's members go by name, its own containers merged with its `extra`.
// Without `visit_` the pass only checks that the writer could write every
// held value (`depth` is the number of containers the writer has open
// around it).
class DeckWalk {
public:
    explicit DeckWalk(const ActionVisit* visit) : visit_(visit) {}
    bool too_deep() const { return too_deep_; }

    void deck(const Deck& d) {
        record(nullptr, nullptr, d.extra);
        members(std::array<std::string_view, 1>{"pages"}, d.extra, 1, [&](std::size_t) {
            for (const Page& p : d.pages) page(p);
        });
    }

private:
    void page(const Page& p) {
        const Json* settings = p.settings.is_null() ? nullptr : &p.settings;
        record(nullptr, settings, p.extra);
        members(std::array<std::string_view, 2>{"settings", "tiles"}, p.extra, 3, [&](std::size_t i) {
            if (i == 0 && settings) json(*settings, 3);
            if (i == 1)
                for (const Control& c : p.tiles) control(c);
        });
    }

    void control(const Control& c) {
        record(nullptr, nullptr, c.extra);
        static constexpr std::array<std::string_view, 7> kOwn{"cells",  "feedback", "meter", "safety",
                                                              "style",  "triggers", "value"};
        members(kOwn, c.extra, 5, [&](std::size_t i) {
            switch (i) {
                case 0:
                    if (c.cells) json(*c.cells, 5);
                    break;
                case 1:
                    for (const Feedback& f : c.feedback) {
                        record(nullptr, nullptr, f.extra);
                        members(std::array<std::string_view, 1>{"set"}, f.extra, 7, [&](std::size_t) { json(f.set, 7); });
                    }
                    break;
                case 2:
                    if (c.meter) plain(c.meter->extra, 6);
                    break;
                case 3:
                    if (c.safety) plain(c.safety->extra, 6);
                    break;
                case 4:
                    if (c.style) json(*c.style, 5);
                    break;
                case 5:
                    // The triggers object's members are lists, never an
                    // "action" text: only the lists' steps are met.
                    for (const auto& [name, list] : c.triggers)
                        for (const deck::Action& a : list) action(a, 8);
                    break;
                case 6:
                    if (c.value) {
                        record(nullptr, nullptr, c.value->extra);
                        members(std::array<std::string_view, 1>{"write"}, c.value->extra, 6,
                                [&](std::size_t) { action(c.value->write, 7); });
                    }
                    break;
                default: break;
            }
        });
    }

    // A step record whose object the writer opens with `depth` containers
    // already open around it.
    void action(const deck::Action& a, int depth) {
        record(&a.action, &a.settings, a.extra);
        members(std::array<std::string_view, 1>{"settings"}, a.extra, depth, [&](std::size_t) { json(a.settings, depth); });
    }

    // A record with no containers of its own.
    void plain(const Extra& extra, int depth) {
        record(nullptr, nullptr, extra);
        members(std::array<std::string_view, 0>{}, extra, depth, [](std::size_t) {});
    }

    void json(const Json& v, int depth) {
        if (visit_) json_actions_walk(v, *visit_);
        else if (!too_deep_ && json_deeper_than(v, kJsonMaxDepth - depth)) too_deep_ = true;
    }

    // The record's own object: a member of `extra` of the same name stands
    // where the writer would have written it last.
    void record(const std::string* action, const Json* settings, const Extra& extra) {
        if (!visit_) return;
        if (auto it = extra.find("action"); it != extra.end())
            action = it->second.is_string() ? &it->second.get_ref<const std::string&>() : nullptr;
        if (!action) return;
        if (auto it = extra.find("settings"); it != extra.end()) settings = &it->second;
        (*visit_)(*action, settings);
    }

    // The record's members by name: its own (`own(i)` walks the i-th of
    // `keys`, which are in name order) merged with those of `extra`, whose
    // values the writer writes inside `depth` containers.
    template <std::size_t N, class Own>
    void members(const std::array<std::string_view, N>& keys, const Extra& extra, int depth, Own own) {
        auto it = extra.begin();
        for (std::size_t i = 0; i < N; ++i) {
            for (; it != extra.end() && std::string_view(it->first) < keys[i]; ++it) json(it->second, depth);
            // A member of `extra` of the same name replaces the record's own
            // in the JSON form (the writer still writes both).
            if (!visit_ || it == extra.end() || std::string_view(it->first) != keys[i]) own(i);
        }
        for (; it != extra.end(); ++it) json(it->second, depth);
    }

    const ActionVisit* visit_;
    bool too_deep_ = false;
};

}  // namespace

bool deck_actions_walk(const Deck& deck, const ActionVisit& visit) {
    DeckWalk check(nullptr);
    check.deck(deck);
    if (check.too_deep()) return false;
    DeckWalk walk(&visit);
    walk.deck(deck);
    return true;
}

}  // namespace morvik
