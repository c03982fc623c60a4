// OBS's events (op 5): single states are written straight into their keys;
// a changed list is asked for again with the host's own requests, whose
// replies prune what is gone.
#include <array>

#include "deck/deck_names.hpp"
#include "integrations/obs/keys.hpp"
#include "integrations/obs/requests.hpp"

namespace morvik {

namespace {

bool flag_of(const Json& obj, std::string_view key) {
    const Json* v = obj.is_object() ? json_member(obj, key) : nullptr;
    return v && v->is_boolean() && v->get<bool>();
}

const std::string* text_of(const Json& obj, std::string_view key) {
    return obj.is_object() ? json_member_str(obj, key) : nullptr;
}

std::string input_key(std::string_view name, std::string_view suffix) {
    return std::string("obs.input.").append(slug(name)).append(".").append(suffix);
}

void program_scene(ObsHandle& h, const std::string& scene) {
    std::string s = slug(scene);
    h.state->with([&](StateTree& t) {
        for (const std::string& k : state_keys_with_prefix(t, "obs.scene."))
            if (k.ends_with(".live")) state_publish_obs(t, k, false);
        state_publish_obs(t, "obs.scene." + s + ".name", scene);
        state_publish_obs(t, "obs.scene." + s + ".live", true);
        state_publish_obs(t, "obs.scene", scene);
    });
}

struct ReRequest {
    std::string_view event;
    std::array<std::string_view, 4> requests;  // in order; the rest empty
};

const ReRequest kReRequests[] = {
    {"SceneCreated", {"GetSceneList"}},
    {"SceneRemoved", {"GetSceneList"}},
    {"SceneListChanged", {"GetSceneList"}},
    {"SceneNameChanged", {"GetSceneList"}},
    {"InputCreated", {"GetInputList"}},
    {"InputRemoved", {"GetInputList"}},
    {"InputNameChanged", {"GetInputList"}},
    {"SceneCollectionListChanged", {"GetSceneCollectionList"}},
    {"CurrentSceneCollectionChanged",
     {"GetSceneCollectionList", "GetSceneList", "GetInputList", "GetSceneTransitionList"}},
    {"ProfileListChanged", {"GetProfileList"}},
    {"CurrentProfileChanged", {"GetProfileList"}},
    {"SceneTransitionCreated", {"GetSceneTransitionList"}},
    {"SceneTransitionRemoved", {"GetSceneTransitionList"}},
    {"SceneTransitionNameChanged", {"GetSceneTransitionList"}},
    {"CurrentSceneTransitionChanged", {"GetSceneTransitionList"}},
};

}  // namespace

void obs_handle_event(ObsHandle& h, WsOutSender& out, std::string_view type, const Json& data) {
    const bool active = flag_of(data, "outputActive");
    for (const ReRequest& r : kReRequests) {
        if (r.event != type) continue;
        for (std::string_view req : r.requests)
            if (!req.empty()) obs_send_init_request(h, out, req, Json::object());
        return;
    }
    if (type == "SourceFilterCreated" || type == "SourceFilterRemoved" || type == "SourceFilterNameChanged") {
        if (const std::string* source = text_of(data, "sourceName")) obs_request_filters(out, *source);
    } else if (type == "SourceFilterEnableStateChanged") {
        const std::string* source = text_of(data, "sourceName");
        const std::string* filter = text_of(data, "filterName");
        if (source && filter)
            obs_publish(h, "obs.filter." + obs_filter_id(*source, *filter) + ".on", flag_of(data, "filterEnabled"));
    } else if (type == "CurrentProgramSceneChanged") {
        if (const std::string* scene = text_of(data, "sceneName")) program_scene(h, *scene);
    } else if (type == "CurrentPreviewSceneChanged") {
        const std::string* scene = text_of(data, "sceneName");
        obs_set_preview(h, scene ? std::optional<std::string>(*scene) : std::nullopt);
    } else if (type == "StudioModeStateChanged") {
        const bool on = flag_of(data, "studioModeEnabled");
        obs_publish(h, "obs.studio", on);
        if (!on) obs_set_preview(h, std::nullopt);
    } else if (type == "StreamStateChanged") {
        obs_publish(h, "obs.streaming", active);
    } else if (type == "RecordStateChanged") {
        const std::string* state = text_of(data, "outputState");
        if (state && *state == "OBS_WEBSOCKET_OUTPUT_PAUSED") {
            obs_publish(h, "obs.record_paused", true);
        } else if (state && *state == "OBS_WEBSOCKET_OUTPUT_RESUMED") {
            obs_publish(h, "obs.record_paused", false);
        } else {
            obs_publish(h, "obs.recording", active);
            if (!active) obs_publish(h, "obs.record_paused", false);
        }
    } else if (type == "ReplayBufferStateChanged") {
        obs_publish(h, "obs.replay", active);
    } else if (type == "VirtualcamStateChanged") {
        obs_publish(h, "obs.virtualcam", active);
    } else if (type == "InputMuteStateChanged") {
        if (const std::string* input = text_of(data, "inputName"))
            obs_publish(h, input_key(*input, "muted"), flag_of(data, "inputMuted"));
    } else if (type == "MediaInputPlaybackStarted" || type == "MediaInputPlaybackEnded") {
        if (const std::string* input = text_of(data, "inputName"))
            obs_publish(h, input_key(*input, "playing"), type == "MediaInputPlaybackStarted");
    } else if (type == "MediaInputActionTriggered") {
        const std::string* input = text_of(data, "inputName");
        const std::string* action = text_of(data, "mediaAction");
        if (input && action)
            obs_publish(h, input_key(*input, "playing"),
                        *action == "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PLAY" ||
                            *action == "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_RESTART");
    }
}

}  // namespace morvik
