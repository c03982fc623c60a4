/*
 * Turns a deck into its served pages in one pass over a normalised copy or the deck itself. Facts
 * that span pages are gathered first: page ids, repeated tile ids, pinned tiles and the tiles to
 * withhold. Each page is then compiled with those facts in serving order, giving a compiled page
 * and a matching entry for the pages document. The choice of the opening page comes last, because
 * it depends on which pages compiled and which stand in the strip.
 */
#include "pages/serve.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "deck/flows.hpp"
#include "engine/verbs.hpp"
#include "pages/build.hpp"
#include "pages/persona.hpp"

namespace morvik {

namespace {

bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// The ids of the catalogue's voices that cannot be used now.
std::unordered_set<std::string> unusable_voices(const PersonaSnapshot& snapshot) {
    // Stays empty without a catalogue or a voice list, and an empty set withholds no tile: a
    // missing catalogue does not make every voice count as unusable.
    std::unordered_set<std::string> out;
    if (!snapshot.catalog) return out;
    const Json* voices = json_member(*snapshot.catalog, "voices");
    if (!voices || !voices->is_array()) return out;
    for (const Json& v : *voices)
        if (voice_paused(v))
            if (const std::string* id = json_member_str(v, "id")) out.insert(*id);
    return out;
}

bool is_voice_action(const Json& action, const Json& settings, const std::unordered_set<std::string>& voices) {
    const std::string* voice = json_member_str(settings, "voice");
    return action.is_string() && settings.is_object() && voice && voices.contains(*voice) &&
           (action == "morvik.persona.set_voice" || action == "morvik.persona.toggle");
}

// Whether the value holds, at any depth, a persona action naming one of the
// voices. Walked with a stack of its own: held values may nest up to the
// JSON limit.
bool value_names_voice(const Json& value, const std::unordered_set<std::string>& voices) {
    // The pointers stay valid because the value is not changed during the walk.
    std::vector<const Json*> stack{&value};
    while (!stack.empty()) {
        const Json* v = stack.back();
        stack.pop_back();
        if (v->is_object()) {
            const Json* action = json_member(*v, "action");
            const Json* settings = json_member(*v, "settings");
            // The object itself is tested before its members go on the stack, so an action wrapped
            // inside another action's settings is still found when its own turn comes.
            if (action && settings && is_voice_action(*action, *settings, voices)) return true;
            for (const auto& [k, member] : v->items()) stack.push_back(&member);
        } else if (v->is_array()) {
            for (const Json& el : *v) stack.push_back(&el);
        }
    }
    return false;
}

// The tile's trigger lists name an unusable voice: each action as an object
// ("action", "settings", "v" and its kept members), tested itself and then
// through its settings and kept members.
bool tile_names_voice(const Control& tile, const std::unordered_set<std::string>& voices) {
    for (const auto& [trigger, actions] : tile.triggers) {
        for (const deck::Action& a : actions) {
            // The action's name is kept beside its settings, not inside them, so walking the
            // settings alone would miss this pair. The two walks below then find actions nested
            // deeper.
            if (a.settings.is_object() && is_voice_action(Json(a.action), a.settings, voices)) return true;
            if (value_names_voice(a.settings, voices)) return true;
            for (const auto& [k, member] : a.extra)
                if (value_names_voice(member, voices)) return true;
        }
    }
    return false;
}

// A page that follows apps needs one of its apps in front, whatever its kind. After that a custom
// page stands in the strip regardless of the engine, while the other kinds also need the engine to
// have been seen.
bool in_strip(const Page& page, const PersonaSnapshot& snapshot) {
    if (!page.strip) return false;
    if (page_app_only(page)) {
        if (!snapshot.front_app) return false;
        const auto apps = page_apps(page);
        if (std::find(apps.begin(), apps.end(), *snapshot.front_app) == apps.end()) return false;
    }
    if (page.kind == "custom") return true;
    return snapshot.engine_seen;
}

// Kinds that share a rank keep their document order, since the caller sorts stably.
int kind_order(std::string_view kind) {
    if (kind == "mixer") return 0;
    if (kind == "persona") return 1;
    return 2;
}

}  // namespace

// An entry may be a plain string or an object with a string "id"; other entries are skipped. Order
// and duplicates are kept, which suits the membership and emptiness tests made on the result.
std::vector<std::string> page_apps(const Page& page) {
    std::vector<std::string> apps;
    const Json* list = json_member(page.settings, "apps");
    if (!list || !list->is_array()) return apps;
    for (const Json& el : *list) {
        const std::string* text = el.is_string() ? &el.get_ref<const std::string&>() : json_member_str(el, "id");
        if (!text) continue;
        if (std::string name = app_name_of_path(*text); !name.empty()) apps.push_back(std::move(name));
    }
    return apps;
}

// An "app_only" page whose list yields no usable app counts as an ordinary page; otherwise no
// front app could ever bring it into the strip.
bool page_app_only(const Page& page) {
    return is_true(json_member(page.settings, "app_only")) && !page_apps(page).empty();
}

// "pinned" has to be the boolean true, but for the other two members mere presence is enough:
// "in_drawer" set to false still stops the pinning.
bool tile_is_pinned(const Control& tile) {
    auto pinned = tile.extra.find("pinned");
    return pinned != tile.extra.end() && is_true(&pinned->second) && !tile.extra.contains("in_drawer") &&
           !tile.extra.contains("opens");
}

namespace {

// `owned`: whether `deck` owns what it points to (else it borrows the
// caller's deck for the call).
ServedPages serve_normalised(const std::shared_ptr<const Deck>& deck, bool owned, const PersonaSnapshot& snapshot) {
    const std::vector<Page>& pages = deck->pages;
    // Left null for a borrowed deck: that pointer keeps nothing alive, so a compiled page that
    // held on to it would dangle once the caller's deck is gone.
    std::shared_ptr<const void> owner;
    if (owned) owner = deck;

    PageIdSet page_ids;
    for (const Page& p : pages) page_ids.insert(p.page_id);
    const RepeatedTiles repeated = find_repeated_tile_ids(pages);
    // Static because the lambda below returns a reference to it for pages without repeats.
    static const std::set<std::size_t> kNone;
    auto repeated_of = [&](std::size_t position) -> const std::set<std::size_t>& {
        auto it = repeated.find(position);
        return it == repeated.end() ? kNone : it->second;
    };

    // A tile left out for its repeated id is never pinned onto other pages,
    // where its copy would bring a second tile of that id.
    std::vector<PinnedTile> pinned;
    // Pinned tiles are collected from the whole deck before any page is compiled, because a page
    // early in the order can receive a tile from a later one.
    for (std::size_t p = 0; p < pages.size(); ++p) {
        if (pages[p].kind != "custom") continue;
        const auto& left_out = repeated_of(p);
        for (std::size_t t = 0; t < pages[p].tiles.size(); ++t)
            if (tile_is_pinned(pages[p].tiles[t]) && !left_out.contains(t)) pinned.emplace_back(p, pages[p].tiles[t]);
    }

    // Collected by tile id, not by page and position, so a pinned tile is also recognised where it
    // is copied onto other pages.
    TileIdSet hidden_tiles;
    if (const auto voices = unusable_voices(snapshot); !voices.empty()) {
        for (const Page& p : pages)
            for (const Control& t : p.tiles)
                if (tile_names_voice(t, voices)) hidden_tiles.insert(t.id);
    }

    const Json* look = nullptr;
    if (auto it = deck->extra.find("look"); it != deck->extra.end()) look = &it->second;

    // Positions are sorted instead of pages because the repeated ids and the pinned tiles refer to
    // document positions. For kinds custom, persona, mixer, custom the order becomes 2, 1, 0, 3.
    std::vector<std::size_t> order(pages.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return kind_order(pages[a].kind) < kind_order(pages[b].kind); });

