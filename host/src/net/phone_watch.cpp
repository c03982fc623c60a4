#include "net/phone_watch.hpp"

#include <algorithm>

namespace morvik {

namespace {

using std::chrono::milliseconds;

// At most this many pings are remembered: only the oldest one unanswered
// matters, and a peer that says nothing for minutes must not grow the list.
constexpr std::size_t kOwedMax = 8;

// Caps are set in steps of this much, so a round trip that wavers does not
// change the socket at every look.
constexpr milliseconds kCapStep{250};

milliseconds cap_for(const TcpLook& t) {
    if (t.probes > 0 && t.in_flight == 0) return kPeerProbeMax;
    milliseconds cap = std::max(kPeerRetransmitMax, 2 * t.base_rto);
    cap = (cap + kCapStep - milliseconds{1}) / kCapStep * kCapStep;
    return std::min(cap, kPeerProbeMax);
}

// How long the first `tries` retransmissions of a segment waited in all: the
// kernel's timeout, doubled at each try up to the cap.
milliseconds retransmissions_took(const TcpLook& t) {
    milliseconds sum{0};
    milliseconds gap = std::max(t.base_rto, milliseconds{1});
    const milliseconds cap = cap_for(t);
    for (std::uint32_t i = 0; i < t.retransmits && i < 16; ++i) {
        sum += std::min(gap, cap);
        gap *= 2;
    }
    return sum;
}

}  // namespace

void SilenceClock::ping_written(Clock::time_point now, std::uint64_t end) {
    if (owed_.size() >= kOwedMax) return;
    owed_.push_back(Ping{now, end, std::nullopt});
}

void SilenceClock::look(Clock::time_point now, const TcpLook& t) {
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
        // Bytes began to wait since the last look: no sooner than our first
        // send of them (the kernel's clock restarts at each retransmission,
        // so the tries already made are taken off). The look itself would be
        // up to a look late; the last look could be before a frame whose
        // acknowledgement the phone delayed just as its link went.
        moved_ = std::max(since, now_ - t.since_sent - retransmissions_took(t));
    }
    waiting_ = t.outstanding > 0;
    // Where the kernel does not count acknowledged bytes, a ping counts as
    // arrived once nothing of ours waits any more.
    for (Ping& p : owed_)
        if (!p.arrived && (acked_known_ ? acked_ >= p.end : !waiting_)) p.arrived = std::max(p.written, since);
}

milliseconds SilenceClock::stuck_for() const {
    if (!waiting_) return milliseconds{0};
    return std::chrono::duration_cast<milliseconds>(now_ - std::max(moved_, heard_));
}

milliseconds SilenceClock::mute_for() const {
    if (owed_.empty() || !owed_.front().arrived) return milliseconds{0};
    return std::chrono::duration_cast<milliseconds>(now_ - std::max(*owed_.front().arrived, heard_));
}

milliseconds SilenceClock::silent_for() const { return std::max(stuck_for(), mute_for()); }

WatchStep PhoneWatch::look(Clock::time_point now, const TcpLook& t, bool holding) {
    silence_.look(now, t);
    retransmit_max_ = cap_for(t);
    const milliseconds silent = silence_.silent_for();
    if (silent >= kPeerKeptMax) return WatchStep::close;

    // A spell of our bytes stuck, and its end.
    const milliseconds stuck = silence_.stuck_for();
    if (stuck >= kLinkDownAfter) {
        if (!down_since_) down_since_ = now - stuck;
        down_rto_ = t.rto;
        down_stuck_ = stuck;
        back_.reset();
    } else if (down_since_) {
        // Ended by the phone's own data, it can speak; ended by our bytes
        // moving again, it must show it can. A return that only a
        // retransmission long after the one before found may be that much
        // older than the host can tell: nothing is done on it.
        const bool seen_in_time =
            capped_ || down_rto_ <= kReturnSeenLate || (echo_at_ && *echo_at_ > *down_since_);
        if (!silence_.heard_after(*down_since_) && silence_.acked_at() > *down_since_ && seen_in_time)
            back_ = Back{now, down_stuck_};
        down_since_.reset();
        echo_at_.reset();
    }

    if (!quiet_) {
        if (silent >= kPeerSilenceMax) {
            quiet_ = true;
            quiet_since_ = now;
            return WatchStep::go_quiet;
        }
    } else if (silence_.heard_after(quiet_since_)) {
        quiet_ = false;
        back_.reset();
        return WatchStep::serve_again;
    }
    // A finger still down would lose its hold: that phone waits for its own
    // retransmission, or until it goes quiet.
    const bool may_reset = quiet_ || !holding;
    if (back_) return judge_return(now, t, may_reset);

    if (down_since_ && echo_at_ && *echo_at_ > *down_since_ && may_reset && t.in_flight > 0) {
        // The link carries (the echo came back) but our connection will
        // not until its next retransmission. (Bytes that wait unsent, the
        // PC's own link having been down, are pushed at every look.)
        const milliseconds next_try = std::max(milliseconds{0}, t.rto - t.since_sent);
        if (next_try > kPeerRetransmitMax) {
            seen_ = ResetSeen{.by_echo = true, .stuck = stuck, .next_try = next_try};
            return WatchStep::reset;
        }
    }
    return WatchStep::none;
}

WatchStep PhoneWatch::judge_return(Clock::time_point now, const TcpLook& t, bool may_reset) {
    if (silence_.heard_after(back_->at)) {
        back_.reset();  // it spoke: what it queued is on its way
        return WatchStep::none;
    }
    // A ping that reached it (those written during the dropout arrive with
    // the return) must be answered within a round trip or two, counted from
    // the return at the earliest; one still queued behind a big frame is
    // owed nothing yet.
    const milliseconds mute = silence_.mute_for();
    if (mute == milliseconds{0}) return WatchStep::none;
    const auto since_back = std::chrono::duration_cast<milliseconds>(now - back_->at);
    const milliseconds unanswered = std::min(mute, since_back);
    const milliseconds within = std::max(kPeerAnswerWithin, 2 * t.base_rto);
    if (unanswered < within || !may_reset) return WatchStep::none;
    seen_ = ResetSeen{.by_echo = false, .stuck = back_->stuck, .unanswered = unanswered};
    return WatchStep::reset;
}

}  // namespace morvik
