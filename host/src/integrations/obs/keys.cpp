#include "integrations/obs/keys.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/common/outside_name.hpp"
#include "integrations/common/prune.hpp"
#include "integrations/obs/requests.hpp"

namespace morvik {

namespace {

bool flag_of(const Json& obj, std::string_view key) {
    const Json* v = obj.is_object() ? json_member(obj, key) : nullptr;
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> text_of(const Json& obj, std::string_view key) {
    const std::string* v = obj.is_object() ? json_member_str(obj, key) : nullptr;
    if (!v) return std::nullopt;
    return *v;
}

// Whether a verb can name the item to OBS: no verb sends a name of more than
// `obs::kNameMost` characters. Only such names are listed, kept whole: an
// item no button can reach needs no keys of its own, and the lists stay
// bounded whatever the names OBS sends.
bool addressable(std::string_view name) {
    return char_count(take_chars(name, obs::kNameMost + 1)) <= obs::kNameMost;
}

// The names of the first `most` entries of `list`, whole and in order: the
// text member `key` of each object, or with no key each text itself, when a
// verb can name it. `more` tells whether the list held further entries.
// Entries count whether they name anything or not, so the cap counts what
// OBS listed and the reader, which keeps `most` entries and one more, sees
// the same list.
std::vector<std::string> names_in(const Json& list, std::string_view key, std::size_t most, bool& more) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    more = list.size() > most;
    for (std::size_t i = 0; i < list.size() && i < most; ++i) {
        const Json& e = list[i];
        const std::string* name = key.empty() ? (e.is_string() ? &e.get_ref<const std::string&>() : nullptr)
                                              : (e.is_object() ? json_member_str(e, key) : nullptr);
        if (name && addressable(*name)) out.push_back(*name);
    }
    return out;
}

// An OBS name as a key shows it: OBS bounds none, and a name of megabytes
// would otherwise go to every surface that shows it. The host keeps the
// whole name to address the item and to make its key segment.
std::string shown(std::string_view name) { return std::string(outside_name(name)); }

const Json& member_or_null(const Json& obj, std::string_view key) {
    static const Json null_value;
    const Json* v = obj.is_object() ? json_member(obj, key) : nullptr;
    return v ? *v : null_value;
}

std::string key_of(std::string_view prefix, std::string_view segment, std::string_view suffix) {
    return std::string(prefix).append(segment).append(".").append(suffix);
}

// The one text of a (source, filter) pair that its key segment is made of.
// "<source>::<filter>" when that text holds "::" only between the two, as
// filters were always keyed; a pair that could be read two ways ("Cam::Main"
// and "Blur", "Cam" and "Main::Blur") instead ends in "::" and the source's
// length in bytes, which tells where the source ends. Such a text holds "::"
// twice or more, so it never meets a pair's plain text, which holds it once.
std::string filter_join(std::string_view source, std::string_view filter) {
    std::string joined = std::string(source).append("::").append(filter);
    if (joined.find("::") == source.size() && joined.find("::", source.size() + 1) == std::string::npos)
        return joined;
    return joined.append("::").append(std::to_string(source.size()));
}

void publish(StateTree& t, std::string_view key, Json v) { state_publish_obs(t, key, std::move(v)); }

// The list kept under `prefix` ("obs.scene.", "obs.input.", …); none for
// another prefix.
obs::Listed* listed_of(obs::Lists& l, std::string_view prefix) {
    if (prefix == "obs.scene.") return &l.scenes;
    if (prefix == "obs.input.") return &l.inputs;
    if (prefix == "obs.profile.") return &l.profiles;
    if (prefix == "obs.collection.") return &l.collections;
    if (prefix == "obs.transition.") return &l.transitions;
    return nullptr;
}

// One log line per connection and list when a cap leaves items out.
void cap_bit(ObsHandle& h, std::string_view what, std::size_t kept) {
    {
        std::lock_guard lk(h.lists_mu);
        if (!h.lists.capped.emplace(what).second) return;
    }
    logf("obs", "OBS listed more {} than the {} Morvik Deck keeps; the rest are left out", what, kept);
}

// Remembers what was listed and is gone, for the verbs; a set that reaches
// its cap starts again, so a peer renaming without end cannot grow it.
void gone_add(std::unordered_set<std::string>& gone, const std::string& item, std::size_t cap) {
    if (gone.size() >= cap) gone.clear();
    gone.insert(item);
}

// A filter that leaves: its keys retired, it is remembered as gone. Under
// `lists_mu`, with the tree held.
void filter_retire(obs::Lists& l, StateTree& t, const std::string& joined) {
    state_retire_prefix(t, "obs.filter." + l.filter_names.of(joined) + ".");
    gone_add(l.filters_gone, joined, obs::kFiltersMost);
    l.filter_names.remove(joined);
}

// A source's filters leave with the source.
void filters_forget(obs::Lists& l, StateTree& t, const std::string& source) {
    auto it = l.filters.find(source);
    if (it == l.filters.end()) return;
    for (const std::string& name : it->second) filter_retire(l, t, filter_join(source, name));
    l.filter_count -= it->second.size();
    l.filters.erase(it);
}

constexpr std::string_view kMuteId = "init:mute:";
constexpr std::string_view kMediaId = "init:media:";
constexpr std::string_view kFiltersId = "init:filters:";

// The list's names become the listed ones; the items gone leave the state.
// Gives the key segment of each name, in the list's order. Scenes and inputs
// are the sources whose filters are asked for: a source no longer listed as
// either takes its filters with it.
std::vector<std::string> list_replace(ObsHandle& h, std::string_view prefix, const std::vector<std::string>& names) {
    // The kind is the prefix without its last ".".
    const KeySegments segments(std::string(prefix.substr(0, prefix.size() - 1)), names);
    std::vector<std::string> of;
    of.reserve(names.size());
    std::unordered_map<std::string, std::string> now;
    std::set<std::string, std::less<>> kept;
    for (const std::string& n : names) {
        of.push_back(segments.of(n));
        kept.insert(of.back());
        now.emplace(n, of.back());
    }
    std::lock_guard lk(h.lists_mu);
    obs::Lists& l = h.lists;
    obs::Listed* group = listed_of(l, prefix);
    for (const auto& [n, segment] : group->listed)
        if (!now.contains(n)) gone_add(group->gone, n, obs::kListMost);
    for (const auto& [n, segment] : now) group->gone.erase(n);
    group->listed = std::move(now);
    // A live or preview scene that is gone has no keys left to turn off.
    if (prefix == "obs.scene.") {
        if (!kept.contains(l.live)) l.live.clear();
        if (!kept.contains(l.preview)) l.preview.clear();
    }
    h.state->with([&](StateTree& t) {
        prune_vanished(t, prefix, kept);
        if (prefix != "obs.scene." && prefix != "obs.input.") return;
        // The sources are the names both lists hold now: one of the two just
        // changed.
        std::unordered_set<std::string> sources;
        for (const obs::Listed* side : {&l.scenes, &l.inputs})
            for (const auto& [n, segment] : side->listed) sources.insert(n);
        std::vector<std::string> gone;
        for (const auto& [source, ids] : l.filters)
            if (!sources.contains(source)) gone.push_back(source);
        for (const std::string& source : gone) filters_forget(l, t, source);
        // Requests about a source no longer listed are not waited for: a
        // peer that renames its sources without answering them would
        // otherwise leave one entry per name it ever listed.
        h.asked.forget_if([&](std::string_view key) {
            if (key.starts_with(kFiltersId)) return !sources.contains(std::string(key.substr(kFiltersId.size())));
            for (const std::string_view item : {kMuteId, kMediaId})
                if (key.starts_with(item)) return !l.inputs.listed.contains(std::string(key.substr(item.size())));
            return false;
        });
        l.sources = std::move(sources);
    });
    return of;
}

// The key "<prefix><segment>.<suffix>" of a listed item; none for a name
// the list does not hold.
std::optional<std::string> listed_key(ObsHandle& h, std::string_view prefix, std::string_view name,
                                      std::string_view suffix) {
    std::lock_guard lk(h.lists_mu);
    const obs::Listed* group = listed_of(h.lists, prefix);
    if (!group) return std::nullopt;
    auto it = group->listed.find(std::string(name));
    if (it == group->listed.end()) return std::nullopt;
    return key_of(prefix, it->second, suffix);
}

// Sends a request of the host's own unless the same one still waits for its
// reply; then it is marked to be asked once more when that reply comes.
// `key` is the request type for a list, the id for a per-item request.
void ask(ObsHandle& h, WsOutSender& out, std::string_view type, const std::string& key, const std::string& id,
         const Json& data) {
    if (h.asked.ask(key, id)) obs_send_with_id(out, type, id, data);
}

void ask_list(ObsHandle& h, WsOutSender& out, std::string_view type) {
    std::string id = fmt::format("init:{}:{}", type, h.request_counter.fetch_add(1));
    ask(h, out, type, std::string(type), id, Json::object());
}

void ask_item(ObsHandle& h, WsOutSender& out, std::string_view type, std::string_view prefix, std::string_view name) {
    std::string id = std::string(prefix).append(name);
    const std::string_view member = prefix == kFiltersId ? "sourceName" : "inputName";
    Json data{{std::string(member), std::string(name)}};
    ask(h, out, type, id, id, data);
}

// The reply's request, as the host sent it: false for a reply to a request
// it never sent or no longer waits for. A request marked to be asked again
// goes out once more.
bool answered(ObsHandle& h, WsOutSender& out, std::string_view type, const std::string& id) {
    const std::string_view item_prefix = type == "GetInputMute"          ? kMuteId
                                         : type == "GetMediaInputStatus" ? kMediaId
                                         : type == "GetSourceFilterList" ? kFiltersId
                                                                         : std::string_view();
    const bool per_item = !item_prefix.empty();
    if (per_item && !id.starts_with(item_prefix)) return false;
    const AskedRequests::Answer got = h.asked.answer(per_item ? std::string_view(id) : type, id);
    if (got == AskedRequests::Answer::unasked) return false;
    if (got == AskedRequests::Answer::answered) return true;
    if (per_item) ask_item(h, out, type, item_prefix, std::string_view(id).substr(item_prefix.size()));
    else ask_list(h, out, type);
    return true;
}

void scene_list(ObsHandle& h, WsOutSender& out, const Json& data) {
    bool more = false;
    std::vector<std::string> names = names_in(member_or_null(data, "scenes"), "sceneName", obs::kListMost, more);
    if (more) cap_bit(h, "scenes", obs::kListMost);
    std::optional<std::string> current = text_of(data, "currentProgramSceneName");
    const std::vector<std::string> segments = list_replace(h, "obs.scene.", names);
    std::string live;
    h.state->with([&](StateTree& t) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            const bool is_live = current && *current == names[i];
            const std::string& s = segments[i];
            publish(t, "obs.scene." + s + ".name", shown(names[i]));
            publish(t, "obs.scene." + s + ".live", is_live);
            if (is_live) live = s;
        }
        if (current) publish(t, "obs.scene", shown(*current));
    });
    {
        std::lock_guard lk(h.lists_mu);
        h.lists.live = std::move(live);
        if (current) h.lists.program = std::move(*current);
    }
    obs_set_preview(h, text_of(data, "currentPreviewSceneName"));
    for (const std::string& n : names) obs_request_filters(h, out, n);
}

