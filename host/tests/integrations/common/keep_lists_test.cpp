// Each integration's keep list against its handlers. The client reads a
// peer's message keeping only the members its keep list names; the list is
// written by hand beside handlers that read the message elsewhere. Here
// realistic messages of every type each handler takes go both ways, read as
// the client reads them and parsed whole, into two fresh handles: after
// each message both must hold the same state, give the same library items
// and have sent the same frames. A handler that starts reading a member its
// keep list leaves out fails here. Each message also goes, with every whole
// number written as JavaScript and Python may write it (7.0), both ways into
// two more handles, which must end up as the first two: a keep that picks
// by a number must read it as the handler reads it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "integrations/homeassistant/client.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "integrations/meld/client.hpp"
#include "integrations/meld/keys.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/meld/webchannel.hpp"
#include "integrations/obs/client.hpp"
#include "integrations/obs/keys.hpp"
#include "integrations/streamerbot/client.hpp"
#include "integrations/streamlabs/client.hpp"
#include "integrations/twitch/client.hpp"
#include "integrations/twitch/keys.hpp"
#include "integrations/vtubestudio/client.hpp"
#include "integrations/xplane/client.hpp"
#include "library/groups/homeassistant.hpp"
#include "library/groups/meld.hpp"
#include "library/groups/obs.hpp"
#include "library/groups/streamerbot.hpp"
#include "library/groups/streamlabs.hpp"
#include "library/groups/twitch.hpp"
#include "library/groups/vtubestudio.hpp"
#include "library/groups/xplane.hpp"
#include "net/json_keep.hpp"
#include "support/json_text.hpp"
#include "support/library_fixture.hpp"

namespace morvik {
namespace {

// Every key of the state and its value.
Json state_all(SharedState& state) {
    // The copy is made inside one `with` call and returned by value, so what the tests compare
    // later no longer depends on the handle.
    return state.with([](StateTree& t) {
        Json all = Json::object();
        // The empty prefix matches any key, so no integration has to list its own here. A key for
        // which state_get gives nothing is left out of the copy rather than written as null.
        for (const std::string& k : state_keys_with_prefix(t, ""))
            if (const Json* v = state_get(t, k)) all[k] = *v;
        return all;
    });
}

// A library group built from `state` and the lists `fill` sets, as the
// library builds it: its note and every row.
template <class Build>
Json library_of(const Json& state, const std::function<void(LibraryLists&)>& fill, Build build) {
    // A new fixture for each call: keys that an earlier message set and a later one removed can't
    // linger in the group being compared.
    test::LibraryFixture f;
    for (const auto& [k, v] : state.items()) f.set(k, v);
    // The lists must be set before f.group runs, since the group is built at that call.
    fill(f.lists);
    GroupBody body = f.group(build);
    // Note and rows go into one value, so a single EXPECT_EQ covers both and prints both when they
    // differ.
    return Json{{"note", body.note}, {"rows", body.rows}};
}

// A connection's outgoing frames, as the handlers queue them.
struct Outbox {
    // Both ends are held by shared pointer because they outlive the Outbox. It is a local of each
    // `..._side` function; the sender lives on in the `take` lambda and the receiver in the
    // function drain() returns.
    std::shared_ptr<ChannelSender<std::string>> tx;
    std::shared_ptr<ChannelReceiver<std::string>> rx;
    explicit Outbox(boost::asio::io_context& io) {
        // The channel is unbounded, so a handler can queue any number of frames in one message
        // before the test collects them. The tests never run `io`; drain() polls the receiver
        // instead.
        auto [s, r] = make_unbounded_channel<std::string>(io.get_executor());
        tx = std::make_shared<ChannelSender<std::string>>(std::move(s));
        rx = std::make_shared<ChannelReceiver<std::string>>(std::move(r));
    }
    // The frames queued since last asked.
    std::function<std::vector<std::string>()> drain() const {
        // The capture copies the shared pointer rather than `this`, so the returned function still
        // works once the Outbox has gone out of scope.
        return [rx = rx] {
            std::vector<std::string> got;
            // try_receive puts each frame in `m`. Any result other than `value` ends the loop, so
            // an empty channel and a closed one both just end the list.
            std::optional<std::string> m;
            while (rx->try_receive(m) == TryReceive::value) got.push_back(*m);
            return got;
        };
    }
};

// One integration's handler over a fresh handle: takes a message, tells
// its state, its library items and the frames it sent since last asked.
struct Side {
    // Whatever the handler returns is dropped by the lambdas set here. A handler is judged by its
    // state, its library items and its frames.
    std::function<void(const Json&)> take;
    std::function<Json()> state;
    std::function<Json()> library;
    // Asking empties the queue, so this is to be called once per message. A second call without a
    // new message gives an empty list.
    std::function<std::vector<std::string>()> sent;
};

// Four sides of one integration, fed the same texts: `kept` as the client
// reads them and `whole` parsed whole, and two more fed each text with its
// whole numbers written 7.0, read those two ways.
class KeepAndWhole {
public:
    // `make` is called four times and must build a new handle at each call. Two sides over the
    // same handle would always agree, and the comparison would prove nothing. What it captures by
    // reference, such as the io_context, is shared by all four.
    KeepAndWhole(const JsonKeep& keep, const std::function<Side()>& make)
        : keep_(keep), kept_(make()), whole_(make()), kept_fractions_(make()), whole_fractions_(make()) {}

    // Feeds `text` to all four and compares them after it.
    void feed(const std::string& text) {
        // Failure messages show at most the first 300 characters, as some messages run to pages. A
        // shorter text is shown whole.
        const std::string shown = text.substr(0, 300);
        // A text that isn't JSON is a mistake in the test itself. ASSERT returns from feed() only,
        // so the test goes on with its next message and `last_sent` still holds the frames of the
        // one before.
        std::optional<Json> whole = json_try_parse(text);
        ASSERT_TRUE(whole) << shown;
        // The changed message is written out as text again, so that both readers meet the fraction
        // while parsing: {"op":7} arrives as {"op":7.0}.
        const std::string fractions = json_dump(J_with_fractions(*whole));
        // Set anew at each feed, so a test that needs the frames of one message must read them
        // before it feeds the next.
        last_sent = take(kept_, whole_, text, shown);
        const std::vector<std::string> sent_fractions =
            take(kept_fractions_, whole_fractions_, fractions, "with 7.0 for 7: " + fractions.substr(0, 300));
        // take() has already compared each kept side with its whole one. Comparing the two kept
        // sides here is therefore enough to tie all four together.
        const Json state = kept_.state();
        // Json compares numbers by value, so 7 in one state and 7.0 in the other still count as
        // equal. What this catches is a member dropped, or a branch not taken, because the number
        // came as a fraction.
        EXPECT_EQ(state, kept_fractions_.state()) << "with 7.0 for 7: " << shown;
        EXPECT_EQ(kept_.library(), kept_fractions_.library()) << "with 7.0 for 7: " << shown;
        // Frames are compared as text, so here the spelling does count: a handler that echoed a
        // number as 7.0 where the other pair sent 7 would fail.
        EXPECT_EQ(last_sent, sent_fractions) << "with 7.0 for 7: " << shown;
        // The keys are gathered after each message and not removed again, so a test can still find
        // a key that a later message took away. One side's keys will do, since the states have
        // just been compared.
        for (const auto& [k, v] : state.items()) seen.insert(k);
    }
    // Goes through the text overload, so a message built as a value is still parsed from text by
    // both readers.
    void feed(const Json& message) { feed(message.dump()); }
    // Without this overload a string literal would convert equally well to std::string and to
    // Json, and the call would be ambiguous.
    void feed(const char* text) { feed(std::string(text)); }
    // The state and library items as the kept side holds them.
    Json state() { return kept_.state(); }
    Json library() { return kept_.library(); }

