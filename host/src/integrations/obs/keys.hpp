#pragma once
// The "obs." state keys: the load after each identification (the host's own
// requests and how their replies become keys), the events that keep the keys
// current, and the reset when the link goes. The state tree is the only store
// of the values of OBS's scenes, inputs, filters, profiles, collections and
// transitions; the handle's lists say which items are listed now (capped), so
// an event about an item that is not listed changes nothing, and the keys of
// an item OBS no longer has go null and then leave the state. Replies to
// requests the host never sent, or no longer waits for, are ignored.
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

// The key "<prefix><segment>.<suffix>" of an item the list under `prefix`
// ("obs.input.", …) holds now, with the segment that list gives its name;
// none for a name not listed.
std::optional<std::string> obs_listed_key(ObsHandle& h, std::string_view prefix, std::string_view name,
                                          std::string_view suffix);
// The same for a listed filter of a source: "obs.filter." and the segment of
// "<source>::<filter>" among all listed filters.
std::optional<std::string> obs_filter_key(ObsHandle& h, std::string_view source, std::string_view filter,
                                          std::string_view suffix);

// Every reply frame's "d": hands it to a waiting `obs_request`, or applies a
// reply to the host's own requests to the state keys.
void obs_handle_reply(ObsHandle& h, WsOutSender& out, const Json& d);
// Every event frame: keeps the keys current, re-requesting lists that changed.
void obs_handle_event(ObsHandle& h, WsOutSender& out, std::string_view type, const Json& data);
// The same event as scanned from its frame's text.
void obs_handle_event(ObsHandle& h, WsOutSender& out, const ObsEventView& event);

// A new connection: no request of the host's own waits any more.
void obs_asked_reset(ObsHandle& h);
// One of the ten list and status requests, "init:<type>:<n>"; while one of
// the same type waits for its reply it is asked once more after that reply.
void obs_ask_list(ObsHandle& h, WsOutSender& out, std::string_view type);
// GetSourceFilterList for one source, id "init:filters:<source>", in the same way.
void obs_request_filters(ObsHandle& h, WsOutSender& out, std::string_view source);
// Whether the scene or input lists name the source / the filter list of the
// source holds the filter.
bool obs_is_source(ObsHandle& h, std::string_view source);
bool obs_has_filter(ObsHandle& h, std::string_view source, std::string_view filter);
// A profile, collection or transition list and its current item: the items
// gone leave, the rest are written.
void obs_publish_list(ObsHandle& h, std::string_view prefix, const std::vector<std::string>& names,
                      const std::optional<std::string>& current);
// The program scene: the last live scene's ".live" false, this one's true
// when it is listed, and "obs.scene". The cost is the same whatever the
// number of scenes.
void obs_program_scene(ObsHandle& h, std::string_view scene);
// The preview scene in the same way (none: "obs.preview" is "").
void obs_set_preview(ObsHandle& h, const std::optional<std::string>& name);
// One source's filters ("filters" of GetSourceFilterList), for a listed
// source only; the filters gone leave.
void obs_publish_filters(ObsHandle& h, std::string_view source, const Json& filters);
// Whether OBS listed the item (of `prefix`: "obs.scene.", "obs.input.", …)
// and no longer does; a name never listed is not gone.
bool obs_item_gone(ObsHandle& h, std::string_view prefix, std::string_view name);
// The same for a source's filter (gone also when its source went).
bool obs_filter_gone(ObsHandle& h, std::string_view source, std::string_view filter);

// The whole names of the listed items whose keys may show them cut (names of
// at least `kOutsideNameMost` characters), by their key segments.
obs::LongNames obs_long_names(ObsHandle& h);
// The name a verb sends OBS for the scene "obs.scene" shows as `shown`: the
// program scene's whole name when that is what it shows cut, else `shown`.
std::string obs_program_name(ObsHandle& h, std::string_view shown);

// The keys reset when the link goes: "obs.connected", the outputs and the
// live scene's ".live" false; every other key keeps its value.
void obs_reset_link_keys(ObsHandle& h);

}  // namespace morvik
