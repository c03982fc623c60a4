#pragma once
// The "obs." state keys: the load after each identification (the host's own
// requests and how their replies become keys), the events that keep the keys
// current, and the reset when the link goes. The state tree is the only store
// of OBS's scenes, inputs, filters, profiles, collections and transitions;
// an item OBS no longer has keeps its keys with ".name" null and its flag
// false.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "integrations/obs/handle.hpp"
#include "integrations/obs/scan.hpp"

namespace morvik {

// The ten requests sent on Identified, in order.
inline constexpr std::string_view kObsInitRequests[] = {
    "GetSceneList",          "GetInputList",         "GetStreamStatus",        "GetRecordStatus",
    "GetReplayBufferStatus", "GetVirtualCamStatus",  "GetStudioModeEnabled",   "GetSceneTransitionList",
    "GetSceneCollectionList", "GetProfileList",
};

// `slug` of "<source>::<filter>", the item part of "obs.filter." keys.
std::string obs_filter_id(std::string_view source, std::string_view filter);

// Every reply frame's "d": hands it to a waiting `obs_request`, or applies a
// reply to the host's own requests to the state keys.
void obs_handle_reply(ObsHandle& h, WsOutSender& out, const Json& d);
// Every event frame: keeps the keys current, re-requesting lists that changed.
void obs_handle_event(ObsHandle& h, WsOutSender& out, std::string_view type, const Json& data);
// The same event as scanned from its frame's text.
void obs_handle_event(ObsHandle& h, WsOutSender& out, const ObsEventView& event);

// GetSourceFilterList for one source, id "init:filters:<source>".
void obs_request_filters(WsOutSender& out, std::string_view source);
// Items of `prefix` whose slug is not among `names`: ".name" null, ".<flag>" false.
void obs_prune_items(ObsHandle& h, std::string_view prefix, const std::vector<std::string>& names,
                     std::string_view flag);
// A profile, collection or transition list and its current item.
void obs_publish_list(ObsHandle& h, std::string_view prefix, const std::vector<std::string>& names,
                      const std::optional<std::string>& current);
// Every ".preview" false, then the preview scene (or "" for "obs.preview").
void obs_set_preview(ObsHandle& h, const std::optional<std::string>& name);
// One source's filters ("filters" of GetSourceFilterList).
void obs_publish_filters(ObsHandle& h, std::string_view source, const Json& filters);

// The keys reset when the link goes: "obs.connected", the outputs and every
// scene's ".live" false; every other key keeps its value.
void obs_reset_link_keys(ObsHandle& h);

}  // namespace morvik