    std::vector<std::string> last_sent;  // by the kept side, at the last message
    std::set<std::string> seen;          // every key either side held at some point

private:
    // `text` into `kept` as the client reads it and into `whole` parsed
    // whole; the two must agree after it. What `kept` sent for it.
    std::vector<std::string> take(Side& kept, Side& whole, const std::string& text, const std::string& shown) {
        // The two readings of one text. json_parse_keeping applies the keep list and
        // json_try_parse takes the whole message; the rest of this function treats both sides the
        // same.
        std::optional<Json> kept_value = json_parse_keeping(text, keep_);
        std::optional<Json> whole_value = json_try_parse(text);
        EXPECT_TRUE(kept_value) << shown;
        EXPECT_TRUE(whole_value) << shown;
        // ASSERT can't be used in a function that returns a value, so the checks above only record
        // the failure. This return is what stops an empty optional from being dereferenced.
        if (!kept_value || !whole_value) return {};
        // Both sides take the message before anything is compared, so they have always seen the
        // same number of messages.
        kept.take(*kept_value);
        whole.take(*whole_value);
        EXPECT_EQ(kept.state(), whole.state()) << shown;
        EXPECT_EQ(kept.library(), whole.library()) << shown;
        // Stored because asking drains the queue: the same list is needed for the comparison and
        // for the caller.
        std::vector<std::string> sent = kept.sent();
        EXPECT_EQ(sent, whole.sent()) << shown;
        return sent;
    }

