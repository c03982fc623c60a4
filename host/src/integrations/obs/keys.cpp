#include "integrations/obs/keys.hpp"

#include <set>

#include "deck/deck_names.hpp"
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

// The text member `key` of each object of `list`, in order.
std::vector<std::string> names_in(const Json& list, std::string_view key) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const Json& e : list)
        if (auto n = text_of(e, key)) out.push_back(std::move(*n));
    return out;
}

std::vector<std::string> texts_in(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const Json& e : list)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

const Json& member_or_null(const Json& obj, std::string_view key) {
    static const Json null_value;
    const Json* v = obj.is_object() ? json_member(obj, key) : nullptr;
    return v ? *v : null_value;
}

std::string key_of(std::string_view prefix, std::string_view name, std::string_view suffix) {
    return std::string(prefix).append(slug(name)).append(".").append(suffix);
}

void publish(StateTree& t, std::string_view key, Json v) { state_publish_obs(t, key, std::move(v)); }

void scene_list(ObsHandle& h, WsOutSender& out, const Json& data) {
    const Json& scenes = member_or_null(data, "scenes");
    std::vector<std::string> names = names_in(scenes, "sceneName");
    std::optional<std::string> current = text_of(data, "currentProgramSceneName");
    obs_prune_items(h, "obs.scene.", names, "live");
    h.state->with([&](StateTree& t) {
        for (const std::string& n : names) {
            publish(t, key_of("obs.scene.", n, "name"), n);
            publish(t, key_of("obs.scene.", n, "live"), current && *current == n);
        }
        if (current) publish(t, "obs.scene", *current);
    });
    obs_set_preview(h, text_of(data, "currentPreviewSceneName"));
    for (const std::string& n : names) obs_request_filters(out, n);
}

void input_list(ObsHandle& h, WsOutSender& out, const Json& data) {
    const Json& inputs = member_or_null(data, "inputs");
    std::vector<std::string> names = names_in(inputs, "inputName");
    obs_prune_items(h, "obs.input.", names, "muted");
    std::set<std::string, std::less<>> media;
    if (inputs.is_array())
        for (const Json& e : inputs) {
            auto kind = text_of(e, "inputKind");
            auto name = text_of(e, "inputName");
            if (name && kind && (*kind == "vlc_source" || *kind == "ffmpeg_source")) media.insert(*name);
        }
    for (const std::string& n : names) {
        obs_publish(h, key_of("obs.input.", n, "name"), n);
        Json input{{"inputName", n}};
        obs_send_with_id(out, "GetInputMute", "init:mute:" + n, input);
        if (media.contains(n)) obs_send_with_id(out, "GetMediaInputStatus", "init:media:" + n, input);
        obs_request_filters(out, n);
    }
}

void load_reply(ObsHandle& h, WsOutSender& out, const Json& d) {
    const Json& status = member_or_null(d, "requestStatus");
    if (!flag_of(status, "result")) return;
    const Json& data = member_or_null(d, "responseData");
    const bool active = flag_of(data, "outputActive");
    std::optional<std::string> type = text_of(d, "requestType");
    if (!type) return;
    std::string id = text_of(d, "requestId").value_or("");
    const std::string_view t = *type;
    if (t == "GetSceneList") {
        scene_list(h, out, data);
    } else if (t == "GetInputList") {
        input_list(h, out, data);
    } else if (t == "GetInputMute") {
        constexpr std::string_view p = "init:mute:";
        if (id.starts_with(p)) obs_publish(h, key_of("obs.input.", id.substr(p.size()), "muted"), flag_of(data, "inputMuted"));
    } else if (t == "GetMediaInputStatus") {
        constexpr std::string_view p = "init:media:";
        if (id.starts_with(p)) {
            auto state = text_of(data, "mediaState");
            obs_publish(h, key_of("obs.input.", id.substr(p.size()), "playing"),
                        state && *state == "OBS_MEDIA_STATE_PLAYING");
        }
    } else if (t == "GetSourceFilterList") {
        constexpr std::string_view p = "init:filters:";
        if (id.starts_with(p)) obs_publish_filters(h, std::string_view(id).substr(p.size()), member_or_null(data, "filters"));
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
        obs_publish_list(h, "obs.profile.", texts_in(member_or_null(data, "profiles")),
                         text_of(data, "currentProfileName"));
    } else if (t == "GetSceneCollectionList") {
        obs_publish_list(h, "obs.collection.", texts_in(member_or_null(data, "sceneCollections")),
                         text_of(data, "currentSceneCollectionName"));
    } else if (t == "GetSceneTransitionList") {
        obs_publish_list(h, "obs.transition.", names_in(member_or_null(data, "transitions"), "transitionName"),
                         text_of(data, "currentSceneTransitionName"));
    }
}

}  // namespace

