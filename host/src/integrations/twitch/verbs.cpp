/*
 * Checks and runs the buttons' Twitch actions. twitch_verb_check judges an action's settings
 * without sending a request; twitch_verb_run applies that check, requires a sign-in, then sends a
 * single Helix request for five plain ids and hands the rest to twitch_run_verb. Inside, an empty
 * optional means success and a text is the reason for refusal, which becomes an error only in
 * twitch_verb_run. A successful change to a chat mode, shield mode, poll or prediction is
 * published to the shared state, where twitch_switch_target reads the value a toggle flips.
 * twitch_verb_family registers the check, the run and the sign-in test as one row.
 */
#include "integrations/twitch/verbs.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"
#include "deck/verb_ids.hpp"
#include "hub/hub.hpp"
#include "integrations/twitch/client.hpp"
#include "integrations/twitch/keys.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

// The modes twitch_verb_check lets through. chat_mode_run builds a state key and a request member
// from the mode without testing it again, so a mode added here needs a member in
// twitch_chat_mode_member as well.
constexpr std::string_view kModes[] = {"follower", "slow", "subscriber", "emote", "unique"};

// Gives the broken rule as text, or none when the setting passes. An optional text may be empty
// but still has to keep the length limit, which counts characters and includes the one at the
// limit: 140 passes for a title, 141 does not.
std::optional<std::string> text_rule(const Json& settings, std::string_view name, size_t most, bool required) {
    std::string_view v = json_str(settings, name);
    if (required && v.empty()) return fmt::format("write the {}", name);
    if (char_count(v) > most) return fmt::format("the {} is at most {} characters", name, most);
    return std::nullopt;
}

// Takes 1 to 25 lowercase ASCII letters, digits or underscores. Capitals fail here, so callers
// pass the name through twitch_arg_channel, which lowers it first.
bool login_ok(std::string_view c) {
    if (c.empty() || c.size() > 25) return false;
    for (char ch : c)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
    return true;
}

// An empty choice is allowed because twitch_switch_target treats it as a toggle.
bool switch_ok(std::string_view d) { return d.empty() || d == "on" || d == "off" || d == "toggle"; }

// The poll's and the prediction's shared rules.
std::optional<std::string> vote_rule(const Json& settings, size_t title_most, std::string_view list_name,
                                     size_t list_most, uint64_t seconds_default, uint64_t seconds_least) {
    // The title is judged first, so a button with several mistakes reports one at a time, in the
    // order title, list, length of an item, seconds.
    if (auto broken = text_rule(settings, "title", title_most, true)) return broken;
    // Counted after blank entries are dropped, by the same parser that later fills the request:
    // "Yes,,No" is two items, while "Yes," is one and is refused.
    std::vector<std::string> items = twitch_arg_list(settings, list_name);
    if (items.size() < 2 || items.size() > list_most)
        return fmt::format("give 2 to {} {}, one a line", list_most, list_name);
    for (const std::string& i : items)
        if (char_count(i) > 25) return fmt::format("each of the {} is at most 25 characters", list_name);
    // The caller's default must equal the one twitch_run_verb uses for the same action, or the
    // number checked here would not be the number sent.
    uint64_t s = twitch_arg_number(settings, "seconds", seconds_default);
    if (s < seconds_least || s > 1800) return fmt::format("it runs {} to 1800 seconds", seconds_least);
    return std::nullopt;
}

using Outcome = std::optional<std::string>;

// One Helix call judged by `twitch_error_text`.
boost::asio::awaitable<Outcome> call(TwitchRef h, std::string_view id, std::string method, std::string path,
                                     std::optional<Json> body, Json* answer = nullptr) {
    // The coroutine holds `id` as a view and `answer` as a bare pointer, so both must outlive the
    // await. The callers here keep them in their own frame, or pass a literal, and await the call
    // before going on.
    auto op = twitch_helix(std::move(h), std::move(method), std::move(path), std::move(body));
    TwitchAnswer got = co_await std::move(op);
    // No answer at all gives the request's own error text; an answer with a refusing status is put
    // into words by twitch_error_text.
    if (!got) co_return std::move(got).error();
    if (auto refused = twitch_error_text(id, got->status, got->value)) co_return refused;
    // Written only on success, so after a refusal the caller's `answer` is still as it was.
    if (answer) *answer = std::move(got->value);
    co_return std::nullopt;
}

