#include "net/peer_keeping.hpp"

#include <algorithm>

namespace morvik {

namespace {

// Caps are set in steps of this much, so a round trip that wavers does not
// change the socket at every look.
constexpr std::chrono::milliseconds kCapStep{250};

std::chrono::milliseconds cap_for(const TcpLook& t) {
    if (t.probes > 0 && t.in_flight == 0) return kPeerProbeMax;
    std::chrono::milliseconds cap = std::max(kPeerRetransmitMax, 2 * t.base_rto);
    cap = (cap + kCapStep - std::chrono::milliseconds{1}) / kCapStep * kCapStep;
    return std::min(cap, kPeerProbeMax);
}

}  // namespace

PeerTurn PeerKeeping::look(Clock::time_point now, const TcpLook& t) {
    silence_.look(now, t);
    retransmit_max_ = cap_for(t);
    const std::chrono::milliseconds silent = silence_.silent_for();
    if (silent >= kPeerKeptMax) return PeerTurn::end;
    if (!quiet_) {
        if (silent < kPeerSilenceMax) return PeerTurn::none;
        quiet_ = true;
        quiet_since_ = now;
        unreached_at_.reset();
        back_at_.reset();
        if (silence_.stuck_for() >= kPeerUnreachedMin) unreached_at_ = now;
        return PeerTurn::quiet;
    }
    // Only the peer's own data brings it back: acknowledgements show its
    // link carries, not that it can answer on this connection.
    if (silence_.heard_after(quiet_since_)) {
        quiet_ = false;
        return PeerTurn::heard;
    }
    if (silence_.stuck_for() >= kPeerUnreachedMin) {
        unreached_at_ = now;
        back_at_.reset();
        return PeerTurn::none;
    }
    if (unreached_at_ && !back_at_ && silence_.acked_at() > *unreached_at_) back_at_ = now;
    if (back_at_ && now - *back_at_ >= kPeerBackToSpeak) return PeerTurn::reset;
    return PeerTurn::none;
}

}  // namespace morvik
