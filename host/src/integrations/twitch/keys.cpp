/*
 * Turns Twitch's notifications and answers into keys of the shared state. For an event,
 * twitch_eventsub_event picks a branch by type, publishes the names and amounts, then calls
 * twitch_pulse, which counts the pulse in h->pulses and starts a coroutine when the key had none
 * owed. Rewards take one more step: twitch_reward_seen keeps the recent ones in h->rewards, and
 * the pulse task looks there before each write, so it stops once its reward has been let go. The
 * two tables are locked one after the other, not one inside the other.
 */
#include "integrations/twitch/keys.hpp"

#include <algorithm>
#include <deque>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/json_peer.hpp"
#include "core/async.hpp"
#include "core/text.hpp"
#include "deck/deck_names.hpp"
#include "integrations/common/prune.hpp"
#include "state/state.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

// Pairs the last part of a "twitch.chat." key with its member in Twitch's answer. The member can't
// be built from the name: "unique" reads "unique_chat_mode", the others end in "_mode".
constexpr std::pair<std::string_view, std::string_view> kChatModes[] = {
    {"follower", "follower_mode"}, {"slow", "slow_mode"},           {"subscriber", "subscriber_mode"},
    {"emote", "emote_mode"},       {"unique", "unique_chat_mode"},
};

// Walks one path part at a time from index 1, past the leading slash. For "/data/0" the parts are
// "data" and "0", and an empty pointer gives `v` itself. Parts are compared as written, without
// decoding escapes. The result points into `v`, so it must not outlive it.
const Json* pointer(const Json& v, std::string_view ptr) {
    const Json* at = &v;
    size_t i = 1;
    while (i <= ptr.size()) {
        size_t end = ptr.find('/', i);
        if (end == std::string_view::npos) end = ptr.size();
        std::string_view part = ptr.substr(i, end - i);
        if (at->is_array()) {
            std::optional<uint64_t> n;
            if (!part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos)
                n = std::stoull(std::string(part));
            // An empty list stops here too: index 0 is not below size 0, so "/data/0" gives
            // nullptr when Twitch found nothing.
            if (!n || *n >= at->size()) return nullptr;
            at = &(*at)[*n];
        } else {
            at = json_member(*at, part);
            if (!at) return nullptr;
        }
        i = end + 1;
    }
    return at;
}

std::string name_of(const Json& event, std::string_view member) { return twitch_name_text(json_member(event, member)); }

// An absent member or one that is no whole number counts as 0, so the amount key is still
// overwritten and doesn't keep the previous event's number.
uint64_t whole_of(const Json& event, std::string_view member) {
    const Json* v = json_member(event, member);
    return v ? json_whole_uint(*v).value_or(0) : 0;
}

bool is_true(const Json& event, std::string_view member) {
    const Json* v = json_member(event, member);
    return v && v->is_boolean() && v->get<bool>();
}

constexpr std::string_view kRewardPrefix = "twitch.reward.";

// A reward's pulse goes on only while the reward keeps its keys: once they
// have left, a late write would bring one back for good.
bool pulse_wanted(TwitchHandle& h, std::string_view key) {
    if (!key.starts_with(kRewardPrefix)) return true;
    std::string_view rest = key.substr(kRewardPrefix.size());
    // The slug ends at the first dot: "twitch.reward.hydrate.redeemed" gives "hydrate". It is
    // compared with the slugs in `kept`, not with reward ids.
    std::string_view sl = rest.substr(0, rest.find('.'));
    return h.rewards.with([&](const TwitchHandle::Rewards& r) {
        return std::any_of(r.kept.begin(), r.kept.end(), [&](const auto& e) { return e.second == sl; });
    });
}

