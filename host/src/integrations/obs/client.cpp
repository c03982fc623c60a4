/*
 * Keeps the host connected to OBS for the whole run. obs_client takes a settings snapshot, lets
 * obs_pass connect and read until the connection ends or the revision moves, clears what belonged
 * to that connection, waits and starts over. Each text frame goes to obs_handle_text or, when it
 * came parsed, to obs_handle_frame, which sorts it by op. obs_keep decides beforehand which
 * members survive parsing, so a handler that reads a new member needs it in kReplyData or
 * kEventData as well. The sender in the handle is set by identified and removed by obs_link_down.
 */
#include "integrations/obs/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>

#include "core/json_peer.hpp"
#include "core/log.hpp"
#include "core/vault.hpp"
#include "integrations/common/backoff.hpp"
#include "integrations/common/tool_link.hpp"
#include "integrations/common/ws_paced.hpp"
#include "integrations/common/ws_auth.hpp"
#include "integrations/obs/keys.hpp"
#include "integrations/obs/requests.hpp"
#include "integrations/obs/scan.hpp"
#include "integrations/obs/settings.hpp"
#include "net/wsclient.hpp"

namespace morvik {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long the paced reader waits for a message before it reports a timeout. It bounds how late
// obs_pass sees a new settings revision while OBS sends nothing.
constexpr auto kReadStep = 500ms;
// General, Config, Scenes, Inputs, Transitions, Filters, Outputs, MediaInputs
// and Ui; not SceneItems (128) or Vendors (512).
constexpr int kEventSubscriptions = 1407;

constexpr std::string_view kNeedsPassword = "OBS asks for a password. Type it in Morvik Deck, under OBS.";
constexpr std::string_view kRefused = "OBS refused the password. Check it in OBS's WebSocket Server Settings.";
constexpr std::string_view kClosed = "OBS closed the connection.";
constexpr std::string_view kDropped = "The connection to OBS dropped.";

// What of each type of reply the handlers and the verbs read in its
// "responseData": the load's lists (as many items as are kept of them and
// one more, so a longer list is told apart), the states, and what a verb
// asks before it acts.
constexpr std::string_view kReplyData = R"({
    "GetSceneList": {"scenes": [{"sceneName": true}, 1001], "currentProgramSceneName": true,
        "currentPreviewSceneName": true},
    "GetInputList": {"inputs": [{"inputName": true, "inputKind": true}, 1001]},
    "GetInputMute": {"inputMuted": true},
    "GetMediaInputStatus": {"mediaState": true},
    "GetSourceFilterList": {"filters": [{"filterName": true, "filterEnabled": true}, 2001]},
    "GetStreamStatus": {"outputActive": true},
    "GetRecordStatus": {"outputActive": true, "outputPaused": true},
    "GetReplayBufferStatus": {"outputActive": true},
    "GetVirtualCamStatus": {"outputActive": true},
    "GetStudioModeEnabled": {"studioModeEnabled": true},
    "GetProfileList": {"profiles": [true, 1001], "currentProfileName": true},
    "GetSceneCollectionList": {"sceneCollections": [true, 1001], "currentSceneCollectionName": true},
    "GetSceneTransitionList": {"transitions": [{"transitionName": true}, 1001], "currentSceneTransitionName": true},
    "GetSceneItemId": {"sceneItemId": true},
    "GetSceneItemEnabled": {"sceneItemEnabled": true},
    "GetSourceFilter": {"filterEnabled": true},
    "GetRecordDirectory": {"recordDirectory": true}})";

// What of each type of event the handlers read in its "eventData"; an event
// that only makes the host ask for a list again needs none of it.
constexpr std::string_view kEventData = R"({
    "SceneCreated": {}, "SceneRemoved": {}, "SceneListChanged": {}, "SceneNameChanged": {},
    "InputCreated": {}, "InputRemoved": {}, "InputNameChanged": {},
    "SceneCollectionListChanged": {}, "CurrentSceneCollectionChanged": {},
    "ProfileListChanged": {}, "CurrentProfileChanged": {},
    "SceneTransitionCreated": {}, "SceneTransitionRemoved": {}, "SceneTransitionNameChanged": {},
    "CurrentSceneTransitionChanged": {},
    "SourceFilterCreated": {"sourceName": true}, "SourceFilterRemoved": {"sourceName": true},
    "SourceFilterNameChanged": {"sourceName": true},
    "SourceFilterEnableStateChanged": {"sourceName": true, "filterName": true, "filterEnabled": true},
    "CurrentProgramSceneChanged": {"sceneName": true}, "CurrentPreviewSceneChanged": {"sceneName": true},
    "StudioModeStateChanged": {"studioModeEnabled": true},
    "StreamStateChanged": {"outputActive": true}, "ReplayBufferStateChanged": {"outputActive": true},
    "VirtualcamStateChanged": {"outputActive": true},
    "RecordStateChanged": {"outputActive": true, "outputState": true},
    "InputMuteStateChanged": {"inputName": true, "inputMuted": true},
    "MediaInputPlaybackStarted": {"inputName": true}, "MediaInputPlaybackEnded": {"inputName": true},
    "MediaInputActionTriggered": {"inputName": true, "mediaAction": true}})";

