// OBS's events (op 5): single states are written straight into their keys,
// for items OBS lists only; a changed list is asked for again with the host's
// own requests, whose replies prune what is gone. No event walks a list: each
// costs the same whatever OBS holds.
#include <array>

#include "integrations/obs/keys.hpp"
#include "integrations/obs/requests.hpp"
#include "integrations/obs/scan.hpp"

namespace morvik {

namespace {

// The fields an event reads, from a parsed "eventData" or from a scanned one;
// both answer alike (a missing member, or one of another type, is none).
struct JsonFields {
    const Json& data;
    bool flag(std::string_view key) const {
        const Json* v = data.is_object() ? json_member(data, key) : nullptr;
        // A missing member and a non-boolean one both read as false, so a caller cannot tell them
        // from a real false.
        return v && v->is_boolean() && v->get<bool>();
    }
    std::optional<std::string_view> text(std::string_view key) const {
        const std::string* v = data.is_object() ? json_member_str(data, key) : nullptr;
        if (!v) return std::nullopt;
        return std::string_view(*v);
    }
};

struct ScannedFields {
    const ObsEventView& view;
    bool flag(std::string_view key) const {
        const ObsEventView::Member* m = view.find(key);
        // Only the "yes" kind counts as true, which matches JsonFields: absent, text or false
        // members all give false.
        return m && m->kind == ObsEventView::Member::Kind::yes;
    }
    std::optional<std::string_view> text(std::string_view key) const {
        const ObsEventView::Member* m = view.find(key);
        if (!m || m->kind != ObsEventView::Member::Kind::text) return std::nullopt;
        return m->text;
    }
};

struct ReRequest {
    std::string_view event;
    std::array<std::string_view, 4> requests;  // in order; the rest empty
};

// Events whose details are not used: the current list is fetched instead. A change of scene
// collection can replace scenes, inputs and transitions together, so it asks for all of these
// besides the collection list.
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

// One body for both sources of fields, so a scanned event and a parsed one have the same effect.
// The table is tried first and ends the work on a match; the chain after it handles the other
// events. A type found in neither changes nothing.
template <class Fields>
void handle_event(ObsHandle& h, WsOutSender& out, std::string_view type, const Fields& data) {
    const bool active = data.flag("outputActive");
    for (const ReRequest& r : kReRequests) {
        if (r.event != type) continue;
        for (std::string_view req : r.requests)
            if (!req.empty()) obs_ask_list(h, out, req);
        return;
    }
    if (type == "SourceFilterCreated" || type == "SourceFilterRemoved" || type == "SourceFilterNameChanged") {
        const auto source = data.text("sourceName");
        // Filters are asked for only when the source is among the listed ones, so an event about
        // another source costs no request.
        if (source && obs_is_source(h, *source)) obs_request_filters(h, out, *source);
    } else if (type == "SourceFilterEnableStateChanged") {
        const auto source = data.text("sourceName");
        const auto filter = data.text("filterName");
        if (!source || !filter) return;
        // The key comes back empty for a filter that is not listed, and then nothing is written,
        // so this event cannot add keys of its own.
        if (auto key = obs_filter_key(h, *source, *filter, "on")) obs_publish(h, *key, data.flag("filterEnabled"));
    } else if (type == "CurrentProgramSceneChanged") {
        if (const auto scene = data.text("sceneName")) obs_program_scene(h, *scene);
    } else if (type == "CurrentPreviewSceneChanged") {
        const auto scene = data.text("sceneName");
        // An event without a scene name clears the preview instead of leaving the last one.
        obs_set_preview(h, scene ? std::optional<std::string>(std::string(*scene)) : std::nullopt);
    } else if (type == "StudioModeStateChanged") {
        const bool on = data.flag("studioModeEnabled");
        obs_publish(h, "obs.studio", on);
        // Preview goes with studio mode, so switching it off must clear the preview too, or the
        // last scene could stay marked.
        if (!on) obs_set_preview(h, std::nullopt);
    } else if (type == "StreamStateChanged") {
        obs_publish(h, "obs.streaming", active);
    } else if (type == "RecordStateChanged") {
        // Pausing and resuming touch obs.record_paused alone, so obs.recording keeps its value
        // through a pause. Any other state takes outputActive as it is, and a recording that is
        // not active also drops the paused flag: after a stop during a pause, both keys are false.
        const auto state = data.text("outputState");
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
        const auto input = data.text("inputName");
        if (!input) return;
        if (auto key = obs_listed_key(h, "obs.input.", *input, "muted")) obs_publish(h, *key, data.flag("inputMuted"));
    } else if (type == "MediaInputPlaybackStarted" || type == "MediaInputPlaybackEnded") {
        const auto input = data.text("inputName");
        if (!input) return;
        if (auto key = obs_listed_key(h, "obs.input.", *input, "playing"))
            obs_publish(h, *key, type == "MediaInputPlaybackStarted");
    } else if (type == "MediaInputActionTriggered") {
        const auto input = data.text("inputName");
        const auto action = data.text("mediaAction");
        if (!input || !action) return;
        // Play and restart count as playing, and each other action, such as pause or stop, as not
        // playing.
        if (auto key = obs_listed_key(h, "obs.input.", *input, "playing"))
            obs_publish(h, *key, *action == "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PLAY" ||
                                     *action == "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_RESTART");
    }
}

}  // namespace

// For events that came through obs_handle_frame, whose data may be a null value; the fields then
// read as missing.
void obs_handle_event(ObsHandle& h, WsOutSender& out, std::string_view type, const Json& data) {
    handle_event(h, out, type, JsonFields{data});
}

void obs_handle_event(ObsHandle& h, WsOutSender& out, const ObsEventView& event) {
    handle_event(h, out, event.type, ScannedFields{event});
}

}  // namespace morvik