    // A reference, so the keep must outlive this object. The tests pass the list that each
    // integration's `..._keep()` function points to.
    const JsonKeep& keep_;
    Side kept_, whole_, kept_fractions_, whole_fractions_;
};

// Members a peer sends that no handler reads, added to a message's objects
// so that each case also shows the keep drops them.
Json noise() { return Json{{"unread", Json::array({1, {{"deep", "x"}}, "y"})}, {"also", {{"a", 1}}}}; }

// ---- OBS ----

Side obs_side(boost::asio::io_context& io) {
    // Each lambda below holds its own copy of `h`, so all of them work on one handle, which lives
    // as long as the Side does.
    auto h = obs_new(state_handle_new());
    const Outbox box(io);
    return Side{
        [h, tx = box.tx](const Json& m) { (void)obs_handle_frame(*h, *tx, m, "pw"); },
        [h] { return state_all(*h->state); },
        [h] {
            // The OBS group needs no lists beside the state, so `fill` does nothing.
            return library_of(
                state_all(*h->state), [](LibraryLists&) {}, obs_group);
        },
        box.drain(),
    };
}

// Plays a whole connection in order: greeting, answers to the requests the host sends, then events
// that change what the answers set. The order matters, because the request ids have to be read
// from the host's frames before an answer can carry them.
TEST(KeepLists, ObsRepliesAndEventsOfEveryTypeTheHandlersTake) {
    boost::asio::io_context io;
    KeepAndWhole both(*obs_keep(), [&] { return obs_side(io); });
    // The answer to the challenge is worked out from the password, the challenge and the salt. If
    // the keep dropped either of the last two, the kept side's frame would differ from the whole
    // side's.
    both.feed(J(R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1,
        "authentication":{"challenge":"+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=","salt":"lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI="}}})"));
    ASSERT_EQ(both.last_sent.size(), 1u);  // Identify, with the answer to the challenge
    // Once identified, the host sends its requests. They must be read from `last_sent` before the
    // next feed replaces it.
    both.feed(J(R"({"op":2,"d":{"negotiatedRpcVersion":1}})"));
    // The host's list requests, by type, with their ids.
    std::map<std::string, std::string> asked;
    // Reads the frames of the last message and remembers each request's id under its type. A later
    // request of the same type replaces the earlier id, so an answer goes to the newest one.
    auto note_asked = [&] {
        for (const std::string& f : both.last_sent) {
            // A frame without "d" gives an empty object here, which the check below then skips.
            const Json d = Json::parse(f).value("d", Json::object());
            // Identify has no request type or id, so such frames are passed over.
            if (d.contains("requestType") && d.contains("requestId"))
                asked[d["requestType"].get<std::string>()] = d["requestId"].get<std::string>();
        }
    };
    note_asked();
    // Stops the test if the requests were not seen. Otherwise asked["GetSceneList"] would quietly
    // create an empty id, and the answers below would belong to no request.
    ASSERT_TRUE(asked.contains("GetSceneList"));
    auto reply = [&](const std::string& type, const std::string& id, Json data) {
        // The names noise() uses, "unread" and "also", are not among the real members below, so
        // merging it in overwrites none of them.
        data.update(noise());
        both.feed(Json{{"op", 7},
                       {"d",
                        {{"requestType", type},
                         {"requestId", id},
                         {"requestStatus", {{"result", true}, {"code", 100}}},
                         {"responseData", std::move(data)}}}});
        // An answer can lead the host to ask for more, so the new ids are noted before the next
        // message.
        note_asked();
    };
    auto event = [&](const std::string& type, Json data) {
        data.update(noise());
        both.feed(Json{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 4}, {"eventData", std::move(data)}}}});
        // Events can set off new requests as well; their ids replace the older ones of the same
        // type.
        note_asked();
    };
    // The third scene has no sceneName, so both readings must also agree on a list entry that
    // lacks a member.
    reply("GetSceneList", asked["GetSceneList"], J(R"({"currentProgramSceneName":"Live","currentProgramSceneUuid":"u1",
        "currentPreviewSceneName":"Intro","currentPreviewSceneUuid":"u2",
        "scenes":[{"sceneIndex":0,"sceneName":"Intro","sceneUuid":"u2"},{"sceneIndex":1,"sceneName":"Live","sceneUuid":"u1"},
                  {"sceneIndex":2,"sceneUuid":"u3"}]})"));
    // One sound input and two media inputs. Their names come back in the ids and events below, so
    // they must stay spelled the same.
    reply("GetInputList", asked["GetInputList"], J(R"({"inputs":[
        {"inputKind":"pulse_input_capture","inputName":"Mic/Aux","inputUuid":"i1","unversionedInputKind":"pulse_input_capture"},
        {"inputKind":"ffmpeg_source","inputName":"Clip","inputUuid":"i2","unversionedInputKind":"ffmpeg_source"},
        {"inputKind":"vlc_source","inputName":"Playlist","inputUuid":"i3","unversionedInputKind":"vlc_source"}]})"));
    // The answer's data says only that something is muted. The input's name is found nowhere but
    // in the request id, so the id is written out here in the form the handler expects:
    // "init:mute:" and then the name.
    reply("GetInputMute", "init:mute:Mic/Aux", J(R"({"inputMuted":true})"));
    // Playing, so that the clip gets the key obs.input.clip.playing, which the end of the test
    // looks for in `seen`.
    reply("GetMediaInputStatus", "init:media:Clip",
          J(R"({"mediaCursor":1200,"mediaDuration":60000,"mediaState":"OBS_MEDIA_STATE_PLAYING"})"));
    // A stopped input has null for cursor and duration, so the same members come once as numbers
    // and once as null.
    reply("GetMediaInputStatus", "init:media:Playlist", J(R"({"mediaCursor":null,"mediaDuration":null,"mediaState":"OBS_MEDIA_STATE_STOPPED"})"));
    // One filter on and one off, so both values of filterEnabled pass through the list. "Warm", on
    // here, is switched off by an event below.
    reply("GetSourceFilterList", "init:filters:Live", J(R"({"filters":[
        {"filterEnabled":true,"filterIndex":0,"filterKind":"color_filter_v2","filterName":"Warm","filterSettings":{"gamma":0.2}},
        {"filterEnabled":false,"filterIndex":1,"filterKind":"sharpness_filter_v2","filterName":"Sharpen","filterSettings":{}}]})"));
    // The same request for an input instead of a scene; again the id is the one place that names
    // the source.
    reply("GetSourceFilterList", "init:filters:Mic/Aux", J(R"({"filters":[
        {"filterEnabled":true,"filterIndex":0,"filterKind":"noise_suppress_filter_v2","filterName":"Noise","filterSettings":{"method":"rnnoise"}}]})"));
    reply("GetStreamStatus", asked["GetStreamStatus"], J(R"({"outputActive":true,"outputBytes":123456,"outputCongestion":0.0,
        "outputDuration":61000,"outputReconnecting":false,"outputSkippedFrames":0,"outputTimecode":"00:01:01.000","outputTotalFrames":3660})"));
    // Active and paused together, which gives the RESUMED event below something to change.
    reply("GetRecordStatus", asked["GetRecordStatus"], J(R"({"outputActive":true,"outputPaused":true,"outputBytes":9,
        "outputDuration":5000,"outputTimecode":"00:00:05.000"})"));
    reply("GetReplayBufferStatus", asked["GetReplayBufferStatus"], J(R"({"outputActive":true})"));
    reply("GetVirtualCamStatus", asked["GetVirtualCamStatus"], J(R"({"outputActive":true})"));
    reply("GetStudioModeEnabled", asked["GetStudioModeEnabled"], J(R"({"studioModeEnabled":true})"));
    reply("GetProfileList", asked["GetProfileList"], J(R"({"currentProfileName":"Stream","profiles":["Record","Stream"]})"));
    reply("GetSceneCollectionList", asked["GetSceneCollectionList"],
          J(R"({"currentSceneCollectionName":"Main","sceneCollections":["Main","Backup"]})"));
    // The current transition is named beside the list, and "Fade" is in both. From that comes
    // obs.transition.fade.on, checked at the end.
    reply("GetSceneTransitionList", asked["GetSceneTransitionList"], J(R"({"currentSceneTransitionKind":"fade_transition",
        "currentSceneTransitionName":"Fade","currentSceneTransitionUuid":"t1","transitions":[
        {"transitionConfigurable":false,"transitionFixed":false,"transitionKind":"cut_transition","transitionName":"Cut","transitionUuid":"t0"},
        {"transitionConfigurable":true,"transitionFixed":false,"transitionKind":"fade_transition","transitionName":"Fade","transitionUuid":"t1"}]})"));

    // The first scene list had Live as program and Intro as preview. These two events swap them,
    // so a scene event that was dropped would leave a visible difference in the state.
    event("CurrentProgramSceneChanged", J(R"({"sceneName":"Intro","sceneUuid":"u2"})"));
    event("CurrentPreviewSceneChanged", J(R"({"sceneName":"Live","sceneUuid":"u1"})"));
    // The opposite of the answer above, as are the stream, replay buffer, virtual camera and mute
    // events that follow. An event that repeated the known value would change nothing and so show
    // nothing.
    event("StudioModeStateChanged", J(R"({"studioModeEnabled":false})"));
    event("StreamStateChanged", J(R"({"outputActive":false,"outputState":"OBS_WEBSOCKET_OUTPUT_STOPPED"})"));
    // Two record events: the first still active with a null path, the second inactive with a path.
    // The state therefore ends with obs.recording false.
    event("RecordStateChanged", J(R"({"outputActive":true,"outputPath":null,"outputState":"OBS_WEBSOCKET_OUTPUT_RESUMED"})"));
    event("RecordStateChanged", J(R"({"outputActive":false,"outputPath":"/v/r.mkv","outputState":"OBS_WEBSOCKET_OUTPUT_STOPPED"})"));
    event("ReplayBufferStateChanged", J(R"({"outputActive":false,"outputState":"OBS_WEBSOCKET_OUTPUT_STOPPED"})"));
    event("VirtualcamStateChanged", J(R"({"outputActive":false,"outputState":"OBS_WEBSOCKET_OUTPUT_STOPPED"})"));
    event("InputMuteStateChanged", J(R"({"inputMuted":false,"inputName":"Mic/Aux","inputUuid":"i1"})"));
    event("MediaInputPlaybackEnded", J(R"({"inputName":"Clip","inputUuid":"i2"})"));
    event("MediaInputPlaybackStarted", J(R"({"inputName":"Playlist","inputUuid":"i3"})"));
    // This event gives an action and no state, so the handler has the action's name to go by, and
    // the keep has to pass it on.
    event("MediaInputActionTriggered",
          J(R"({"inputName":"Clip","inputUuid":"i2","mediaAction":"OBS_WEBSOCKET_MEDIA_INPUT_ACTION_RESTART"})"));
    event("SourceFilterEnableStateChanged", J(R"({"filterEnabled":false,"filterName":"Warm","sourceName":"Live"})"));
    // Events that make the host ask again: the requests compare.
    for (const char* type : {"SceneCreated", "SceneRemoved", "SceneListChanged", "SceneNameChanged", "InputCreated",
                             "InputRemoved", "InputNameChanged", "SceneCollectionListChanged",
                             "CurrentSceneCollectionChanged", "ProfileListChanged", "CurrentProfileChanged",
                             "SceneTransitionCreated", "SceneTransitionRemoved", "SceneTransitionNameChanged",
                             "CurrentSceneTransitionChanged"})
        event(type, J(R"({"sceneName":"New","isGroup":false,"inputName":"New","oldInputName":"Old","transitionName":"T"})"));
    // Names its source in sourceName, and that is an input here. The removal and the renaming
    // below concern the same filter and source.
    event("SourceFilterCreated", J(R"({"defaultFilterSettings":{},"filterIndex":1,"filterKind":"gain_filter",
        "filterName":"Gain","filterSettings":{"db":3},"sourceName":"Mic/Aux"})"));
    // Two sides that both sent nothing would also compare equal. This makes sure there was a
    // request to compare.
    ASSERT_FALSE(both.last_sent.empty());
    event("SourceFilterRemoved", J(R"({"filterName":"Gain","sourceName":"Mic/Aux"})"));
    event("SourceFilterNameChanged", J(R"({"filterName":"Boost","oldFilterName":"Gain","sourceName":"Mic/Aux"})"));
    // What the handlers wrote holds the cases above.
    const Json state = both.state();
    // Guards against the whole test passing because the sides agree on an empty state. Intro is
    // the scene from the event, not Live from the first list.
    EXPECT_EQ(state["obs.scene"], "Intro");
    EXPECT_EQ(state["obs.recording"], false);
    // Looked up in `seen` and not in the final state, because the clip has been reported as ended
    // since the key was set.
    EXPECT_TRUE(both.seen.contains("obs.input.clip.playing"));
    EXPECT_TRUE(both.seen.contains("obs.transition.fade.on"));
}

// ---- Home Assistant ----

