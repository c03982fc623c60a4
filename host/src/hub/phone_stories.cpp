/*
 * Keeps a book for each phone that outlives its connections, so a reconnecting phone finds its
 * page and the downs it already ran. `take` finds or makes the story at a register and numbers the
 * connection; that number then goes to `down_claim`, `result_record`, `live_set` and `ended`,
 * which use it to tell a current connection from a replaced one. A down is claimed before it runs
 * and its results are recorded afterwards, so a repeat gets the stored frames instead of a second
 * run. Table and stories have separate mutexes, and callbacks are called only after the lock is
 * released.
 */
#include "hub/phone_stories.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace morvik {

namespace {

// A down gets a result for its press, its hold and its release at most.
constexpr std::size_t kResultsPerDownMax = 4;

}  // namespace

bool story_token_valid(std::string_view text) {
    return text.size() == kStoryTokenChars &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The caller must hold `mu_`. The pointer goes into `downs_`, so it must not be used after a down
// is added or removed.
PhoneStory::Down* PhoneStory::down_find(std::string_view control, const Json& ts) {
    // The latest first: a down sent again is one of the last few.
    for (auto it = downs_.rbegin(); it != downs_.rend(); ++it)
        if (it->control == control && it->ts == ts) return &*it;
    return nullptr;
}

std::optional<std::vector<std::string>> PhoneStory::down_claim(std::string_view control, const Json& ts,
                                                               std::uint64_t connection, StoryClock::time_point now) {
    std::lock_guard lk(mu_);
    while (!downs_.empty() && now - downs_.front().at > kStoryDownsAge) downs_.pop_front();
    if (Down* seen = down_find(control, ts)) {
        // The run may still be under way on an earlier connection; with this set, `result_record`
        // forwards its later frames here.
        seen->answer_to = connection;
        return seen->results;
    }
    // Makes room first, so the book never exceeds its bound: with 64 kept, the oldest goes and the
    // new one is again the 64th.
    if (downs_.size() >= kStoryDownsMax) downs_.pop_front();
    downs_.push_back(Down{std::string(control), ts, now, {}, connection});
    return std::nullopt;
}

void PhoneStory::down_unclaim(std::string_view control, const Json& ts) {
    std::lock_guard lk(mu_);
    for (auto it = downs_.rbegin(); it != downs_.rend(); ++it) {
        if (it->control == control && it->ts == ts) {
            // A reverse iterator's `base()` is one element further on, hence the `next`: for the
            // last of three downs, `it.base()` is the end and `next(it).base()` is index 2.
            downs_.erase(std::next(it).base());
            return;
        }
    }
}

void PhoneStory::result_record(std::string_view control, const Json& ts, const std::string& frame,
                               std::uint64_t connection) {
    Live forward;
    {
        std::lock_guard lk(mu_);
        Down* down = down_find(control, ts);
        if (!down) return;
        // A frame past the fourth is not kept for a repeat, but can still be forwarded below.
        if (down->results.size() < kResultsPerDownMax) down->results.push_back(frame);
        // Sent again on the connection that carries the story now, before
        // this result came: the phone waits for it there.
        if (down->answer_to != connection && down->answer_to == live_connection_ && live_) forward = live_;
    }
    // Called on a copy outside the lock, so a slow callback, or one that uses this story again,
    // cannot block it.
    if (forward) forward(frame);
}

void PhoneStory::page_set(const std::string& page_id) {
    std::lock_guard lk(mu_);
    page_ = page_id;
}

std::optional<std::string> PhoneStory::page() const {
    std::lock_guard lk(mu_);
    return page_;
}

void PhoneStory::live_set(std::uint64_t connection, Live live) {
    Live earlier;  // let go of after the lock
    std::lock_guard lk(mu_);
    live_connection_ = connection;
    earlier = std::exchange(live_, std::move(live));
}

void PhoneStory::live_end(std::uint64_t connection) {
    Live gone;
    std::lock_guard lk(mu_);
    // A replaced connection may end late; it must not clear its successor's callback.
    if (live_connection_ != connection) return;
    live_connection_ = 0;
    gone = std::exchange(live_, nullptr);
}

std::size_t PhoneStory::downs_kept() const {
    std::lock_guard lk(mu_);
    return downs_.size();
}

void PhoneStories::forget(std::map<std::string, Entry, std::less<>>::iterator it) {
    // Must come before the token's erase, which destroys the entry that holds `fp`.
    if (it->second.fp) by_fp_.erase(*it->second.fp);
    by_token_.erase(it);
}

void PhoneStories::prune(StoryClock::time_point now) {
    for (auto it = by_token_.begin(); it != by_token_.end();) {
        // Steps on first, since `forget` invalidates the iterator it is given.
        auto here = it++;
        if (!here->second.open && now - here->second.last >= kStoryKept) forget(here);
    }
}

StoryTaken PhoneStories::take(const std::optional<std::string>& fp, const Json* token, std::function<void()> drop,
                              StoryClock::time_point now) {
    // Drawn before the lock: most registers continue no story.
    std::string fresh = random_hex(kStoryTokenChars);
    std::function<void()> earlier;
    StoryTaken taken;
    {
        std::lock_guard lk(mu_);
        prune(now);
        auto found = by_token_.end();
        if (fp) {
            if (auto f = by_fp_.find(*fp); f != by_fp_.end()) found = by_token_.find(f->second);
        } else if (token && token->is_string() && story_token_valid(token->get_ref<const std::string&>())) {
            // A rig phone's token never names a paired phone's story.
            found = by_token_.find(token->get_ref<const std::string&>());
            if (found != by_token_.end() && found->second.fp) found = by_token_.end();
        }
        if (found == by_token_.end()) {
            if (by_token_.size() >= kStoriesMax) {
                // The one idle longest: ended ones before open ones.
                auto oldest = std::min_element(by_token_.begin(), by_token_.end(), [](const auto& a, const auto& b) {
                    // An ended story sorts before an open one whatever their times; an open one
                    // goes only when all are open.
                    if (a.second.open != b.second.open) return !a.second.open;
                    return a.second.last < b.second.last;
                });
                forget(oldest);
            }
            while (by_token_.contains(fresh)) fresh = random_hex(kStoryTokenChars);
            found = by_token_.emplace(fresh, Entry{std::make_shared<PhoneStory>(), fp}).first;
            if (fp) by_fp_.insert_or_assign(*fp, fresh);
        } else {
            taken.continued = true;
            if (found->second.open) earlier = std::move(found->second.drop);
        }
        Entry& e = found->second;
        // The fresh number makes the earlier connection's `ended` harmless: if 5 was replaced by
        // 6, `ended(token, 5)` finds 6 and changes nothing.
        e.connection = next_connection_++;
        e.open = true;
        e.last = now;
        e.drop = std::move(drop);
        taken.story = e.story;
        taken.token = found->first;
        taken.connection = e.connection;
    }
    // Runs after the unlock, as `mu_` is not recursive and a `drop` that led to `ended` on this
    // thread would deadlock.
    if (earlier) earlier();
    return taken;
}

void PhoneStories::ended(const std::string& token, std::uint64_t connection, StoryClock::time_point now) {
    std::function<void()> gone;
    std::lock_guard lk(mu_);
    auto it = by_token_.find(token);
    if (it == by_token_.end() || it->second.connection != connection) return;
    // The entry stays, and its time to live starts here; a later `prune` removes it unless `take`
    // reopens it first.
    it->second.open = false;
    it->second.last = now;
    gone = std::exchange(it->second.drop, nullptr);
}

std::size_t PhoneStories::size() const {
    std::lock_guard lk(mu_);
    return by_token_.size();
}

}  // namespace morvik