    std::vector<std::shared_ptr<const CompiledPage>> served;
    std::vector<ServedPage> entries;
    std::vector<std::pair<std::string, std::string>> hidden_refusals;
    served.reserve(pages.size());
    entries.reserve(pages.size());
    static const TileIdSet kNoneHidden;
    // The same few feedback texts stand on many tiles of many pages.
    FeedbackCompileCache feedback;

    for (std::size_t position : order) {
        const Page& page = pages[position];
        const auto& page_repeated = repeated_of(position);

        // Looks at the page's own tiles, not at those pinned onto it: a withheld pinned tile gets
        // its refusal from the page that holds it.
        const bool holds_hidden = !hidden_tiles.empty() &&
                                  std::any_of(page.tiles.begin(), page.tiles.end(),
                                              [&](const Control& t) { return hidden_tiles.contains(t.id); });
        if (holds_hidden) {
            // A first build with nothing hidden, made for its why texts alone. The build that is
            // served leaves the withheld tiles out, so their texts have to be picked up here.
            if (auto whole = build_page_lending(page, position, pinned, page_ids, page_repeated, snapshot, kNoneHidden,
                                                look, owner, &feedback)) {
                for (const auto& [id, text] : whole->why)
                    if (hidden_tiles.contains(id)) hidden_refusals.emplace_back(id, text);
            }
        }

        auto compiled =
            build_page_lending(page, position, pinned, page_ids, page_repeated, snapshot, hidden_tiles, look, owner,
                               &feedback);
        // Skipping here, before either list grows, keeps `entries` and `served` the same length,
        // and the indices below rely on that.
        if (!compiled) {
            logf("pages", "page '{}' not served: this PC does not know pages of kind {}", log_escape(page.page_id),
                 debug_quote(page.kind));
            continue;
        }
        // The entry is made first, since the next line moves the compiled page away.
        entries.push_back(ServedPage::of(page, *compiled, in_strip(page, snapshot)));
        served.push_back(std::move(compiled));
    }