Side ha_side(boost::asio::io_context& io) {
    // The handle is shared by the lambdas below, and each reads a different part of it: the state
    // keys, the entity states kept for the verbs, and the entity list for the library.
    auto h = ha_new(state_handle_new());
    const Outbox box(io);
    return Side{
        [h, tx = box.tx](const Json& m) { (void)ha_handle_message(*h, m, "tok", *tx); },
        [h] {
            // The entity states are added under names such as "verbs read light.living_room", so
            // the one comparison of states covers them too. They also end up in `seen`.
            Json all = state_all(*h->state);
            // What the verbs read of each entity is kept beside the keys.
            for (const auto& [id, kept] : h->entity_states.copy()) all["verbs read " + id] = kept;
            return all;
        },
        [h] {
            // `h` is captured by reference in the inner lambda, which is fine because library_of
            // calls it before this lambda returns.
            return library_of(
                state_all(*h->state), [&](LibraryLists& l) { l.homeassistant = ha_entities(*h); }, homeassistant_group);
        },
        box.drain(),
    };
}

// First the login, then one list with all entities, then changes to single entities, and last the
// replies to calls. The changes rely on the entities the list brought in.
TEST(KeepLists, HomeAssistantStatesEventsAndReplies) {
    boost::asio::io_context io;
    KeepAndWhole both(*ha_keep(), [&] { return ha_side(io); });
    // A run of members without braces, spliced into each entity after a comma. It puts members
    // such as last_changed beside the ones under test.
    const std::string context = R"("context":{"id":"01HX","parent_id":null,"user_id":null},
        "last_changed":"2026-01-01T10:00:00+00:00","last_reported":"2026-01-01T10:00:00+00:00","last_updated":"2026-01-01T10:00:00+00:00")";
    both.feed(J(R"({"type":"auth_required","ha_version":"2024.6.1"})"));
    both.feed(J(R"({"type":"auth_ok","ha_version":"2024.6.1"})"));
    // Exactly two frames must go out on auth_ok. In the messages below, the entity list comes with
    // id 1 and the events with id 2.
    ASSERT_EQ(both.last_sent.size(), 2u);
    // Each entity has its own kind of attributes, as a keep list has to name them all. The scene
    // is a special case: its attributes hold a member called entity_id, a list, with the same name
    // as the entity's own id one level up.
    both.feed(R"({"id":1,"type":"result","success":true,"result":[
      {"entity_id":"light.living_room","state":"on","attributes":{"supported_color_modes":["color_temp","hs"],
        "color_mode":"hs","brightness":180,"hs_color":[30.0,60.0],"rgb_color":[255,200,100],"min_mireds":153,
        "friendly_name":"Living room","supported_features":40},)" + context + R"(},
      {"entity_id":"sensor.aqara_temperature_and_humidity_sensor_bedroom_temperature","state":"22.0",
        "attributes":{"state_class":"measurement","unit_of_measurement":"°C","device_class":"temperature",
        "friendly_name":"Bedroom Temperature"},)" + context + R"(},
      {"entity_id":"climate.hall","state":"heat","attributes":{"hvac_modes":["off","heat"],"min_temp":7,"max_temp":35,
        "target_temp_step":0.5,"current_temperature":19.5,"temperature":21,"friendly_name":"Hall","supported_features":385},)" +
              context + R"(},
      {"entity_id":"media_player.kitchen","state":"playing","attributes":{"volume_level":0.3,"is_volume_muted":false,
        "media_content_type":"music","media_title":"So What","media_artist":"Miles Davis","media_album_name":"Kind of Blue",
        "entity_picture":"/api/media_player_proxy/x","friendly_name":"Kitchen","supported_features":152463},)" + context + R"(},
      {"entity_id":"weather.home","state":"partlycloudy","attributes":{"temperature":12.3,"temperature_unit":"°C",
        "humidity":80,"forecast":[{"t":1},{"t":2}],"friendly_name":"Home"},)" + context + R"(},
      {"entity_id":"switch.fan","state":"off","attributes":{"friendly_name":"Fan"},)" + context + R"(},
      {"entity_id":"binary_sensor.door","state":"on","attributes":{"device_class":"door","friendly_name":"Door"},)" +
              context + R"(},
      {"entity_id":"scene.movie","state":"unknown","attributes":{"entity_id":["light.living_room"],"friendly_name":"Movie"},)" +
              context + R"(}]})");
    // Builds the text of one state_changed event. `attributes` is spliced in as it stands and must
    // be valid JSON, while `state` is put in quotes without escaping. old_state gets the state "x"
    // and no attributes, so it can't be mistaken for new_state.
    auto changed = [&](const std::string& id, const std::string& state, const std::string& attributes) {
        both.feed(R"({"id":2,"type":"event","event":{"event_type":"state_changed","data":{"entity_id":")" + id +
                  R"(","old_state":{"entity_id":")" + id + R"(","state":"x","attributes":{},)" + context +
                  R"(},"new_state":{"entity_id":")" + id + R"(","state":")" + state + R"(","attributes":)" + attributes +
                  "," + context + R"(}},"origin":"LOCAL","time_fired":"2026-01-01T10:00:01+00:00",)" + context + "}}");
    };
    // The brightness, colour and other attributes from the list are gone here and the name is new.
    // Both sides must treat the missing members alike, not just the changed ones.
    changed("light.living_room", "off", R"({"supported_color_modes":["hs"],"friendly_name":"Living room lamp"})");
    changed("sensor.aqara_temperature_and_humidity_sensor_bedroom_temperature", "22.5",
            R"({"unit_of_measurement":"°C","friendly_name":"Bedroom Temperature","state_class":"measurement"})");
    // The step was 0.5 and is now the whole number 1, which the second pair reads as 1.0. The
    // target temperature is null, as it may be when the device is off.
    changed("climate.hall", "off", R"({"min_temp":5,"max_temp":30,"target_temp_step":1,"current_temperature":18,
        "temperature":null,"friendly_name":"Hall"})");
    // Volume, mute and album are missing now, while title and artist remain.
    changed("media_player.kitchen", "paused", R"({"media_title":"Blue in Green","media_artist":"Miles Davis",
        "friendly_name":"Kitchen"})");
    // The temperature is written 9.0 in the plain text too, so here both pairs get a fraction.
    changed("weather.home", "rainy", R"({"temperature":9.0,"friendly_name":"Home"})");
    // An entity that goes: new_state null.
    both.feed(R"({"id":2,"type":"event","event":{"event_type":"state_changed","data":{"entity_id":"switch.fan",
        "old_state":{"entity_id":"switch.fan","state":"off","attributes":{}},"new_state":null}}})");
    // Replies to calls nobody waits for, a success and an error.
    both.feed(R"({"id":7,"type":"result","success":true,"result":{"context":{"id":"c"}}})");
    both.feed(R"({"id":8,"type":"result","success":false,"error":{"code":"not_found","message":"Service not found.","x":1}})");
    const Json state = both.state();
    // 18 comes from the event; the list had 19.5. So this also shows that the change reached the
    // state.
    EXPECT_EQ(state["ha.entity.climate_hall.current"], 18);
    EXPECT_TRUE(both.seen.contains("ha.entity.media_player_kitchen.title"));
}

// ---- Meld Studio ----

