/*
 * Sorts each incoming frame by its message type and turns it into published state, an answer for a
 * waiting call or further outgoing messages. The start-up answer has to come first: it fills the
 * object info and method names, applies the first property values and only then stores the sender
 * that verbs use. Later updates and gain signals are understood through the property indexes and
 * the signal number learned there. Each "session" value replaces the model and decides which
 * tracks still need an observer call, and those calls are queued only as far as the outgoing queue
 * has room.
 */
#include "integrations/meld/webchannel.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/json_peer.hpp"
#include "integrations/meld/keys.hpp"
#include "integrations/meld/settings.hpp"

namespace morvik {

namespace {

bool id_char(char c) noexcept {
    // The ranges are spelled out, so the result does not depend on the locale, and bytes of
    // non-ASCII characters are refused.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The result is dropped on purpose: no caller here waits for an answer to these messages.
void queue(MeldOutgoing& out, std::string text) { (void)out.try_send(std::move(text)); }

// Updates carry property indexes as JSON member names, which are texts. "12" gives 12, while an
// empty name, "12a" or a number beyond 64 bits gives none.
std::optional<uint64_t> decimal_index(std::string_view name) {
    if (name.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return v;
}

// Expects the track id, the gain and, optionally, a muted flag as arguments. A signal of any other
// shape is passed over without ending the connection.
void on_gain_signal(MeldHandle& handle, const Json& msg, const MeldObjectInfo& info) {
    const Json* signal = json_member(msg, "signal");
    const std::string* object = json_member_str(msg, "object");
    const std::optional<uint64_t> signal_n = signal ? json_whole_uint(*signal) : std::nullopt;
    if (!signal_n || !object || *object != "meld") return;
    // The number is the one this connection's description gave; if it gave none, no signal is
    // accepted.
    if (!info.gain_signal || *signal_n != *info.gain_signal) return;
    const Json* args = json_member(msg, "args");
    if (!args || !args->is_array() || args->size() < 2) return;
    const Json& track = (*args)[0];
    const Json& gain = (*args)[1];
    if (!track.is_string() || !meld_id_ok(track.get_ref<const std::string&>()) || !gain.is_number()) return;
    // Only the tracks of the model have keys: a signal for any other id would
    // make keys that nothing ever clears.
    const std::string& id = track.get_ref<const std::string&>();
    // The key is copied out, so publishing happens after the access to the lists has ended and
    // holds no pointer into them.
    const std::optional<std::string> key = handle.lists.with([&](const MeldLists& lists) -> std::optional<std::string> {
        for (const MeldTrack& t : lists.tracks)
            if (t.id == id) return t.key;
        return std::nullopt;
    });
    if (!key) return;
    const std::string& slug_id = *key;
    // A gain of 0.1 is -20 dB, which is 40/60 of the scale, so 0.667 is published.
    state_publish_locked(*handle.state, "meld.track." + slug_id + ".level",
                         state_number(meld_gain_level(*json_as_number(gain))));
    // Without a boolean third argument the muted key keeps its last value.
    if (args->size() >= 3 && (*args)[2].is_boolean())
        state_publish_locked(*handle.state, "meld.track." + slug_id + ".muted", (*args)[2].get<bool>());
}

void on_property_update(MeldHandle& handle, const Json& msg, MeldOutgoing& out, const MeldObjectInfo& info,
                        MeldObservers& observers) {
    if (const Json* data = json_member(msg, "data"); data && data->is_array()) {
        for (const Json& entry : *data) {
            const std::string* object = json_member_str(entry, "object");
            const Json* props = json_member(entry, "properties");
            if (!object || *object != "meld" || !props || !props->is_object()) continue;
            for (auto it = props->begin(); it != props->end(); ++it) {
                auto index = decimal_index(it.key());
                if (!index) continue;
                // Updates name a property only by index, so one that the description did not list
                // cannot be applied.
                auto known = info.properties.find(*index);
                if (known == info.properties.end()) continue;
                meld_property_apply(handle, known->second, it.value(), out, info, observers);
            }
        }
    }
    // Sent even when nothing in the message was usable: Qt WebChannel holds back further property
    // updates until the client says it is idle.
    queue(out, std::string(kMeldIdleMessage));
}

// Order matters here. The info is read before the property values, because applying "session"
// looks up `registerTrackObserver` in it, and the sender is stored only after the subscription and
// the idle message are queued, so no verb's call gets ahead of them.
MeldHandled on_startup_answer(MeldHandle& handle, const Json& msg, MeldOutgoing& out, MeldObjectInfo& info,
                              MeldObservers& observers) {
    const Json* data = json_member(msg, "data");
    const Json* description = data ? json_member(*data, "meld") : nullptr;
    if (!description) return MeldHandled::not_meld;
    info = meld_object_read(*description);
    handle.method_names.set(info.methods);
    if (const Json* props = json_member(*description, "properties"); props && props->is_array()) {
        for (const Json& p : *props) {
            // The name is at position 1 and the current value at position 3, so a shorter entry
            // has no value to apply.
            if (!p.is_array() || p.size() < 4 || !p[1].is_string()) continue;
            meld_property_apply(handle, p[1].get_ref<const std::string&>(), p[3], out, info, observers);
        }
    }
    // A signal reaches the client only after it has subscribed to it.
    if (info.gain_signal)
        queue(out, json_dump(Json{{"type", 7}, {"object", "meld"}, {"signal", *info.gain_signal}}));
    // Optional: a Meld Studio that does not list the method is not asked.
    if (info.methods.contains("setClientName")) meld_invoke(handle, out, "setClientName", Json::array({"Morvik Deck"}));
    queue(out, std::string(kMeldIdleMessage));
    handle.sender.set(out);
    state_publish_locked(*handle.state, "meld.connected", true);
    meld_set_status(handle, kMeldConnectedText);
    return MeldHandled::go_on;
}

void on_response(MeldHandle& handle, const Json& msg, MeldOutgoing& out, MeldObjectInfo& info,
                 MeldObservers& observers, MeldHandled& result) {
    const Json* id = json_member(msg, "id");
    const std::optional<uint64_t> whole = id ? json_whole_uint(*id) : std::nullopt;
    if (!whole) return;
    const uint64_t n = *whole;
    // Id 0 belongs to the first message of the connection, so before the connection is up its
    // answer is the object's description. An answer without "meld" changes `result`, which ends
    // the connection.
    if (n == 0 && !meld_is_connected(handle)) {
        result = on_startup_answer(handle, msg, out, info, observers);
        return;
    }
    // Calls made by `meld_invoke` leave nothing in `pending`, so their answers find no slot here
    // and are dropped.
    if (auto slot = handle.pending.take(n)) (void)slot->send(msg);
}

}  // namespace

bool meld_id_ok(std::string_view id) noexcept {
    // The empty test is needed because `std::all_of` is true for an empty range.
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), id_char);
}

// Entries of the wrong shape are skipped one by one, so a partly odd description still gives the
// methods and properties that can be read.
MeldObjectInfo meld_object_read(const Json& description) {
    MeldObjectInfo info;
    // A member that is not an array is treated like an absent one.
    auto array_of = [&](std::string_view member) -> const Json* {
        const Json* v = json_member(description, member);
        return v && v->is_array() ? v : nullptr;
    };
    if (const Json* methods = array_of("methods")) {
        for (const Json& m : *methods)
            if (m.is_array() && !m.empty() && m[0].is_string()) info.methods.insert(m[0].get<std::string>());
    }
    if (const Json* props = array_of("properties")) {
        for (const Json& p : *props)
            if (p.is_array() && p.size() >= 2 && p[1].is_string())
                if (std::optional<uint64_t> n = json_whole_uint(p[0])) info.properties[*n] = p[1].get<std::string>();
    }
    if (const Json* signals = array_of("signals")) {
        for (const Json& s : *signals) {
            if (!s.is_array() || s.empty() || !s[0].is_string() || s[0].get_ref<const std::string&>() != "gainUpdated")
                continue;
            // The last "gainUpdated" entry decides: one without a usable number also clears a
            // number found before it.
            info.gain_signal.reset();
            if (s.size() >= 2) info.gain_signal = json_whole_uint(s[1]);
        }
    }
    return info;
}

std::string meld_invoke_message(std::string_view method, Json args, uint64_t id) {
    return json_dump(
        Json{{"type", 6}, {"object", "meld"}, {"method", std::string(method)}, {"args", std::move(args)}, {"id", id}});
}

// The inverse of `meld_gain_of`, apart from the rounding. A gain of 0.5 is about -6.02 dB, so
// (-6.02 + 60) / 60 is about 0.8997 and shows as 0.9.
double meld_gain_level(double gain) {
    if (!std::isfinite(gain) || gain <= 0) return 0;
    double level = (20 * std::log10(std::min(gain, 1.0)) + 60) / 60;
    // Gains below 0.001 lie under -60 dB and would come out negative: 0.0005 is about -66 dB and
    // becomes 0.
    level = std::clamp(level, 0.0, 1.0);
    return std::round(level * 1000) / 1000;
}

void meld_invoke(MeldHandle& handle, MeldOutgoing& out, std::string_view method, Json args) {
    uint64_t id = handle.request_counter.fetch_add(1);
    queue(out, meld_invoke_message(method, std::move(args), id));
}

void meld_observe_more(MeldHandle& handle, MeldOutgoing& out, MeldObservers& observers) {
    size_t next = 0;
    // Room is measured once and counted down per call: 250 queued messages leave room for 6. The
    // inner `min` keeps the unsigned subtraction from wrapping when more than the limit is queued,
    // so 300 gives 0.
    for (size_t room = kMeldObserveQueued - std::min(out.queued(), kMeldObserveQueued);
         room > 0 && next < observers.waiting.size(); --room, ++next) {
        const std::string& id = observers.waiting[next];
        // An id counts as observed once its call is queued, without waiting for an answer, so the
        // next model does not queue it again.
        observers.ids.insert(id);
        meld_invoke(handle, out, "registerTrackObserver", Json::array({"morvik-deck", id}));
    }
    // Only the front part that was queued is removed, so the rest keeps its list order for the
    // next round.
    observers.waiting.erase(observers.waiting.begin(), observers.waiting.begin() + static_cast<std::ptrdiff_t>(next));
}

void meld_property_apply(MeldHandle& handle, std::string_view name, const Json& value, MeldOutgoing& out,
                         const MeldObjectInfo& info, MeldObservers& observers) {
    if (name == "session") {
        meld_model_apply(handle, value);
        // Read back after the model was applied, so these are the new model's tracks. `listed`
        // holds views into their ids, so this copy must outlive it.
        const std::vector<MeldTrack> tracks = meld_lists(handle).tracks;
        std::set<std::string_view> listed;
        for (const MeldTrack& t : tracks) listed.insert(t.id);
        // The observed set follows the model, so it stays as small as the
        // list; the calls still waiting are this model's, not the last one's.
        std::erase_if(observers.ids, [&](const std::string& id) { return !listed.contains(id); });
        observers.waiting.clear();
        if (!info.methods.contains("registerTrackObserver")) return;
        // A track that stays in the model is not asked for twice. One that left was dropped from
        // `ids` above, so it gets a new call if it returns.
        for (const MeldTrack& track : tracks)
            if (!observers.ids.contains(track.id)) observers.waiting.push_back(track.id);
        meld_observe_more(handle, out, observers);
    } else if (name == "isStreaming" || name == "isRecording") {
        // A value that is not a boolean counts as off.
        bool on = value.is_boolean() && value.get<bool>();
        state_publish_locked(*handle.state, name == "isStreaming" ? "meld.streaming" : "meld.recording", on);
    }
}

MeldHandled meld_handle_message(MeldHandle& handle, std::string_view frame, MeldOutgoing& out, MeldObjectInfo& info,
                                MeldObservers& observers) {
    auto parsed = json_parse(frame);
    // A frame that is not JSON is ignored and the connection goes on.
    if (!parsed) return MeldHandled::go_on;
    return meld_handle_parsed(handle, *parsed, out, info, observers);
}

MeldHandled meld_handle_parsed(MeldHandle& handle, const Json& msg, MeldOutgoing& out, MeldObjectInfo& info,
                               MeldObservers& observers) {
    const Json* type = json_member(msg, "type");
    const std::optional<uint64_t> kind = type ? json_whole_uint(*type) : std::nullopt;
    if (!kind) return MeldHandled::go_on;
    MeldHandled result = MeldHandled::go_on;
    switch (*kind) {
    case 1: on_gain_signal(handle, msg, info); break;
    case 2: on_property_update(handle, msg, out, info, observers); break;
    case 10: on_response(handle, msg, out, info, observers, result); break;
    // Other message types and frames without a whole-number type are ignored; only the answer
    // handler can change `result`.
    default: break;
    }
    return result;
}

}  // namespace morvik