// Names the signed-in user as both broadcaster and moderator. The id goes in unchanged, so it must
// already be URL-encoded.
std::string q(const std::string& uid) { return "broadcaster_id=" + uid + "&moderator_id=" + uid; }

// Wraps each text in an object: "Yes" and "No" become [{"title":"Yes"},{"title":"No"}]. Starting
// from an array keeps an empty list an array instead of null.
Json titles(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const std::string& i : items) out.push_back({{"title", i}});
    return out;
}

// A prediction's start or end; on success its new state is published.
boost::asio::awaitable<Outcome> prediction_call(TwitchRef h, std::string_view id, std::string method, Json body) {
    Json answer;
    auto op = call(h, id, std::move(method), "/predictions", std::move(body), &answer);
    Outcome out = co_await std::move(op);
    if (!out) {
        // `p` points into `answer`, so it is used before that leaves scope. A successful answer
        // without a first entry publishes a null value.
        const Json* p = twitch_json_at(answer, "/data/0");
        twitch_publish_prediction(*h, p ? *p : Json());
    }
    co_return out;
}

// Sets one chat mode. "on" and "off" need no earlier state; a toggle needs the present value,
// which is read from Twitch only when the shared state does not hold it.
boost::asio::awaitable<Outcome> chat_mode_run(TwitchRef h, std::string uid, Json settings) {
    const std::string mode(json_str(settings, "mode"));
    const std::string key = "twitch.chat." + mode;
    std::optional<bool> wanted = twitch_switch_target(*h, settings, key);
    if (!wanted) {
        auto read_op = twitch_helix(h, "GET", "/chat/settings?broadcaster_id=" + uid, std::nullopt);
        TwitchAnswer read = co_await std::move(read_op);
        // A failed read is not reported: the toggle then falls back to switching the mode on, and
        // the PATCH below reports its own failure if it has one.
        if (read && read->status == 200) twitch_publish_chat_modes(*h, read->value);
        // Asks again now that the read may have filled the key. If the mode turned out to be on,
        // the toggle gives false; if it is still unknown, it gives true.
        wanted = twitch_switch_target(*h, settings, key).value_or(true);
    }
    Json body = Json::object();
    body[std::string(twitch_chat_mode_member(mode))] = *wanted;
    // The wait goes along only when slow mode is being switched on; switching it off sends just
    // the false member.
    if (*wanted && mode == "slow") body["slow_mode_wait_time"] = twitch_arg_number(settings, "seconds", 30);
    Json answer;
    auto op = call(h, "twitch.chat_mode", "PATCH", "/chat/settings?" + q(uid), std::move(body), &answer);
    Outcome out = co_await std::move(op);
    if (!out) twitch_publish_chat_modes(*h, answer);
    co_return out;
}

// Locks, cancels or resolves the channel's latest prediction. Twitch's id for it, its status and
// its outcome ids come from a fresh read, since the button's settings carry only an outcome
// number.
boost::asio::awaitable<Outcome> prediction_end_run(TwitchRef h, std::string uid, Json settings) {
    const std::string id = "twitch.prediction_end";
    Json answer;
    auto read_op = call(h, id, "GET", "/predictions?broadcaster_id=" + uid + "&first=1", std::nullopt, &answer);
    if (Outcome refused = co_await std::move(read_op)) co_return refused;
    const Json* p = twitch_json_at(answer, "/data/0");
    const std::string* status = p && p->is_object() ? json_member_str(*p, "status") : nullptr;
    if (!status || (*status != "ACTIVE" && *status != "LOCKED")) {
        // The read has just shown that no prediction is open, so the published state is cleared
        // even though the action itself fails.
        twitch_publish_prediction(*h, Json());
        co_return std::string("No prediction is running on your channel.");
    }
    const std::string* pid = json_member_str(*p, "id");
    Json body = {{"broadcaster_id", uid}, {"id", pid ? *pid : std::string()}};
    std::string_view d = json_str(settings, "do");
    if (d == "cancel") {
        body["status"] = "CANCELED";
    } else if (d == "lock") {
        // Already locked is what was asked for, so this ends as a success without a second
        // request.
        if (*status == "LOCKED") co_return std::nullopt;
        body["status"] = "LOCKED";
    } else {
        uint64_t n = twitch_arg_number(settings, "outcome", 1);
        // The setting counts outcomes from 1 and the JSON path from 0, so outcome 2 reads
        // "/outcomes/1/id". The test for 0 keeps the unsigned subtraction from wrapping round. A
        // number past the last outcome finds nothing and is refused below.
        const Json* winner = twitch_json_at(*p, fmt::format("/outcomes/{}/id", n == 0 ? 0 : n - 1));
        if (!winner || !winner->is_string()) co_return fmt::format("This prediction has no outcome {}.", n);
        body["status"] = "RESOLVED";
        body["winning_outcome_id"] = *winner;
    }
    auto op = prediction_call(h, id, "PATCH", std::move(body));
    co_return co_await std::move(op);
}

}  // namespace

