#include "deck/deck_keys.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "deck/action_walk.hpp"
#include "deck/deck_names.hpp"
#include "deck/key_memory.hpp"

namespace morvik {

namespace {

// A tagged segment: a head of at most 38 characters, "__", a tag of 8.
constexpr std::size_t kTaggedHeadMost = 38;
constexpr std::size_t kNameTagChars = 8;

using Pair = std::pair<std::string, std::string>;  // kind, slug or segment

bool key_run_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'; }

struct Tagged {
    std::string_view head;
    std::string_view tag;
};

std::optional<Tagged> tagged_of(std::string_view seg) {
    const std::size_t at = seg.find("__");
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    Tagged t{seg.substr(0, at), seg.substr(at + 2)};
    if (t.head.size() > kTaggedHeadMost || !key_slug_ok(t.head) || t.tag.size() != kNameTagChars || !key_holder_ok(t.tag))
        return std::nullopt;
    return t;
}

// Each way a key-like run of a text splits into a kind and the segment after
// it ("obs.scene.intro.name" gives "obs"/"scene", "obs.scene"/"intro", …),
// with the run's place in the text.
template <class F>
void text_splits(std::string_view text, F&& visit) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!key_run_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && key_run_char(text[end])) ++end;
        const std::string_view run = text.substr(i, end - i);
        for (std::size_t dot = run.find('.'); dot != std::string_view::npos; dot = run.find('.', dot + 1)) {
            const std::size_t next = run.find('.', dot + 1);
            const std::string_view seg =
                run.substr(dot + 1, next == std::string_view::npos ? std::string_view::npos : next - dot - 1);
            const std::string_view kind = run.substr(0, dot);
            if (!seg.empty() && key_kind_ok(kind)) {
                if (visit(i, run, kind, seg, dot)) break;
            }
        }
        i = end;
    }
}

// Every text of a JSON value, members' names aside; "key_holders" at the
// top is passed over. An explicit stack: no recursion however deep.
template <class F>
void texts_walk(const Json& doc, F&& visit) {
    std::vector<const Json*> todo;
    if (doc.is_object()) {
        for (const auto& [k, v] : doc.items())
            if (k != kDeckKeyHolders) todo.push_back(&v);
    } else {
        todo.push_back(&doc);
    }
    while (!todo.empty()) {
        const Json* v = todo.back();
        todo.pop_back();
        if (v->is_string()) visit(v->get_ref<const std::string&>());
        else if (v->is_array())
            for (const Json& e : *v) todo.push_back(&e);
        else if (v->is_object())
            for (const auto& [k, e] : v->items()) todo.push_back(&e);
    }
}

template <class F>
void texts_edit(Json& doc, F&& edit) {
    std::vector<Json*> todo;
    for (auto& [k, v] : doc.items())
        if (k != kDeckKeyHolders) todo.push_back(&v);
    while (!todo.empty()) {
        Json* v = todo.back();
        todo.pop_back();
        if (v->is_string()) {
            if (auto moved = edit(v->get_ref<const std::string&>())) *v = std::move(*moved);
        } else if (v->is_array()) {
            for (Json& e : *v) todo.push_back(&e);
        } else if (v->is_object()) {
            for (auto& [k, e] : v->items()) todo.push_back(&e);
        }
    }
}

// What the deck binds: plain segments and tagged ones by their kind.
struct Bound {
    std::set<Pair> plain;
    std::set<std::pair<std::string, Pair>> tagged;  // kind, (head, tag)
};

void bound_add(Bound& b, std::string_view text) {
    text_splits(text, [&](std::size_t, std::string_view, std::string_view kind, std::string_view seg, std::size_t) {
        if (key_slug_ok(seg)) b.plain.emplace(std::string(kind), std::string(seg));
        else if (auto t = tagged_of(seg))
            b.tagged.emplace(std::string(kind), Pair{std::string(t->head), std::string(t->tag)});
        return false;
    });
}