Side meld_side(boost::asio::io_context& io) {
    // The Meld handler takes `info` and `observers` by reference beside the handle. They have to
    // last from one message to the next, so each side keeps its own set for the whole test.
    struct Rig {
        MeldHandlePtr h = meld_new(state_handle_new());
        MeldObjectInfo info;
        MeldObservers observers;
    };
    // Shared, because std::function needs lambdas that can be copied, and each copy must still
    // reach the same handle, info and observers.
    auto r = std::make_shared<Rig>();
    const Outbox box(io);
    return Side{
        [r, tx = box.tx](const Json& m) { (void)meld_handle_parsed(*r->h, m, *tx, r->info, r->observers); },
        [r] { return state_all(*r->h->state); },
        [r] {
            return library_of(
                state_all(*r->h->state), [&](LibraryLists& l) { l.meld = meld_lists(*r->h); }, meld_group);
        },
        box.drain(),
    };
}

// The description comes first because it gives the numbers that later messages use in place of
// names. Without it the updates and signals below could not be matched to a property or a signal.
TEST(KeepLists, MeldDescriptionUpdatesAndSignals) {
    boost::asio::io_context io;
    KeepAndWhole both(*meld_keep(), [&] { return meld_side(io); });
    // Adds the unread members to each item itself, since a keep that works one level too high
    // would let them through there.
    auto item = [](Json fields) {
        fields.update(noise());
        return fields;
    };
    // The parents form a chain: the effect belongs to the layer and the layer to the scene. One
    // track has a parent and the other has none.
    Json items = {
        {"sc1", item({{"type", "scene"}, {"name", "Main"}, {"index", 0}, {"current", true}, {"staged", false}})},
        {"sc2", item({{"type", "scene"}, {"name", "BRB"}, {"index", 1}, {"current", false}, {"staged", true}})},
        {"ly1", item({{"type", "layer"}, {"name", "Cam"}, {"parent", "sc1"}, {"index", 0}, {"visible", true}})},
        {"ef1", item({{"type", "effect"}, {"name", "Blur"}, {"parent", "ly1"}, {"enabled", false}})},
        {"tr1", item({{"type", "track"}, {"name", "Mic"}, {"muted", false}, {"monitoring", true}})},
        {"tr2", item({{"type", "track"}, {"name", "Game"}, {"parent", "sc1"}, {"muted", true}, {"monitoring", false}})},
    };
    // A property is listed as number, name, signal pair and value, so 1 is session, 2 isStreaming
    // and 3 isRecording; signal 9 is gainUpdated. The signals are written as JSON text because a
    // braced list of pairs that each start with a string would become an object instead of an
    // array.
    Json description = {
        {"methods", J(R"([["destroyed",0],["setClientName",20,"x"],["registerTrackObserver",21],["toggleMute",22]])")},
        {"properties", Json::array({Json::array({1, "session", {1, 40}, {{"items", items}, {"version", 3}}}),
                                    Json::array({2, "isStreaming", {1, 41}, false}),
                                    Json::array({3, "isRecording", {1, 42}, true}),
                                    Json::array({4, "objectName", {1, 43}, "meld"})})},
        {"signals", J(R"([["destroyed",0],["gainUpdated",9],["sessionChanged",10]])")},
        {"enums", {{"Kind", {{"a", 1}}}}},
    };
    // A second object, "other", sits beside "meld" in the description, so the keep also has to
    // deal with one that is not Meld's own.
    both.feed(Json{{"type", 10}, {"id", 0}, {"data", {{"meld", description}, {"other", noise()}}}});
    ASSERT_FALSE(both.last_sent.empty());
    // `description` holds its own copy of the items, so these changes show up only in the update
    // below: the current scene moves, one track is new and the effect is gone.
    items["sc1"]["current"] = false;
    items["sc2"]["current"] = true;
    items["tr3"] = item({{"type", "track"}, {"name", "Music"}, {"muted", false}});
    items.erase("ef1");
    // An update names properties by their number as text. "2" turns streaming on and "3" turns
    // recording off, the reverse of the description; "9" is a number the description did not list.
    both.feed(Json{{"type", 2},
                   {"data", Json::array({Json{{"object", "meld"},
                                              {"properties", {{"1", {{"items", items}, {"version", 4}}},
                                                              {"2", true}, {"3", false}, {"9", "unknown"}}},
                                              {"signals", noise()}}})}});
    // The third argument is what mutes tr1: the description and the update both have it unmuted,
    // and the end of the test expects it muted. The fourth argument must make no difference.
    both.feed(J(R"({"type":1,"object":"meld","signal":9,"args":["tr1",0.5,true,{"x":[1,2,3]}]})"));
    // Only two arguments, so the handler must cope without the third. The track tr3 is known only
    // from the update above.
    both.feed(J(R"({"type":1,"object":"meld","signal":9,"args":["tr3",0.01]})"));
    both.feed(J(R"({"type":1,"object":"meld","signal":10,"args":[[1,2]]})"));
    // A reply with the same type as the description but another id, and with nothing useful in its
    // data.
    both.feed(J(R"({"type":10,"id":5,"data":{"result":null}})"));
    const Json state = both.state();
    EXPECT_EQ(state["meld.track.tr1.muted"], true);
    EXPECT_EQ(state["meld.streaming"], true);
    // The update removed ef1, so its key has to be looked up in `seen`.
    EXPECT_TRUE(both.seen.contains("meld.effect.ef1.on"));
}

// What Meld's keep holds of a message carrying a dense list where no handler
// reads: nothing of it. A dense list is millions of values once built.
TEST(KeepLists, MeldKeepsNothingItsHandlersDoNotRead) {
    // 200001 empty objects in about 600 kB of text: cheap to write, costly if built as values.
    std::string dense = "[{}";
    for (int i = 0; i < 200000; ++i) dense += ",{}";
    dense += "]";
    // A text and exactly what the keep must leave of it. The handlers are not run here, so a
    // member kept without need shows up, which comparing states would miss.
    struct Case {
        std::string text;
        Json kept;
    };
    // In the second case the dense list is itself the first argument, and three of its members are
    // left, so the limit of three applies inside an argument too. With type 10 the id decides: id
    // 0 keeps the description's data, id 4 loses its data altogether.
    const Case cases[] = {
        // A signal's arguments past the three read, and one of them dense.
        {R"({"type":1,"object":"meld","signal":9,"args":["tr1",0.5,true,)" + dense + "]}",
         J(R"({"type":1,"object":"meld","signal":9,"args":["tr1",0.5,true]})")},
        {R"({"type":1,"object":"meld","signal":9,"args":[)" + dense + R"(,0.5],"extra":)" + dense + "}",
         J(R"({"type":1,"object":"meld","signal":9,"args":[[{},{},{}],0.5]})")},
        // An update's members beside the session's items, and in an item.
        {R"({"type":2,"data":[{"object":"meld","properties":{"1":{"items":{"a":{"type":"track","name":"Mic","note":)" +
             dense + R"(}},"note":)" + dense + R"(},"2":true}}]})",
         J(R"({"type":2,"data":[{"object":"meld","properties":{"1":{"items":{"a":{"type":"track","name":"Mic"}}},"2":true}}]})")},
        // The description's members beside those read; a reply's data.
        {R"({"type":10,"id":0,"data":{"meld":{"methods":[["m",1]],"signals":[],"enums":)" + dense +
             R"(,"properties":[[1,"isStreaming",[1,2],false]]}}})",
         J(R"({"type":10,"id":0,"data":{"meld":{"methods":[["m",1]],"signals":[],"properties":[[1,"isStreaming",[1,2],false]]}}})")},
        {R"({"type":10,"id":4,"data":)" + dense + "}", J(R"({"type":10,"id":4})")},
        // Kinds no handler takes: nothing at all.
        {R"({"type":3,"data":)" + dense + "}", nullptr},
    };
    for (const Case& c : cases) {
        // For a kind that nobody takes, the result is a value holding null, not an empty optional,
        // so the check for a successful parse below still passes.
        std::optional<Json> kept = json_parse_keeping(c.text, *meld_keep());
        // Cut to 120 characters, because printing a whole text would fill the log with the dense
        // list.
        ASSERT_TRUE(kept) << c.text.substr(0, 120);
        EXPECT_EQ(*kept, c.kept) << c.text.substr(0, 120);
    }
}