// Reads a whole number from a JSON integer, a float without a fraction, or decimal text. Whatever
// cannot be read gives the fallback, so a caller cannot tell a malformed value from a missing one:
// "1.5", "-3" and "abc" all count as not given.
uint64_t twitch_arg_number(const Json& settings, std::string_view name, uint64_t fallback) {
    const Json* v = settings.is_object() ? json_member(settings, name) : nullptr;
    if (!v) return fallback;
    if (auto n = json_as_uint(*v)) return *n;
    if (v->is_number_float()) {
        double d = v->get<double>();
        // The limit is 2 to the power 64, the first double that no longer fits; converting it or
        // anything larger would be undefined. NaN fails the first comparison and infinity the
        // last, so both give the fallback.
        if (d >= 0 && std::floor(d) == d && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
        return fallback;
    }
    if (!v->is_string()) return fallback;
    std::string_view t = trim_space(v->get_ref<const std::string&>());
    // One plus sign is accepted: "+90" is 90. "++90" fails at the second sign, and a lone "+"
    // leaves an empty text.
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return fallback;
    uint64_t out = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return fallback;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so `out` cannot wrap. With 1844674407370955161 read so far, a
        // next digit of 5 gives exactly UINT64_MAX and passes, while 6 gives the fallback.
        if (out > (UINT64_MAX - digit) / 10) return fallback;
        out = out * 10 + digit;
    }
    return out;
}

uint64_t twitch_arg_length(const Json& settings) { return twitch_arg_number(settings, "length", 30); }

