/*
 * Signs in to Twitch by device code, polls its API into the state tree and listens to its events.
 * twitch_begin leaves a pending code, which the sign-in task asks about until tokens arrive; the
 * event supervisor then opens a session, subscribes and hands notifications on. API calls go
 * through twitch_helix, which renews a refused token. The tasks share the handle's tokens and
 * session_generation: sign-out and a completed sign-in move the generation under the tokens lock,
 * so work begun under an earlier sign-in can tell that it is out of date.
 */
#include "integrations/twitch/client.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/json_peer.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/race_point.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "deck/deck_names.hpp"
#include "integrations/common/backoff.hpp"
#include "integrations/common/tool_link.hpp"
#include "integrations/twitch/keys.hpp"
#include "net/wsclient.hpp"

namespace morvik {

namespace asio = boost::asio;
using std::chrono::steady_clock;
using twitch::Tokens;

namespace {

// Longest life given to a sign-in code, also used when Twitch names none. The same 1800 stands
// again in twitch_begin's upper bound, so the two have to change together.
constexpr auto kCodeLongest = std::chrono::seconds(1800);
// A signed-out supervisor wakes for a sign-in at once, and looks again at
// this pace for tokens that came otherwise.
constexpr auto kSupervisorIdle = std::chrono::seconds(5);
// Wait after a failed event session. It doubles up to a minute, so failures in a row are followed
// by 2, 4, 8, 16, 32 and then 60 seconds, unless a message was too big.
constexpr auto kSessionDelayStart = std::chrono::milliseconds(2000);
constexpr auto kSessionDelayMost = std::chrono::milliseconds(60000);
constexpr std::size_t kScopesMost = 64;
constexpr std::size_t kRewardsMost = 100;

struct EventSubscription {
    std::string_view type;
    std::string_view version;
    std::string_view condition;
};

// Raids are bound by to_broadcaster_user_id, so the raids that arrive at this channel are reported
// and those it starts are not.
constexpr EventSubscription kSubscriptions[] = {
    {"channel.follow", "2", "broadcaster_user_id"},
    {"channel.subscribe", "1", "broadcaster_user_id"},
    {"channel.subscription.message", "1", "broadcaster_user_id"},
    {"channel.subscription.gift", "1", "broadcaster_user_id"},
    {"channel.cheer", "1", "broadcaster_user_id"},
    {"channel.raid", "1", "to_broadcaster_user_id"},
    {"channel.channel_points_custom_reward_redemption.add", "1", "broadcaster_user_id"},
    {"stream.online", "1", "broadcaster_user_id"},
    {"stream.offline", "1", "broadcaster_user_id"},
};

std::string activate_shown() {
    std::string_view page = kTwitchActivatePage;
    return std::string(page.substr(page.find("://") + 3));
}

asio::awaitable<TwitchAnswer> identity_post(TwitchHandle& h, std::string_view path, HeaderList form) {
    WebJsonRequest req{"POST", h.identity_address.copy() + std::string(path), {}, WebBody::of_form(std::move(form))};
    auto op = webjson_request(std::move(req), h.tls);
    Result<WebJsonAnswer> got = co_await std::move(op);
    if (!got) co_return std::unexpected(got.error().message());
    co_return std::move(*got);
}

asio::awaitable<TwitchAnswer> identity_validate(TwitchHandle& h, std::string access) {
    WebJsonRequest req{"GET", h.identity_address.copy() + "/oauth2/validate", {{"Authorization", "OAuth " + access}},
                       WebBody::none()};
    auto op = webjson_request(std::move(req), h.tls);
    Result<WebJsonAnswer> got = co_await std::move(op);
    if (!got) co_return std::unexpected(got.error().message());
    co_return std::move(*got);
}

asio::awaitable<TwitchAnswer> helix_send(TwitchHandle& h, const std::string& method, const std::string& path,
                                         const std::optional<Json>& body, const std::string& access) {
    WebJsonRequest req{method, h.api_address.copy() + "/helix" + path,
                       {{"Authorization", "Bearer " + access}, {"Client-Id", h.client_id.copy()}},
                       body ? WebBody::of_json(*body) : WebBody::none()};
    auto op = webjson_request(std::move(req), h.tls);
    Result<WebJsonAnswer> got = co_await std::move(op);
    if (!got) co_return std::unexpected(got.error().message());
    co_return std::move(*got);
}

// Both tokens as strings, as a token answer carries them, whatever its status.
std::optional<std::pair<std::string, std::string>> answer_tokens(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const std::string* access = json_member_str(answer, "access_token");
    const std::string* refresh = json_member_str(answer, "refresh_token");
    if (!access || !refresh) return std::nullopt;
    return std::pair{*access, *refresh};
}

// Empty for an answer without a scopes array. Entries that are not text are skipped and do not
// count toward the limit of 64. Held tokens with empty scopes make twitch_status_poll ask again.
std::vector<std::string> scopes_of(const Json& answer) {
    std::vector<std::string> out;
    const Json* scopes = answer.is_object() ? json_member(answer, "scopes") : nullptr;
    if (!scopes || !scopes->is_array()) return out;
    for (const Json& s : *scopes) {
        if (out.size() == kScopesMost) break;
        if (s.is_string()) out.push_back(s.get<std::string>());
    }
    return out;
}

// Twitch answers 401 both for a worn-out token and for one that lacks a permission, and the
// message tells them apart: "Missing scope" holds "scope" once in lower case. Renewing would not
// add a scope, so twitch_helix returns such an answer as it came.
bool scope_refusal(const WebJsonAnswer& a) {
    if (a.status != 401 || !a.value.is_object()) return false;
    const std::string* m = json_member_str(a.value, "message");
    return m && unicode_lower(*m).find("scope") != std::string::npos;
}

// Replaces the held tokens only while they are still those the caller began
// from (same refresh token when one is named) and no sign-out or sign-in
// moved the generation. The generation is read under the tokens lock, where
// sign-out moves it too.
bool tokens_store_if_current(TwitchHandle& h, Tokens next, uint64_t generation,
                             const std::string* expected_refresh) {
    // The check and the write share one hold of the lock, so no sign-out can come between. A
    // renewal leaves the generation as it was, which lets a running event session outlive it.
    return h.tokens.with([&](std::optional<Tokens>& held) {
        if (h.session_generation.load() != generation) return false;
        if (expected_refresh && (!held || held->refresh != *expected_refresh)) return false;
        held = std::move(next);
        return true;
    });
}

asio::awaitable<void> revoke_task(std::string client_id, std::string access, std::string identity,
                                  TlsConfigSource tls) {
    WebJsonRequest req{"POST", identity + "/oauth2/revoke", {},
                       WebBody::of_form({{"client_id", std::move(client_id)}, {"token", std::move(access)}})};
    auto op = webjson_request(std::move(req), std::move(tls));
    Result<WebJsonAnswer> got = co_await std::move(op);
    if (got) log_line("twitch", fmt::format("signed out at Twitch too ({})", got->status));
}

asio::awaitable<void> close_quietly(WsSender sender) {
    auto op = sender.close();
    (void)co_await std::move(op);
}

// Turns a token pair into a signed-in state: looks up whose it is, stores it, shows it, saves it
// and polls at once. The generation is the one noted with the pending code. With 7 noted, storing
// moves it to 8; if a sign-out made it 8 first, the exchange fails and the new tokens are dropped.
asio::awaitable<void> sign_in_complete(TwitchRef h, std::string access, std::string refresh, uint64_t generation) {
    h->device_sign_in.set(std::nullopt);
    Tokens next;
    next.access = std::move(access);
    next.refresh = std::move(refresh);
    auto validate_op = identity_validate(*h, next.access);
    TwitchAnswer checked = co_await std::move(validate_op);
    if (checked) {
        if (const std::string* id = json_member_str(checked->value, "user_id")) next.user_id = *id;
        if (const std::string* login = json_member_str(checked->value, "login")) next.login = *login;
        next.scopes = scopes_of(checked->value);
    }
    const std::string login = next.login;
    // Stored with the generation's step in one hold of the tokens lock, so a
    // sign-out cannot fall between them.
    const bool stored = h->tokens.with([&](std::optional<Tokens>& held) {
        // A copy, because compare_exchange_strong writes the value it found into its first
        // argument when it fails.
        uint64_t expect = generation;
        if (!h->session_generation.compare_exchange_strong(expect, generation + 1)) return false;
        held = std::move(next);
        return true;
    });
    if (!stored) co_return;  // signed out, or signed in otherwise, meanwhile
    twitch_sign_in_moved(*h);
    twitch_status_set(*h, fmt::format("Signed in to Twitch as {}.", login));  // logged as it changes
    (void)twitch_tokens_save(*h);
    twitch_publish(*h->state, "twitch.connected", true);
    auto poll_op = twitch_status_poll(h);
    co_await std::move(poll_op);
}

// Binds the event subscriptions to one websocket session, then learns the channel's rewards. The
// requests go out one after another and none of them ends the pass: a refusal is logged with
// Twitch's reason and the next type is tried.
asio::awaitable<void> subscribe_all(TwitchRef h, std::string session_id) {
    const std::string uid = twitch_user_id(*h);
    std::vector<std::string_view> accepted;
    for (const EventSubscription& sub : kSubscriptions) {
        Json condition = Json::object();
        condition[std::string(sub.condition)] = uid;
        // Version 2 of channel.follow also wants a moderator's id; broadcasters count as
        // moderators of their own channel, so both members hold the same id.
        if (sub.type == "channel.follow") condition["moderator_user_id"] = uid;
        Json body = {{"type", sub.type},
                     {"version", sub.version},
                     {"condition", std::move(condition)},
                     {"transport", {{"method", "websocket"}, {"session_id", session_id}}}};
        auto op = twitch_helix(h, "POST", "/eventsub/subscriptions", std::move(body));
        TwitchAnswer got = co_await std::move(op);
        if (!got) {
            log_line("twitch", fmt::format("events: {}: {}", sub.type, got.error()));
        } else if (got->status < 200 || got->status > 299) {
            const std::string* m = got->value.is_object() ? json_member_str(got->value, "message") : nullptr;
            log_line("twitch", fmt::format("events: {} refused ({}): {}", sub.type, got->status,
                                           log_escape(m ? *m : std::string("no reason given"))));
        } else {
            accepted.push_back(sub.type);
        }
    }
    std::string joined;
    for (std::string_view t : accepted) {
        if (!joined.empty()) joined += ", ";
        joined += t;
    }
    log_line("twitch", fmt::format("events: listening for {}", joined));

    auto rewards_op = twitch_helix(h, "GET", "/channel_points/custom_rewards?broadcaster_id=" + url_encode(uid),
                                   std::nullopt);
    TwitchAnswer rewards = co_await std::move(rewards_op);
    if (!rewards || rewards->status != 200) co_return;
    const Json* data = json_member(rewards->value, "data");
    if (!data || !data->is_array()) co_return;
    std::size_t seen = 0;
    for (const Json& r : *data) {
        if (seen++ == kRewardsMost) break;
        std::string id = twitch_name_text(json_member(r, "id"));
        std::string title = twitch_name_text(json_member(r, "title"));
        if (!id.empty() && !title.empty()) (void)twitch_reward_seen(*h, id, title);
    }
}

// Both halves count: a changed generation catches a sign-out followed by a new sign-in, where
// tokens are held again but may belong to another user.
bool session_over(TwitchHandle& h, uint64_t generation) {
    return h.session_generation.load() != generation || !twitch_signed_in(h);
}

}  // namespace

// ---- Helix ----

asio::awaitable<TwitchAnswer> twitch_helix(TwitchRef h, std::string method, std::string path,
                                           std::optional<Json> body) {
    // Works on a copy, so the tokens lock is not held while the request is under way. The access
    // token sent is remembered to tell, after a 401, whether another call renewed it in the
    // meantime.
    std::optional<Tokens> held = h->tokens.copy();
    if (!held) co_return std::unexpected(std::string(kTwitchNotSignedInError));
    const std::string sent_access = held->access;
    auto first_op = helix_send(*h, method, path, body, sent_access);
    TwitchAnswer first = co_await std::move(first_op);
    if (!first || first->status != 401 || scope_refusal(*first)) co_return first;

    {
        // One refresh at a time: a call refused while another refreshed finds
        // the tokens already new and only repeats its request.
        auto permit_op = h->refresh_permit.acquire();
        AsyncPermit::Held permit = co_await std::move(permit_op);
        std::optional<Tokens> now = h->tokens.copy();
        if (!now) co_return std::unexpected(std::string(kTwitchNotSignedInError));
        // Equal means that nobody renewed the token while this call waited for the permit. Suppose
        // two calls go out with token A and both get 401: the first renews A to B, and the second
        // then finds B here and does not spend the refresh token again.
        if (now->access == sent_access) {
            const uint64_t generation = h->session_generation.load();
            auto refresh_op = identity_post(*h, "/oauth2/token",
                                            {{"client_id", h->client_id.copy()},
                                             {"grant_type", "refresh_token"},
                                             {"refresh_token", now->refresh}});
            TwitchAnswer renewed = co_await std::move(refresh_op);
            // No answer is no refusal: the tokens stay held, and a later call can try the renewal
            // again.
            if (!renewed) co_return std::unexpected(std::move(renewed).error());
            if (auto pair = answer_tokens(renewed->value)) {
                // Starts from the held tokens to keep the user id, login and scopes; only the two
                // tokens themselves are replaced.
                Tokens next = *now;
                next.access = std::move(pair->first);
                next.refresh = std::move(pair->second);
                if (!tokens_store_if_current(*h, std::move(next), generation, &now->refresh))
                    co_return std::unexpected(std::string(kTwitchNotSignedInError));
                (void)twitch_tokens_save(*h);
            } else {
                // Refused: only the sign-in it was made for is ended.
                const bool current = h->tokens.with([&](const std::optional<Tokens>& t) {
                    return t && t->refresh == now->refresh && h->session_generation.load() == generation;
                });
                if (!current) co_return std::unexpected(std::string(kTwitchNotSignedInError));
                (void)twitch_sign_out(*h);
                co_return std::unexpected(std::string(kTwitchSignedOutByTwitch));
            }
        }
    }
    std::optional<Tokens> after = h->tokens.copy();
    auto again_op = helix_send(*h, method, path, body, after ? after->access : std::string());
    TwitchAnswer again = co_await std::move(again_op);
    co_return again;
}

// ---- sign-in, sign-out ----

asio::awaitable<Result<Json>> twitch_begin(TwitchRef h) {
    // Asks for a device code and leaves it pending; the sign-in task does the rest. Tokens already
    // held are not touched, so a signed-in user stays signed in until the new code is confirmed.
    // Without a client id there is nothing to ask with.
    const std::string id = twitch_client_id_cached(*h);
    if (id.empty()) co_return fail(std::string(kTwitchUnregistered));
    auto op = identity_post(*h, "/oauth2/device", {{"client_id", id}, {"scopes", twitch_scopes()}});
    TwitchAnswer got = co_await std::move(op);
    if (!got) co_return fail(std::move(got).error());
    const Json& a = got->value;
    const std::string* device_code = a.is_object() ? json_member_str(a, "device_code") : nullptr;
    const std::string* user_code = a.is_object() ? json_member_str(a, "user_code") : nullptr;
    // The two codes decide, not the status: without device_code the host cannot ask for tokens,
    // and without user_code the user has nothing to type.
    if (!device_code || !user_code) co_return fail(fmt::format("Twitch didn't give a code ({})", got->status));
    DeviceSignIn pending;
    pending.device_code = *device_code;
    pending.user_code = std::string(take_chars(*user_code, 16));
    const std::string* uri = json_member_str(a, "verification_uri");
    pending.verification_uri = uri ? std::string(take_chars(*uri, 200)) : std::string(kTwitchActivatePage);
    std::chrono::seconds expires = kCodeLongest;
    if (const Json* e = json_member(a, "expires_in"))
        if (auto n = json_whole_uint(*e)) expires = std::chrono::seconds(std::min<uint64_t>(*n, 1800));
    pending.expires_at = steady_clock::now() + expires;
    // Five seconds unless Twitch says otherwise, held between 1 and 30: a 0 becomes 1, so the
    // sign-in task does not ask without pause, and 90 becomes 30.
    pending.interval = std::chrono::seconds(5);
    if (const Json* i = json_member(a, "interval"))
        if (auto n = json_whole_uint(*i)) pending.interval = std::chrono::seconds(std::clamp<uint64_t>(*n, 1, 30));
    pending.generation = h->session_generation.load();
    h->device_sign_in.set(std::move(pending));
    twitch_sign_in_moved(*h);
    twitch_status_set(*h, fmt::format("Enter the code at {}.", activate_shown()));
    co_return twitch_view(*h);
}

// Signs out here first and at Twitch afterwards, in the background, so the local part does not
// wait for the network. Taking the tokens and moving the generation share one lock: a renewal or
// sign-in still under way finds a different number and stores nothing. The result is that of the
// save, not of the revocation.
Status twitch_sign_out(TwitchHandle& h) {
    std::optional<Tokens> old = h.tokens.with([&](std::optional<Tokens>& held) {
        std::optional<Tokens> out = std::exchange(held, std::nullopt);
        h.session_generation.fetch_add(1);
        return out;
    });
    h.device_sign_in.set(std::nullopt);
    twitch_sign_in_moved(h);
    Status removed = twitch_tokens_save(h);
    twitch_publish(*h.state, "twitch.connected", false);
    twitch_status_set(h, kTwitchNotSignedIn);
    if (old) {
        if (std::optional<asio::any_io_executor> ex = h.executor.copy())
            asio::co_spawn(*ex, revoke_task(h.client_id.copy(), old->access, h.identity_address.copy(), h.tls),
                           asio::detached);
    }
    return removed;
}

// One round of waiting for the user; twitch_sign_in_task calls it again and again. Returning with
// the code still pending means "ask again", while clearing it ends the attempt. With no code
// pending it returns at once.
asio::awaitable<void> twitch_device_step(TwitchRef h) {
    std::optional<DeviceSignIn> pending = h->device_sign_in.copy();
    if (!pending) co_return;
    if (steady_clock::now() > pending->expires_at) {
        h->device_sign_in.set(std::nullopt);
        twitch_status_set(*h, kTwitchCodeRanOut);
        co_return;
    }
    auto sleep_op1 = async_sleep(pending->interval);
    co_await std::move(sleep_op1);
    // A sign-out (or a new code) during the wait: this code is no longer asked about.
    const bool still = h->device_sign_in.with(
        [&](const std::optional<DeviceSignIn>& now) { return now && now->device_code == pending->device_code; });
    if (!still) co_return;
    auto op = identity_post(*h, "/oauth2/token",
                            {{"client_id", h->client_id.copy()},
                             {"scopes", twitch_scopes()},
                             {"device_code", pending->device_code},
                             {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
    TwitchAnswer got = co_await std::move(op);
    if (!got) co_return;
    if (auto pair = answer_tokens(got->value)) {
        auto complete_op = sign_in_complete(h, std::move(pair->first), std::move(pair->second), pending->generation);
        co_await std::move(complete_op);
        co_return;
    }
    const std::string* m = got->value.is_object() ? json_member_str(got->value, "message") : nullptr;
    // The one refusal that keeps the code: the user has not confirmed it yet. Any other answer
    // without tokens, such as a denial, drops it.
    if (m && *m == "authorization_pending") co_return;
    h->device_sign_in.set(std::nullopt);
    twitch_status_set(*h, kTwitchDidNotSignIn);
}

// Has no end of its own and interleaves two jobs: asking about a pending code and the regular
// status poll. The first pass polls without waiting for a period to go by, since last_poll is
// still empty.
asio::awaitable<void> twitch_sign_in_task(TwitchRef h) {
    std::optional<steady_clock::time_point> last_poll;
    for (;;) {
        auto step_op = twitch_device_step(h);
        co_await std::move(step_op);
        if (!last_poll || steady_clock::now() - *last_poll >= kTwitchPollEvery) {
            last_poll = steady_clock::now();
            auto poll_op = twitch_status_poll(h);
            co_await std::move(poll_op);
        }
        if (h->device_sign_in.copy()) {
            auto sleep_op2 = async_sleep(kTwitchPassPause);
            co_await std::move(sleep_op2);
            continue;
        }
        // No code waits for the user: asleep until the next poll is due or a
        // sign-in starts.
        const auto left = *last_poll + kTwitchPollEvery - steady_clock::now();
        race_point("twitch.sign_in_task.checked");
        auto wait_op = changed_wait_for(h->sign_in_changed, left);
        co_await std::move(wait_op);
    }
}

// ---- status poll and lookup ----

asio::awaitable<void> twitch_status_poll(TwitchRef h) {
    // Asks Twitch several questions in turn and publishes each answer by itself. The stream
    // request leads: if it fails or is refused, the poll ends and the keys keep their last values.
    // After that, a refused question leaves only its own keys as they were.
    if (!twitch_signed_in(*h)) {
        twitch_publish(*h->state, "twitch.connected", false);
        co_return;
    }
    const std::string uid = url_encode(twitch_user_id(*h));
    auto streams_op = twitch_helix(h, "GET", "/streams?user_id=" + uid, std::nullopt);
    TwitchAnswer streams = co_await std::move(streams_op);
    if (!streams || streams->status != 200) co_return;
    {
        // Twitch lists a stream only while it is live, so an empty data array means offline, and
        // the viewers are then 0.
        const Json* entry = twitch_json_at(streams->value, "/data/0");
        uint64_t viewers = 0;
        if (entry)
            if (const Json* v = json_member(*entry, "viewer_count")) viewers = json_whole_uint(*v).value_or(0);
        // One hold for the three keys, so a reader never sees the channel live with the viewer
        // count of an earlier poll. The block ends before the next co_await, because the lock must
        // not be held while the coroutine is suspended.
        auto t = h->state->lock();
        (void)state_publish(*t, "twitch.connected", true);
        (void)state_publish(*t, "twitch.live", entry != nullptr);
        (void)state_publish(*t, "twitch.viewers", viewers);
    }

    // Tokens can be held without scopes, for instance when the validation during sign-in brought
    // no answer. The list is then fetched here, and again on later polls for as long as it stays
    // empty.
    if (std::optional<Tokens> held = h->tokens.copy(); held && held->scopes.empty()) {
        auto validate_op = identity_validate(*h, held->access);
        TwitchAnswer checked = co_await std::move(validate_op);
        if (checked && checked->status == 200) {
            std::vector<std::string> scopes = scopes_of(checked->value);
            h->tokens.with([&](std::optional<Tokens>& t) {
                if (t) t->scopes = std::move(scopes);
            });
            (void)twitch_tokens_save(*h);
        }
    }

    auto chat_op = twitch_helix(h, "GET", "/chat/settings?broadcaster_id=" + uid, std::nullopt);
    TwitchAnswer chat = co_await std::move(chat_op);
    if (chat && chat->status == 200) twitch_publish_chat_modes(*h, chat->value);

    auto shield_op =
        twitch_helix(h, "GET", "/moderation/shield_mode?broadcaster_id=" + uid + "&moderator_id=" + uid, std::nullopt);
    TwitchAnswer shield = co_await std::move(shield_op);
    if (shield && shield->status == 200) {
        const Json* active = twitch_json_at(shield->value, "/data/0/is_active");
        twitch_publish(*h->state, "twitch.shield", active && active->is_boolean() && active->get<bool>());
    }

    auto polls_op = twitch_helix(h, "GET", "/polls?broadcaster_id=" + uid + "&first=1", std::nullopt);
    TwitchAnswer polls = co_await std::move(polls_op);
    if (polls && polls->status == 200) {
        const Json* status = twitch_json_at(polls->value, "/data/0/status");
        twitch_publish(*h->state, "twitch.poll.active", status && status->is_string() && *status == "ACTIVE");
    }

    auto predictions_op = twitch_helix(h, "GET", "/predictions?broadcaster_id=" + uid + "&first=1", std::nullopt);
    TwitchAnswer predictions = co_await std::move(predictions_op);
    if (predictions && predictions->status == 200) {
        const Json* p = twitch_json_at(predictions->value, "/data/0");
        twitch_publish_prediction(*h, p ? *p : Json());
    }
}

// Turns a login into a user id. Twitch answers an unknown login with 200 and an empty list, so the
// missing first entry, not the status, means that no such channel exists.
asio::awaitable<std::expected<std::string, std::string>> twitch_user_lookup(TwitchRef h, std::string login) {
    auto op = twitch_helix(h, "GET", "/users?login=" + url_encode(login), std::nullopt);
    TwitchAnswer got = co_await std::move(op);
    if (!got) co_return std::unexpected(std::move(got).error());
    if (got->status != 200) co_return std::unexpected(fmt::format("Twitch didn't find {} ({})", login, got->status));
    const Json* id = twitch_json_at(got->value, "/data/0/id");
    if (!id || !id->is_string()) co_return std::unexpected(fmt::format("Twitch has no channel named {}.", login));
    co_return id->get<std::string>();
}

// ---- EventSub ----

namespace {

// "scheme host" of a ws:// or wss:// address, both in lower case; none when
// the address is not one, names a user before its host or holds a byte that
// has no place in an address's authority.
std::optional<std::string> eventsub_scheme_host(std::string_view address) {
    // The result is made to be compared. Scheme "WSS" with authority "Example:443" gives "wss
    // example": letter case, port and whatever follows the authority are left out.
    const size_t sep = address.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string out = unicode_lower(address.substr(0, sep));
    if (out != "ws" && out != "wss") return std::nullopt;
    std::string_view rest = address.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Blanks, control characters, bytes outside ASCII, "@" and the backslash are refused, because
    // URL readers can differ on where the host begins or ends around them, and the comparison
    // needs one clear host.
    for (char c : authority)
        if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127 || c == '@' || c == '\\')
            return std::nullopt;
    std::string_view host = authority;
    // An IPv6 host stands in brackets and has colons of its own, so it is cut at the closing
    // bracket, not at the first colon.
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty()) return std::nullopt;
    out += ' ';
    out += unicode_lower(host);
    return out;
}

}  // namespace

// What the events session reads of Twitch's messages: the kind, the
// session's id, keepalive and new address, the subscription's type and of
// an event the names, counts and reward shown. The rest (a chat message's
// text and fragments, say) is never built.
const JsonKeepPtr& twitch_eventsub_keep() {
    // Built once, at the first call. A member that the session or twitch_eventsub_event starts to
    // read must be added here, or it will look as if Twitch had not sent it.
    static const JsonKeepPtr keep = JsonKeep::from(Json::parse(R"({
        "metadata": {"message_type": true, "message_id": true, "message_timestamp": true, "subscription_type": true},
        "payload": {"session": {"id": true, "status": true, "keepalive_timeout_seconds": true, "reconnect_url": true},
            "subscription": {"type": true},
            "event": {"user_name": true, "user_login": true, "is_gift": true, "is_anonymous": true, "total": true,
                "bits": true, "from_broadcaster_user_login": true, "from_broadcaster_user_name": true,
                "viewers": true, "reward": {"id": true, "title": true}}}})"));
    return keep;
}

// Both addresses have to be readable, so two unreadable ones do not count as equal. The scheme is
// part of the comparison: a move from wss to ws is refused even on the same host.
bool eventsub_reconnect_allowed(std::string_view home, std::string_view to) {
    auto home_at = eventsub_scheme_host(home);
    auto to_at = eventsub_scheme_host(to);
    return home_at && to_at && *home_at == *to_at;
}

// Runs the events of one sign-in. The outer loop makes a connection, first to the usual address
// and then to each one that Twitch moves the session to; the inner loop reads until such a move.
// Nothing is returned when the sign-in is over, which the supervisor does not count as a failure;
// every other end returns its reason.
asio::awaitable<std::optional<ToolEnd>> eventsub_session(TwitchRef h, uint64_t generation) {
    auto ex = co_await asio::this_coro::executor;
    std::string address = h->eventsub_address.copy();
    // Lives outside the loops, because Twitch carries the subscriptions over to the new
    // connection; subscribing again after a move would ask for them twice.
    bool subscribed = false;
    std::optional<WsConnection> previous;
    for (;;) {
        auto connect_op =
            ws_connect(address, h->tls, std::nullopt, WsReading::immediate, WsParsing::json, twitch_eventsub_keep());
        Result<WsConnection> opened = co_await std::move(connect_op);
        if (!opened) co_return "Twitch's events didn't open: " + error_chain_text(opened.error());
        WsConnection conn = std::move(*opened);
        std::chrono::seconds keepalive(10);
        auto last = steady_clock::now();
        bool moving = false;
        while (!moving) {
            // Checked on each turn, and a read gives up after kEventSubRead, so a sign-out is
            // noticed even when Twitch sends nothing. The close runs in a coroutine of its own and
            // does not hold up the supervisor.
            if (session_over(*h, generation)) {
                asio::co_spawn(ex, close_quietly(std::move(conn.sender)), asio::detached);
                co_return std::nullopt;
            }
            // A ping or a text message resets `last`. With a keepalive of 10, silence ends the
            // session once it exceeds 10 seconds plus the grace, so a dead connection that never
            // reports an error is still given up.
            if (steady_clock::now() - last > keepalive + kEventSubGrace) co_return "Twitch's events went quiet";
            auto read_op = conn.reader.next(kEventSubRead);
            WsRead got = co_await std::move(read_op);
            if (got.what == WsRead::What::timeout) continue;
            if (got.what == WsRead::What::failed && (got.oversize || got.not_utf8))
                co_return tool_failed_end("Twitch", got, "");
            if (got.what != WsRead::What::message || got.message.kind == WsMessage::Kind::close)
                co_return "Twitch closed its events";
            if (got.message.kind == WsMessage::Kind::ping) {
                last = steady_clock::now();  // the stream itself answers with the same payload
                continue;
            }
            if (got.message.kind != WsMessage::Kind::text) continue;
            last = steady_clock::now();
            // Parsed where the connection is read; text that is not JSON is passed over.
            std::optional<Json> msg = std::move(got.json);
            if (!msg) continue;
            const Json* type_v = twitch_json_at(*msg, "/metadata/message_type");
            if (!type_v || !type_v->is_string()) continue;
            const std::string& type = type_v->get_ref<const std::string&>();
            const Json* payload_p = msg->is_object() ? json_member(*msg, "payload") : nullptr;
            static const Json kNone;
            const Json& payload = payload_p ? *payload_p : kNone;
            if (type == "session_welcome") {
                // The new connection is welcomed, so the old one can go; dropped earlier, the
                // session would have had no open connection during the move.
                previous.reset();
                // Held between 10 and 600 seconds: a 5 becomes 10, and anything but a whole number
                // leaves the figure as it is.
                if (const Json* k = twitch_json_at(payload, "/session/keepalive_timeout_seconds"))
                    if (auto n = json_whole_uint(*k)) keepalive = std::chrono::seconds(std::clamp<uint64_t>(*n, 10, 600));
                if (!subscribed) {
                    const Json* sid = twitch_json_at(payload, "/session/id");
                    auto pass_op = subscribe_all(h, sid && sid->is_string() ? sid->get<std::string>() : std::string());
                    co_await std::move(pass_op);
                    subscribed = true;
                    // The pass itself is no silence of Twitch's.
                    last = steady_clock::now();
                }
            } else if (type == "notification") {
                const Json* sub_type = twitch_json_at(payload, "/subscription/type");
                const Json* event = payload.is_object() ? json_member(payload, "event") : nullptr;
                twitch_eventsub_event(h, sub_type && sub_type->is_string() ? sub_type->get_ref<const std::string&>() : "",
                                      event ? *event : kNone, ex);
            } else if (type == "revocation") {
                const Json* sub_type = twitch_json_at(payload, "/subscription/type");
                log_line("twitch", fmt::format("events: Twitch stopped sending {}",
                                               sub_type && sub_type->is_string()
                                                   ? log_escape(sub_type->get_ref<const std::string&>())
                                                   : std::string("?")));
            } else if (type == "session_reconnect") {
                const Json* url = twitch_json_at(payload, "/session/reconnect_url");
                if (!url || !url->is_string()) co_return "Twitch asked to reconnect without saying where";
                const std::string& to = url->get_ref<const std::string&>();
                if (!to.starts_with("wss://") && !to.starts_with("ws://"))
                    co_return "Twitch asked to reconnect without saying where";
                // Followed only within Twitch's own events host; the supervisor
                // starts over at the usual address instead.
                if (!eventsub_reconnect_allowed(h->eventsub_address.copy(), to))
                    co_return fmt::format("Twitch's events asked to move to {}, which is not Twitch's events address",
                                          take_chars(to, 100));
                previous = std::move(conn);  // open, no longer read, until the new welcome
                address = to;
                moving = true;
            }
        }
    }
}

// Keeps one event session running for whoever is signed in. It idles while the tokens or the
// client id are missing, starts over at once when a session ended with its sign-in, and waits
// longer and longer after failures.
asio::awaitable<void> eventsub_supervisor(TwitchRef h) {
    std::chrono::milliseconds delay = kSessionDelayStart;
    for (;;) {
        if (!twitch_signed_in(*h) || twitch_client_id_cached(*h).empty()) {
            race_point("twitch.supervisor.checked");
            auto wait_op = changed_wait_for(h->session_changed, kSupervisorIdle);
            co_await std::move(wait_op);
            continue;
        }
        // Read before the session starts, so a sign-out from here on moves the number away from
        // this one and ends the session.
        const uint64_t generation = h->session_generation.load();
        auto session_op = eventsub_session(h, generation);
        std::optional<ToolEnd> failed = co_await std::move(session_op);
        if (!failed) {
            delay = kSessionDelayStart;
            continue;
        }
        log_line("twitch", "events: " + log_escape(failed->text));
        // A message too big would only come again at once: its text names the longer wait.
        auto wait_op = backoff_wait(failed->too_big ? kBackoffTooBig : delay, h->session_generation, generation,
                                    h->session_changed);
        co_await std::move(wait_op);
        delay = std::min(delay * 2, kSessionDelayMost);
    }
}

// Starts both tasks and returns without waiting; they never end by themselves, so a second call
// would run two of each.
void twitch_tasks_spawn(const TwitchRef& h, asio::any_io_executor ex) {
    asio::co_spawn(ex, eventsub_supervisor(h), asio::detached);
    asio::co_spawn(ex, twitch_sign_in_task(h), asio::detached);
}

}  // namespace morvik
