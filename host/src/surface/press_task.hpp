#pragma once
// The press task of one surface session: it takes the session's press jobs
// one at a time, runs the control's list for the job's trigger and answers
// the surface with a result frame. Beside it run the short-lived timers that
// feed its queue (the hold timer and the double-press window) and the
// waiters that answer once a late answer comes, so the queue never waits on
// them. Also here: the host-wide hold counts and the page mover.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/work_gate.hpp"
#include "hub/hub.hpp"
#include "surface/press_book.hpp"
#include "surface/trigger_runner.hpp"

namespace morvik {

struct CompiledPage;

// One item of a session's press queue; no ts: no result frame is written.
struct PressJob {
    std::string control;
    std::string trigger;  // "down", "up", "hold", "hold_release" or "double"
    std::shared_ptr<const CompiledPage> page;
    std::optional<Json> ts;
};

// A trigger of the press road's own, never a list of the control: a hold the
// surface's lost link ended, which gives back its hold count and, when no
// other surface holds the control, lets go of what it holds.
inline constexpr std::string_view kHoldLost = "hold_lost";
// Another of its own: a press without a fired hold that the lost link ended.
// It runs nothing; when no other surface has the control down, the keys the
// control holds down are let go.
inline constexpr std::string_view kPressLost = "press_lost";

using SharedPressBook = std::shared_ptr<Guarded<PressBook>>;

// The phone story a session's press road records its results in: set once
// the phone registered, on the session's thread, which the press task
// shares; none for this PC's surfaces.
struct StoryHold {
    std::shared_ptr<PhoneStory> story;
    std::uint64_t connection = 0;
};

// Writes a session's frame straight to its link when it can (see
// `FrameSender`); false leaves the frame to the session's queue.
struct FrameOutlet {
    virtual bool take(std::string& text) = 0;
    // Whether what it last took is on the link whole (else the session
    // writes the rest at its next turn).
    virtual bool took_whole() const { return true; }

protected:
    ~FrameOutlet() = default;
};

// Where a session's outlet is, for senders on the session's own thread. The
// session sets and clears `outlet` on that thread, which is the only one
// that reads it.
struct FrameOutletSlot {
    FrameOutlet* outlet = nullptr;
    const std::thread::id thread = std::this_thread::get_id();
};

// The passes of the answers a session was handed and has not yet written:
// the stop waits for the passes, so an answer leaves before the run time's
// threads end. The session gives them all back each time it has written
// everything handed to it.
class AnswersOut {
public:
    void keep(WorkGate::Pass answering) {
        std::lock_guard lock(mu_);
        kept_.push_back(std::move(answering));
    }
    void all_written() {
        std::vector<WorkGate::Pass> written;
        std::lock_guard lock(mu_);
        written.swap(kept_);
    }

private:
    std::mutex mu_;
    std::vector<WorkGate::Pass> kept_;
};

// The frames the press road sends its surface: queued for the session, or,
// sent on the session's own thread with nothing queued before them, handed
// to its outlet, which puts them on the link at once instead of waking the
// session to write them. Either way they reach the surface in the order sent.
class FrameSender {
public:
    FrameSender() = default;
    FrameSender(ChannelSender<std::string> queue, std::shared_ptr<const FrameOutletSlot> slot = nullptr,
                std::shared_ptr<AnswersOut> answers = nullptr, std::shared_ptr<const StoryHold> story = nullptr)
        : queue_(std::move(queue)), slot_(std::move(slot)), answers_(std::move(answers)), story_(std::move(story)) {}