std::string obs_filter_id(std::string_view source, std::string_view filter) {
    std::string joined(source);
    joined += "::";
    joined += filter;
    return slug(joined);
}

void obs_request_filters(WsOutSender& out, std::string_view source) {
    obs_send_with_id(out, "GetSourceFilterList", std::string("init:filters:").append(source),
                     Json{{"sourceName", std::string(source)}});
}

void obs_prune_items(ObsHandle& h, std::string_view prefix, const std::vector<std::string>& names,
                     std::string_view flag) {
    std::set<std::string, std::less<>> kept;
    for (const std::string& n : names) kept.insert(slug(n));
    constexpr std::string_view kName = ".name";
    h.state->with([&](StateTree& t) {
        for (const std::string& key : state_keys_with_prefix(t, prefix)) {
            if (key.size() < prefix.size() + kName.size() || !key.ends_with(kName)) continue;
            std::string_view item = std::string_view(key).substr(prefix.size(), key.size() - prefix.size() - kName.size());
            if (kept.contains(item)) continue;
            const Json* v = state_get(t, key);
            if (!v || v->is_null()) continue;
            publish(t, key, nullptr);
            publish(t, std::string(prefix).append(item).append(".").append(flag), false);
        }
    });
}

void obs_publish_list(ObsHandle& h, std::string_view prefix, const std::vector<std::string>& names,
                      const std::optional<std::string>& current) {
    obs_prune_items(h, prefix, names, "on");
    h.state->with([&](StateTree& t) {
        for (const std::string& n : names) {
            publish(t, key_of(prefix, n, "name"), n);
            publish(t, key_of(prefix, n, "on"), current && *current == n);
        }
    });
}

void obs_set_preview(ObsHandle& h, const std::optional<std::string>& name) {
    h.state->with([&](StateTree& t) {
        for (const std::string& k : state_keys_with_prefix(t, "obs.scene."))
            if (k.ends_with(".preview")) publish(t, k, false);
        if (name) {
            publish(t, key_of("obs.scene.", *name, "preview"), true);
            publish(t, "obs.preview", *name);
        } else {
            publish(t, "obs.preview", "");
        }
    });
}

void obs_publish_filters(ObsHandle& h, std::string_view source, const Json& filters) {
    struct Entry {
        std::string name;
        bool on;
    };
    std::vector<Entry> entries;
    if (filters.is_array())
        for (const Json& f : filters)
            if (auto n = text_of(f, "filterName")) entries.push_back({std::move(*n), flag_of(f, "filterEnabled")});
    h.state->with([&](StateTree& t) {
        std::set<std::string, std::less<>> ids;
        for (const Entry& e : entries) ids.insert(obs_filter_id(source, e.name));
        constexpr std::string_view prefix = "obs.filter.";
        constexpr std::string_view suffix = ".source";
        for (const std::string& k : state_keys_with_prefix(t, prefix)) {
            if (!k.ends_with(suffix) || k.size() < prefix.size() + suffix.size()) continue;
            std::string id = k.substr(prefix.size(), k.size() - prefix.size() - suffix.size());
            if (ids.contains(id)) continue;
            const Json* v = state_get(t, k);
            if (!v || !v->is_string() || v->get_ref<const std::string&>() != source) continue;
            publish(t, std::string(prefix).append(id).append(".name"), nullptr);
            publish(t, std::string(prefix).append(id).append(".on"), false);
        }
        for (const Entry& e : entries) {
            std::string base = std::string(prefix).append(obs_filter_id(source, e.name));
            publish(t, base + ".name", e.name);
            publish(t, base + ".source", std::string(source));
            publish(t, base + ".on", e.on);
        }
    });
}

void obs_handle_reply(ObsHandle& h, WsOutSender& out, const Json& d) {
    std::string id = text_of(d, "requestId").value_or("");
    if (auto waiter = h.pending.take(id)) {
        (void)waiter->send(d);
        return;
    }
    load_reply(h, out, d);
}

void obs_reset_link_keys(ObsHandle& h) {
    h.state->with([&](StateTree& t) {
        for (std::string_view k : {"obs.connected", "obs.streaming", "obs.recording", "obs.record_paused", "obs.replay",
                                   "obs.virtualcam"})
            publish(t, k, false);
        for (const std::string& k : state_keys_with_prefix(t, "obs.scene."))
            if (k.ends_with(".live")) publish(t, k, false);
    });
}

}  // namespace morvik
