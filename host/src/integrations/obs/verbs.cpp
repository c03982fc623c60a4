/*
 * Carries out the deck's OBS actions: it checks a button's settings, turns them into one or more
 * OBS requests and reports how they went. A run checks the settings, refuses items OBS no longer
 * has, asks OBS for whatever the action depends on, and then sends the request that makes the
 * change. Most actions end when OBS accepts that request. Starting a stream or recording, and
 * pausing one, also hand back a receiver that a separately spawned task answers once the effect is
 * seen or the wait runs out. State keys must be read before a request is sent, since the request
 * may change them.
 */
#include "integrations/obs/verbs.hpp"

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/json_peer.hpp"
#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "deck/verb_ids.hpp"
#include "hub/hub.hpp"
#include "integrations/common/replies.hpp"
#include "integrations/obs/keys.hpp"
#include "integrations/obs/requests.hpp"

namespace morvik {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How often a waiting start looks at its state key.
constexpr auto kConfirmPoll = 100ms;
// How long a pause or resume gets to take effect before OBS is asked about it.
constexpr auto kPauseSettle = 600ms;
// Streaming gets twice the recording's time to show up as started.
constexpr auto kStreamConfirm = 10000ms;
constexpr auto kRecordConfirm = 5000ms;

// A missing "do" takes the word the caller names, so each action chooses its own default.
std::string do_word(const Json& settings, std::string_view absent) {
    const std::string* w = settings.is_object() ? json_member_str(settings, "do") : nullptr;
    return w ? *w : std::string(absent);
}

// The name of an OBS item as the button holds it. OBS takes any text as a
// name, so "Game " and "Game" are two scenes: the name goes whole.
std::string item_name(const Json& settings, std::string_view key) { return std::string(json_str_whole(settings, key)); }

// "choose the <label>" / "an OBS name is at most 256 characters", or none. A
// name of nothing but blanks is a field left empty.
std::optional<std::string> name_check(const Json& settings, std::string_view key, std::string_view label) {
    // The blanks are trimmed for this test alone; the name sent to OBS keeps them.
    std::string name = item_name(settings, key);
    if (trim_space(name).empty()) return fmt::format("choose the {}", label);
    if (char_count(name) > obs::kNameMost) return std::string("an OBS name is at most 256 characters");
    return std::nullopt;
}

// A missing "do" passes as "toggle", so every list given here must contain that word. A miss names
// the choices: "'on' is not one of show, hide, toggle".
std::optional<std::string> word_check(const Json& settings, const std::vector<std::string_view>& words) {
    std::string w = do_word(settings, "toggle");
    std::string joined;
    for (std::string_view allowed : words) {
        if (w == allowed) return std::nullopt;
        if (!joined.empty()) joined += ", ";
        joined += allowed;
    }
    return fmt::format("'{}' is not one of {}", w, joined);
}

// Runs the checks from left to right and stops calling them after the first message, so the user
// hears about the earliest bad field. The checks are passed as callables for this reason.
template <class... Checks>
std::optional<std::string> first_of(Checks&&... checks) {
    std::optional<std::string> out;
    ((out ? void() : void(out = checks())), ...);
    return out;
}

// An absent key and one that isn't a boolean both count as off.
bool state_true(SharedState& s, std::string_view key) {
    return s.with([&](StateTree& t) {
        std::optional<bool> v = state_get_bool(t, key);
        return v && *v;
    });
}

// One request of a verb; an error as the verb's.
asio::awaitable<std::expected<Json, VerbError>> call(ObsHandlePtr h, std::string type, Json data) {
    auto request_op = obs_request(std::move(h), std::move(type), std::move(data));
    std::expected<Json, ObsRequestError> got = co_await std::move(request_op);
    if (!got) co_return std::unexpected(obs_verb_error(got.error()));
    co_return std::move(*got);
}

// A toggle asks OBS first: the opposite of the boolean `member` of its
// answer (absent or not a boolean counts as off).
asio::awaitable<std::expected<bool, VerbError>> flipped(ObsHandlePtr h, std::string type, Json data,
                                                        std::string member) {
    auto get_op = call(std::move(h), std::move(type), std::move(data));
    std::expected<Json, VerbError> now = co_await std::move(get_op);
    // If OBS can't be asked, the toggle fails with that error instead of guessing a direction.
    if (!now) co_return std::unexpected(std::move(now).error());
    const Json* e = now->is_object() ? json_member(*now, member) : nullptr;
    // Returns the value to set, not the value now: an answer of true gives false.
    co_return !(e && e->is_boolean() && e->get<bool>());
}

// Watches a state key instead of asking OBS, so it relies on OBS's events to update the key.
// Everything is taken by value because the task runs detached and outlives the call that spawned
// it.
asio::awaitable<void> obs_confirm_task(ObsHandlePtr h, std::string key, std::chrono::milliseconds wait,
                                       std::string failure, AnswerSender<Json> reply) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The key is looked at before the clock, so a start that shows up during the last sleep
        // still counts as success.
        if (state_true(*h->state, key)) {
            reply.send(Json{{"ok", true}});
            co_return;
        }
        // The deadline is tested between sleeps, so the failure can come slightly after `wait` has
        // passed.
        if (std::chrono::steady_clock::now() >= deadline) {
            reply.send(Json{{"ok", false}, {"text", failure}});
            co_return;
        }
        auto sleep_op = async_sleep(kConfirmPoll);
        co_await std::move(sleep_op);
    }
}