// ---- Streamer.bot ----

Side streamerbot_side(boost::asio::io_context& io) {
    // "pw" below is the password the handler uses to answer the greeting's challenge.
    auto h = streamerbot_new(state_handle_new());
    const Outbox box(io);
    return Side{
        [h, tx = box.tx](const Json& m) { (void)streamerbot_handle_message(*h, m, *tx, "pw"); },
        [h] { return state_all(*h->state); },
        [h] {
            // The actions are kept in the handle and not in the state, so they have to be handed
            // to the group through the lists.
            return library_of(
                state_all(*h->state), [&](LibraryLists& l) { l.streamerbot = streamerbot_actions(*h); },
                streamerbot_group);
        },
        box.drain(),
    };
}

TEST(KeepLists, StreamerbotGreetingAuthListAndEvents) {
    boost::asio::io_context io;
    KeepAndWhole both(*streamerbot_keep(), [&] { return streamerbot_side(io); });
    // Challenge and salt both go into the answer, so a keep that lost one of them would show in
    // the frame sent.
    both.feed(J(R"({"timestamp":"2026-01-01T10:00:00Z","session":"s1","request":"Hello","info":{"instanceId":"i",
        "name":"Streamer.bot","os":"windows","version":"0.2.4"},
        "authentication":{"challenge":"n0QdXz","salt":"Yf8sJk"}})"));
    ASSERT_EQ(both.last_sent.size(), 1u);
    both.feed(J(R"({"id":"auth","status":"ok"})"));
    // The three actions differ on purpose: one is disabled, and the last lacks both counts and has
    // a member the others don't.
    both.feed(J(R"({"id":"list","status":"ok","count":3,"actions":[
        {"enabled":true,"group":"Alerts","id":"9c2b","name":"Raid","subaction_count":4,"trigger_count":1},
        {"enabled":false,"group":"None","id":"1f0e","name":"Clip it","subaction_count":1,"trigger_count":0},
        {"enabled":true,"group":"Scenes","id":"77aa","name":"BRB","queue":"q"}]})"));
    // This message has no id, so it can't be told apart by one, as the answers around it are.
    both.feed(J(R"({"timeStamp":"2026-01-01T10:00:01Z","event":{"source":"Twitch","type":"ChatMessage"},
        "data":{"message":{"message":"hi","displayName":"A"}}})"));
    both.feed(J(R"({"id":"run-1","status":"ok"})"));
    both.feed(J(R"({"id":"run-2","status":"error","error":"Action not found"})"));
    // Makes sure the actions really reached the library; two empty libraries would compare equal
    // too.
    EXPECT_FALSE(both.library()["rows"].empty());
}

// ---- Streamlabs ----

Side streamlabs_side(boost::asio::io_context& io) {
    auto h = streamlabs_new(state_handle_new());
    const Outbox box(io);
    // One link per side, kept across messages. It is held by pointer because a lambda's own copies
    // are const when it is called, and the handler takes the link by reference.
    auto link = std::make_shared<StreamlabsLink>();
    return Side{
        [h, tx = box.tx, link](const Json& m) { (void)streamlabs_handle_message(*h, m, *tx, *link); },
        [h] { return state_all(*h->state); },
        [h] {
            return library_of(
                state_all(*h->state), [&](LibraryLists& l) { l.streamlabs = streamlabs_lists(*h); }, streamlabs_group);
        },
        box.drain(),
    };
}

// The answers are matched by id alone, so the ids come from the client's own constants. The
// doubled braces in the texts are how fmt writes a single one.
TEST(KeepLists, StreamlabsAnswersAndEvents) {
    boost::asio::io_context io;
    KeepAndWhole both(*streamlabs_keep(), [&] { return streamlabs_side(io); });
    both.feed(fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":true}})", kSlobsAuthId));
    ASSERT_FALSE(both.last_sent.empty());
    // Each subscription's answer: its resourceId, for the events.
    uint64_t sub = kSlobsFirstSubscriptionId;
    for (const auto& s : kSlobsSubscriptions)
        both.feed(fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{"_type":"SUBSCRIPTION","emitter":"STREAM",
            "resourceId":"{}.{}","x":[1,2]}}}})",
                              sub++, s.resource, s.method));
    // Scene s2 is in the list but is not the active one, which lets the sceneSwitched event below
    // change something.
    both.feed(fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":[
        {{"_type":"HELPER","resourceId":"Scene[\"s1\"]","id":"s1","name":"Main","nodes":[{{"id":"n1","sourceId":"src1"}}]}},
        {{"_type":"HELPER","resourceId":"Scene[\"s2\"]","id":"s2","name":"Be right back","nodes":[]}}]}})",
                          kSlobsScenesId));
    both.feed(fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":"s1"}})", kSlobsActiveSceneId));
    // Live, offline and running: each of the three is reversed by an event further down.
    both.feed(fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{"streamingStatus":"live","streamingStatusTime":"t",
        "recordingStatus":"offline","recordingStatusTime":"t","replayBufferStatus":"running","replayBufferStatusTime":"t"}}}})",
                          kSlobsModelId));
    // The first source has sound and is muted; the second has no sound and lacks several members
    // the first one has.
    both.feed(fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":[
        {{"_type":"HELPER","resourceId":"Source[\"src1\"]","sourceId":"src1","id":"src1","name":"Mic","type":"wasapi_input_capture",
          "audio":true,"video":false,"muted":true,"width":0,"height":0,"doNotDuplicate":false,"channel":3}},
        {{"_type":"HELPER","resourceId":"Source[\"src2\"]","sourceId":"src2","id":"src2","name":"Cam","type":"dshow_input",
          "audio":false,"video":true,"muted":false}}]}})",
                          kSlobsSourcesId));
    // An event has no id to go by and is recognised by its resourceId, put together from the
    // subscription's resource and method just as in the answers above. `data` is spliced in as
    // JSON, so a plain status must bring its own quotes.
    auto event = [&](const std::string& method, const std::string& data) {
        const SlobsSubscription* s = nullptr;
        for (const auto& each : kSlobsSubscriptions)
            if (each.method == method) s = &each;
        // Stops a mistyped method name. In a lambda, ASSERT leaves only the lambda, and that is
        // enough to keep the null pointer from being used below.
        ASSERT_TRUE(s) << method;
        both.feed(fmt::format(R"({{"id":null,"jsonrpc":"2.0","result":{{"_type":"EVENT","emitter":"STREAM",
            "resourceId":"{}.{}","data":{}}}}})",
                              s->resource, s->method, data));
    };
    event("sceneSwitched", R"({"id":"s2","name":"Be right back","resourceId":"Scene[\"s2\"]","nodes":[{"id":"n"}]})");
    event("streamingStatusChange", R"("offline")");
    event("recordingStatusChange", R"("recording")");
    event("replayBufferStatusChange", R"("stopped")");
    event("sceneAdded", R"({"id":"s3","name":"New","resourceId":"Scene[\"s3\"]"})");
    const Json state = both.state();
    // The first answer said offline, so true can only have come from the event.
    EXPECT_EQ(state["slobs.recording"], true);
    EXPECT_FALSE(both.library()["rows"].empty());
}