// Plays the pulses owed to one key, 1.2 s each, until none is left. Events that arrive meanwhile
// only raise the count, which is read again after each pulse.
asio::awaitable<void> twitch_pulse_task(TwitchRef h, std::string key) {
    struct Counted {
        std::atomic<std::size_t>* tasks;
        ~Counted() {
            // twitch_pulse has already counted this task, so the destructor only takes it back, on
            // whichever co_return ends the coroutine.
            if (tasks) tasks->fetch_sub(1);
        }
    } counted{key.starts_with(kRewardPrefix) ? &h->reward_pulse_tasks : nullptr};
    for (;;) {
        if (!pulse_wanted(*h, key)) co_return;
        twitch_publish(*h->state, key, true);
        auto sleep_op1 = async_sleep(kTwitchPulseOn);
        co_await std::move(sleep_op1);
        // Checked again because the reward may have been let go during the second of sleep;
        // writing false then would recreate a retired key.
        if (!pulse_wanted(*h, key)) co_return;
        twitch_publish(*h->state, key, false);
        auto sleep_op2 = async_sleep(kTwitchPulseOff);
        co_await std::move(sleep_op2);
        const bool more = h->pulses.with([&](std::unordered_map<std::string, uint32_t>& owed) {
            auto it = owed.find(key);
            uint32_t c = it == owed.end() ? 1 : it->second;
            // The count includes the pulse just played. With 3 owed it goes to 2, then 1, and the
            // third round erases the entry, so three pulses are shown. Erasing under the lock lets
            // the next twitch_pulse see no entry and start a new task.
            if (c < 2) {
                if (it != owed.end()) owed.erase(it);
                return false;
            }
            it->second = c - 1;
            return true;
        });
        if (!more) co_return;
    }
}

}  // namespace

const Json* twitch_json_at(const Json& v, std::string_view ptr) { return pointer(v, ptr); }

void twitch_publish(SharedState& state, std::string_view key, Json value) {
    state_publish_locked(state, key, std::move(value));
}

std::string twitch_name_text(const Json* value) {
    if (!value || !value->is_string()) return {};
    return clean_text(value->get_ref<const std::string&>(), 64);
}

std::string twitch_reward_seen(TwitchHandle& h, std::string_view id, const std::string& title) {
    std::string sl;
    std::optional<std::string> gone;
    h.rewards.with([&](TwitchHandle::Rewards& r) {
        auto at = std::find_if(r.kept.begin(), r.kept.end(), [&](const auto& e) { return e.first == id; });
        // A known reward is taken out and put back at the front, which keeps the list in order of
        // use; only a new id is added to `segments`.
        if (at != r.kept.end()) r.kept.erase(at);
        else r.segments.add(id);
        sl = r.segments.of(id);
        r.kept.emplace_front(std::string(id), sl);
        // With 200 kept, a new reward makes 201 and the one at the back leaves. Its slug is copied
        // out first, because the keys are cleared after this lock is released.
        if (r.kept.size() > kTwitchRewardsKept) {
            gone = r.kept.back().second;
            const std::string gone_id = std::move(r.kept.back().first);
            r.kept.pop_back();
            r.segments.remove(gone_id);
        }
    });
    if (gone) {
        // The closing dot keeps the prefix to this one reward: without it, retiring "ab" would
        // also take the keys of "abc". The reward has already left `kept`, so a pulse task that
        // wakes later stops.
        const std::string prefix = std::string(kRewardPrefix) + *gone + ".";
        h.pulses.with([&](std::unordered_map<std::string, uint32_t>& owed) { owed.erase(prefix + "redeemed"); });
        h.state->with([&](StateTree& t) { state_retire_prefix(t, prefix); });
    }
    twitch_publish(*h.state, std::string(kRewardPrefix) + sl + ".name", title);
    return sl;
}

void twitch_pulse(const TwitchRef& h, std::string key, asio::any_io_executor ex) {
    const bool reward = key.starts_with(kRewardPrefix);
    const bool first = h->pulses.with([&](std::unordered_map<std::string, uint32_t>& owed) {
        auto it = owed.find(key);
        if (it == owed.end()) {
            // Counted under the same lock that decides, so no two callers
            // both take the last place.
            if (reward && h->reward_pulse_tasks.load() >= kTwitchRewardPulseTasksMost) return false;
            it = owed.emplace(key, 0).first;
        }
        uint32_t& c = it->second;
        // At 20 owed, further events are dropped, which bounds the playing time of a burst to
        // about 24 s.
        if (c >= kTwitchPulsesOwedMost) return false;
        // Only the step from 0 to 1 starts a task. A later event finds a count of 1 or more, and
        // the running task will play it.
        if (++c != 1) return false;
        if (reward) h->reward_pulse_tasks.fetch_add(1);
        return true;
    });
    if (first) asio::co_spawn(ex, twitch_pulse_task(h, std::move(key)), asio::detached);
}