    // The deck's own choice wins if that page was served, even when it is not in the strip.
    // Otherwise the first strip page opens, and with an empty strip the first served page.
    std::optional<std::size_t> open;
    if (deck->open) {
        for (std::size_t i = 0; i < served.size() && !open; ++i)
            if (served[i]->page_id == *deck->open) open = i;
    }
    if (!open)
        for (std::size_t i = 0; i < entries.size() && !open; ++i)
            if (entries[i].strip) open = i;

    return served_pages_make(std::move(served), entries, open.value_or(0), std::move(hidden_refusals));
}

}  // namespace

ServedPages serve_pages(const Deck& original, const PersonaSnapshot& snapshot) {
    // Borrowed, and copied only when a flow has to be inlined.
    const std::shared_ptr<const Deck> borrowed(std::shared_ptr<void>(), &original);
    // Gives back the same pointer when there is nothing to inline, so a different pointer means a
    // new deck that owns itself. That comparison decides below whether the pages may share it.
    const std::shared_ptr<const Deck> deck = flows_normalise(borrowed);
    return serve_normalised(deck, deck != borrowed, snapshot);
}

ServedPages serve_pages(const std::shared_ptr<const Deck>& deck, const PersonaSnapshot& snapshot) {
    // Both the caller's deck and an inlined one are held by an owning pointer here, so the pages
    // may share either.
    return serve_normalised(flows_normalise(deck), true, snapshot);
}

Json served_texts_map(const ServedPages& served) {
    Json out = Json::object();
    for (const auto& page : served.pages)
        if (page)
            for (const auto& [id, text] : page->why) out[id] = text;
    // Written last so that a withheld tile's refusal replaces a text the same id got from a served
    // page.
    for (const auto& [id, text] : served.hidden_refusals) out[id] = text;
    return out;
}

}  // namespace morvik