// ---- VTube Studio ----

Side vts_side(boost::asio::io_context& io) {
    auto h = vts_new(state_handle_new());
    const Outbox box(io);
    auto link = std::make_shared<VtsLink>();
    // The test starts with the answer to the login, so the link is put in the state it would be in
    // after the request had been sent.
    link->auth_asked = true;  // the token from the settings went out
    return Side{
        [h, tx = box.tx, link](const Json& m) { (void)vts_handle_message(*h, m, *tx, *link); },
        [h] { return state_all(*h->state); },
        [h] {
            return library_of(
                state_all(*h->state), [&](LibraryLists& l) { l.vtubestudio = vts_lists(*h); }, vtubestudio_group);
        },
        box.drain(),
    };
}

TEST(KeepLists, VtubeStudioAnswersAndEvents) {
    boost::asio::io_context io;
    KeepAndWhole both(*vts_keep(), [&] { return vts_side(io); });
    // Wraps `data`, which must be valid JSON, in the members common to all messages. The request
    // id ties an answer to its request, and events here carry "ev".
    auto frame = [](const std::string& id, const std::string& type, const std::string& data) {
        return R"({"apiName":"VTubeStudioPublicAPI","apiVersion":"1.0","timestamp":1700000000000,"requestID":")" + id +
               R"(","messageType":")" + type + R"(","data":)" + data + "}";
    };
    both.feed(frame("mk-auth", "AuthenticationResponse", R"({"authenticated":true,"reason":"Token valid."})"));
    ASSERT_FALSE(both.last_sent.empty());
    // One model loaded and one not; the second is the one the ModelLoadedEvent below names.
    both.feed(frame("mk-models", "AvailableModelsResponse", R"({"numberOfModels":2,"availableModels":[
        {"modelLoaded":true,"modelName":"Akari","modelID":"a1","vtsModelName":"Akari.vtube.json","vtsModelIconName":"i.png"},
        {"modelLoaded":false,"modelName":"Hiyori","modelID":"h2","vtsModelName":"H.vtube.json","vtsModelIconName":""}]})"));
    // The second hotkey has an empty name, so anything shown for it has to come from its other
    // members, and the keep must have left those in place.
    both.feed(frame("mk-hotkeys", "HotkeysInCurrentModelResponse", R"({"modelLoaded":true,"modelName":"Akari","modelID":"a1",
        "availableHotkeys":[{"name":"Wave","type":"TriggerAnimation","description":"Plays an animation","file":"w.motion3.json",
          "hotkeyID":"hk1","keyCombination":[],"onScreenButtonID":1},
          {"name":"","type":"ToggleExpression","description":"","file":"smile.exp3.json","hotkeyID":"hk2","keyCombination":["N1"],
          "onScreenButtonID":-1}]})"));
    // The second expression leaves out several members the first one has, among them the timing
    // ones.
    both.feed(frame("mk-expressions", "ExpressionStateResponse", R"({"modelLoaded":true,"modelName":"Akari","modelID":"a1",
        "expressions":[{"name":"Smile","file":"smile.exp3.json","active":true,"deactivateWhenKeyIsLetGo":false,
          "autoDeactivateAfterSeconds":false,"secondsRemaining":0,"usedInHotkeys":[{"name":"","id":"hk2"}],"parameters":[{"name":"p","value":1}]},
          {"name":"Angry","file":"angry.exp3.json","active":false,"usedInHotkeys":[],"parameters":[]}]})"));
    both.feed(frame("ev", "ModelLoadedEvent", R"({"modelLoaded":true,"modelName":"Hiyori","modelID":"h2"})"));
    both.feed(frame("ev", "HotkeyTriggeredEvent", R"({"hotkeyID":"hk1","hotkeyAction":"TriggerAnimation","hotkeyFile":"w",
        "hotkeyTriggeredByAPI":false,"modelID":"a1","modelName":"Akari","isLive2DItem":false})"));
    both.feed(frame("mk-run-1", "HotkeyTriggerResponse", R"({"hotkeyID":"hk1"})"));
    // A run that failed comes back as another message type, with the request id as the link to the
    // call.
    both.feed(frame("mk-run-2", "APIError", R"({"errorID":2,"message":"Hotkey not found","x":1})"));
    EXPECT_FALSE(both.library()["rows"].empty());
    EXPECT_FALSE(both.state().empty());
}

// ---- Twitch's events ----

// The events session reads the kind, the session and, of a notification,
// its subscription's type and its event, which goes to the handler.
Side twitch_side(boost::asio::io_context& io) {
    TwitchRef h = twitch_new(state_handle_new());
    auto ex = io.get_executor();
    // Written by the `take` lambda and read by the `state` lambda, so both hold the same pointer.
    // It is replaced at each message.
    auto read = std::make_shared<Json>(Json::object());
    return Side{
        [h, ex, read](const Json& m) {
            auto at = [&](std::string_view ptr) -> Json {
                const Json* v = twitch_json_at(m, ptr);
                return v ? *v : Json("<none>");
            };
            // What the session itself reads of every message.
            *read = Json{{"kind", at("/metadata/message_type")},
                         {"session", at("/payload/session/id")},
                         {"keepalive", at("/payload/session/keepalive_timeout_seconds")},
                         {"reconnect", at("/payload/session/reconnect_url")},
                         {"subscription", at("/payload/subscription/type")}};
            // Other kinds stop here: their members are compared through `read` and the handler
            // isn't called.
            if ((*read)["kind"] == "notification") {
                // Gives the handler a null event to refer to when a notification has none.
                static const Json kNone;
                const Json* type = twitch_json_at(m, "/payload/subscription/type");
                const Json* event = twitch_json_at(m, "/payload/event");
                // The type is checked first because get_ref throws on a value that is not a
                // string. Without a usable type the handler gets an empty one.
                twitch_eventsub_event(h, type && type->is_string() ? type->get_ref<const std::string&>() : "",
                                      event ? *event : kNone, ex);
            }
        },
        [h, read] {
            // What the session read is put beside the state keys, so the ordinary comparison
            // covers it. A keepalive of 10 and one of 10.0 count as equal there.
            Json all = state_all(*h->state);
            all["session read"] = *read;
            return all;
        },
        [h] {
            return library_of(
                state_all(*h->state), [](LibraryLists&) {}, twitch_group);
        },
        [] { return std::vector<std::string>(); },
    };
}