struct ObsKeeps {
    JsonKeepPtr hello, identified;
    std::map<std::string, JsonKeepPtr, std::less<>> events, replies;
    JsonKeepPtr reply;  // a reply of a type whose data nobody reads: its outcome only
};

// Builds the table on the first call and hands out the same one from then on. A reply's filter is
// the common outcome part plus the type's own data: for GetInputMute it keeps op, requestId,
// requestType, requestStatus and, under responseData, inputMuted.
const ObsKeeps& obs_keeps() {
    static const ObsKeeps keeps = [] {
        ObsKeeps k;
        k.hello = JsonKeep::from(Json::parse(R"({"op": true, "d": {"authentication": {"salt": true, "challenge": true}}})"));
        k.identified = JsonKeep::from(Json::parse(R"({"op": true})"));
        const Json reply = Json::parse(R"({"op": true, "d": {"requestId": true, "requestType": true,
            "requestStatus": {"result": true, "code": true, "comment": true}}})");
        k.reply = JsonKeep::from(reply);
        const Json replies = Json::parse(kReplyData);
        const Json events = Json::parse(kEventData);
        for (const auto& [type, data] : replies.items()) {
            Json kept = reply;
            kept["d"]["responseData"] = data;
            k.replies.emplace(type, JsonKeep::from(kept));
        }
        for (const auto& [type, data] : events.items())
            k.events.emplace(type, JsonKeep::from(Json{{"op", true}, {"d", {{"eventType", true}, {"eventData", data}}}}));
        return k;
    }();
    return keeps;
}

const std::string* look_text(const Json& d, std::string_view key) {
    return d.is_object() ? json_member_str(d, key) : nullptr;
}

}  // namespace

// The look reads op, eventType and requestType alone; the callback then picks the filter for the
// whole message. An op 5 message of type InputMuteStateChanged, for instance, keeps inputName and
// inputMuted of its eventData. The same filter serves the connection's own parsing and
// obs_handle_text.
const JsonKeepPtr& obs_keep() {
    static const JsonKeepPtr keep = JsonKeep::by_look(
        JsonKeep::from(Json::parse(R"({"op": true, "d": {"eventType": true, "requestType": true}})")),
        [](const Json& look) -> JsonKeepPtr {
            const ObsKeeps& k = obs_keeps();
            const Json* op = look.is_object() ? json_member(look, "op") : nullptr;
            // Stays empty when op is missing or no whole number; an empty optional equals none of
            // the codes below, so such a message ends at the last return.
            const std::optional<uint64_t> code = op ? json_whole_uint(*op) : std::nullopt;
            const Json* dp = look.is_object() ? json_member(look, "d") : nullptr;
            static const Json kNull;
            const Json& d = dp ? *dp : kNull;
            if (code == 0u) return k.hello;
            if (code == 2u) return k.identified;
            if (code == 5u) {
                const std::string* type = look_text(d, "eventType");
                auto it = type ? k.events.find(*type) : k.events.end();
                return it == k.events.end() ? nullptr : it->second;
            }
            if (code == 7u) {
                const std::string* type = look_text(d, "requestType");
                auto it = type ? k.replies.find(*type) : k.replies.end();
                return it == k.replies.end() ? k.reply : it->second;
            }
            return nullptr;
        });
    return keep;
}

