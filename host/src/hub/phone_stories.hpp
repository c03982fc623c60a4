#pragma once
// What the host remembers of a phone across its connections. A phone whose
// connection ended (a dropout the host ended with a reset, its app started
// again) and that connects again within minutes is the same user in the
// middle of the same work: it is shown the page it was on, and a down its
// app sends again because no result came for it runs at most once. A paired
// phone's story follows its certificate; a phone of the rig, which has none,
// presents the token it was given at its register.
//
// The table is locked only at a register and at a connection's end; each
// story has a lock of its own, held for one look or one change of its book,
// which only that phone's connections share.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "net/phone_watch.hpp"

namespace morvik {

using StoryClock = std::chrono::steady_clock;

// A story outlives its last connection by as long as the host keeps a quiet
// connection: a phone the host let go of for silence finds its story still
// there when it connects again.
inline constexpr StoryClock::duration kStoryKept = kPeerKeptMax;
// Stories kept at once; past it the one idle longest goes.
inline constexpr std::size_t kStoriesMax = 128;
// The downs a story keeps: the latest ones, none older than this. An app
// sends again only the downs of its last 10 s.
inline constexpr std::size_t kStoryDownsMax = 64;
inline constexpr StoryClock::duration kStoryDownsAge = std::chrono::seconds(30);
// The token's length: 128 bits as lower-case hex.
inline constexpr std::size_t kStoryTokenChars = 32;

// A phone's book: the page it shows and the downs it ran lately.
class PhoneStory {
public:
    // A frame for the connection that now carries the story: its session's
    // queue, from any thread; false once it is gone.
    using Live = std::function<bool(std::string)>;

    // The down (control, ts) a connection is about to run. None: it is new,
    // and kept from now on as run by `connection`; else the result frames
    // recorded for it (none yet: an empty list), and the results still to
    // come go to `connection` too.
    std::optional<std::vector<std::string>> down_claim(std::string_view control, const Json& ts,
                                                       std::uint64_t connection,
                                                       StoryClock::time_point now = StoryClock::now());
    // The claimed down ran nothing after all (refused, not on the page).
    void down_unclaim(std::string_view control, const Json& ts);
    // A result frame written for the down (control, ts) on `connection`. When
    // that down was sent again on the connection that now carries the story,
    // the frame goes there as well.
    void result_record(std::string_view control, const Json& ts, const std::string& frame,
                       std::uint64_t connection);

    void page_set(const std::string& page_id);
    std::optional<std::string> page() const;

    // The connection that carries the story from now on, and where frames
    // for it go; `live_end` forgets it when it is still `connection`.
    void live_set(std::uint64_t connection, Live live);
    void live_end(std::uint64_t connection);

    // The downs kept (for tests of the bounds).
    std::size_t downs_kept() const;

private:
    struct Down {
        std::string control;
        Json ts;
        StoryClock::time_point at;
        std::vector<std::string> results;
        std::uint64_t answer_to = 0;  // the connection that last sent it
    };
    Down* down_find(std::string_view control, const Json& ts);

    mutable std::mutex mu_;
    std::optional<std::string> page_;
    std::deque<Down> downs_;
    std::uint64_t live_connection_ = 0;
    Live live_;
};

// What a register gives a phone's connection.
struct StoryTaken {
    std::shared_ptr<PhoneStory> story;
    std::string token;
    std::uint64_t connection = 0;  // this connection's number in the table
    bool continued = false;        // an earlier connection's story
};

class PhoneStories {
public:
    // The story of a phone registering on a new connection: a paired phone's
    // by its certificate's fingerprint `fp` (whatever token it gives); a rig
    // phone's by `token`, the register's "resume", when it names a story of
    // the rig still kept. Otherwise a new story with a new token. `drop` ends
    // this connection at once, from any thread: a later connection that
    // continues the story while this one is open calls it, so what the
    // phone left queued on this one never runs.
    StoryTaken take(const std::optional<std::string>& fp, const Json* token, std::function<void()> drop,
                    StoryClock::time_point now = StoryClock::now());
    // The connection `connection` of the story of `token` ended: the story is
    // kept `kStoryKept` from now, unless a later connection carries it.
    void ended(const std::string& token, std::uint64_t connection, StoryClock::time_point now = StoryClock::now());

    std::size_t size() const;

private:
    struct Entry {
        std::shared_ptr<PhoneStory> story;
        std::optional<std::string> fp;
        std::uint64_t connection = 0;
        bool open = false;
        StoryClock::time_point last;  // the last register or end
        std::function<void()> drop;
    };
    void prune(StoryClock::time_point now);
    void forget(std::map<std::string, Entry, std::less<>>::iterator it);

    mutable std::mutex mu_;
    std::map<std::string, Entry, std::less<>> by_token_;
    std::map<std::string, std::string, std::less<>> by_fp_;  // fingerprint -> token
    std::uint64_t next_connection_ = 1;
};

// Whether `text` has the shape of a story token.
bool story_token_valid(std::string_view text);

}  // namespace morvik