void twitch_eventsub_event(const TwitchRef& h, std::string_view type, const Json& event, asio::any_io_executor ex) {
    SharedState& s = *h->state;
    if (type == "channel.follow") {
        twitch_publish(s, "twitch.last.follower", name_of(event, "user_name"));
        twitch_pulse(h, "twitch.follow", ex);
    } else if (type == "channel.subscribe") {
        // Gifted subscriptions are left to "channel.subscription.gift", which carries the giver
        // and the total. A gift of five thus gives one "twitch.gift" pulse and no "twitch.sub"
        // pulses.
        if (is_true(event, "is_gift")) return;
        twitch_publish(s, "twitch.last.subscriber", name_of(event, "user_name"));
        twitch_pulse(h, "twitch.sub", ex);
    } else if (type == "channel.subscription.message") {
        twitch_publish(s, "twitch.last.subscriber", name_of(event, "user_name"));
        twitch_pulse(h, "twitch.sub", ex);
    } else if (type == "channel.subscription.gift") {
        twitch_publish(s, "twitch.last.gifter",
                       is_true(event, "is_anonymous") ? std::string("Anonymous") : name_of(event, "user_name"));
        twitch_publish(s, "twitch.last.gifts", whole_of(event, "total"));
        twitch_pulse(h, "twitch.gift", ex);
    } else if (type == "channel.cheer") {
        twitch_publish(s, "twitch.last.cheerer",
                       is_true(event, "is_anonymous") ? std::string("Anonymous") : name_of(event, "user_name"));
        twitch_publish(s, "twitch.last.bits", whole_of(event, "bits"));
        twitch_pulse(h, "twitch.cheer", ex);
    } else if (type == "channel.raid") {
        // The login is kept beside the published display name, since the two can differ and the
        // login is what identifies the channel.
        h->last_raider.set(name_of(event, "from_broadcaster_user_login"));
        twitch_publish(s, "twitch.last.raider", name_of(event, "from_broadcaster_user_name"));
        twitch_publish(s, "twitch.last.raid_viewers", whole_of(event, "viewers"));
        twitch_pulse(h, "twitch.raid", ex);
    } else if (type == "channel.channel_points_custom_reward_redemption.add") {
        const std::string id = twitch_name_text(pointer(event, "/reward/id"));
        const std::string title = twitch_name_text(pointer(event, "/reward/title"));
        twitch_publish(s, "twitch.last.redeemer", name_of(event, "user_name"));
        twitch_publish(s, "twitch.last.reward", title);
        // Without an id there is no slug to build a key from, so only the general "twitch.redeem"
        // pulse follows.
        if (!id.empty()) {
            const std::string sl = twitch_reward_seen(*h, id, title);
            twitch_pulse(h, std::string(kRewardPrefix) + sl + ".redeemed", ex);
        }
        twitch_pulse(h, "twitch.redeem", ex);
    } else if (type == "stream.online") {
        twitch_publish(s, "twitch.live", true);
    } else if (type == "stream.offline") {
        twitch_publish(s, "twitch.live", false);
    }
}

std::string_view twitch_chat_mode_member(std::string_view mode) {
    for (auto [name, member] : kChatModes)
        if (name == mode) return member;
    return "emote_mode";
}

void twitch_publish_chat_modes(TwitchHandle& h, const Json& answer) {
    const Json* entry = pointer(answer, "/data/0");
    if (!entry) return;
    // One lock covers all the modes, so a reader doesn't see half of an answer. That is why
    // state_publish is used on the held tree and not twitch_publish, which takes the lock itself.
    // A member that is missing or not a boolean leaves its key as it was.
    auto t = h.state->lock();
    for (auto [name, member] : kChatModes) {
        const Json* v = json_member(*entry, member);
        if (v && v->is_boolean()) (void)state_publish(*t, "twitch.chat." + std::string(name), v->get<bool>());
    }
}

void twitch_publish_prediction(TwitchHandle& h, const Json& prediction) {
    const std::string* status = prediction.is_object() ? json_member_str(prediction, "status") : nullptr;
    // A locked prediction still counts as active: "LOCKED" gives true and true, "ACTIVE" gives
    // true and false, and any other status or a null gives false twice.
    const bool locked = status && *status == "LOCKED";
    const bool active = locked || (status && *status == "ACTIVE");
    twitch_publish(*h.state, "twitch.prediction.active", active);
    twitch_publish(*h.state, "twitch.prediction.locked", locked);
}

}  // namespace morvik
