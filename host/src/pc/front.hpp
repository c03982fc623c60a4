#pragma once
// The app in front: its id and name, the app form of a program's path, and
// the follower that moves surfaces to a page made for the app in front.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/text.hpp"  // app_name_of_path
#include "hub/front_state.hpp"
#include "platform/desktop.hpp"

namespace morvik {

struct Deck;
struct IntegrationHub;
struct ServedPages;
template <class T>
class Guarded;

// The app of the window in front, or none. Blocking.
std::optional<FrontApp> front_app_now(WindowSystem& windows);

// Records the app seen in front: the app back when it is a change (another
// id), none otherwise.
std::optional<FrontApp> front_app_update(FrontAppState& state, const FrontApp& app);

// While the Bench asked for the recent apps within the last 60 seconds.
bool front_watch_wanted(const FrontAppState& state, std::chrono::steady_clock::time_point now);

// Some page of the deck names at least one app.
bool deck_has_app_pages(const Deck& deck);

// The first page (document order) among the served ones whose apps hold
// exactly this id.
std::optional<std::string> app_page_for(const Deck& deck, std::string_view id, const ServedPages* served);

// The Bench's "apps_recent" reply; keeps the follower reading for 60 s.
Json front_apps(Guarded<FrontAppState>& state, std::chrono::steady_clock::time_point now);

// The follower's own memory, and what one pass does with the app it read.
struct FrontFollower {
    std::optional<std::string> shown_page;
    uint64_t shown_seq = 0;
    std::string shown_name;
    uint64_t leave_seq = 0;
    std::optional<bool> leave_go_back;

    // Steps after the read: records the app, moves the stored front app and
    // the pages on a change, then sends the pending follow messages.
    void pass(IntegrationHub& hub, const Deck* deck, const std::optional<FrontApp>& app);
};

// The task: a pass every 250 ms while some page names apps or the Bench
// wants the recent apps, else asleep until a new deck or the Bench's ask; the
// app is read on the blocking pool.
boost::asio::awaitable<void> front_app_follower(std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik
