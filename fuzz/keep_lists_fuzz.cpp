// A peer's messages as each integration's client reads them: keeping only
// what its keep list names, before a whole parse would build the rest. The
// first byte picks the integration (Home Assistant, Meld Studio,
// Streamer.bot, Streamlabs, VTube Studio, Twitch's events, X-Plane); the
// rest is a list of messages split at 0xFF bytes (a text message is UTF-8,
// which never holds 0xFF), run against one handle, so later messages meet
// what earlier ones wrote.
//
// Besides not crashing: the keep never takes less than matters. Each
// message read the keeping way and parsed whole is JSON for both or for
// neither; fed to two fresh handles, one the kept reading and one the
// whole, after every message both hold the same keys and lists, have sent
// the same frames and end the connection alike.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "core/json_peer.hpp"
#include "fuzz_support.hpp"
#include "integrations/common/ws_writer.hpp"
#include "integrations/homeassistant/client.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "integrations/meld/client.hpp"
#include "integrations/meld/keys.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/meld/webchannel.hpp"
#include "integrations/streamerbot/client.hpp"
#include "integrations/streamerbot/settings.hpp"
#include "integrations/streamlabs/client.hpp"
#include "integrations/streamlabs/keys.hpp"
#include "integrations/streamlabs/settings.hpp"
#include "integrations/twitch/client.hpp"
#include "integrations/twitch/keys.hpp"
#include "integrations/twitch/settings.hpp"
#include "integrations/vtubestudio/client.hpp"
#include "integrations/vtubestudio/keys.hpp"
#include "integrations/vtubestudio/settings.hpp"
#include "integrations/xplane/client.hpp"
#include "integrations/xplane/keys.hpp"
#include "net/json_keep.hpp"
#include "state/state.hpp"

namespace {

using namespace morvik;

// One integration's handler over a fresh handle: takes a message and gives
// how the connection goes on; tells all it holds and the frames it sent
// since last asked.
struct Side {
    // The answer's shape differs by integration (null or text, a bool, or a constant null), so it
    // only means something when compared with the other side of the same kind.
    std::function<Json(const Json&)> take;
    // Not a pure read where a side has an outgoing channel: it empties that channel, so call it
    // once per message on both sides or their frame lists drift apart.
    std::function<Json()> holds;
};

// Copies the values out inside the callback, so the result stays usable after `with` returns and a
// later message cannot change it.
Json state_all(SharedState& state) {
    return state.with([](StateTree& t) {
        Json all = Json::object();
        for (const std::string& k : state_keys_with_prefix(t, ""))
            if (const Json* v = state_get(t, k)) all[k] = *v;
        return all;
    });
}

// Takes frames until the channel gives something other than a value. They stay as text in the
// order sent, so a swapped pair or one differing byte counts as a difference.
Json drained(WsOutgoing& out) {
    Json sent = Json::array();
    std::optional<std::string> m;
    while (out.receiver.try_receive(m) == TryReceive::value) sent.push_back(*m);
    return sent;
}

// No value, meaning the connection goes on, becomes null. An ending with an empty text becomes "",
// which still differs from null.
Json ended(const std::optional<std::string>& end) { return end ? Json(*end) : Json(); }

// No auth_ok is fed in here, so an input that wants to get past authorisation has to carry that
// message itself.
Side ha_side(boost::asio::io_context& io) {
    auto h = ha_new(state_handle_new());
    // Shared because both lambdas must use the same channel, and std::function needs captures it
    // can copy.
    auto out = std::make_shared<WsOutgoing>(ws_outgoing_new(io.get_executor()));
    return Side{
        [h, out](const Json& m) { return ended(ha_handle_message(*h, m, "tok", out->sender)); },
        [h, out] {
            Json entities = Json::array();
            for (const HaEntity& e : ha_entities(*h)) entities.push_back({e.entity_id, e.name, e.key});
            // What the verbs read of each entity is kept beside the keys.
            Json verbs = Json::object();
            for (const auto& [id, kept] : h->entity_states.copy()) verbs[id] = kept;
            return Json{{"state", state_all(*h->state)}, {"entities", entities}, {"verbs", verbs}, {"sent", drained(*out)}};
        },
    };
}

Side meld_side(boost::asio::io_context& io) {
    // The handler is handed the object info and observers on each call, so they live beside the
    // handle and carry over from one message to the next.
    struct Rig {
        MeldHandlePtr h = meld_new(state_handle_new());
        MeldObjectInfo info;
        MeldObservers observers;
    };
    auto r = std::make_shared<Rig>();
    auto out = std::make_shared<WsOutgoing>(ws_outgoing_new(io.get_executor()));
    return Side{
        [r, out](const Json& m) {
            // Only go_on is told apart. Two results that are both something else compare as equal
            // here.
            return Json(meld_handle_parsed(*r->h, m, out->sender, r->info, r->observers) == MeldHandled::go_on);
        },
        [r, out] {
            const MeldLists l = meld_lists(*r->h);
            Json lists = Json::array();
            // The leading word keeps the kinds apart in one array: layer and effect rows otherwise
            // have the same four fields, so an entry in the wrong list would go unnoticed.
            for (const auto& s : l.scenes) lists.push_back({"scene", s.id, s.name, s.key});
            for (const auto& s : l.layers) lists.push_back({"layer", s.id, s.name, s.parent, s.key});
            for (const auto& s : l.effects) lists.push_back({"effect", s.id, s.name, s.parent, s.key});
            // A track without a parent gives null there, which stays distinct from a parent whose
            // id is an empty text.
            for (const auto& s : l.tracks)
                lists.push_back({"track", s.id, s.name, s.parent ? Json(*s.parent) : Json(), s.key});
            return Json{{"state", state_all(*r->h->state)}, {"lists", lists}, {"sent", drained(*out)}};
        },
    };
}

Side streamerbot_side(boost::asio::io_context& io) {
    auto h = streamerbot_new(state_handle_new());
    auto out = std::make_shared<WsOutgoing>(ws_outgoing_new(io.get_executor()));
    // Both sides get the same password, so it cannot be what makes their frames differ.
    return Side{
        [h, out](const Json& m) { return ended(streamerbot_handle_message(*h, m, out->sender, "pw")); },
        [h, out] {
            Json actions = Json::array();
            for (const StreamerbotAction& a : streamerbot_actions(*h)) actions.push_back({a.id, a.name, a.group, a.enabled});
            return Json{{"state", state_all(*h->state)}, {"actions", actions}, {"sent", drained(*out)}};
        },
    };
}

Side streamlabs_side(boost::asio::io_context& io) {
    auto h = streamlabs_new(state_handle_new());
    auto out = std::make_shared<WsOutgoing>(ws_outgoing_new(io.get_executor()));
    // The link holds what belongs to the connection and not to the handle. It must outlast a
    // single call, since a later message is judged by what an earlier one set.
    auto link = std::make_shared<StreamlabsLink>();
    return Side{
        [h, out, link](const Json& m) { return ended(streamlabs_handle_message(*h, m, out->sender, *link)); },
        [h, out, link] {
            // One call supplies scenes, sources and the unlisted flag, so they are compared as
            // they stood together. `authed` comes from the link, which makes a difference there
            // show at once and not only through some later message.
            const StreamlabsLists l = streamlabs_lists(*h);
            Json scenes = Json::array(), sources = Json::array();
            for (const auto& s : l.scenes) scenes.push_back({s.id, s.name});
            for (const auto& s : l.sources) sources.push_back({s.id, s.name, s.muted});
            return Json{{"state", state_all(*h->state)}, {"scenes", scenes},       {"sources", sources},
                        {"unlisted", l.unlisted_live},  {"authed", link->authed}, {"sent", drained(*out)}};
        },
    };
}

Side vts_side(boost::asio::io_context& io, bool auth_asked) {
    auto h = vts_new(state_handle_new());
    auto out = std::make_shared<WsOutgoing>(ws_outgoing_new(io.get_executor()));
    auto link = std::make_shared<VtsLink>();
    // The caller sets this both ways, since no message in the input can stand for a request the
    // host itself sent earlier.
    link->auth_asked = auth_asked;  // the token from the settings went out
    return Side{
        [h, out, link](const Json& m) { return ended(vts_handle_message(*h, m, out->sender, *link)); },
        [h, out, link] {
            const VtsLists l = vts_lists(*h);
            Json lists = Json::array();
            for (const auto& k : l.hotkeys) lists.push_back({"hotkey", k.id, k.name});
            // The active and loaded flags are part of the rows, so a keep that lost only such a
            // flag would still be caught.
            for (const auto& e : l.expressions) lists.push_back({"expression", e.file, e.name, e.active});
            for (const auto& m : l.models) lists.push_back({"model", m.id, m.name, m.loaded});
            return Json{{"state", state_all(*h->state)},
                        {"lists", lists},
                        {"loaded", l.loaded_model ? Json(*l.loaded_model) : Json()},
                        {"accepted", link->accepted},
                        {"sent", drained(*out)}};
        },
    };
}

// The events session reads the kind, the session, keepalive and new
// address, and of a notification its subscription's type and its event,
// which goes to the handler.
Side twitch_side(boost::asio::io_context& io) {
    // This side has no outgoing channel and its `take` gives null each time. Differences can
    // therefore show only in the state or in the fields last read.
    TwitchRef h = twitch_new(state_handle_new());
    auto ex = io.get_executor();
    // Null until the first message, then replaced whole by each one, so fields from an earlier
    // message never linger.
    auto read = std::make_shared<Json>();
    return Side{
        [h, ex, read](const Json& m) {
            // A value that is missing and one that is no string both give null: a session id of 7
            // reads the same as none.
            auto text = [&](const Json& at, std::string_view ptr) -> Json {
                const Json* v = twitch_json_at(at, ptr);
                return v && v->is_string() ? *v : Json();
            };
            // Gives the references below something lasting to bind to when the message has no
            // payload or the notification no event.
            static const Json kNone;
            // Any JSON can arrive, an array or a bare number too, so the kind is checked before a
            // member is looked up.
            const Json* payload_p = m.is_object() ? json_member(m, "payload") : nullptr;
            const Json& payload = payload_p ? *payload_p : kNone;
            const Json* keepalive = twitch_json_at(payload, "/session/keepalive_timeout_seconds");
            const std::optional<uint64_t> seconds = keepalive ? json_whole_uint(*keepalive) : std::nullopt;
            *read = Json{{"kind", text(m, "/metadata/message_type")},
                         {"session", text(payload, "/session/id")},
                         {"keepalive", seconds ? Json(*seconds) : Json()},
                         {"reconnect", text(payload, "/session/reconnect_url")},
                         {"subscription", text(payload, "/subscription/type")}};
            if ((*read)["kind"] == "notification") {
                const Json* type = twitch_json_at(payload, "/subscription/type");
                const Json* event = payload.is_object() ? json_member(payload, "event") : nullptr;
                // A missing type is passed as an empty text and a missing event as null, so the
                // handler is called for every notification. The conditional makes a temporary
                // string that lives until the call returns.
                twitch_eventsub_event(h, type && type->is_string() ? type->get_ref<const std::string&>() : "",
                                      event ? *event : kNone, ex);
            }
            return Json();
        },
        [h, read] { return Json{{"state", state_all(*h->state)}, {"session read", *read}}; },
    };
}

Side xplane_side() {
    // Ids count up from 1001 in table order, so the first three rows get 1001, 1002 and 1003.
    // Adding a row in the middle shifts the ids after it and changes what saved inputs reach. The
    // rows keep pointers into the table, which must therefore last as long as this static.
    static const std::vector<XplaneSubscribed> rows = [] {
        std::vector<XplaneSubscribed> out;
        uint64_t id = 1001;
        for (const XplaneDataref& row : xplane_datarefs()) out.push_back({id++, &row});
        return out;
    }();
    auto state = state_handle_new();
    return Side{
        [state](const Json& m) {
            // The rows are shared by both sides and only the state is separate. With no frames and
            // no ending to report, the state is all that is compared.
            xplane_take_message(*state, m, rows);
            return Json();
        },
        [state] { return state_all(*state); },
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is nothing to pick by, and `size - 1` below would wrap around.
    if (size == 0) return 0;
    // Declared before the sides so that it outlives the channels built on its executor. It is
    // never run, so work posted to it does not execute.
    boost::asio::io_context io;
    // Eight picks for seven integrations, as VTube Studio takes two: a first byte of 12 gives 4,
    // with the token already asked for, and 13 gives 5, without.
    const unsigned pick = data[0] % 8;
    std::function<Side()> make;
    // A bare pointer used until the end of the run, so what each keep function returns must have
    // an owner that outlives the statement.
    const JsonKeep* keep = nullptr;
    switch (pick) {
        case 0: make = [&] { return ha_side(io); }; keep = ha_keep().get(); break;
        case 1: make = [&] { return meld_side(io); }; keep = meld_keep().get(); break;
        case 2: make = [&] { return streamerbot_side(io); }; keep = streamerbot_keep().get(); break;
        case 3: make = [&] { return streamlabs_side(io); }; keep = streamlabs_keep().get(); break;
        case 4:
        case 5: make = [&, asked = pick == 4] { return vts_side(io, asked); }; keep = vts_keep().get(); break;
        case 6: make = [&] { return twitch_side(io); }; keep = twitch_eventsub_keep().get(); break;
        default: make = [] { return xplane_side(); }; keep = xplane_keep().get(); break;
    }
    Side kept = make(), whole = make();
    const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t start = 0;
    // `<=` lets an empty message through, both for an input of one byte and after a closing 0xFF.
    // With "a", 0xFF, "b" the start goes 0, 2, 4 and the loop stops, as 4 is past the size of 3.
    while (start <= raw.size()) {
        std::size_t end = raw.find('\xff', start);
        // Must come before the start is moved on: npos plus 1 wraps to 0 and the loop would begin
        // again without end.
        if (end == std::string_view::npos) end = raw.size();
        const std::string_view text = raw.substr(start, end - start);
        start = end + 1;
        const std::optional<Json> kept_value = json_parse_keeping(text, *keep);
        const std::optional<Json> whole_value = json_try_parse(text);
        // Compared before either value is used. Once both agree, the single check of `whole_value`
        // below covers `kept_value` as well.
        if (kept_value.has_value() != whole_value.has_value())
            fuzz::fail(kept_value ? "the keep took a text a whole parse refuses" : "the keep refused a text a whole parse takes");
        if (!whole_value) continue;
        // Both sides take the message before either is asked what it holds. An ending does not
        // stop the loop, so later messages are still fed to the same handles.
        if (kept.take(*kept_value) != whole.take(*whole_value))
            fuzz::fail("the kept message ends the connection one way and the whole one another");
        // Checked after each message and not once at the end, so a difference that a later message
        // would overwrite is still seen.
        if (kept.holds() != whole.holds()) fuzz::fail("the kept message and the whole one left different states");
    }
    return 0;
}