TEST(KeepLists, TwitchEventsOfEveryTypeTheHandlerTakes) {
    boost::asio::io_context io;
    KeepAndWhole both(*twitch_eventsub_keep(), [&] { return twitch_side(io); });
    const std::string broadcaster =
        R"("broadcaster_user_id":"1337","broadcaster_user_login":"streamer","broadcaster_user_name":"Streamer")";
    both.feed(R"({"metadata":{"message_id":"m0","message_type":"session_welcome","message_timestamp":"2026-01-01T10:00:00Z"},
        "payload":{"session":{"id":"AQoQexAWVYKSTIu4ec_2VAxyuhAB","status":"connected","keepalive_timeout_seconds":10,
        "reconnect_url":null,"connected_at":"2026-01-01T10:00:00Z"}}})");
    // The type is written twice, in the metadata and in the subscription. This side reads the
    // second, so a keep that left only the one in the metadata would be found out.
    auto note = [&](const std::string& type, const std::string& event) {
        both.feed(R"({"metadata":{"message_id":"m1","message_type":"notification","message_timestamp":"2026-01-01T10:00:01Z",
            "subscription_type":")" + type + R"(","subscription_version":"1"},"payload":{"subscription":{"id":"sub1",
            "status":"enabled","type":")" + type + R"(","version":"1","cost":0,"condition":{"broadcaster_user_id":"1337"},
            "transport":{"method":"websocket","session_id":"S"},"created_at":"2026-01-01T10:00:00Z"},"event":)" + event + "}}");
    };
    note("channel.follow", R"({"user_id":"9","user_login":"fan_1","user_name":"Fan_1",)" + broadcaster +
                               R"(,"followed_at":"2026-01-01T10:00:01Z"})");
    note("channel.subscribe", R"({"user_id":"9","user_login":"fan_1","user_name":"Fan_1",)" + broadcaster +
                                  R"(,"tier":"1000","is_gift":false})");
    // The same event as before but with is_gift true, as the handler may treat a gifted
    // subscription differently.
    note("channel.subscribe", R"({"user_id":"8","user_login":"gifted","user_name":"Gifted",)" + broadcaster +
                                  R"(,"tier":"1000","is_gift":true})");
    note("channel.subscription.gift", R"({"user_id":"7","user_login":"giver","user_name":"Giver",)" + broadcaster +
                                          R"(,"total":5,"tier":"1000","cumulative_total":20,"is_anonymous":false})");
    // An anonymous giver: the user's members are present but null, which is not the same as
    // missing.
    note("channel.subscription.gift", R"({"user_id":null,"user_login":null,"user_name":null,)" + broadcaster +
                                          R"(,"total":1,"tier":"1000","cumulative_total":null,"is_anonymous":true})");
    // Here "message" is an object with the words in its "text", while in the cheer events below it
    // is a plain string. The keep has to serve both shapes under one name.
    note("channel.subscription.message", R"({"user_id":"9","user_login":"fan_1","user_name":"Fan_1",)" + broadcaster +
                                             R"(,"tier":"2000","message":{"text":"Love it","emotes":[]},
        "cumulative_months":15,"streak_months":null,"duration_months":1})");
    note("channel.cheer", R"({"is_anonymous":false,"user_id":"9","user_login":"fan_1","user_name":"Fan_1",)" +
                              broadcaster + R"(,"message":"Cheer100 pog","bits":100})");
    note("channel.cheer", R"({"is_anonymous":true,"user_id":null,"user_login":null,"user_name":null,)" + broadcaster +
                              R"(,"message":"Cheer1","bits":1})");
    // A raid has no user_ members; the two channels are told apart by the prefixes from_ and to_.
    note("channel.raid", R"({"from_broadcaster_user_id":"42","from_broadcaster_user_login":"friend_1",
        "from_broadcaster_user_name":"Friend_1","to_broadcaster_user_id":"1337","to_broadcaster_user_login":"streamer",
        "to_broadcaster_user_name":"Streamer","viewers":250})");
    // The reward's id and title lie one level deeper, in "reward", and the event has an "id" of
    // its own as well.
    note("channel.channel_points_custom_reward_redemption.add",
         R"({"id":"r1","user_id":"9","user_login":"fan_1","user_name":"Fan_1",)" + broadcaster +
             R"(,"user_input":"","status":"unfulfilled","reward":{"id":"5e2a-hydrate","title":"Hydrate!","cost":100,
        "prompt":"Drink water"},"redeemed_at":"2026-01-01T10:00:02Z"})");
    // The event has its own "message_type", the same name as the member in the metadata that tells
    // the kind of message. The two must not be mixed up.
    note("channel.chat.message", R"({)" + broadcaster + R"(,"chatter_user_id":"9","chatter_user_login":"fan_1",
        "chatter_user_name":"Fan_1","message_id":"c1","message":{"text":"hello","fragments":[{"type":"text","text":"hello"}]},
        "color":"#FF0000","badges":[],"message_type":"text"})");
    both.feed(R"({"metadata":{"message_id":"m2","message_type":"session_keepalive","message_timestamp":"2026-01-01T10:00:10Z"},
        "payload":{}})");
    // Has a subscription with a type but no event, and is not a notification, so the handler must
    // not be called for it.
    both.feed(R"({"metadata":{"message_id":"m3","message_type":"revocation","message_timestamp":"2026-01-01T10:00:11Z",
        "subscription_type":"channel.follow","subscription_version":"2"},"payload":{"subscription":{"id":"sub1",
        "status":"authorization_revoked","type":"channel.follow","version":"2","cost":0,"condition":{},"transport":{}}}})");
    // The reverse of the welcome: the keepalive is null and the reconnect address is a string.
    both.feed(R"({"metadata":{"message_id":"m4","message_type":"session_reconnect","message_timestamp":"2026-01-01T10:00:12Z"},
        "payload":{"session":{"id":"AQoQ","status":"reconnecting","keepalive_timeout_seconds":null,
        "reconnect_url":"wss://eventsub.wss.twitch.tv/ws?id=x","connected_at":"2026-01-01T10:00:00Z"}}})");
    // "session read" is one of the keys counted, so at least seven more must have come from the
    // handler.
    EXPECT_GE(both.seen.size(), 8u);
}

// ---- X-Plane ----

Side xplane_side(const std::vector<XplaneSubscribed>& rows) {
    // The lambda below keeps a copy of `rows`, so the side doesn't depend on the caller's vector.
    auto state = state_handle_new();
    return Side{
        [state, rows](const Json& m) { xplane_take_message(*state, m, rows); },
        [state] { return state_all(*state); },
        [state] {
            return library_of(
                state_all(*state), [](LibraryLists&) {}, xplane_group);
        },
        [] { return std::vector<std::string>(); },
    };
}

TEST(KeepLists, XplaneValuesUpdates) {
    std::vector<XplaneSubscribed> rows;
    // The ids are made up and count from 1001, one for each dataref in table order; the second row
    // has 1002.
    uint64_t id = 1001;
    for (const XplaneDataref& row : xplane_datarefs()) rows.push_back({id++, &row});
    KeepAndWhole both(*xplane_keep(), [&] { return xplane_side(rows); });
    both.feed(J(R"({"req_id":1,"type":"result","success":true})"));
    Json data = Json::object();
    // An update names its datarefs by id, and as member names these are text. Writing a value for
    // each row makes sure that no row's id is left out by the keep.
    for (const XplaneSubscribed& s : rows) data[std::to_string(s.id)] = 1.5;
    // Replaces the 1.5 of the second row with a list, since a dataref can be an array.
    data["1002"] = Json::array({1, 0, 1});
    // An id that no row has, as long as there are fewer than 8999 rows. It must be passed over in
    // the same way on each side.
    data["9999"] = 3;
    both.feed(Json{{"type", "dataref_update_values"}, {"data", data}, {"x", noise()}});
    both.feed(J(R"({"req_id":2,"type":"result","success":false,"error_code":"invalid_id","error_message":"No such id"})"));
    // Asks for at least as many keys as there are rows, so an update that was largely ignored on
    // both sides would not pass.
    EXPECT_GE(both.state().size(), rows.size());
}

}  // namespace
}  // namespace morvik
