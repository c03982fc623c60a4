/*
 * Builds the requests sent to Streamlabs and turns its answers into "slobs." state keys. Requests
 * with ids 2 to 5 are counted in the link as they go out and taken off as answers come, which lets
 * the caller ignore lists it never asked for. A list is read entry by entry without the unusable
 * ones, published under one key segment per item, pruned of items that are gone, and kept in the
 * handle. Marking the active scene relies on that kept list to know which other scenes to switch
 * off.
 */
#include "integrations/streamlabs/keys.hpp"

#include <set>
#include <utility>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/common/outside_name.hpp"
#include "integrations/common/prune.hpp"

namespace morvik {

// For getScenes this gives
// {"id":2,"jsonrpc":"2.0","method":"getScenes","params":{"args":[],"resource":"ScenesService"}}; a
// call without arguments still passes an empty array.
std::string streamlabs_rpc_request(uint64_t id, std::string_view method, std::string_view resource, Json args) {
    Json params = Json::object();
    params["args"] = std::move(args);
    params["resource"] = resource;
    Json o = Json::object();
    o["id"] = id;
    o["jsonrpc"] = "2.0";
    o["method"] = method;
    o["params"] = std::move(params);
    return json_dump(o);
}

std::string streamlabs_scenes_request() {
    return streamlabs_rpc_request(kSlobsScenesId, "getScenes", "ScenesService", Json::array());
}

std::string streamlabs_sources_request() {
    return streamlabs_rpc_request(kSlobsSourcesId, "getSources", "AudioService", Json::array());
}

bool streamlabs_id_ok(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (size_t i = 0; i < id.size();) {
        // utf8_next moves i past the character it reads, which is why the loop has no step of its
        // own. The length limit above is in bytes.
        char32_t c = utf8_next(id, i);
        if (is_control(c) || c == U'"' || c == U'[' || c == U'\\' || c == U']') return false;
    }
    return true;
}

namespace {

std::string trimmed_member(const Json& entry, std::string_view key) { return std::string(json_str(entry, key)); }

std::string name_of(const Json& entry) { return outside_name(json_str(entry, "name")); }

// The limit counts items kept, not entries seen: of 310 entries with 20 unusable, all 290 others
// stay. A result that is not an array reads as an empty list.
template <class T, class Read>
std::vector<T> read_list(const Json& result, Read read) {
    std::vector<T> out;
    if (!result.is_array()) return out;
    for (const Json& e : result) {
        if (out.size() >= kSlobsListMax) break;
        if (auto item = read(e)) out.push_back(std::move(*item));
    }
    return out;
}

// Publishes each item's keys under its slug (`write(base, item)`), then
// prunes the items gone: each slug is made once.
template <class T, class Write>
void publish_items(StreamlabsHandle& h, std::string_view prefix, const std::vector<T>& items, Write write) {
    std::set<std::string, std::less<>> kept;
    // The kind is the prefix without its last ".".
    const KeySegments segments = key_segments_by_id(std::string(prefix.substr(0, prefix.size() - 1)), items);
    for (const auto& i : items) {
        std::string k = segments.of(i.id);
        write(std::string(prefix).append(k).append("."), i);
        kept.insert(std::move(k));
    }
    // Pruning follows the writes and spares the segments in `kept`, so an item still listed does
    // not lose its keys in between.
    h.state->with([&](StateTree& t) { prune_vanished(t, prefix, kept); });
}

}  // namespace

std::optional<StreamlabsScene> streamlabs_scene_read(const Json& entry) {
    StreamlabsScene s{trimmed_member(entry, "id"), outside_name_or(json_str(entry, "name"), "Scene")};
    // The id makes the state key, so an entry without a usable one is dropped whole, while a poor
    // name is only replaced.
    if (!streamlabs_id_ok(s.id)) return std::nullopt;
    return s;
}

std::optional<StreamlabsSource> streamlabs_source_read(const Json& entry) {
    StreamlabsSource s{trimmed_member(entry, "sourceId"), name_of(entry)};
    if (!streamlabs_id_ok(s.id)) return std::nullopt;
    const Json* muted = json_member(entry, "muted");
    // Only a boolean true counts as muted; a missing member or another type reads as not muted.
    s.muted = muted && muted->is_boolean() && muted->get<bool>();
    return s;
}

void streamlabs_ask(StreamlabsLink& link, ChannelSender<std::string>& sender, uint64_t id) {
    if (id < kSlobsScenesId || id > kSlobsSourcesId) return;
    // Each request adds one and each answer takes one off. The slot is the id less 2, so the
    // source list's id 5 uses slot 3.
    ++link.waiting[id - kSlobsScenesId];
    switch (id) {
    case kSlobsScenesId: sender.try_send(streamlabs_scenes_request()); return;
    case kSlobsActiveSceneId:
        sender.try_send(streamlabs_rpc_request(kSlobsActiveSceneId, "activeSceneId", "ScenesService", Json::array()));
        return;
    case kSlobsModelId:
        sender.try_send(streamlabs_rpc_request(kSlobsModelId, "getModel", "StreamingService", Json::array()));
        return;
    // The range test at the top leaves only the source list for this case.
    default: sender.try_send(streamlabs_sources_request()); return;
    }
}

// The connection's own count is used up first. Only a source list may then fall back on the count
// kept for the verbs, since their getSources goes out under the same fixed id.
bool streamlabs_answer_taken(StreamlabsHandle& h, StreamlabsLink& link, uint64_t id) {
    if (id < kSlobsScenesId || id > kSlobsSourcesId) return false;
    uint32_t& waiting = link.waiting[id - kSlobsScenesId];
    if (waiting > 0) {
        --waiting;
        return true;
    }
    if (id != kSlobsSourcesId) return false;
    uint32_t by_verbs = h.sources_asked_by_verbs.load();
    // The count may change elsewhere at the same time. A failed exchange reloads by_verbs and
    // tries again, and reaching 0 ends the loop, so the unsigned count never wraps. by_verbs keeps
    // the value from before the decrement: 1 means a verb's request was waiting, 0 that none was.
    while (by_verbs > 0 && !h.sources_asked_by_verbs.compare_exchange_weak(by_verbs, by_verbs - 1)) {}
    return by_verbs > 0;
}

void streamlabs_initial_queries(StreamlabsLink& link, ChannelSender<std::string>& sender) {
    // The scenes come before the active scene, so that with answers in this order the list is
    // already kept when the live one is marked.
    for (uint64_t id : {kSlobsScenesId, kSlobsActiveSceneId, kSlobsModelId, kSlobsSourcesId}) streamlabs_ask(link, sender, id);
}

void streamlabs_publish_scenes(StreamlabsHandle& h, const Json& result) {
    auto scenes = read_list<StreamlabsScene>(result, streamlabs_scene_read);
    publish_items(h, "slobs.scene.", scenes, [&](const std::string& base, const StreamlabsScene& s) {
        state_publish_locked(*h.state, base + "name", s.name);
    });
    // Moved only now, because publish_items reads the same vector.
    h.lists.with([&](StreamlabsLists& l) { l.scenes = std::move(scenes); });
}

void streamlabs_publish_sources(StreamlabsHandle& h, const Json& result) {
    auto sources = read_list<StreamlabsSource>(result, streamlabs_source_read);
    publish_items(h, "slobs.input.", sources, [&](const std::string& base, const StreamlabsSource& s) {
        state_publish_locked(*h.state, base + "name", s.name);
        state_publish_locked(*h.state, base + "muted", s.muted);
    });
    for (auto& s : sources) s.muted = false;  // the key holds it
    h.lists.with([&](StreamlabsLists& l) { l.sources = std::move(sources); });
}

void streamlabs_set_active_scene(StreamlabsHandle& h, std::string_view scene_id) {
    // Works on a copy, so the lists are not held while the state is published.
    auto scenes = h.lists.with([](const StreamlabsLists& l) { return l.scenes; });
    const KeySegments segments = key_segments_by_id("slobs.scene", scenes);
    const std::string active = segments.of(scene_id);
    bool listed = false;
    std::set<std::string, std::less<>> done;
    for (const auto& s : scenes) {
        std::string k = segments.of(s.id);
        bool live = k == active;
        listed = listed || live;
        // An id listed twice gives the same segment twice; its key is published once.
        if (!done.insert(k).second) continue;
        state_publish_locked(*h.state, "slobs.scene." + k + ".live", live);
    }
    // A scene not listed yet is live all the same; the one before it, if it
    // was unlisted too, is not, and its key leaves: a peer switching among
    // ids it never lists keeps one such key, not one per id.
    const std::string before = h.lists.with([&](StreamlabsLists& l) {
        // Say X and then Y become active, neither listed. At Y, `before` is X's segment, whose key
        // is retired below, and Y's goes live. If a listed scene follows, an empty string is
        // stored and Y's key leaves too.
        return std::exchange(l.unlisted_live, listed ? std::string() : active);
    });
    // If the earlier scene has been listed since, the loop has already written its key, which must
    // then stay.
    if (!before.empty() && before != active && !done.contains(before))
        h.state->with([&](StateTree& t) { state_retire(t, "slobs.scene." + before + ".live"); });
    if (!listed) state_publish_locked(*h.state, "slobs.scene." + active + ".live", true);
}

// A member that is missing or holds another word publishes false, so one model answer writes all
// three keys.
void streamlabs_publish_model(StreamlabsHandle& h, const Json& result) {
    auto is = [&](std::string_view member, std::string_view word) {
        const std::string* t = json_member_str(result, member);
        return t && *t == word;
    };
    state_publish_locked(*h.state, "slobs.streaming", is("streamingStatus", "live"));
    state_publish_locked(*h.state, "slobs.recording", is("recordingStatus", "recording"));
    state_publish_locked(*h.state, "slobs.replay", is("replayBufferStatus", "running"));
}

}  // namespace morvik
