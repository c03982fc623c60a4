#pragma once
// A fader move: "abs" sets a tile's position, "delta" nudges it from the
// value the state tree holds. The clamped position goes as "pos" into the
// settings of the tile's write action, through the integration router or the
// engine link. The answer that moves the surface comes back by the state tree
// and the next patch, never from here.
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "hub/hub.hpp"

namespace morvik {

struct CompiledPage;

// Success, or the text the session sends in its error frame.
using FaderResult = std::expected<void, std::string>;

boost::asio::awaitable<FaderResult> fader_move(HubHandle hub, std::shared_ptr<const CompiledPage> page,
                                               std::string control, double value, bool nudge);

// One "abs" or "delta" frame as the session hands it on.
struct FaderMoveJob {
    std::shared_ptr<const CompiledPage> page;
    std::string control;
    double value = 0;
    bool nudge = false;
};

// The fader moves of one session, waiting to run. A move can wait (for room
// on a stalled engine's queue, for an application's answer), and the
// session must go on reading its surface meanwhile, so the moves run one
// after another on a task of their own. While a control's move waits, its
// newer moves fold into one: a position replaces what waited, a nudge adds
// to it. So a finger dragging over a stalled engine leaves one waiting move
// per fader, not one per frame.
class FaderLane {
public:
    FaderLane() = default;
    FaderLane(const FaderLane&) = delete;
    FaderLane& operator=(const FaderLane&) = delete;

    void push(FaderMoveJob job);
    // No more moves come; the task ends once those waiting have run.
    void close();
    // The next move, or none once the lane is closed and empty.
    boost::asio::awaitable<std::optional<FaderMoveJob>> next();
    std::size_t waiting();

private:
    std::mutex mu_;
    std::deque<FaderMoveJob> jobs_;
    bool closed_ = false;
    Signal ready_;
};

// Runs the lane's moves in order; a failed move is answered on `out` with
// {"t":"error","error":...}.
boost::asio::awaitable<void> fader_lane_task(std::shared_ptr<FaderLane> lane, HubHandle hub,
                                             ChannelSender<std::string> out);

}  // namespace morvik
