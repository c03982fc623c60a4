#pragma once
// What the host says to Streamlabs Desktop and keeps from its answers: the
// JSON-RPC request frame and its fixed ids, the readers of scenes and audio
// sources, and the "slobs." state keys they are published as.
#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "integrations/streamlabs/settings.hpp"

namespace morvik {

// The fixed ids of the client's own requests; verbs count from 100.
inline constexpr uint64_t kSlobsAuthId = 1;
inline constexpr uint64_t kSlobsScenesId = 2;
inline constexpr uint64_t kSlobsActiveSceneId = 3;
inline constexpr uint64_t kSlobsModelId = 4;
inline constexpr uint64_t kSlobsSourcesId = 5;
inline constexpr uint64_t kSlobsFirstSubscriptionId = 10;
inline constexpr size_t kSlobsListMax = 300;

// The six subscriptions, ids 10 to 15 in this order.
struct SlobsSubscription {
    std::string_view resource;
    std::string_view method;
};
inline constexpr SlobsSubscription kSlobsSubscriptions[] = {
    {"ScenesService", "sceneSwitched"},
    {"ScenesService", "sceneAdded"},
    {"ScenesService", "sceneRemoved"},
    {"StreamingService", "streamingStatusChange"},
    {"StreamingService", "recordingStatusChange"},
    {"StreamingService", "replayBufferStatusChange"},
};

// What one connection has been answered: whether its "auth" was accepted
// (its start-up is done then, once), and the resourceId each subscription
// was given (empty until its answer). A repeated answer changes nothing.
// A scene event asks for the scene list once: events that come while that
// request is unanswered (for up to 2 seconds) ask once more, after it.
// Each request of ids 2 to 5 is counted until its answer: an answer to none
// (a peer replaying or making up lists) is ignored.
struct StreamlabsLink {
    bool authed = false;
    std::array<std::string, std::size(kSlobsSubscriptions)> resources;
    std::optional<std::chrono::steady_clock::time_point> scenes_asked;
    bool scenes_again = false;
    std::array<uint32_t, kSlobsSourcesId - kSlobsScenesId + 1> waiting{};
};
// The longest resourceId kept from a subscription's answer.
inline constexpr size_t kSlobsResourceMost = 256;

// {"id","jsonrpc":"2.0","method","params":{"args","resource"}}, compact.
std::string streamlabs_rpc_request(uint64_t id, std::string_view method, std::string_view resource, Json args);
// The frames of the client's fixed requests.
std::string streamlabs_scenes_request();
std::string streamlabs_sources_request();

// 1 to 128 bytes, no control character, none of " [ \ ].
bool streamlabs_id_ok(std::string_view id);
std::optional<StreamlabsScene> streamlabs_scene_read(const Json& entry);
std::optional<StreamlabsSource> streamlabs_source_read(const Json& entry);

// Queues getScenes (2), activeSceneId (3), getModel (4), getSources (5).
void streamlabs_initial_queries(StreamlabsLink& link, ChannelSender<std::string>& sender);
// Sends the request of a fixed id from 2 to 5, counted as waiting.
void streamlabs_ask(StreamlabsLink& link, ChannelSender<std::string>& sender, uint64_t id);
// An answer of a fixed id from 2 to 5: true when one such request (of the
// connection, or a verb's getSources) waited for it, and is now answered.
bool streamlabs_answer_taken(StreamlabsHandle& h, StreamlabsLink& link, uint64_t id);
// A getScenes / getSources result: keys published, gone items pruned, the
// handle's list replaced.
void streamlabs_publish_scenes(StreamlabsHandle& h, const Json& result);
void streamlabs_publish_sources(StreamlabsHandle& h, const Json& result);
// Marks the scene with this id live and every other listed scene not.
void streamlabs_set_active_scene(StreamlabsHandle& h, std::string_view scene_id);
// The getModel result: "slobs.streaming", "slobs.recording", "slobs.replay".
void streamlabs_publish_model(StreamlabsHandle& h, const Json& result);

}  // namespace morvik