namespace {

// Runs when OBS accepts the Identify frame. The sender is stored before obs.connected turns true,
// so whoever reacts to that key already finds one through obs_sender. The lists are asked for
// last, after obs_asked_reset has run, so the reset does not touch the record of these new
// requests.
void identified(ObsHandle& h, WsOutSender& out) {
    {
        std::lock_guard lk(h.sender_mu);
        h.sender = out;
    }
    obs_publish(h, "obs.connected", true);
    h.status.set("Connected to OBS.");
    obs_asked_reset(h);
    for (std::string_view type : kObsInitRequests) obs_ask_list(h, out, type);
}

// One connection, from opening to its end: the status it ends with, or none
// when the settings changed.
asio::awaitable<std::optional<ToolEnd>> obs_pass(ObsHandlePtr h, obs::Settings s, uint64_t revision) {
    // Events may come a thousand a second; the state publishes every 16 ms,
    // so reading them a few at a time costs the surfaces nothing. Short ones
    // are scanned here, long ones come parsed.
    auto connect_op = ws_connect(s.url, {}, kIntegrationWholeReplyLimit, WsReading::batched, WsParsing::big, obs_keep());
    Result<WsConnection> conn = co_await std::move(connect_op);
    if (!conn) {
        log_line("obs", log_escape(error_chain_text(conn.error())));
        co_return obs_not_answering_text(s.url);
    }
    auto ex = co_await asio::this_coro::executor;
    WsOutgoing out = ws_outgoing_new(ex);
    WsWriterControl writer = ws_writer_spawn(ex, std::move(conn->sender), out, "obs");
    WsPacedReader paced(ex, conn->reader, kReadStep);
    std::optional<ToolEnd> end;
    for (;;) {
        // Tested before each read, so a saved change ends the pass with "end" still empty, which
        // obs_client takes as no failure.
        if (h->settings.revision() != revision) break;
        auto next_op = paced.next();
        WsRead r = co_await std::move(next_op);
        if (r.what == WsRead::What::timeout) continue;
        if (r.what == WsRead::What::ended) {
            end = std::string(kClosed);
            break;
        }
        if (r.what == WsRead::What::failed) {
            end = tool_failed_end("OBS", r, kDropped);
            break;
        }
        if (r.message.kind == WsMessage::Kind::close) {
            // 4009 is the obs-websocket close code for failed authentication; every other code
            // gets the plain text.
            end = std::string(r.message.close_code == 4009 ? kRefused : kClosed);
            break;
        }
        if (r.message.kind != WsMessage::Kind::text) continue;
        // A long message comes parsed from where the connection is read; a
        // short one is scanned here.
        if (r.parsed && !r.json) continue;
        const ObsFrameEnd handled = r.json ? obs_handle_frame(*h, out.sender, *r.json, s.password)
                                           : obs_handle_text(*h, out.sender, r.message.data, s.password);
        // Must follow the handler, as it moves the parsed frame away together with its hold.
        if (r.json) ws_let_go(std::move(*r.json), r.weight, std::move(r.hold));
        // No Identify went out, so the session could not get any further; ending the pass lets the
        // status show what to type.
        if (handled == ObsFrameEnd::needs_password) {
            end = std::string(kNeedsPassword);
            break;
        }
    }
    writer.stop();
    co_return end;
}

}  // namespace

std::string obs_not_answering_text(std::string_view address) {
    if (address == obs::kDefaultUrl)
        return "OBS isn't answering. In OBS, open Tools, WebSocket Server Settings, tick Enable WebSocket server, and "
               "click Apply.";
    std::string_view rest = address;
    while (rest.starts_with("ws://")) rest.remove_prefix(5);
    while (rest.starts_with("wss://")) rest.remove_prefix(6);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    return "OBS isn't answering at " + std::string(rest) +
           ". Check OBS is open there, with Enable WebSocket server ticked and applied, and that this is its Server "
           "IP.";
}

// The presence of "authentication" in Hello is what decides: without it a stored password goes
// unused, with it an empty password gives no frame. A missing salt or challenge counts as empty
// text, so the frame is still built and OBS judges the answer. The result has op 1, the Identify
// message.
std::optional<std::string> obs_identify_frame(const Json& hello, std::string_view password) {
    Json d = Json::object();
    d["rpcVersion"] = 1;
    d["eventSubscriptions"] = kEventSubscriptions;
    if (const Json* auth = hello.is_object() ? json_member(hello, "authentication") : nullptr) {
        if (password.empty()) return std::nullopt;
        const std::string* salt = auth->is_object() ? json_member_str(*auth, "salt") : nullptr;
        const std::string* challenge = auth->is_object() ? json_member_str(*auth, "challenge") : nullptr;
        d["authentication"] = ws_auth_response(password, salt ? *salt : "", challenge ? *challenge : "");
    }
    return json_dump(Json{{"d", std::move(d)}, {"op", 1}});
}

