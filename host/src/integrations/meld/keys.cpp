/*
 * Takes Meld's session value from raw JSON to what the surfaces see. meld_model_apply drives it:
 * meld_model_read sorts the items by type into lists, orders and cuts them and gives each item its
 * key segment. publish_kind then writes names and flags under those segments, and the segments it
 * returns tell the pruning which keys stay. The lists hold no flags, so these are read from the
 * same model the lists came from. The handle's lists are replaced last.
 */
#include "integrations/meld/keys.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <set>

#include "core/json_peer.hpp"
#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/common/outside_name.hpp"
#include "integrations/common/prune.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/meld/webchannel.hpp"

namespace morvik {

namespace {

// The largest value, so the ascending sorts put such items at the end without a case of their own.
constexpr int64_t kNoIndex = std::numeric_limits<int64_t>::max();

// Items without an index, or with one too big to compare, sort last.
int64_t sort_index(const Json& item) {
    const Json* index = json_member(item, "index");
    if (!index) return kNoIndex;
    if (auto v = json_whole_int(*index)) return *v;
    return kNoIndex;
}

// A missing or non-text member gives empty text, which as a type matches none of the four kinds,
// so the item is passed over.
std::string trimmed_text(const Json& item, std::string_view member) {
    const std::string* s = json_member_str(item, member);
    return s ? std::string(trim_space(*s)) : std::string();
}

// Absent, null or non-boolean counts as false; the type is tested first because reading a bool
// from another type throws.
bool flag(const Json& item, std::string_view member) {
    const Json* v = json_member(item, member);
    return v && v->is_boolean() && v->get<bool>();
}

// Capped, then each item's key segment among the list: ids that differ only
// in case or in "-" and "_" get keys of their own.
template <class T>
void cap(std::vector<T>& list, std::string kind) {
    // The tail is dropped before segments are made, so the list must come in already sorted: of
    // 450 scenes the first 400 stay, and only their ids take part in the segments.
    if (list.size() > kMeldListMax) list.resize(kMeldListMax);
    const KeySegments segments(std::move(kind), list, [](const T& e) -> const std::string& { return e.id; });
    for (T& e : list) e.key = segments.of(e.id);
}

// A flag key of a kind ("live") and the item member it shows ("current").
struct FlagKey {
    std::string_view suffix;
    std::string_view member;
};
constexpr std::array<FlagKey, 2> kSceneFlags{{{"live", "current"}, {"staged", "staged"}}};
constexpr std::array<FlagKey, 1> kLayerFlags{{{"visible", "visible"}}};
constexpr std::array<FlagKey, 1> kEffectFlags{{{"on", "enabled"}}};
constexpr std::array<FlagKey, 2> kTrackFlags{{{"muted", "muted"}, {"monitoring", "monitoring"}}};

// The result refers into the model, or to a static null value for an id that is not there, so it
// must not be kept longer than the model.
const Json& item_of(const Json& items, const std::string& id) {
    static const Json none;
    auto it = items.find(id);
    return it == items.end() ? none : *it;
}

void publish(SharedState& state, std::string_view kind, const std::string& slug_id, std::string_view suffix,
             Json value) {
    // Kind "scene", segment "a1" and suffix "live" give "meld.scene.a1.live"; the prefixes pruned
    // in meld_model_apply must keep to this form.
    std::string key = "meld.";
    key += kind;
    key += '.';
    key += slug_id;
    key += '.';
    key += suffix;
    state_publish_locked(state, key, std::move(value));
}

using Slugs = std::set<std::string, std::less<>>;

// Publishes each listed item's name and flags; gives the slugs published.
template <class T, size_t N>
Slugs publish_kind(SharedState& state, const Json& items, std::string_view kind, const std::vector<T>& list,
                   const std::array<FlagKey, N>& flags) {
    Slugs current;
    for (const T& e : list) {
        const Json& item = item_of(items, e.id);
        const std::string& sl = e.key;
        publish(state, kind, sl, "name", e.name);
        for (const FlagKey& f : flags) publish(state, kind, sl, f.suffix, flag(item, f.member));
        current.insert(sl);
    }
    return current;
}

}  // namespace

std::string meld_item_name(const Json& item, std::string_view fallback) {
    if (const std::string* s = json_member_str(item, "name")) {
        // The outer trim works on what outside_name gives back, so a name that ends up as nothing
        // but space still falls through to the fallback.
        std::string name(trim_space(outside_name(trim_space(*s))));
        if (!name.empty()) return name;
    }
    return std::string(fallback);
}

MeldLists meld_model_read(const Json& model) {
    MeldLists out;
    const Json* items = json_member(model, "items");
    // Four empty lists are a valid result: meld_model_apply then publishes nothing and retires the
    // keys of every item.
    if (!items || !items->is_object()) return out;

    struct Indexed {
        int64_t index;
        size_t walk;
    };
    std::vector<std::pair<MeldScene, Indexed>> scenes;
    std::vector<std::pair<MeldLayer, Indexed>> layers;
    size_t walked = 0;
    // Skipped members count towards the limit too, so it bounds the work and not the number of
    // items found.
    for (auto it = items->begin(); it != items->end() && walked < kMeldItemsWalked; ++it, ++walked) {
        const std::string& id = it.key();
        if (!meld_id_ok(id)) continue;
        const Json& item = it.value();
        std::string parent = trimmed_text(item, "parent");
        std::string type = trimmed_text(item, "type");
        if (type == "effect") {
            if (meld_id_ok(parent)) out.effects.push_back({id, meld_item_name(item, "Effect"), std::move(parent)});
        } else if (type == "scene") {
            scenes.push_back({{id, meld_item_name(item, "Scene")}, {sort_index(item), walked}});
        } else if (type == "layer") {
            if (meld_id_ok(parent))
                layers.push_back({{id, meld_item_name(item, "Layer"), std::move(parent)}, {sort_index(item), walked}});
        } else if (type == "track") {
            std::optional<std::string> p;
            // Unlike a layer or an effect, a track whose parent is not an acceptable id stays in
            // the list, only without a parent.
            if (meld_id_ok(parent)) p = std::move(parent);
            out.tracks.push_back({id, meld_item_name(item, "Audio"), std::move(p)});
        }
    }

    // Equal indexes fall back to the id: B and A both at 2 and C without an index come out as A,
    // B, C.
    std::stable_sort(scenes.begin(), scenes.end(), [](const auto& a, const auto& b) {
        if (a.second.index != b.second.index) return a.second.index < b.second.index;
        return a.first.id < b.first.id;
    });
    // A layer's place follows its scene's place among all the scenes.
    std::map<std::string, size_t, std::less<>> scene_pos;
    // Places are taken before the scenes are capped, so a layer is still ordered by a scene that
    // the cap later drops.
    for (size_t i = 0; i < scenes.size(); ++i) scene_pos.emplace(scenes[i].first.id, i);
    auto pos_of = [&](const std::string& scene) {
        auto it = scene_pos.find(scene);
        // A layer whose parent is not among the scenes goes after all the layers that have one.
        return it == scene_pos.end() ? std::numeric_limits<size_t>::max() : it->second;
    };
    // The scene's place outranks the layer's own index: index 9 in the first scene comes before
    // index 0 in the second. Equal indexes within a scene keep the order they were walked in.
    std::stable_sort(layers.begin(), layers.end(), [&](const auto& a, const auto& b) {
        size_t pa = pos_of(a.first.parent), pb = pos_of(b.first.parent);
        if (pa != pb) return pa < pb;
        return a.second.index < b.second.index;
    });
    std::stable_sort(out.effects.begin(), out.effects.end(),
                     [](const MeldEffect& a, const MeldEffect& b) { return a.name < b.name; });
    // Tracks without a parent come first, then those with one, each group by name.
    std::stable_sort(out.tracks.begin(), out.tracks.end(), [](const MeldTrack& a, const MeldTrack& b) {
        if (a.parent.has_value() != b.parent.has_value()) return !a.parent.has_value();
        return a.name < b.name;
    });

    for (auto& s : scenes) out.scenes.push_back(std::move(s.first));
    for (auto& l : layers) out.layers.push_back(std::move(l.first));
    cap(out.scenes, "meld.scene");
    cap(out.layers, "meld.layer");
    cap(out.effects, "meld.effect");
    cap(out.tracks, "meld.track");
    return out;
}

void meld_model_apply(MeldHandle& handle, const Json& model) {
    MeldLists lists = meld_model_read(model);
    static const Json no_items = Json::object();
    const Json* found = json_member(model, "items");
    // The same test as in meld_model_read, so whenever the lists have entries these are the items
    // they were read from.
    const Json& items = found && found->is_object() ? *found : no_items;
    SharedState& state = *handle.state;

    auto scenes = publish_kind(state, items, "scene", lists.scenes, kSceneFlags);
    auto layers = publish_kind(state, items, "layer", lists.layers, kLayerFlags);
    auto effects = publish_kind(state, items, "effect", lists.effects, kEffectFlags);
    auto tracks = publish_kind(state, items, "track", lists.tracks, kTrackFlags);
    // Every key of an item that went (its level too) leaves the state once
    // the surfaces have had its null.
    state.with([&](StateTree& t) {
        // The sets must come from the publishing just done: a segment missing from its set is
        // treated as an item that went.
        prune_vanished(t, "meld.scene.", scenes);
        prune_vanished(t, "meld.layer.", layers);
        prune_vanished(t, "meld.effect.", effects);
        prune_vanished(t, "meld.track.", tracks);
    });

    handle.lists.set(std::move(lists));
}

MeldLists meld_lists(MeldHandle& handle) { return handle.lists.copy(); }

}  // namespace morvik