void input_list(ObsHandle& h, WsOutSender& out, const Json& data) {
    const Json& inputs = member_or_null(data, "inputs");
    bool more = false;
    std::vector<std::string> names = names_in(inputs, "inputName", obs::kListMost, more);
    if (more) cap_bit(h, "inputs", obs::kListMost);
    const std::vector<std::string> segments = list_replace(h, "obs.input.", names);
    std::set<std::string, std::less<>> media;
    if (inputs.is_array())
        for (const Json& e : inputs) {
            auto kind = text_of(e, "inputKind");
            auto name = text_of(e, "inputName");
            if (name && kind && (*kind == "vlc_source" || *kind == "ffmpeg_source")) media.insert(*name);
        }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        obs_publish(h, key_of("obs.input.", segments[i], "name"), shown(n));
        ask_item(h, out, "GetInputMute", kMuteId, n);
        if (media.contains(n)) ask_item(h, out, "GetMediaInputStatus", kMediaId, n);
        obs_request_filters(h, out, n);
    }
}

void load_reply(ObsHandle& h, WsOutSender& out, const Json& d) {
    std::optional<std::string> type = text_of(d, "requestType");
    if (!type) return;
    const std::string id = text_of(d, "requestId").value_or("");
    if (!answered(h, out, *type, id)) return;
    const Json& status = member_or_null(d, "requestStatus");
    if (!flag_of(status, "result")) return;
    const Json& data = member_or_null(d, "responseData");
    const bool active = flag_of(data, "outputActive");
    const std::string_view t = *type;
    bool more = false;
    if (t == "GetSceneList") {
        scene_list(h, out, data);
    } else if (t == "GetInputList") {
        input_list(h, out, data);
    } else if (t == "GetInputMute") {
        const std::string_view name = std::string_view(id).substr(kMuteId.size());
        if (auto key = listed_key(h, "obs.input.", name, "muted")) obs_publish(h, *key, flag_of(data, "inputMuted"));
    } else if (t == "GetMediaInputStatus") {
        const std::string_view name = std::string_view(id).substr(kMediaId.size());
        auto state = text_of(data, "mediaState");
        if (auto key = listed_key(h, "obs.input.", name, "playing"))
            obs_publish(h, *key, state && *state == "OBS_MEDIA_STATE_PLAYING");
    } else if (t == "GetSourceFilterList") {
        obs_publish_filters(h, std::string_view(id).substr(kFiltersId.size()), member_or_null(data, "filters"));
    } else if (t == "GetStreamStatus") {
        obs_publish(h, "obs.streaming", active);
    } else if (t == "GetRecordStatus") {
        obs_publish(h, "obs.recording", active);
        obs_publish(h, "obs.record_paused", active && flag_of(data, "outputPaused"));
    } else if (t == "GetReplayBufferStatus") {
        obs_publish(h, "obs.replay", active);
    } else if (t == "GetVirtualCamStatus") {
        obs_publish(h, "obs.virtualcam", active);
    } else if (t == "GetStudioModeEnabled") {
        obs_publish(h, "obs.studio", flag_of(data, "studioModeEnabled"));
    } else if (t == "GetProfileList") {
        auto names = names_in(member_or_null(data, "profiles"), "", obs::kListMost, more);
        if (more) cap_bit(h, "profiles", obs::kListMost);
        obs_publish_list(h, "obs.profile.", names, text_of(data, "currentProfileName"));
    } else if (t == "GetSceneCollectionList") {
        auto names = names_in(member_or_null(data, "sceneCollections"), "", obs::kListMost, more);
        if (more) cap_bit(h, "scene collections", obs::kListMost);
        obs_publish_list(h, "obs.collection.", names, text_of(data, "currentSceneCollectionName"));
    } else if (t == "GetSceneTransitionList") {
        auto names = names_in(member_or_null(data, "transitions"), "transitionName", obs::kListMost, more);
        if (more) cap_bit(h, "transitions", obs::kListMost);
        obs_publish_list(h, "obs.transition.", names, text_of(data, "currentSceneTransitionName"));
    }
}

}  // namespace