// A start, stop or toggle of an output. A start, or a toggle from off (as
// `key` read before the request), hands back OBS's confirmation that `key`
// became true within `wait`.
asio::awaitable<ObsVerbOutcome> output_switch(ObsHandlePtr h, std::string word, std::string key,
                                              std::string request, std::chrono::milliseconds wait,
                                              std::string failure) {
    // Read before the request goes out; afterwards the key might already show the new state, and a
    // toggle from off would look like one from on.
    const bool was_on = state_true(*h->state, key);
    auto send_op = call(h, std::move(request), Json::object());
    std::expected<Json, VerbError> sent = co_await std::move(send_op);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    // A stop, or a toggle from on, ends here with OBS's acceptance and nothing to wait for.
    if (!obs_expects_on(word, was_on)) co_return ObsVerbOutcome{std::nullopt};
    auto ex = co_await asio::this_coro::executor;
    co_return ObsVerbOutcome{obs_confirm_start(ex, h, std::move(key), wait, std::move(failure))};
}

// Builds an object by assigning member by member; a name given twice keeps its last value.
Json object_of(std::initializer_list<std::pair<const std::string, Json>> members) {
    Json j = Json::object();
    for (const auto& [k, v] : members) j[k] = v;
    return j;
}

}  // namespace

// For free text, where outer blanks mean nothing; names of OBS items go through `item_name`, which
// keeps them. Missing text comes back empty.
std::string json_str_trimmed(const Json& settings, std::string_view key) {
    const std::string* v = settings.is_object() ? json_member_str(settings, key) : nullptr;
    return v ? std::string(trim_space(*v)) : std::string();
}

// Any word other than "stop" and "start" gives the toggle request, so the word must have been
// checked before.
std::string_view obs_start_stop_request(std::string_view word, std::string_view start, std::string_view stop,
                                        std::string_view toggle) {
    if (word == "stop") return stop;
    if (word == "start") return start;
    return toggle;
}

// A toggle turns the output on when it was off: "toggle" with `was_on` false gives true, with
// `was_on` true gives false. "stop" gives false either way.
bool obs_expects_on(std::string_view word, bool was_on) { return word == "start" || (word == "toggle" && !was_on); }

// Local time as date, blank, time, each part padded with zeros so that names sort by time. Dashes
// stand between hours, minutes and seconds because a colon isn't allowed in Windows file names.
std::string obs_screenshot_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // `tm_year` counts from 1900 and `tm_mon` from 0, hence the two additions.
    return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
}

// None means the settings can be run; otherwise the text says what to fix. It looks at the
// settings alone, never at OBS, so it also works while OBS is not connected.
std::optional<std::string> obs_verb_check(std::string_view id, const Json& s) {
    // These helpers build checks to be run later by `first_of`. They hold `s` by reference, which
    // is fine as long as they are used within this call.
    auto name = [&](std::string_view key, std::string_view label) {
        return [&s, key, label] { return name_check(s, key, label); };
    };
    auto word = [&](std::initializer_list<std::string_view> words) {
        // The words are copied into a vector because an initializer list doesn't own its array.
        return [&s, list = std::vector<std::string_view>(words)] { return word_check(s, list); };
    };
    if (id == "obs.mute") return first_of(name("input", "audio source"), word({"mute", "unmute", "toggle"}));
    if (id == "obs.volume")
        return first_of(name("input", "audio source"), [&s]() -> std::optional<std::string> {
            const Json* db = s.is_object() ? json_member(s, "db") : nullptr;
            // Required, with no default: `obs_run_verb` reads "db" as a number without testing it
            // again.
            if (!db || !db->is_number()) return std::string("set the level in dB");
            double v = db->get<double>();
            // Both ends are allowed, so -100 and 26 pass and 26.1 doesn't.
            if (v < -100 || v > 26) return std::string("OBS takes -100 to 26 dB");
            return std::nullopt;
        });
    if (id == "obs.media")
        return first_of(name("input", "media source"), [&s]() -> std::optional<std::string> {
            // The default here is "play_pause", not "toggle"; `obs_run_verb` must use the same
            // one.
            std::string w = do_word(s, "play_pause");
            for (std::string_view ok : {"play", "pause", "play_pause", "stop", "restart", "next", "previous"})
                if (w == ok) return std::nullopt;
            return std::string("choose what the media source does");
        });
    if (id == "obs.scene" || id == "obs.preview") return name_check(s, "scene", "scene");
    if (id == "obs.source")
        return first_of(name("scene", "scene"), name("source", "source"), word({"show", "hide", "toggle"}));
    // Filters use "on" and "off" where sources use "show" and "hide"; `obs_run_verb` compares
    // against these exact words.
    if (id == "obs.filter")
        return first_of(name("source", "source"), name("filter", "filter"), word({"on", "off", "toggle"}));
    if (id == "obs.profile") return name_check(s, "profile", "profile");
    if (id == "obs.transition") return name_check(s, "transition", "transition");
    if (id == "obs.collection") return name_check(s, "collection", "scene collection");
    if (id == "obs.stream" || id == "obs.studio" || id == "obs.virtualcam")
        return word_check(s, {"start", "stop", "toggle"});
    // "pause" exists for recording alone and takes its own path in `obs_run_verb`.
    if (id == "obs.record") return word_check(s, {"start", "stop", "toggle", "pause"});
    if (id == "obs.replay") return word_check(s, {"save", "start", "stop", "toggle"});
    if (id == "obs.chapter") {
        // The name is optional. Its length is counted before trimming, so outer blanks count
        // towards the 256.
        const std::string* n = s.is_object() ? json_member_str(s, "name") : nullptr;
        if (n && char_count(*n) > 256) return std::string("a chapter's name is at most 256 characters");
        return std::nullopt;
    }
    // These two have no settings to check.
    if (id == "obs.screenshot" || id == "obs.transition_now") return std::nullopt;
    return fmt::format("'{}' is not one of OBS's actions here", id);
}

// Returns at once with the receiving end; the sending end moves into a detached task that sends
// one answer, success or `failure`, and then ends.
AnswerReceiver<Json> obs_confirm_start(asio::any_io_executor ex, const ObsHandlePtr& h, std::string key,
                                       std::chrono::milliseconds wait, std::string failure) {
    auto [tx, rx] = make_answer_slot<Json>(ex);
    asio::co_spawn(ex, obs_confirm_task(h, std::move(key), wait, std::move(failure), std::move(tx)), asio::detached);
    // A structured binding isn't moved implicitly on return, so the move is written out.
    return std::move(rx);
}

// Judges a pause toggle by asking OBS afterwards: success means the paused state differs from
// `was_paused`, which the caller must have read before sending the toggle.
asio::awaitable<void> obs_record_pause_check(ObsHandlePtr h, bool was_paused, AnswerSender<Json> reply) {
    auto settle_op = async_sleep(kPauseSettle);
    // Asking at once could still get the old state, which would read as a failed pause.
    co_await std::move(settle_op);
    auto status_op = obs_request(h, "GetRecordStatus", Json::object());
    std::expected<Json, ObsRequestError> got = co_await std::move(status_op);
    if (!got) {
        // With no answer the outcome is unknown, so the text says it is unconfirmed and the state
        // key is left alone.
        reply.send(Json{{"ok", false}, {"text", std::string(kObsUnconfirmedText)}});
        co_return;
    }
    const Json* p = got->is_object() ? json_member(*got, "outputPaused") : nullptr;
    // A missing or non-boolean "outputPaused" counts as not paused.
    const bool paused = p && p->is_boolean() && p->get<bool>();
    // Published whether or not it changed, so the key follows what OBS just answered.
    obs_publish(*h, "obs.record_paused", paused);
    // For example, `was_paused` false and an answer of true is a pause that worked; false and
    // false is a recording that couldn't pause.
    if (paused != was_paused)
        reply.send(Json{{"ok", true}});
    else
        reply.send(Json{{"ok", false},
                        {"text", was_paused ? "OBS didn't go on recording. Check OBS."
                                            : "OBS didn't pause the recording. Some recording formats can't pause "
                                              "(OBS, Settings, Output)."}});
}