// The names a step's settings give (every text in them), for each step of a
// tile's JSON form.
void step_names(const Json& tile, std::set<std::string>& names) {
    json_actions_walk(tile, [&](const std::string&, const Json* settings) {
        if (settings) texts_walk(*settings, [&](const std::string& t) { names.insert(t); });
    });
}

// The holders a deck's tiles tell: a tile binding a plain segment whose
// steps name exactly one item of that slug was made for that item. Two
// tiles telling two holders tell none.
std::map<Pair, std::string> holders_told(const Deck& deck) {
    std::map<Pair, std::optional<std::string>> told;
    for (const Page& page : deck.pages)
        for (const Control& tile : page.tiles) {
            auto v = control_to_value(tile);
            if (!v) continue;
            std::set<std::string> names;
            step_names(*v, names);
            if (names.empty()) continue;
            std::map<std::string, std::set<std::string>> by_slug;  // slug -> tags
            for (const std::string& n : names)
                if (slug_whole(n)) by_slug[slug(n)].insert(key_name_tag(n));
            Bound b;
            texts_walk(*v, [&](const std::string& t) { bound_add(b, t); });
            for (const Pair& p : b.plain) {
                auto at = by_slug.find(p.second);
                if (at == by_slug.end()) continue;
                std::optional<std::string> tag;
                if (at->second.size() == 1) tag = *at->second.begin();
                auto [it, added] = told.emplace(p, tag);
                if (!added && it->second != tag) it->second.reset();
            }
        }
    std::map<Pair, std::string> out;
    for (auto& [p, tag] : told)
        if (tag) out.emplace(p, std::move(*tag));
    return out;
}

// The names the deck binds by their tagged segments, by the slug each was
// made from: a tagged key names its name by its tag, and where the deck was
// made none of those names held the plain key. Only a segment whose head is
// the whole slug says which slug.
std::map<Pair, std::set<std::string>> names_not_holding(const Bound& bound) {
    std::map<Pair, std::set<std::string>> out;
    for (const auto& [kind, t] : bound.tagged)
        if (t.first.size() + 1 < kTaggedHeadMost) out[Pair{kind, t.first}].insert(t.second);
    return out;
}

std::map<Pair, std::string> holders_carried(const Json& doc) {
    std::map<Pair, std::string> out;
    const Json* held = json_member(doc, kDeckKeyHolders);
    if (!held || !held->is_array()) return out;
    for (const Json& e : *held) {
        if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string()) continue;
        const std::string& kind = e[0].get_ref<const std::string&>();
        const std::string& s = e[1].get_ref<const std::string&>();
        const std::string& h = e[2].get_ref<const std::string&>();
        if (key_kind_ok(kind) && key_slug_ok(s) && key_holder_ok(h)) out.emplace(Pair{kind, s}, h);
    }
    return out;
}

// The slug a tagged segment was made from: its head when no cut can hide
// more, else the carried or remembered slugs of that kind it heads.
std::vector<std::string> slugs_of_head(const std::string& kind, const std::string& head,
                                       const std::map<Pair, std::string>& carried) {
    // A cut at 38 characters drops at most one "_" after it.
    if (head.size() + 1 < kTaggedHeadMost) return {head};
    std::vector<std::string> out;
    auto heads = [&](const std::string& s) { return key_segment_tagged(s, "").starts_with(head + "__"); };
    for (const auto& [p, h] : carried)
        if (p.first == kind && heads(p.second)) out.push_back(p.second);
    for (std::string& s : key_memory_slugs_headed(kind, head))
        if (heads(s) && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    return out;
}

}  // namespace