std::optional<std::string> obs_listed_key(ObsHandle& h, std::string_view prefix, std::string_view name,
                                          std::string_view suffix) {
    return listed_key(h, prefix, name, suffix);
}

std::optional<std::string> obs_filter_key(ObsHandle& h, std::string_view source, std::string_view filter,
                                          std::string_view suffix) {
    if (!obs_has_filter(h, source, filter)) return std::nullopt;
    std::lock_guard lk(h.lists_mu);
    return key_of("obs.filter.", h.lists.filter_names.of(filter_join(source, filter)), suffix);
}

void obs_asked_reset(ObsHandle& h) {
    h.asked.clear();
    std::lock_guard lk(h.lists_mu);
    h.lists.capped.clear();
}

void obs_ask_list(ObsHandle& h, WsOutSender& out, std::string_view type) { ask_list(h, out, type); }

void obs_request_filters(ObsHandle& h, WsOutSender& out, std::string_view source) {
    ask_item(h, out, "GetSourceFilterList", kFiltersId, source);
}

bool obs_is_source(ObsHandle& h, std::string_view source) {
    std::lock_guard lk(h.lists_mu);
    return h.lists.sources.contains(std::string(source));
}

bool obs_has_filter(ObsHandle& h, std::string_view source, std::string_view filter) {
    std::lock_guard lk(h.lists_mu);
    auto it = h.lists.filters.find(std::string(source));
    if (it == h.lists.filters.end()) return false;
    return std::find(it->second.begin(), it->second.end(), filter) != it->second.end();
}

