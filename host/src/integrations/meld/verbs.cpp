/*
 * Checks the settings of a "meld." deck button and turns one press into at most one method call on
 * the "meld" object, then waits for its answer. Settings are checked first; a decision is then
 * taken from copies of the model lists and method names together with the published state, and
 * only a decision that is a call takes a request id and is sent. The sender, lists, method names
 * and pending replies are reached through the handle. The check, the run and the connected test
 * are joined in one table row at the end.
 */
#include "integrations/meld/verbs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <span>
#include <variant>

#include "core/text.hpp"
#include "deck/verb_ids.hpp"
#include "hub/hub.hpp"
#include "integrations/common/replies.hpp"
#include "integrations/meld/keys.hpp"
#include "integrations/meld/settings.hpp"
#include "integrations/meld/webchannel.hpp"

namespace morvik {

namespace {

constexpr std::string_view kNotConnected = "Meld Studio is not connected";
constexpr std::string_view kWentAway = "Meld Studio went away";

// Tells an id that was not chosen from one of the wrong form, so the text is either "choose the
// scene" or "that isn't a Meld Studio scene". Only the form is tested: whether the item still
// exists is settled by `decide` at run time.
std::optional<std::string> check_id(const Json& settings, std::string_view member, std::string_view label) {
    std::string_view id = json_str(settings, member);
    if (id.empty()) return "choose the " + std::string(label);
    if (!meld_id_ok(id)) return "that isn't a Meld Studio " + std::string(label);
    return std::nullopt;
}

// "do" as written; absent or not a text gives the verb's default word.
std::string do_word(const Json& settings, std::string_view fallback) {
    const std::string* w = json_member_str(settings, "do");
    return w ? *w : std::string(fallback);
}

// The first word of the list is the default, so settings without "do" pass, and the list must not
// be empty. With toggle, mute and unmute allowed, "off" gives "'off' is not one of toggle, mute,
// unmute".
std::optional<std::string> check_do(const Json& settings, std::initializer_list<std::string_view> words) {
    std::string word = do_word(settings, *words.begin());
    if (std::find(words.begin(), words.end(), word) != words.end()) return std::nullopt;
    std::string text = "'" + word + "' is not one of ";
    bool first = true;
    for (std::string_view w : words) {
        if (!first) text += ", ";
        text += w;
        first = false;
    }
    return text;
}

// A number, or a text that trimmed reads as one.
std::optional<double> seconds_of(const Json& v) {
    if (v.is_number()) return json_as_number(v);
    if (!v.is_string()) return std::nullopt;
    std::string_view t = trim_space(v.get_ref<const std::string&>());
    // `std::from_chars` takes no leading plus sign, so "+5" would be refused without this.
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // The whole text must be used up: "30s" stops at the "s" and is refused instead of being read
    // as 30.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return d;
}

// Absent and null both pass, because the run then keeps its own default of 0.
std::optional<std::string> check_seconds(const Json& settings) {
    const Json* v = json_member(settings, "seconds");
    if (!v || v->is_null()) return std::nullopt;
    auto s = seconds_of(*v);
    // Written as a test for the good range, so a NaN, which `from_chars` can read from a text,
    // fails both comparisons and gets the message.
    if (s && *s >= 0 && *s <= 90) return std::nullopt;
    return std::string("a clip is 0 to 90 seconds (0 is as long as Meld has)");
}

// The fold runs the checks from left to right and stops calling them once one has given a text, so
// the order of the arguments decides which broken rule is reported.
template <class... Checks>
std::optional<std::string> first_of(Checks&&... checks) {
    std::optional<std::string> out;
    ((out ? void() : void(out = checks())), ...);
    return out;
}

// What a verb decided: a call, nothing to do, or a gone item's name.
struct Call {
    std::string method;
    Json args;
};
struct NothingToDo {};
struct Stale {
    std::string name;
};
using Decision = std::variant<Call, NothingToDo, Stale>;

// Without a stored name the id stands in, so the error still says which item is gone.
Stale stale_of(const Json& settings, std::string_view id) {
    std::string_view name = json_str(settings, "name");
    return Stale{std::string(name.empty() ? id : name)};
}

// The result refers either into `settings`, which must outlive it, or to a static null that reads
// as position 0.
const Json& pos_of(const Json& settings) {
    static const Json none;
    const Json* pos = json_member(settings, "pos");
    return pos ? *pos : none;
}

// The pointer leads into `list`, so it holds only while that vector lives unchanged;
// `meld_run_verb` keeps its own copy of the lists for this.
template <class T>
const T* find_id(const std::vector<T>& list, std::string_view id) {
    for (const auto& e : list)
        if (e.id == id) return &e;
    return nullptr;
}

// The flag of a listed item, under its key segment.
bool key_true(MeldHandle& h, std::string_view kind, std::string_view segment, std::string_view suffix) {
    std::string key = "meld.";
    key += kind;
    key += '.';
    key += segment;
    key += '.';
    key += suffix;
    return state_is_true(*h.state, key);
}

// "on"/"off" style words: nothing to do when the item already is so.
bool already(std::string_view word, std::string_view on_word, std::string_view off_word, bool on) {
    // "toggle" and an empty word match neither side, so they never count as done. "show" on a
    // visible layer does, and so does "hide" on a hidden one.
    return (word == on_word && on) || (word == off_word && !on);
}

// Sends nothing itself. Layers, effects, monitoring, streaming and recording are switched by
// toggle calls, so a word such as "show" becomes a call only when the published state differs;
// otherwise the toggle would undo what was asked. The verb must have passed `meld_verb_check`,
// because the last return takes whatever matched no branch as "meld.camera".
Decision decide(MeldHandle& h, std::string_view verb, const Json& settings, const MeldLists& lists,
                const std::set<std::string>& methods) {
    // Stays empty when "do" is absent. The branches compare only with words that change the
    // outcome, so an empty word acts as the default, such as showing a scene or toggling a mute.
    std::string word;
    if (const std::string* w = json_member_str(settings, "do")) word = *w;
    if (verb == "meld.scene") {
        std::string_view id = json_str(settings, "scene");
        if (!find_id(lists.scenes, id)) return stale_of(settings, id);
        return Call{word == "stage" ? "setStagedScene" : "showScene", Json::array({std::string(id)})};
    }
    if (verb == "meld.staged") return Call{"showStagedScene", Json::array()};
    if (verb == "meld.layer") {
        std::string_view id = json_str(settings, "layer");
        const MeldLayer* layer = find_id(lists.layers, id);
        if (!layer) return stale_of(settings, id);
        if (already(word, "show", "hide", key_true(h, "layer", layer->key, "visible"))) return NothingToDo{};
        // The parent comes from the current model, not from the settings, which hold only the
        // layer's own id.
        return Call{"toggleLayer", Json::array({layer->parent, std::string(id)})};
    }
    if (verb == "meld.effect") {
        std::string_view id = json_str(settings, "effect");
        const MeldEffect* effect = find_id(lists.effects, id);
        // The call names the layer's parent, the layer and the effect, so an effect whose layer is
        // not listed counts as stale too.
        const MeldLayer* layer = effect ? find_id(lists.layers, effect->parent) : nullptr;
        if (!layer) return stale_of(settings, id);
        if (already(word, "on", "off", key_true(h, "effect", effect->key, "on"))) return NothingToDo{};
        return Call{"toggleEffect", Json::array({layer->parent, layer->id, std::string(id)})};
    }
    if (verb == "meld.mute" || verb == "meld.monitor" || verb == "meld.gain") {
        std::string_view id = json_str(settings, "track");
        const MeldTrack* track = find_id(lists.tracks, id);
        if (!track) return stale_of(settings, id);
        if (verb == "meld.gain") return Call{"setGain", Json::array({std::string(id), meld_gain_of(pos_of(settings))})};
        if (verb == "meld.monitor") {
            if (already(word, "on", "off", key_true(h, "track", track->key, "monitoring"))) return NothingToDo{};
            return Call{"toggleMonitor", Json::array({std::string(id)})};
        }
        bool muted = key_true(h, "track", track->key, "muted");
        // A toggle is resolved to a definite state here: a muted track with the default word gives
        // `wanted` false.
        bool wanted = word == "mute" ? true : word == "unmute" ? false : !muted;
        // `setMuted` carries the wanted state, so it can be sent even when the published one
        // already agrees. The `toggleMute` way below has to stop in that case, or it would flip
        // the track to the opposite.
        if (methods.contains("setMuted")) return Call{"setMuted", Json::array({std::string(id), wanted})};
        if (muted == wanted) return NothingToDo{};
        return Call{"toggleMute", Json::array({std::string(id)})};
    }
    if (verb == "meld.stream" || verb == "meld.record") {
        bool stream = verb == "meld.stream";
        if (already(word, "start", "stop", state_is_true(*h.state, stream ? "meld.streaming" : "meld.recording")))
            return NothingToDo{};
        return Call{stream ? "toggleStream" : "toggleRecord", Json::array()};
    }
    if (verb == "meld.clip") {
        double seconds = 0;
        if (const Json* v = json_member(settings, "seconds"))
            if (auto s = seconds_of(*v)) seconds = *s;
        // A length can only travel with `sendCommandWithArgs`. For 0, or when that method is not
        // offered, the plain command goes out without one.
        if (seconds > 0 && methods.contains("sendCommandWithArgs"))
            return Call{"sendCommandWithArgs", Json::array({"meld.recordClip", Json::array({seconds})})};
        return Call{"sendCommand", Json::array({"meld.recordClip"})};
    }
    if (verb == "meld.replay")
        return Call{"sendCommand", Json::array({word == "dismiss" ? "meld.replay.dismiss" : "meld.replay.show"})};
    if (verb == "meld.screenshot")
        return Call{"sendCommand", Json::array({word == "vertical" ? "meld.screenshot.vertical" : "meld.screenshot"})};
    return Call{"sendCommand", Json::array({"meld.toggleVirtualCameraAction"})};  // "meld.camera"
}

boost::asio::awaitable<VerbResult> meld_hub_run(std::shared_ptr<IntegrationHub> hub, std::string id, Json settings) {
    if (!hub->meld) {
        // Settings are checked even with no handle, so a broken button is reported as broken
        // before the missing connection is.
        if (auto broken = meld_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
        co_return std::unexpected(error_from_text(kNotConnected));
    }
    auto run = meld_run_verb(hub->meld, std::move(id), std::move(settings));
    VerbResult result = co_await std::move(run);
    co_return result;
}

}  // namespace

// Looks at the settings alone, never at the model or the connection, so it gives the same result
// while Meld Studio is away. Where a verb needs both an item and a word, a bad item is reported
// first.
std::optional<std::string> meld_verb_check(std::string_view id, const Json& settings) {
    auto track = [&] { return check_id(settings, "track", "audio track"); };
    if (id == "meld.mute") return first_of(track, [&] { return check_do(settings, {"toggle", "mute", "unmute"}); });
    if (id == "meld.gain") return track();
    if (id == "meld.monitor") return first_of(track, [&] { return check_do(settings, {"toggle", "on", "off"}); });
    if (id == "meld.clip") return check_seconds(settings);
    if (id == "meld.scene")
        return first_of([&] { return check_id(settings, "scene", "scene"); },
                        [&] { return check_do(settings, {"show", "stage"}); });
    if (id == "meld.layer")
        return first_of([&] { return check_id(settings, "layer", "layer"); },
                        [&] { return check_do(settings, {"toggle", "show", "hide"}); });
    if (id == "meld.effect")
        return first_of([&] { return check_id(settings, "effect", "effect"); },
                        [&] { return check_do(settings, {"toggle", "on", "off"}); });
    if (id == "meld.stream" || id == "meld.record") return check_do(settings, {"toggle", "start", "stop"});
    if (id == "meld.replay") return check_do(settings, {"show", "dismiss"});
    if (id == "meld.screenshot") return check_do(settings, {"landscape", "vertical"});
    if (id == "meld.staged" || id == "meld.camera") return std::nullopt;
    std::string text = "'";
    text.append(id).append("' is not one of Meld Studio's actions here");
    return text;
}

double meld_gain_of(const Json& pos) {
    double p = pos.is_number() ? *json_as_number(pos) : 0;
    // Zero is handled apart because the formula would give 0.001 (-60 dB) there, not silence.
    if (!std::isfinite(p) || p <= 0) return 0;
    // The position is linear in decibels and the result is an amplitude: 1 gives 0 dB and 1.0, 0.5
    // gives -30 dB and about 0.0316. Positions above 1 count as 1.
    return std::pow(10.0, -60 * (1 - std::min(p, 1.0)) / 20);
}

boost::asio::awaitable<VerbResult> meld_run_verb(std::shared_ptr<MeldHandle> handle, std::string id, Json settings) {
    if (auto broken = meld_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    // The start-up answer stores the sender, so until then a verb ends here. The copy stays in the
    // coroutine's frame for the send below.
    std::optional<ChannelSender<std::string>> sender = handle->sender.copy();
    if (!sender) co_return std::unexpected(error_from_text(kNotConnected));
    // Taken once, so the decision and the level published after the wait see the same tracks.
    MeldLists lists = meld_lists(*handle);
    std::set<std::string> methods = handle->method_names.copy();

    Decision decision = decide(*handle, id, settings, lists, methods);
    // The item already is as asked, which counts as success without any message.
    if (std::holds_alternative<NothingToDo>(decision)) co_return VerbResult{};
    if (auto* stale = std::get_if<Stale>(&decision))
        co_return std::unexpected(VerbError::stale(StaleKind::Meld, std::move(stale->name)));
    Call& call = std::get<Call>(decision);
    // The decision may name a method this Meld Studio did not list in its description; that is
    // reported at once instead of waiting for an answer.
    if (!methods.contains(call.method)) co_return std::unexpected(VerbError::meld_too_old());

    // `meld_invoke` draws from the same counter, so the answer to one of its calls cannot be taken
    // for the answer to this one.
    uint64_t request = handle->request_counter.fetch_add(1);
    std::string no_answer = "Meld Studio did not answer " + call.method;
    ReplyTexts texts{kNotConnected, kWentAway, no_answer};
    std::string text = meld_invoke_message(call.method, std::move(call.args), request);
    // Holds `sender` by reference, which is valid because the frame lives until the exchange has
    // been awaited.
    auto send = [&sender](std::string t) { return sender->try_send(std::move(t)); };
    auto exchange = reply_exchange(handle->pending, request, std::move(text), send, texts);
    std::expected<Json, VerbError> reply = co_await std::move(exchange);
    if (!reply) co_return std::unexpected(std::move(reply.error()));

    if (id == "meld.gain") {
        const Json& pos = pos_of(settings);
        // The fader position itself is published, not the gain that was sent, and only after a
        // reply has come. `meld_gain_level` leads back to the same scale: 0.5 is sent as about
        // 0.0316, which shows as 0.5 again.
        double p = pos.is_number() ? *json_as_number(pos) : 0;
        p = std::clamp(p, 0.0, 1.0);
        const MeldTrack* track = find_id(lists.tracks, json_str(settings, "track"));
        if (track) state_publish_locked(*handle->state, "meld.track." + track->key + ".level", state_number(p));
    }
    co_return VerbResult{};
}

void meld_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = meld_verb_check;
    row.run = meld_hub_run;
    // A handle alone is not enough: it can exist while no connection is up.
    row.connected = [](IntegrationHub& hub) { return hub.meld && meld_is_connected(*hub.meld); };
    table.add(RouterFamily::Meld, std::move(row));
}

}  // namespace morvik
