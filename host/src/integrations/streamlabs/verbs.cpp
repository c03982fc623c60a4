/*
 * Checks the "slobs." verbs and runs each as one request over the live connection. A run repeats
 * the settings check, takes copies of the sender and the lists, picks a method and resource from
 * the step and the state keys, then waits for the answer filed under the request's id. A start or
 * stop that would change nothing succeeds without sending. A scene or source that the lists do not
 * hold ends as stale, also before anything is sent.
 */
#include "integrations/streamlabs/verbs.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "deck/verb_ids.hpp"
#include "hub/hub.hpp"
#include "integrations/common/tool_link.hpp"
#include "integrations/streamlabs/keys.hpp"

namespace morvik {

namespace {

constexpr std::string_view kStreamWords[] = {"toggle", "start", "stop"};
constexpr std::string_view kReplayWords[] = {"toggle", "start", "stop", "save"};
constexpr std::string_view kMuteWords[] = {"toggle", "mute", "unmute"};

constexpr ReplyTexts kStreamlabsTexts{"Streamlabs is not connected", "Streamlabs went away", "Streamlabs did not answer"};

// The view points into `settings` when "do" is a text there, so it must not outlive that object.
std::string_view do_word(const Json& settings) {
    const std::string* d = json_member_str(settings, "do");
    return d ? std::string_view(*d) : std::string_view("toggle");
}

// A scene's or source's id as a step names it: present, and a Streamlabs id.
std::optional<std::string> id_check(const Json& settings, std::string_view key, std::string_view choose,
                                    std::string_view bad) {
    std::string_view v = json_str(settings, key);
    // The returned text is the broken rule, and none means the id passes; the callers hand it on
    // unchanged.
    if (v.empty()) return std::string(choose);
    if (!streamlabs_id_ok(v)) return std::string(bad);
    return std::nullopt;
}

// The name a stale item is shown by: the "name" setting, else the id.
std::string streamlabs_stale_name(const Json& settings, std::string_view key) {
    std::string_view n = json_str(settings, "name");
    return std::string(n.empty() ? json_str(settings, key) : n);
}

struct Request {
    std::string method;
    std::string resource;
    Json args = Json::array();
};

}  // namespace

// For "pause" against the stream words the text is "'pause' is not one of toggle, start, stop".
// The match is exact, so "Start" is refused too.
std::optional<std::string> streamlabs_do_check(const Json& settings, std::span<const std::string_view> words) {
    std::string_view d = do_word(settings);
    for (std::string_view w : words)
        if (d == w) return std::nullopt;
    return fmt::format("'{}' is not one of {}", d, fmt::join(words, ", "));
}

std::optional<std::string> streamlabs_verb_check(std::string_view id, const Json& settings) {
    if (id == "slobs.stream" || id == "slobs.record") return streamlabs_do_check(settings, kStreamWords);
    if (id == "slobs.replay") return streamlabs_do_check(settings, kReplayWords);
    if (id == "slobs.mute") {
        // The source is looked at before the word, so a step with both wrong is told about the
        // source first.
        if (auto e = id_check(settings, "source", "choose the audio source", "that isn't a Streamlabs audio source"))
            return e;
        return streamlabs_do_check(settings, kMuteWords);
    }
    if (id == "slobs.scene") return id_check(settings, "scene", "choose the scene", "that isn't a Streamlabs scene");
    return fmt::format("'{}' is not one of Streamlabs' actions here", id);
}

boost::asio::awaitable<VerbResult> streamlabs_run_verb(std::shared_ptr<StreamlabsHandle> h, std::string id,
                                                       Json settings) {
    // The branches below rely on this check: the id is one of the five known ones, which makes the
    // last `else` the mute verb, and "do" is a word that its verb accepts.
    if (auto broken = streamlabs_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    // A copy, so that nothing stays locked while this coroutine is suspended waiting for the
    // answer.
    std::optional<ChannelSender<std::string>> sender = h->sender.copy();
    if (!sender) co_return std::unexpected(error_from_text(kStreamlabsTexts.not_connected));
    const StreamlabsLists lists = streamlabs_lists(*h);
    // Points into `settings`, which is taken by value and so lives in the coroutine's frame across
    // the wait.
    const std::string_view d = do_word(settings);
    auto on = [&](std::string_view key) { return state_is_true(*h->state, key); };

    // This resource serves stream, record and replay, which fill in only the method. The scene and
    // mute branches replace the whole request.
    Request req{"", "StreamingService"};
    if (id == "slobs.stream" || id == "slobs.record") {
        const bool live = on(id == "slobs.stream" ? "slobs.streaming" : "slobs.recording");
        // Start and stop go through the toggle, and only when it changes something.
        if ((d == "start" && live) || (d == "stop" && !live)) co_return VerbResult{};
        req.method = id == "slobs.stream" ? "toggleStreaming" : "toggleRecording";
    } else if (id == "slobs.replay") {
        // The replay buffer is started and stopped by separate methods, so "toggle" picks one from
        // the state key: running gives "stopReplayBuffer", otherwise "startReplayBuffer". "save"
        // is sent whatever the key says.
        const bool running = on("slobs.replay");
        if ((d == "start" && running) || (d == "stop" && !running)) co_return VerbResult{};
        if (d == "save") req.method = "saveReplay";
        else if (d == "start") req.method = "startReplayBuffer";
        else if (d == "stop") req.method = "stopReplayBuffer";
        else req.method = running ? "stopReplayBuffer" : "startReplayBuffer";
    } else if (id == "slobs.scene") {
        std::string scene(json_str(settings, "scene"));
        bool listed = std::any_of(lists.scenes.begin(), lists.scenes.end(), [&](auto& s) { return s.id == scene; });
        if (!listed) co_return std::unexpected(VerbError::stale(StaleKind::Streamlabs, streamlabs_stale_name(settings, "scene")));
        req = Request{"makeSceneActive", "ScenesService", Json::array({scene})};
    } else {
        std::string source(json_str(settings, "source"));
        bool listed =
            std::any_of(lists.sources.begin(), lists.sources.end(), [&](auto& s) { return s.id == source; });
        if (!listed)
            co_return std::unexpected(VerbError::stale(StaleKind::Streamlabs, streamlabs_stale_name(settings, "source")));
        // The request carries the wanted end state, not a flip. "mute" gives true and "unmute"
        // false without reading the key; "toggle" gives the opposite of the key, so a source whose
        // ".muted" key is true is sent false. The key is read because the lists' own `muted` stays
        // false.
        bool muted = d == "mute" || (d != "unmute" && !on("slobs.input." + key_segments_by_id("slobs.input", lists.sources).of(source) + ".muted"));
        req = Request{"setMuted", "AudioSource[\"" + source + "\"]", Json::array({muted})};
    }

    // The increment is atomic, so verbs running at the same time get different ids and each answer
    // can be matched to its own request.
    const uint64_t n = h->next_id.fetch_add(1);
    std::string frame = streamlabs_rpc_request(n, req.method, req.resource, req.args);
    auto exchange = tool_exchange<uint64_t>(h->pending, n, std::move(frame), *sender, kStreamlabsTexts);
    std::expected<Json, VerbError> reply = co_await std::move(exchange);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    // An exchange that worked can still bring a refusal: the answer then holds "error", and its
    // "message", if there is one, goes into the verb's error.
    if (const Json* err = json_member(*reply, "error"))
        co_return std::unexpected(tool_refusal("Streamlabs", req.method, json_member_str(*err, "message")));
    // The muted key follows at once, without waiting for the answer.
    if (id == "slobs.mute") {
        // Counted before the request is sent: the connection's reader ignores source lists that
        // nobody asked for, and an answer arriving ahead of the count would be taken for one of
        // those.
        h->sources_asked_by_verbs.fetch_add(1);
        sender->try_send(streamlabs_sources_request());
    }
    co_return VerbResult{};
}

void streamlabs_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = streamlabs_verb_check;
    row.run = tool_verb_run<StreamlabsHandle, &IntegrationHub::streamlabs, streamlabs_run_verb>;
    // A hub whose handle has not been made yet counts as not connected.
    row.connected = [](IntegrationHub& hub) { return hub.streamlabs && streamlabs_is_connected(*hub.streamlabs); };
    table.add(RouterFamily::Streamlabs, std::move(row));
}

}  // namespace morvik