    // False once the session is gone. `answering`, the pass of the work the
    // frame answers, is given back once the frame is on the link.
    bool try_send(std::string text, WorkGate::Pass answering = {}) {
        if (slot_ && slot_->thread == std::this_thread::get_id() && slot_->outlet &&
            queue_.queued() == 0 && slot_->outlet->take(text)) {
            if (answering && answers_ && !slot_->outlet->took_whole()) answers_->keep(std::move(answering));
            return true;
        }
        if (!queue_.try_send(std::move(text))) return false;
        if (answering && answers_) answers_->keep(std::move(answering));
        return true;
    }
    // The result frame `text` of the down (control, ts), sent as above and
    // kept in the phone's story, so the down sent again is answered with it.
    bool send_result(std::string_view control, const Json& ts, std::string text, WorkGate::Pass answering = {}) {
        if (story_ && story_->story && !ts.is_null())
            story_->story->result_record(control, ts, text, story_->connection);
        return try_send(std::move(text), std::move(answering));
    }
    explicit operator bool() const { return static_cast<bool>(queue_); }
    void reset() {
        queue_.reset();
        slot_.reset();
        answers_.reset();
        story_.reset();
    }

private:
    ChannelSender<std::string> queue_;
    std::shared_ptr<const FrameOutletSlot> slot_;
    std::shared_ptr<AnswersOut> answers_;
    std::shared_ptr<const StoryHold> story_;
};

// Lets go of the keys a tile's held-keys action holds down.
using KeyLetGo = std::function<boost::asio::awaitable<void>(HubHandle hub, std::string tile)>;

// What the press road uses of PC control; unset members do nothing
// (`hold_keys` unset: the held-keys action cannot run).
struct PressPc {
    KeyHolder hold_keys;
    KeyLetGo let_go;
};

// The road's times; tests may shorten them.
struct PressTimings {
    std::chrono::steady_clock::duration hold = std::chrono::milliseconds(400);
    std::chrono::steady_clock::duration hold_cap = std::chrono::seconds(15);  // from the down
    std::chrono::steady_clock::duration double_window = std::chrono::milliseconds(250);
    std::chrono::steady_clock::duration answer_wait = std::chrono::seconds(3);
    std::chrono::steady_clock::duration unfinished_wait = std::chrono::seconds(15);
};

inline constexpr std::string_view kNoAnswerText = "Morvik didn't answer. Make sure Morvik is open on your PC.";
inline constexpr std::string_view kUnfinishedText = "That didn't finish. Check the button in Morvik Deck on your PC.";
inline constexpr std::string_view kPageGoneText = "That page isn't on your deck anymore.";
inline constexpr std::string_view kPageNotHereText = "That page isn't on this device.";

// Runs until the queue is closed and empty.
boost::asio::awaitable<void> press_hold_task(ChannelReceiver<PressJob> jobs, HubHandle hub, FrameSender out,
                                             PressPc pc = {}, PressTimings times = {});

// The press road with the PC's held keys: what every surface session runs.
boost::asio::awaitable<void> press_task_with_pc(ChannelReceiver<PressJob> jobs, HubHandle hub, FrameSender out);

// Fires "hold" after the hold time and, for controls that ask for it, forces
// "hold_release" at the hold cap.
boost::asio::awaitable<void> hold_cap_task(std::string control, std::optional<Json> ts, SharedPressBook book,
                                           ChannelSender<PressJob> queue, std::shared_ptr<const CompiledPage> page,
                                           uint64_t seq, bool release_on_link_loss, PressTimings times = {});
// Runs "down" then "up" when no second press took the tap in time.
boost::asio::awaitable<void> down_up_task(std::string control, std::optional<Json> ts, SharedPressBook book,
                                          ChannelSender<PressJob> queue, std::shared_ptr<const CompiledPage> page,
                                          uint64_t seq, PressTimings times = {});

uint32_t hold_count_add(IntegrationHub& hub, std::string_view control);
// True when no other surface holds the control any more.
bool hold_count_release(IntegrationHub& hub, std::string_view control);

// The surface that pressed, as its page moves reach it.
struct PressingSurface {
    std::optional<Json> ts;
    HubHandle hub;
    std::shared_ptr<const CompiledPage> page;
    std::string control;
    FrameSender out;
};
// Sends the goto frame of a page move; none on success, else the user text.
std::optional<std::string> page_for_device(PressingSurface& surface, std::string_view verb, const Json& settings);

// A tile's running actions that await an answer keep it "starting".
void tile_busy_add(IntegrationHub& hub, std::string_view tile);
void tile_busy_release(IntegrationHub& hub, std::string_view tile);
// The engine's answer to a voice change as a result frame.
std::string voice_result_frame(std::string_view control, const Json& ts, std::string_view gesture,
                               const Json& answer);

}  // namespace morvik
