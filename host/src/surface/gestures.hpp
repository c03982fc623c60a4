#pragma once
// What a surface session does with the user's gestures on its compiled page:
// downs, ups and cancels go through the press book to the press queue (with
// the hold timer and the double-press window), fader moves to `fader_move`,
// touches into the touch marks. The session loop owns the frames and the
// socket; these handlers give back what to write, if anything.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "hub/hub.hpp"
#include "surface/fader.hpp"
#include "surface/press_book.hpp"
#include "surface/press_task.hpp"

namespace morvik {

struct CompiledPage;

// The session's share of the press road.
struct GestureState {
    HubHandle hub;
    SharedPressBook book = std::make_shared<Guarded<PressBook>>();
    std::shared_ptr<std::atomic<bool>> fader_touched = std::make_shared<std::atomic<bool>>(false);
    ChannelSender<PressJob> press_tx;
    std::shared_ptr<FaderLane> faders = std::make_shared<FaderLane>();
    bool shows_pages = false;
    std::map<std::string, Json, std::less<>> down_ts;  // control -> ts of its down
    TouchMarks touch;
    PressTimings times;
    // The phone's story, shared with the press task's results (empty for
    // this PC's surfaces): a down the phone already ran runs no more.
    std::shared_ptr<StoryHold> story = std::make_shared<StoryHold>();
    // Controls whose last down was one the phone had already sent: the lift
    // or cancel that follows it is that down's, and runs nothing.
    std::set<std::string, std::less<>> repeats;
    // A surface can repeat these lines at will: each is logged once a spell.
    PeerLineSpell unknown_downs{"surface", "down on unknown control"};
    PeerLineSpell refused_downs{"surface", "too many presses at once: a down refused"};
};

// Presses one session may have waiting in its press queue; a down past them
// is refused with `kTooManyPressesText`.
inline constexpr std::size_t kPressQueueMax = 1024;
inline constexpr std::string_view kTooManyPressesText = "Too many presses at once.";

// "down": the result frames to write at once, if any: the answer to a
// down on an unavailable or unknown tile on a surface that shows pages, or,
// for a down the phone already ran (the same tile and "ts", on this
// connection or an earlier one), the results written for it then, which
// runs nothing. Starts the hold timer on `ex`.
std::vector<std::string> gesture_down(GestureState& s, boost::asio::any_io_executor ex,
                                      const std::shared_ptr<const CompiledPage>& page, const Json& frame);
// "up" and "cancel": queues the triggers and starts the double-press window.
void gesture_up(GestureState& s, boost::asio::any_io_executor ex, const std::shared_ptr<const CompiledPage>& page,
                const Json& frame, bool cancel);
// "abs" and "delta": the move joins the session's fader lane, whose task
// runs it and answers a failure; the session never waits for it.
void gesture_fader(GestureState& s, std::shared_ptr<const CompiledPage> page, const Json& frame, bool nudge);
// "touch" and "release": true when the marks changed.
bool gesture_touch(GestureState& s, const CompiledPage* page, const Json& frame, bool release);
// Drops the marks whose time has passed: true when one went.
bool gesture_touch_expire(GestureState& s);
// Leaving a page: the presses that ran are let go on the page they began on.
void gesture_leave_page(GestureState& s, const std::shared_ptr<const CompiledPage>& old_page);
// The link is gone or has gone quiet: holds are released or given back, once
// each, and no finger is left on a fader.
void gesture_link_lost(GestureState& s, const std::shared_ptr<const CompiledPage>& page);

}  // namespace morvik