// The result is an error, an empty outcome when OBS's acceptance is all there is, or a receiver
// for a confirmation still to come. The arguments are taken by value because the coroutine uses
// them after it has been suspended.
asio::awaitable<ObsVerbOutcome> obs_run_verb(ObsHandlePtr h, std::string id, Json s) {
    using Outcome = ObsVerbOutcome;
    auto ex = co_await asio::this_coro::executor;
    // Checked before anything is sent, and the code below depends on it: words are known, names
    // aren't blank and "db" is a number.
    if (auto broken = obs_verb_check(id, s)) co_return std::unexpected(VerbError::message(std::move(*broken)));
    SharedState& state = *h->state;

    // Items OBS no longer has.
    struct Named {
        std::string_view verb, key, prefix;
    };
    // Which setting names the item for each action, and the key prefix it is looked up under. For
    // "obs.source" this covers the scene; the source within it is looked up by the request for its
    // item id.
    static constexpr Named kNamed[] = {
        {"obs.mute", "input", "obs.input."},          {"obs.volume", "input", "obs.input."},
        {"obs.media", "input", "obs.input."},         {"obs.scene", "scene", "obs.scene."},
        {"obs.preview", "scene", "obs.scene."},       {"obs.source", "scene", "obs.scene."},
        {"obs.profile", "profile", "obs.profile."},   {"obs.transition", "transition", "obs.transition."},
        {"obs.collection", "collection", "obs.collection."},
    };
    for (const Named& n : kNamed) {
        if (n.verb != id) continue;
        std::string name = item_name(s, n.key);
        // The button is reported as stale with the missing name, and no request goes out.
        if (obs_item_gone(*h, n.prefix, name)) co_return std::unexpected(VerbError::stale(StaleKind::Obs, name));
    }
    // A filter is known by its source and its own name together, so it can't be a row of the table
    // above.
    if (id == "obs.filter") {
        std::string source = item_name(s, "source");
        std::string filter = item_name(s, "filter");
        if (obs_filter_gone(*h, source, filter)) co_return std::unexpected(VerbError::stale(StaleKind::Obs, filter));
    }
    // A preview and a manual transition need Studio Mode, so the user is told how to go on before
    // OBS is asked.
    if ((id == "obs.preview" || id == "obs.transition_now") && !state_true(state, "obs.studio"))
        co_return std::unexpected(VerbError::message("Turn on Studio Mode in OBS first."));

    // Used by the actions whose default is "toggle"; media reads its own word below.
    const std::string word = do_word(s, "toggle");
    std::string type;
    // Each branch fills in `type` and `data` for the shared send at the end, unless it returns by
    // itself as stream and record do.
    Json data = Json::object();

    if (id == "obs.mute") {
        std::string input = item_name(s, "input");
        data["inputName"] = input;
        if (word == "toggle") {
            type = "ToggleInputMute";
        } else {
            type = "SetInputMute";
            // "mute" gives true; the one word left, "unmute", gives false.
            data["inputMuted"] = word == "mute";
        }
    } else if (id == "obs.volume") {
        type = "SetInputVolume";
        data["inputName"] = item_name(s, "input");
        // The pointer is used without a test because the check at the top has already required a
        // number.
        data["inputVolumeDb"] = json_member(s, "db")->get<double>();
    } else if (id == "obs.media") {
        std::string input = item_name(s, "input");
        std::string media = do_word(s, "play_pause");
        std::string action;
        // The choice depends on what the source is doing, so OBS is asked first.
        if (media == "play_pause") {
            auto status_op = call(h, "GetMediaInputStatus", object_of({{"inputName", input}}));
            std::expected<Json, VerbError> status = co_await std::move(status_op);
            if (!status) co_return std::unexpected(std::move(status).error());
            const std::string* st = status->is_object() ? json_member_str(*status, "mediaState") : nullptr;
            // Any state other than playing, such as paused, stopped or ended, and also a missing
            // one, leads to play.
            action = st && *st == "OBS_MEDIA_STATE_PLAYING" ? "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PAUSE"
                                                            : "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PLAY";
        } else {
            static constexpr std::pair<std::string_view, std::string_view> kActions[] = {
                {"pause", "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PAUSE"},
                {"stop", "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_STOP"},
                {"restart", "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_RESTART"},
                {"next", "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_NEXT"},
                {"previous", "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PREVIOUS"},
            };
            // "play" has no row in the table and keeps this default.
            action = "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PLAY";
            for (const auto& [w, a] : kActions)
                if (media == w) action = a;
        }
        type = "TriggerMediaInputAction";
        data = object_of({{"inputName", input}, {"mediaAction", action}});
    } else if (id == "obs.scene") {
        type = "SetCurrentProgramScene";
        data["sceneName"] = item_name(s, "scene");
    } else if (id == "obs.preview") {
        type = "SetCurrentPreviewScene";
        data["sceneName"] = item_name(s, "scene");
    } else if (id == "obs.transition_now") {
        type = "TriggerStudioModeTransition";
    } else if (id == "obs.studio") {
        type = "SetStudioModeEnabled";
        // The request sets a state rather than flipping it, so a toggle is worked out from the
        // state key: with Studio Mode on, it sends false.
        bool on = word == "start" || (word == "toggle" && !state_true(state, "obs.studio"));
        data["studioModeEnabled"] = on;
    } else if (id == "obs.source") {
        std::string scene = item_name(s, "scene");
        std::string source = item_name(s, "source");
        // OBS changes a scene item by its number, so the two names are first exchanged for an id.
        auto item_op = call(h, "GetSceneItemId", object_of({{"sceneName", scene}, {"sourceName", source}}));
        std::expected<Json, VerbError> item = co_await std::move(item_op);
        if (!item) co_return std::unexpected(std::move(item).error());
        const Json* idv = item->is_object() ? json_member(*item, "sceneItemId") : nullptr;
        std::optional<uint64_t> item_id = idv ? json_whole_uint(*idv) : std::nullopt;
        // Also reached when the reply has no usable id.
        if (!item_id) co_return std::unexpected(VerbError::message(fmt::format("{} is not in {}", source, scene)));
        bool enabled = word == "show";
        // After the check, this leaves "toggle": OBS is asked for the current visibility and the
        // opposite is sent.
        if (word != "show" && word != "hide") {
            auto flip_op = flipped(h, "GetSceneItemEnabled", object_of({{"sceneName", scene}, {"sceneItemId", *item_id}}),
                                   "sceneItemEnabled");
            std::expected<bool, VerbError> now = co_await std::move(flip_op);
            if (!now) co_return std::unexpected(std::move(now).error());
            enabled = *now;
        }
        type = "SetSceneItemEnabled";
        data = object_of({{"sceneName", scene}, {"sceneItemId", *item_id}, {"sceneItemEnabled", enabled}});
    } else if (id == "obs.filter") {
        std::string source = item_name(s, "source");
        std::string filter = item_name(s, "filter");
        bool enabled = word == "on";
        // The same path as for sources: "on" and "off" are sent directly, and a toggle first reads
        // the filter.
        if (word != "on" && word != "off") {
            auto flip_op = flipped(h, "GetSourceFilter", object_of({{"sourceName", source}, {"filterName", filter}}),
                                   "filterEnabled");
            std::expected<bool, VerbError> now = co_await std::move(flip_op);
            if (!now) co_return std::unexpected(std::move(now).error());
            enabled = *now;
        }
        type = "SetSourceFilterEnabled";
        data = object_of({{"sourceName", source}, {"filterName", filter}, {"filterEnabled", enabled}});
    } else if (id == "obs.profile") {
        type = "SetCurrentProfile";
        data["profileName"] = item_name(s, "profile");
    } else if (id == "obs.transition") {
        type = "SetCurrentSceneTransition";
        data["transitionName"] = item_name(s, "transition");
    } else if (id == "obs.collection") {
        type = "SetCurrentSceneCollection";
        data["sceneCollectionName"] = item_name(s, "collection");
    } else if (id == "obs.stream") {
        // Returns its own outcome instead of falling through to the shared send, since a start may
        // need a confirmation.
        auto switch_op = output_switch(h, word, "obs.streaming",
                                       std::string(obs_start_stop_request(word, "StartStream", "StopStream",
                                                                          "ToggleStream")),
                                       kStreamConfirm,
                                       "OBS didn't start streaming. Check the stream key in OBS (Settings, Stream).");
        co_return co_await std::move(switch_op);
    } else if (id == "obs.record") {
        // Both are read before any request, because the pause check compares OBS's later answer
        // with `was_paused`.
        const bool was = state_true(state, "obs.recording");
        const bool was_paused = state_true(state, "obs.record_paused");
        if (word == "pause") {
            // Decided from the state key, so nothing is sent when there is no recording.
            if (!was) co_return std::unexpected(VerbError::message("OBS isn't recording, so there's nothing to pause."));
            // The same request pauses and resumes, which is why the check afterwards needs the
            // earlier state.
            auto pause_op = call(h, "ToggleRecordPause", Json::object());
            std::expected<Json, VerbError> sent = co_await std::move(pause_op);
            if (!sent) co_return std::unexpected(std::move(sent).error());
            auto [tx, rx] = make_answer_slot<Json>(ex);
            // Spawned once OBS has accepted the toggle, so its settling time starts from there;
            // the caller gets the receiver straight away.
            asio::co_spawn(ex, obs_record_pause_check(h, was_paused, std::move(tx)), asio::detached);
            co_return Outcome{std::move(rx)};
        }
        auto switch_op = output_switch(
            h, word, "obs.recording",
            std::string(obs_start_stop_request(word, "StartRecord", "StopRecord", "ToggleRecord")),
            kRecordConfirm, "OBS didn't start recording. Check OBS's recording settings (Settings, Output).");
        co_return co_await std::move(switch_op);
    } else if (id == "obs.replay") {
        // "save" writes out the buffer and isn't a switch, so it is picked out before the start
        // and stop words.
        type = word == "save" ? std::string("SaveReplayBuffer")
                              : std::string(obs_start_stop_request(word, "StartReplayBuffer", "StopReplayBuffer",
                                                                   "ToggleReplayBuffer"));
    } else if (id == "obs.virtualcam") {
        type = obs_start_stop_request(word, "StartVirtualCam", "StopVirtualCam", "ToggleVirtualCam");
    } else if (id == "obs.chapter") {
        type = "CreateRecordChapter";
        std::string name = json_str_trimmed(s, "name");  // the user's own words, not an OBS item
        // A name that is empty or just blanks is left out of the request instead of being sent as
        // empty text.
        if (!name.empty()) data["chapterName"] = name;
    } else if (id == "obs.screenshot") {
        std::string scene = state.with([](StateTree& t) {
            const Json* v = state_get(t, "obs.scene");
            return v && v->is_string() ? v->get<std::string>() : std::string();
        });
        // Without a live scene there is nothing to capture, so this stops before OBS is asked for
        // its folder.
        if (scene.empty()) co_return std::unexpected(VerbError::message("OBS hasn't said which scene is live"));
        // The key shows a long name cut; OBS knows it whole.
        scene = obs_program_name(*h, scene);
        // The picture goes into the folder OBS records to, as OBS reports it.
        auto dir_op = call(h, "GetRecordDirectory", Json::object());
        std::expected<Json, VerbError> dir = co_await std::move(dir_op);
        if (!dir) co_return std::unexpected(std::move(dir).error());
        const std::string* folder = dir->is_object() ? json_member_str(*dir, "recordDirectory") : nullptr;
        if (!folder) co_return std::unexpected(VerbError::message("OBS has no recording folder"));
        std::string path = *folder;
        // Both kinds of slash are recognised as an ending, since OBS may run on Windows:
        // "C:\Videos\" is used as it is and "/videos" becomes "/videos/".
        if (!path.empty() && !path.ends_with('/') && !path.ends_with('\\')) path += '/';
        path += "Screenshot " + obs_screenshot_stamp() + ".png";
        type = "SaveSourceScreenshot";
        data = object_of({{"sourceName", scene}, {"imageFormat", "png"}, {"imageFilePath", path}});
    }
    // The one send shared by the branches that filled in `type` and `data`.
    auto final_op = call(h, type, std::move(data));
    std::expected<Json, VerbError> sent = co_await std::move(final_op);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    // No confirmation is awaited for these; OBS accepting the request is the success.
    co_return Outcome{std::nullopt};
}