// Reads a list from a JSON array or from one text split at line breaks and commas. Array items are
// not split, so ["Yes, now"] stays one item where the text "Yes, now" becomes two. Items are
// trimmed, and blank ones and array members that are not strings are dropped.
std::vector<std::string> twitch_arg_list(const Json& settings, std::string_view name) {
    std::vector<std::string> out;
    const Json* v = settings.is_object() ? json_member(settings, name) : nullptr;
    if (v && v->is_array()) {
        for (const Json& item : *v) {
            if (!item.is_string()) continue;
            std::string_view t = trim_space(item.get_ref<const std::string&>());
            if (!t.empty()) out.emplace_back(t);
        }
        return out;
    }
    std::string_view text = json_str(settings, name);
    size_t start = 0;
    // The last piece ends at the text's size, which sets `start` one past it and ends the loop.
    // With "a,b" the pieces start at 0 and 2, then `start` is 4 and the size is 3.
    while (start <= text.size()) {
        size_t end = text.find_first_of("\n,", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = trim_space(text.substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

std::string twitch_arg_channel(const Json& settings) {
    std::string_view c = json_str(settings, "channel");
    if (size_t slash = c.rfind('/'); slash != std::string_view::npos) c = c.substr(slash + 1);
    while (c.starts_with('@')) c.remove_prefix(1);
    return unicode_lower(c);
}

// Gives the state the switch should take. Anything but "on" or "off" flips the published value,
// and none means that value is unknown, which leaves the choice to the caller.
std::optional<bool> twitch_switch_target(TwitchHandle& h, const Json& settings, std::string_view key) {
    std::string_view d = json_str(settings, "do");
    if (d == "on") return true;
    if (d == "off") return false;
    std::optional<bool> now = h.state->with([&](StateTree& t) { return state_get_bool(t, key); });
    if (!now) return std::nullopt;
    return !*now;
}

std::optional<std::string> twitch_error_text(std::string_view id, uint16_t status, const Json& answer) {
    if (status >= 200 && status <= 299) return std::nullopt;
    const std::string* m = answer.is_object() ? json_member_str(answer, "message") : nullptr;
    const std::string message = m ? *m : std::string("no reason given");
    // A 401 that mentions a scope means the sign-in lacks a permission this action needs, so the
    // user is told to sign in again. Other 401 answers get the general text. Only the comparison
    // is lowercased; a message that is shown keeps its own spelling.
    if (status == 401 && unicode_lower(message).find("scope") != std::string::npos)
        return std::string("Sign in to Twitch again in Morvik Deck on your PC to allow this button.");
    if (status == 429) return std::string("Twitch says to wait a moment before doing that again.");
    return fmt::format("Twitch refused {} ({}): {}", id, status, message);
}

std::optional<std::string> twitch_verb_check(std::string_view id, const Json& settings) {
    if (id == "twitch.ad") {
        uint64_t len = twitch_arg_length(settings);
        // A missing length counts as 30 and passes. 90 passes too, while 45 is within the range
        // but leaves 15 after division by 30 and is refused.
        if (len < 30 || len > 180 || len % 30 != 0)
            return fmt::format("an ad is 30 to 180 seconds, in steps of 30 (not {})", len);
        return std::nullopt;
    }
    if (id == "twitch.chat") return text_rule(settings, "message", 500, true);
    if (id == "twitch.title") return text_rule(settings, "title", 140, true);
    if (id == "twitch.marker") return text_rule(settings, "description", 140, false);
    if (id == "twitch.category") return text_rule(settings, "category", 100, true);
    if (id == "twitch.raid") {
        if (!login_ok(twitch_arg_channel(settings))) return std::string("type the channel to raid");
        return std::nullopt;
    }
    if (id == "twitch.shoutout") {
        std::string c = twitch_arg_channel(settings);
        // An empty name is allowed for a shoutout because twitch_run_verb then uses the last
        // raider; a raid must name its channel.
        if (!c.empty() && !login_ok(c)) return std::string("type the channel's name");
        return std::nullopt;
    }
    if (id == "twitch.shield") {
        if (!switch_ok(json_str(settings, "do"))) return std::string("choose what the button does");
        return std::nullopt;
    }
    if (id == "twitch.chat_mode") {
        std::string_view mode = json_str(settings, "mode");
        bool known = false;
        for (std::string_view m : kModes) known = known || m == mode;
        if (!known) return std::string("choose the chat mode");
        if (!switch_ok(json_str(settings, "do"))) return std::string("choose what the button does");
        // A missing value counts as 30, so modes without a wait pass this test too.
        uint64_t s = twitch_arg_number(settings, "seconds", 30);
        if (s < 3 || s > 120) return std::string("slow mode waits 3 to 120 seconds");
        return std::nullopt;
    }
    // The numbers are, in order, the longest title, the most items, the default seconds and the
    // fewest seconds. A poll thus takes 2 to 5 choices and runs 15 to 1800 seconds, 60 when not
    // set.
    if (id == "twitch.poll") return vote_rule(settings, 60, "choices", 5, 60, 15);
    if (id == "twitch.prediction") return vote_rule(settings, 45, "outcomes", 10, 120, 30);
    if (id == "twitch.prediction_end") {
        std::string_view d = json_str(settings, "do");
        if (d == "lock" || d == "cancel") return std::nullopt;
        // The fallback of 0 lies outside 1 to 10, so a "win" button with a missing or unreadable
        // outcome is refused instead of picking one.
        uint64_t n = twitch_arg_number(settings, "outcome", 0);
        if (d == "win" && n >= 1 && n <= 10) return std::nullopt;
        return std::string("choose what the button does to the prediction");
    }
    if (id == "twitch.clip" || id == "twitch.raid_cancel" || id == "twitch.clear_chat" || id == "twitch.poll_end")
        return std::nullopt;
    return fmt::format("'{}' is not one of Twitch's actions here", id);
}

boost::asio::awaitable<std::optional<std::string>> twitch_run_verb(std::string id, std::string uid, TwitchRef h,
                                                                   Json settings) {
    // The encoded id is for query strings; the poll and prediction bodies built below use the
    // plain `uid`.
    const std::string u = url_encode(uid);
    if (id == "twitch.category") {
        Json answer;
        // Twitch sets a category by its id, so the typed name is looked up first and the id found
        // goes into the PATCH.
        auto find_op = call(h, id, "GET", "/games?name=" + url_encode(json_str(settings, "category")), std::nullopt,
                            &answer);
        if (Outcome refused = co_await std::move(find_op)) co_return refused;
        const Json* game = twitch_json_at(answer, "/data/0/id");
        if (!game || !game->is_string())
            co_return fmt::format("Twitch has no category named {}. Type it as Twitch spells it.",
                                  take_chars(json_str(settings, "category"), 60));
        auto op = call(h, id, "PATCH", "/channels?broadcaster_id=" + u, Json{{"game_id", *game}});
        co_return co_await std::move(op);
    }
    if (id == "twitch.raid" || id == "twitch.shoutout") {
        std::string channel = twitch_arg_channel(settings);
        if (channel.empty() && id == "twitch.shoutout") channel = h->last_raider.copy();
        // Only a shoutout can get here with no name, since the check already refuses a raid
        // without one.
        if (channel.empty()) co_return std::string("No one has raided you since Morvik Deck started.");
        auto lookup_op = twitch_user_lookup(h, channel);
        std::expected<std::string, std::string> to = co_await std::move(lookup_op);
        if (!to) co_return std::move(to).error();
        const std::string path =
            id == "twitch.raid"
                ? "/raids?from_broadcaster_id=" + u + "&to_broadcaster_id=" + url_encode(*to)
                : "/chat/shoutouts?from_broadcaster_id=" + u + "&to_broadcaster_id=" + url_encode(*to) +
                      "&moderator_id=" + u;
        auto op = call(h, id, "POST", path, std::nullopt);
        co_return co_await std::move(op);
    }
    if (id == "twitch.raid_cancel") {
        auto op = call(h, id, "DELETE", "/raids?broadcaster_id=" + u, std::nullopt);
        co_return co_await std::move(op);
    }
    if (id == "twitch.clear_chat") {
        auto op = call(h, id, "DELETE", "/moderation/chat?" + q(u), std::nullopt);
        co_return co_await std::move(op);
    }
    if (id == "twitch.shield") {
        // With the state unknown, a toggle switches shield mode on; unlike the chat modes, no read
        // comes first.
        const bool wanted = twitch_switch_target(*h, settings, "twitch.shield").value_or(true);
        Json answer;
        auto op = call(h, id, "PUT", "/moderation/shield_mode?" + q(u), Json{{"is_active", wanted}}, &answer);
        Outcome out = co_await std::move(op);
        if (!out) {
            const Json* active = twitch_json_at(answer, "/data/0/is_active");
            // What Twitch reports is published in preference to what was asked for, which stands
            // in only when the answer lacks a boolean.
            twitch_publish(*h->state, "twitch.shield", active && active->is_boolean() ? active->get<bool>() : wanted);
        }
        co_return out;
    }
    if (id == "twitch.chat_mode") {
        auto op = chat_mode_run(h, u, std::move(settings));
        co_return co_await std::move(op);
    }
    if (id == "twitch.poll") {
        Json body = {{"broadcaster_id", uid},
                     {"title", json_str(settings, "title")},
                     {"choices", titles(twitch_arg_list(settings, "choices"))},
                     {"duration", twitch_arg_number(settings, "seconds", 60)}};
        auto op = call(h, id, "POST", "/polls", std::move(body));
        Outcome out = co_await std::move(op);
        if (!out) twitch_publish(*h->state, "twitch.poll.active", true);
        co_return out;
    }
    if (id == "twitch.poll_end") {
        Json answer;
        // Ending a poll needs its id, so the latest poll is read first. If that one is not active,
        // the published flag is corrected to false and the action is refused.
        auto read_op = call(h, id, "GET", "/polls?broadcaster_id=" + u + "&first=1", std::nullopt, &answer);
        if (Outcome refused = co_await std::move(read_op)) co_return refused;
        const Json* p = twitch_json_at(answer, "/data/0");
        const std::string* status = p && p->is_object() ? json_member_str(*p, "status") : nullptr;
        if (!status || *status != "ACTIVE") {
            twitch_publish(*h->state, "twitch.poll.active", false);
            co_return std::string("No poll is running on your channel.");
        }
        const std::string* pid = json_member_str(*p, "id");
        Json body = {{"broadcaster_id", uid}, {"id", pid ? *pid : std::string()}, {"status", "TERMINATED"}};
        auto op = call(h, id, "PATCH", "/polls", std::move(body));
        Outcome out = co_await std::move(op);
        if (!out) twitch_publish(*h->state, "twitch.poll.active", false);
        co_return out;
    }
    if (id == "twitch.prediction") {
        Json body = {{"broadcaster_id", uid},
                     {"title", json_str(settings, "title")},
                     {"outcomes", titles(twitch_arg_list(settings, "outcomes"))},
                     {"prediction_window", twitch_arg_number(settings, "seconds", 120)}};
        auto op = prediction_call(h, id, "POST", std::move(body));
        co_return co_await std::move(op);
    }
    if (id == "twitch.prediction_end") {
        auto op = prediction_end_run(h, u, std::move(settings));
        co_return co_await std::move(op);
    }
    co_return fmt::format("'{}' is not one of Twitch's actions here", id);
}

boost::asio::awaitable<VerbResult> twitch_verb_run(TwitchRef h, std::string id, Json settings) {
    // The check comes before the sign-in test, so a badly set button reports its own mistake even
    // while signed out. The code below relies on it and does not test ranges again.
    if (auto broken = twitch_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    if (!h || !twitch_signed_in(*h)) co_return std::unexpected(error_from_text(kTwitchVerbSignedOut));
    // Copied once, so each path and body built for this action names the same user even if the
    // sign-in changes during an await.
    const std::string uid = twitch_user_id(*h);
    std::string method = "POST";
    std::string path;
    std::optional<Json> body;
    if (id == "twitch.ad") {
        path = "/channels/commercial";
        body = Json{{"broadcaster_id", uid}, {"length", twitch_arg_length(settings)}};
    } else if (id == "twitch.clip") {
        path = "/clips?broadcaster_id=" + url_encode(uid);
    } else if (id == "twitch.chat") {
        path = "/chat/messages";
        body = Json{{"broadcaster_id", uid}, {"sender_id", uid}, {"message", json_str(settings, "message")}};
    } else if (id == "twitch.title") {
        method = "PATCH";
        path = "/channels?broadcaster_id=" + url_encode(uid);
        body = Json{{"title", json_str(settings, "title")}};
    } else if (id == "twitch.marker") {
        const std::optional<bool> live = h->state->with([](StateTree& t) { return state_get_bool(t, "twitch.live"); });
        // Only a known "not live" refuses here. While the state is unknown the comparison is false
        // and the request goes out, leaving the answer to Twitch.
        if (live == false) co_return std::unexpected(error_from_text(kTwitchMarkerOffline));
        path = "/streams/markers";
        body = Json{{"user_id", uid}, {"description", json_str(settings, "description")}};
    } else {
        auto run_op = twitch_run_verb(id, uid, h, std::move(settings));
        std::optional<std::string> failed = co_await std::move(run_op);
        if (failed) co_return std::unexpected(error_from_text(*failed));
        co_return VerbResult{};
    }
    auto op = call(h, id, std::move(method), std::move(path), std::move(body));
    std::optional<std::string> failed = co_await std::move(op);
    if (failed) co_return std::unexpected(error_from_text(*failed));
    co_return VerbResult{};
}

namespace {

// Fits twitch_verb_run to the table's signature. Taking the hub as a shared pointer keeps it alive
// until the action ends.
boost::asio::awaitable<VerbResult> twitch_family_run(std::shared_ptr<IntegrationHub> hub, std::string id,
                                                     Json settings) {
    TwitchRef h = hub->twitch;
    auto op = twitch_verb_run(std::move(h), std::move(id), std::move(settings));
    VerbResult r = co_await std::move(op);
    co_return r;
}

}  // namespace

void twitch_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = twitch_verb_check;
    row.run = twitch_family_run;
    // A hub without a Twitch handle counts as not connected; the null test must stay first because
    // the handle is dereferenced after it.
    row.connected = [](IntegrationHub& hub) { return hub.twitch && twitch_signed_in(*hub.twitch); };
    table.add(RouterFamily::Twitch, std::move(row));
}

}  // namespace morvik
