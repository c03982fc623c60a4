#include "net/peer_silence.hpp"

#include <algorithm>

namespace morvik {

namespace {

// At most this many pings are remembered: only the oldest one unanswered
// matters, and a peer that says nothing for minutes must not grow the list.
constexpr std::size_t kOwedMax = 8;

}  // namespace

void PeerSilence::ping_written(Clock::time_point now, std::uint64_t end) {
    if (owed_.size() >= kOwedMax) return;
    owed_.push_back(Ping{now, end, std::nullopt});
}

void PeerSilence::look(Clock::time_point now, const TcpLook& t) {
    // What this look sees first happened after the last look: the clocks
    // start from there, so that a peer gone just after a look is not given
    // the look's interval on top.
    const Clock::time_point since = now_;
    now_ = std::max(now_, now);
    const Clock::time_point heard = t.unread ? now_ : now_ - t.since_data;
    heard_ = std::max(heard_, heard);
    // Pings written before the peer last spoke count as answered.
    while (!owed_.empty() && owed_.front().written <= heard_) owed_.pop_front();

    acked_known_ = t.acked_known;
    if (t.acked > acked_) {
        acked_ = t.acked;
        moved_ = now_;
        acked_at_ = now_;
    } else if (t.outstanding > 0 && !waiting_) {
        // Bytes began to wait since the last look: no sooner than our last
        // send. (The look itself would be up to a look late; the last look
        // could be before a frame whose acknowledgement the phone delayed
        // just as its link went.)
        moved_ = std::max(since, now_ - t.since_sent);
    }
    waiting_ = t.outstanding > 0;
    // Where the kernel does not count acknowledged bytes, a ping counts as
    // arrived once nothing of ours waits any more.
    for (Ping& p : owed_)
        if (!p.arrived && (acked_known_ ? acked_ >= p.end : !waiting_)) p.arrived = std::max(p.written, since);
}

std::chrono::milliseconds PeerSilence::stuck_for() const {
    if (!waiting_) return std::chrono::milliseconds{0};
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - std::max(moved_, heard_));
}

std::chrono::milliseconds PeerSilence::silent_for() const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const milliseconds stuck = stuck_for();
    milliseconds mute{0};
    if (!owed_.empty() && owed_.front().arrived)
        mute = duration_cast<milliseconds>(now_ - std::max(*owed_.front().arrived, heard_));
    return std::max(stuck, mute);
}

}  // namespace morvik
