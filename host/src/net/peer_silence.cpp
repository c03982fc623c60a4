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
    now_ = std::max(now_, now);
    const Clock::time_point heard = t.unread ? now_ : now_ - t.since_data;
    heard_ = std::max(heard_, heard);
    // Pings written before the peer last spoke count as answered.
    while (!owed_.empty() && owed_.front().written <= heard_) owed_.pop_front();

    acked_known_ = t.acked_known;
    if (t.acked > acked_) {
        acked_ = t.acked;
        moved_ = now_;
    } else if (t.outstanding > 0 && !waiting_) {
        moved_ = now_;  // bytes began to wait since the last look
    }
    waiting_ = t.outstanding > 0;
    // Where the kernel does not count acknowledged bytes, a ping counts as
    // arrived once nothing of ours waits any more.
    for (Ping& p : owed_)
        if (!p.arrived && (acked_known_ ? acked_ >= p.end : !waiting_)) p.arrived = now_;
}

std::chrono::milliseconds PeerSilence::silent_for() const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    milliseconds stuck{0};
    if (waiting_) stuck = duration_cast<milliseconds>(now_ - std::max(moved_, heard_));
    milliseconds mute{0};
    if (!owed_.empty() && owed_.front().arrived)
        mute = duration_cast<milliseconds>(now_ - std::max(*owed_.front().arrived, heard_));
    return std::max(stuck, mute);
}

}  // namespace morvik