bool obs_item_gone(ObsHandle& h, std::string_view prefix, std::string_view name) {
    std::lock_guard lk(h.lists_mu);
    const obs::Listed* group = listed_of(h.lists, prefix);
    return group && group->gone.contains(std::string(name));
}

bool obs_filter_gone(ObsHandle& h, std::string_view source, std::string_view filter) {
    std::lock_guard lk(h.lists_mu);
    return h.lists.filters_gone.contains(filter_join(source, filter));
}

void obs_publish_list(ObsHandle& h, std::string_view prefix, const std::vector<std::string>& names,
                      const std::optional<std::string>& current) {
    const std::vector<std::string> segments = list_replace(h, prefix, names);
    h.state->with([&](StateTree& t) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            publish(t, key_of(prefix, segments[i], "name"), shown(names[i]));
            publish(t, key_of(prefix, segments[i], "on"), current && *current == names[i]);
        }
    });
}

namespace {

// The segment of a listed scene, or "" for a name the list does not hold.
std::string scene_segment(const obs::Lists& l, std::string_view name) {
    auto it = l.scenes.listed.find(std::string(name));
    return it == l.scenes.listed.end() ? std::string() : it->second;
}

}  // namespace

void obs_program_scene(ObsHandle& h, std::string_view scene) {
    std::lock_guard lk(h.lists_mu);
    const std::string s = scene_segment(h.lists, scene);
    const std::string name = shown(scene);
    h.state->with([&](StateTree& t) {
        if (!h.lists.live.empty() && h.lists.live != s) publish(t, "obs.scene." + h.lists.live + ".live", false);
        if (!s.empty()) {
            publish(t, "obs.scene." + s + ".name", name);
            publish(t, "obs.scene." + s + ".live", true);
        }
        publish(t, "obs.scene", name);
    });
    h.lists.live = s;
    h.lists.program = scene;
}