namespace {

// The shared pointer is held in the coroutine, so the hub stays alive while the run waits for OBS.
asio::awaitable<VerbResult> obs_row_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
    // Tested before use, since the hub may hold no OBS handle.
    if (!hub->obs) co_return std::unexpected(VerbError::system("OBS is not connected"));
    auto run_op = obs_run_verb(hub->obs, std::move(id), std::move(settings));
    ObsVerbOutcome got = co_await std::move(run_op);
    if (!got) co_return std::unexpected(std::move(got).error());
    // An outcome without a receiver is finished, and an empty result stands for success.
    if (!*got) co_return VerbResult{};
    // The receiver can be used once, so it is moved out of the outcome and waited on here.
    auto wait_op = obs_confirmation_wait(std::move(**got));
    co_return co_await std::move(wait_op);
}

}  // namespace

// What the hub needs to host OBS: how to create the handle, its id, and whether it is set up.
// Being set up means settings are present, which doesn't say that OBS is connected.
HubIntegration obs_hub_entry() {
    HubIntegration entry;
    // Stores the new handle in the hub, where the run and connection functions below look for it.
    entry.make = [](IntegrationHub& hub) { hub.obs = obs_new(hub.state); };
    entry.id = "obs";
    entry.set_up = [](IntegrationHub& hub) { return hub.obs && hub.obs->settings.present(); };
    return entry;
}

// Registers one row for the whole OBS family; the check and the run receive the action's id and
// tell the actions apart themselves.
void obs_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = [](std::string_view id, const Json& settings) { return obs_verb_check(id, settings); };
    row.run = obs_row_run;
    // A hub without a handle counts as not connected.
    row.connected = [](IntegrationHub& hub) { return hub.obs && obs_is_connected(*hub.obs); };
    table.add(RouterFamily::Obs, std::move(row));
}

}  // namespace morvik
