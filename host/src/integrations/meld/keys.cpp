#include "integrations/meld/keys.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/meld/webchannel.hpp"

namespace morvik {

namespace {

constexpr int64_t kNoIndex = std::numeric_limits<int64_t>::max();

// Items without an index, or with one too big to compare, sort last.
int64_t sort_index(const Json& item) {
    const Json* index = json_member(item, "index");
    if (!index || !index->is_number_integer()) return kNoIndex;
    if (auto v = json_as_int(*index)) return *v;
    return kNoIndex;
}

std::string trimmed_text(const Json& item, std::string_view member) {
    const std::string* s = json_member_str(item, member);
    return s ? std::string(trim_space(*s)) : std::string();
}

bool flag(const Json& item, std::string_view member) {
    const Json* v = json_member(item, member);
    return v && v->is_boolean() && v->get<bool>();
}

template <class T>
void cap(std::vector<T>& list) {
    if (list.size() > kMeldListMax) list.resize(kMeldListMax);
}

constexpr std::array<std::string_view, 2> kSceneFlags{"live", "staged"};
constexpr std::array<std::string_view, 1> kLayerFlags{"visible"};
constexpr std::array<std::string_view, 1> kEffectFlags{"on"};
constexpr std::array<std::string_view, 2> kTrackFlags{"muted", "monitoring"};

const Json& item_of(const Json& items, const std::string& id) {
    static const Json none;
    auto it = items.find(id);
    return it == items.end() ? none : *it;
}

void publish(SharedState& state, std::string_view kind, const std::string& slug_id, std::string_view suffix,
             Json value) {
    std::string key = "meld.";
    key += kind;
    key += '.';
    key += slug_id;
    key += '.';
    key += suffix;
    state_publish_locked(state, key, std::move(value));
}

template <class T>
std::set<std::string> slugs_of(const std::vector<T>& list) {
    std::set<std::string> out;
    for (const auto& e : list) out.insert(slug(e.id));
    return out;
}

}  // namespace

std::string meld_item_name(const Json& item, std::string_view fallback) {
    if (const std::string* s = json_member_str(item, "name")) {
        std::string_view name = take_chars(trim_space(*s), 64);
        if (!name.empty()) return std::string(name);
    }
    return std::string(fallback);
}

MeldLists meld_model_read(const Json& model) {
    MeldLists out;
    const Json* items = json_member(model, "items");
    if (!items || !items->is_object()) return out;

    struct Indexed {
        int64_t index;
        size_t walk;
    };
    std::vector<std::pair<MeldScene, Indexed>> scenes;
    std::vector<std::pair<MeldLayer, Indexed>> layers;
    size_t walked = 0;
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
            if (meld_id_ok(parent)) p = std::move(parent);
            out.tracks.push_back({id, meld_item_name(item, "Audio"), std::move(p)});
        }
    }

    std::stable_sort(scenes.begin(), scenes.end(), [](const auto& a, const auto& b) {
        if (a.second.index != b.second.index) return a.second.index < b.second.index;
        return a.first.id < b.first.id;
    });
    // A layer's place follows its scene's place among all the scenes.
    std::map<std::string, size_t, std::less<>> scene_pos;
    for (size_t i = 0; i < scenes.size(); ++i) scene_pos.emplace(scenes[i].first.id, i);
    auto pos_of = [&](const std::string& scene) {
        auto it = scene_pos.find(scene);
        return it == scene_pos.end() ? std::numeric_limits<size_t>::max() : it->second;
    };
    std::stable_sort(layers.begin(), layers.end(), [&](const auto& a, const auto& b) {
        size_t pa = pos_of(a.first.parent), pb = pos_of(b.first.parent);
        if (pa != pb) return pa < pb;
        return a.second.index < b.second.index;
    });
    std::stable_sort(out.effects.begin(), out.effects.end(),
                     [](const MeldEffect& a, const MeldEffect& b) { return a.name < b.name; });
    std::stable_sort(out.tracks.begin(), out.tracks.end(), [](const MeldTrack& a, const MeldTrack& b) {
        if (a.parent.has_value() != b.parent.has_value()) return !a.parent.has_value();
        return a.name < b.name;
    });

    for (auto& s : scenes) out.scenes.push_back(std::move(s.first));
    for (auto& l : layers) out.layers.push_back(std::move(l.first));
    cap(out.scenes);
    cap(out.layers);
    cap(out.effects);
    cap(out.tracks);
    return out;
}

void meld_model_apply(MeldHandle& handle, const Json& model) {
    MeldLists lists = meld_model_read(model);
    static const Json no_items = Json::object();
    const Json* found = json_member(model, "items");
    const Json& items = found && found->is_object() ? *found : no_items;
    SharedState& state = *handle.state;

    for (const auto& s : lists.scenes) {
        const Json& item = item_of(items, s.id);
        std::string sl = slug(s.id);
        publish(state, "scene", sl, "name", s.name);
        publish(state, "scene", sl, "live", flag(item, "current"));
        publish(state, "scene", sl, "staged", flag(item, "staged"));
    }
    for (const auto& l : lists.layers) {
        std::string sl = slug(l.id);
        publish(state, "layer", sl, "name", l.name);
        publish(state, "layer", sl, "visible", flag(item_of(items, l.id), "visible"));
    }
    for (const auto& e : lists.effects) {
        std::string sl = slug(e.id);
        publish(state, "effect", sl, "name", e.name);
        publish(state, "effect", sl, "on", flag(item_of(items, e.id), "enabled"));
    }
    for (const auto& t : lists.tracks) {
        const Json& item = item_of(items, t.id);
        std::string sl = slug(t.id);
        publish(state, "track", sl, "name", t.name);
        publish(state, "track", sl, "muted", flag(item, "muted"));
        publish(state, "track", sl, "monitoring", flag(item, "monitoring"));
    }

    meld_stale_keys_clear(state, "meld.scene.", slugs_of(lists.scenes), kSceneFlags);
    meld_stale_keys_clear(state, "meld.layer.", slugs_of(lists.layers), kLayerFlags);
    meld_stale_keys_clear(state, "meld.effect.", slugs_of(lists.effects), kEffectFlags);
    meld_stale_keys_clear(state, "meld.track.", slugs_of(lists.tracks), kTrackFlags);

    handle.lists.set(std::move(lists));
}

MeldLists meld_lists(MeldHandle& handle) { return handle.lists.copy(); }

void meld_stale_keys_clear(SharedState& state, std::string_view prefix, const std::set<std::string>& current,
                           std::span<const std::string_view> flags) {
    constexpr std::string_view kName = ".name";
    state.with([&](StateTree& t) {
        for (const std::string& key : state_keys_with_prefix(t, prefix)) {
            std::string_view k = key;
            if (k.size() < prefix.size() + kName.size() || !k.ends_with(kName)) continue;
            std::string slug_id(k.substr(prefix.size(), k.size() - prefix.size() - kName.size()));
            if (current.contains(slug_id)) continue;
            const Json* value = state_get(t, key);
            if (!value || value->is_null()) continue;
            state_publish(t, key, nullptr);
            for (std::string_view suffix : flags) {
                std::string flag_key(prefix);
                flag_key += slug_id;
                flag_key += '.';
                flag_key += suffix;
                state_publish(t, flag_key, false);
            }
        }
    });
}

}  // namespace morvik