void obs_set_preview(ObsHandle& h, const std::optional<std::string>& name) {
    std::lock_guard lk(h.lists_mu);
    const std::string s = name ? scene_segment(h.lists, *name) : std::string();
    h.state->with([&](StateTree& t) {
        if (!h.lists.preview.empty() && h.lists.preview != s)
            publish(t, "obs.scene." + h.lists.preview + ".preview", false);
        if (!s.empty()) publish(t, "obs.scene." + s + ".preview", true);
        publish(t, "obs.preview", name ? shown(*name) : std::string());
    });
    h.lists.preview = s;
}

void obs_publish_filters(ObsHandle& h, std::string_view source_name, const Json& filters) {
    const std::string source(source_name);
    struct Entry {
        std::string joined;
        std::string name;
        bool on;
    };
    std::lock_guard lk(h.lists_mu);
    obs::Lists& l = h.lists;
    if (!l.sources.contains(source)) return;
    auto& names = l.filters[source];
    // This source's room: the cap over all sources, less what the others hold.
    const std::size_t room = obs::kFiltersMost - (l.filter_count - names.size());
    std::vector<Entry> entries;
    bool more = false;
    std::set<std::string, std::less<>> now;
    if (filters.is_array()) {
        // As for the lists, entries count whether they name a filter or not.
        more = filters.size() > room;
        for (std::size_t i = 0; i < filters.size() && i < room; ++i)
            if (auto n = text_of(filters[i], "filterName"); n && addressable(*n)) {
                if (!now.insert(*n).second) continue;
                entries.push_back({filter_join(source, *n), std::move(*n), flag_of(filters[i], "filterEnabled")});
            }
    }
    h.state->with([&](StateTree& t) {
        std::set<std::string, std::less<>> kept;
        for (const Entry& e : entries) kept.insert(e.name);
        for (const std::string& n : names)
            if (!kept.contains(n)) filter_retire(l, t, filter_join(source, n));
        for (const Entry& e : entries) {
            l.filters_gone.erase(e.joined);
            l.filter_names.add(e.joined);
        }
        const std::string source_shown = shown(source);
        for (const Entry& e : entries) {
            std::string base = "obs.filter." + l.filter_names.of(e.joined);
            publish(t, base + ".name", shown(e.name));
            publish(t, base + ".source", source_shown);
            publish(t, base + ".on", e.on);
        }
        l.filter_count -= names.size();
        names.assign(kept.begin(), kept.end());
        l.filter_count += names.size();
    });
    if (more && l.capped.emplace("filters").second)
        logf("obs", "OBS listed more filters than the {} Morvik Deck keeps; the rest are left out", obs::kFiltersMost);
}