// Tries the scan first; only a text that it does not take as an event is parsed, through the same
// filter as the long messages, so obs_handle_frame sees the same members either way. Text that
// does not parse is ignored.
ObsFrameEnd obs_handle_text(ObsHandle& h, WsOutSender& out, std::string_view text, std::string_view password) {
    try {
        if (std::optional<ObsEventView> event = obs_event_scan(text)) {
            obs_handle_event(h, out, *event);
            return ObsFrameEnd::go_on;
        }
        std::optional<Json> frame = json_parse_keeping(text, *obs_keep());
        if (!frame) return ObsFrameEnd::go_on;
        return obs_handle_frame(h, out, *frame, password);
    } catch (const std::exception&) {
        // A frame the handlers could not take is dropped; the connection goes on.
    }
    return ObsFrameEnd::go_on;
}

// Sorts a frame by op: 0 is Hello, 2 Identified, 5 an event and 7 a request's reply. A frame that
// is no object, or whose op is no whole number, is passed over. Exceptions are caught here as
// well, because obs_pass calls this directly for parsed frames.
ObsFrameEnd obs_handle_frame(ObsHandle& h, WsOutSender& out, const Json& frame, std::string_view password) {
    try {
        if (!frame.is_object()) return ObsFrameEnd::go_on;
        const Json* op = json_member(frame, "op");
        std::optional<uint64_t> code = op ? json_whole_uint(*op) : std::nullopt;
        if (!code) return ObsFrameEnd::go_on;
        static const Json kNull;
        const Json* dp = json_member(frame, "d");
        const Json& d = dp ? *dp : kNull;
        switch (*code) {
        case 0: {
            std::optional<std::string> identify = obs_identify_frame(d, password);
            if (!identify) return ObsFrameEnd::needs_password;
            (void)out.try_send(std::move(*identify));
            break;
        }
        case 2: identified(h, out); break;
        case 5: {
            const std::string* type = d.is_object() ? json_member_str(d, "eventType") : nullptr;
            const Json* data = d.is_object() ? json_member(d, "eventData") : nullptr;
            // An event without a type is passed on as empty text, which matches no event name and
            // so changes nothing.
            obs_handle_event(h, out, type ? std::string_view(*type) : std::string_view(), data ? *data : kNull);
            break;
        }
        case 7: obs_handle_reply(h, out, d); break;
        default: break;
        }
    } catch (const std::exception&) {
        // As above.
    }
    return ObsFrameEnd::go_on;
}

// Called by obs_client after every pass, including one that never connected. The sender goes
// first, so obs_sender gives out none by the time the waiting requests are failed.
void obs_link_down(ObsHandle& h) {
    // Declared outside the lock's scope: the swap leaves the handle empty, and the old sender is
    // destroyed only when the function returns, without sender_mu held.
    std::optional<WsOutSender> gone;
    {
        std::lock_guard lk(h.sender_mu);
        gone.swap(h.sender);
    }
    h.pending.clear();
    obs_reset_link_keys(h);
}

asio::awaitable<void> obs_client(ObsHandlePtr h) {
    Backoff backoff;
    for (;;) {
        auto snapshot = h->settings.read();
        std::optional<obs::Settings> settings = std::move(snapshot.first);
        // Settings and revision come from one read, and the waits below get this same revision. A
        // save that lands between the read and a wait is thus seen as a change instead of being
        // slept through.
        const uint64_t revision = snapshot.second;
        if (!settings) {
            h->status.set(h->settings.unset_status("OBS is not set up."));
            obs_publish(*h, "obs.connected", false);
            auto wait_op = revision_wait(h->settings.revision_counter(), revision, h->settings.changed());
            co_await std::move(wait_op);
            continue;
        }
        auto pass_op = obs_pass(h, *settings, revision);
        std::optional<ToolEnd> error = co_await std::move(pass_op);
        if (error) {
            h->status.set(error->text);
            tool_backoff_failed(backoff, *error);
        } else {
            // No error means the settings changed, so delays built up by earlier failures do not
            // carry over to the new ones.
            backoff.reset();
        }
        obs_link_down(*h);
        auto wait_op = backoff_wait(backoff.delay(), h->settings.revision_counter(), revision, h->settings.changed());
        co_await std::move(wait_op);
    }
}

// start_once lets the first call through and turns later ones away, so one handle does not get two
// client tasks. The task holds its own shared pointer to the handle.
void obs_start(const ObsHandlePtr& h, std::optional<std::filesystem::path> path, asio::any_io_executor ex) {
    if (!h->settings.start_once(std::move(path), obs_settings_parse)) return;
    asio::co_spawn(ex, obs_client(h), asio::detached);
}

}  // namespace morvik