DeckKeysSettled deck_keys_settle(Deck& deck) {
    DeckKeysSettled out;
    auto doc = deck_to_value(deck);
    if (!doc) return out;
    const std::map<Pair, std::string> carried = holders_carried(*doc);
    const std::map<Pair, std::string> told = holders_told(deck);
    Bound bound;
    texts_walk(*doc, [&](const std::string& t) { bound_add(bound, t); });
    const std::map<Pair, std::set<std::string>> not_holding = names_not_holding(bound);

    // Each slug the deck binds: the plain segments anything tells of, and
    // the slugs of the tagged ones.
    std::set<Pair> slugs;
    for (const Pair& p : bound.plain)
        if (carried.contains(p) || told.contains(p) || key_memory_find(p.first, p.second)) slugs.insert(p);
    for (const auto& [kind, t] : bound.tagged)
        for (std::string& s : slugs_of_head(kind, t.first, carried)) slugs.emplace(kind, std::move(s));

    std::map<Pair, std::string> moves;  // (kind, segment) -> segment here
    std::map<Pair, std::string> now;
    for (const Pair& p : slugs) {
        const bool plain = bound.plain.contains(p);
        const auto& [kind, s] = p;
        std::optional<std::string> deck_says;
        // The deck's plain bindings read as made for the name that is the
        // slug itself: a guess, which may move texts to this PC's keys but
        // never becomes a record.
        bool guessed = false;
        std::optional<std::string> here = key_memory_find(kind, s);
        if (auto c = carried.find(p); c != carried.end()) deck_says = c->second;
        else if (auto t = told.find(p); t != told.end()) deck_says = t->second;
        else if (auto n = not_holding.find(p); n != not_holding.end() && (!here || n->second.contains(*here))) {
            // Only the deck's tagged bindings tell, and this PC has given the
            // slug to none yet or to one of their names: they decide before
            // any list does. Its plain bindings were made for another name,
            // read as the one that is the slug itself (the name that holds a
            // slug its names met with together); when that is one of the
            // tagged names too, nothing tells which.
            const std::string exact = key_name_tag(s);
            if (plain && !n->second.contains(exact)) {
                deck_says = exact;
                guessed = true;
            } else if (here) {
                deck_says = std::string();
            }
        }
        if (!here) {
            // A plain binding may have been made for any name of its slug
            // ("Cam Left" beside "cam left"): only what the deck shows is
            // recorded, and a guess leaves the slug to this PC's lists.
            if (deck_says && !guessed) here = key_memory_adopt(kind, s, *deck_says);
            // Bound only for names that did not hold it: none may take it later.
            else if (!plain) here = key_memory_adopt(kind, s, "");
        }
        if (!here) continue;
        if (deck_says && *deck_says != *here) {
            if (!deck_says->empty()) moves.emplace(p, key_segment_tagged(s, *deck_says));
            if (!here->empty()) moves.emplace(Pair{kind, key_segment_tagged(s, *here)}, s);
        }
        now.emplace(p, *here);
    }

    if (!moves.empty())
        texts_edit(*doc, [&](const std::string& text) -> std::optional<std::string> {
            std::string edited;
            std::size_t copied = 0;
            text_splits(text, [&](std::size_t at, std::string_view, std::string_view kind, std::string_view seg,
                                  std::size_t dot) {
                auto m = moves.find(Pair{std::string(kind), std::string(seg)});
                if (m == moves.end()) return false;
                const std::size_t seg_at = at + dot + 1;
                edited.append(text, copied, seg_at - copied);
                edited += m->second;
                copied = seg_at + seg.size();
                return true;
            });
            if (copied == 0) return std::nullopt;
            edited.append(text, copied);
            ++out.moved;
            return edited;
        });

    Json held = Json::array();
    for (const auto& [p, h] : now) held.push_back(Json::array({p.first, p.second, h}));
    for (const auto& [p, h] : now) out.recorded += carried.contains(p) ? 0 : 1;
    // Nothing moved and the records are those it carries: the deck stays as
    // it is, unread again.
    const Json* had = json_member(*doc, kDeckKeyHolders);
    if (out.moved == 0 && (had ? *had == held : held.empty())) return out;
    if (held.empty()) doc->erase(std::string(kDeckKeyHolders));
    else (*doc)[std::string(kDeckKeyHolders)] = std::move(held);

    Deck settled;
    if (auto read = deck_read(std::move(*doc))) settled = std::move(*read);
    else return out;
    if (settled == deck) return out;
    deck = std::move(settled);
    out.changed = true;
    return out;
}

}  // namespace morvik