void obs_handle_reply(ObsHandle& h, WsOutSender& out, const Json& d) {
    std::string id = text_of(d, "requestId").value_or("");
    if (auto waiter = h.pending.take(id)) {
        (void)waiter->send(d);
        return;
    }
    load_reply(h, out, d);
}

obs::LongNames obs_long_names(ObsHandle& h) {
    // Names shorter than the bound are shown whole: only the longer ones are
    // looked for, so an ordinary studio costs nothing here.
    obs::LongNames out;
    std::lock_guard lk(h.lists_mu);
    const obs::Lists& l = h.lists;
    const std::pair<const obs::Listed*, std::unordered_map<std::string, std::string>*> lists[] = {
        {&l.scenes, &out.scenes},           {&l.inputs, &out.inputs},
        {&l.profiles, &out.profiles},       {&l.collections, &out.collections},
        {&l.transitions, &out.transitions},
    };
    for (const auto& [listed, names] : lists)
        for (const auto& [name, segment] : listed->listed)
            if (outside_name_may_be_cut(name)) names->emplace(segment, name);
    for (const auto& [source, filters] : l.filters)
        for (const std::string& filter : filters)
            if (outside_name_may_be_cut(source) || outside_name_may_be_cut(filter))
                out.filters.emplace(l.filter_names.of(filter_join(source, filter)), std::pair(source, filter));
    return out;
}

std::string obs_program_name(ObsHandle& h, std::string_view shown_name) {
    std::lock_guard lk(h.lists_mu);
    const std::string& program = h.lists.program;
    return outside_name(program) == shown_name ? program : std::string(shown_name);
}

void obs_reset_link_keys(ObsHandle& h) {
    std::lock_guard lk(h.lists_mu);
    h.state->with([&](StateTree& t) {
        for (std::string_view k : {"obs.connected", "obs.streaming", "obs.recording", "obs.record_paused", "obs.replay",
                                   "obs.virtualcam"})
            publish(t, k, false);
        if (!h.lists.live.empty()) publish(t, "obs.scene." + h.lists.live + ".live", false);
    });
    h.lists.live.clear();
}

}  // namespace morvik
