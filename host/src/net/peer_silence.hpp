#pragma once
// How long a peer on the network has been silent, judged from what the
// kernel says of its connection: the reckoning behind the watch over phones
// (net/peer_alive.hpp), kept apart from any socket so it can be tried on
// every kind of link.
//
// Silence is blamed on the peer only where the peer is the one to answer:
// - our bytes are on their way and nothing of them has been acknowledged
//   for a while ("stuck"): the link is down, or the peer stopped reading; but
//   a big frame crossing a slow link is delivered bit by bit, and every
//   acknowledgement moves the clock on;
// - a ping reached the peer's end (its bytes acknowledged) and no data came
//   back since ("mute"): behind a forwarder or a NAT that acknowledges in the
//   peer's place, only the peer's own answer counts. A ping still queued
//   behind a big frame has not reached the peer and is owed nothing yet.
// Whatever came from the peer (its data, or bytes the host has not yet read
// because it was busy) ends both.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace morvik {

// What the kernel says of a connection at one look.
struct TcpLook {
    std::uint64_t acked = 0;        // bytes of ours the peer has acknowledged, since the start
    std::uint64_t outstanding = 0;  // bytes written and not yet acknowledged, sent or still queued
    std::chrono::milliseconds since_data{0};  // since the peer's last data arrived
    std::chrono::milliseconds since_sent{0};  // since we last sent new data (retransmissions aside)
    bool unread = false;                      // data arrived that the host has not read yet
    bool acked_known = true;                  // false where the kernel does not count acknowledged bytes
    // Segments of ours out on the wire and not yet acknowledged: the kernel
    // retransmits them on its timer.
    std::uint32_t in_flight = 0;
    // Probes the kernel has sent since the peer last acknowledged anything,
    // while bytes wait with none on the wire: the PC could not send them (its
    // own link or firewall), or the peer's window is shut.
    std::uint32_t probes = 0;
    // The round trip's own retransmission timeout, before any back-off.
    std::chrono::milliseconds base_rto{0};
    // The system has given the connection up (it carried nothing for too long).
    bool ended = false;
};

class PeerSilence {
public:
    using Clock = std::chrono::steady_clock;

    explicit PeerSilence(Clock::time_point start) : heard_(start), moved_(start), acked_at_(start), now_(start) {}

    // A ping went into the kernel at `now`; its last byte is `end` in the
    // count of bytes written (acknowledged plus outstanding, just after).
    void ping_written(Clock::time_point now, std::uint64_t end);
    // A look at the connection at `now`.
    void look(Clock::time_point now, const TcpLook& t);
    // How long the peer has been silent as of the last look (zero while it
    // owes nothing).
    std::chrono::milliseconds silent_for() const;
    // Of that, how long our bytes have waited with nothing of them
    // acknowledged (its link is down, or it stopped reading).
    std::chrono::milliseconds stuck_for() const;
    // Whether data of the peer's own arrived after `t` (acknowledgements
    // alone are not the peer speaking: its kernel sends them for it).
    bool heard_after(Clock::time_point t) const { return heard_ > t; }
    // The last look at which more of our bytes were seen acknowledged.
    Clock::time_point acked_at() const { return acked_at_; }

private:
    struct Ping {
        Clock::time_point written;
        std::uint64_t end;
        std::optional<Clock::time_point> arrived;  // when its bytes were seen acknowledged
    };
    Clock::time_point heard_;  // the peer's last data
    Clock::time_point moved_;  // our bytes last moved, or began to wait
    Clock::time_point acked_at_;  // more of our bytes were last seen acknowledged
    Clock::time_point now_;
    std::uint64_t acked_ = 0;
    bool waiting_ = false;  // bytes were outstanding at the last look
    bool acked_known_ = true;
    std::deque<Ping> owed_;  // pings written since the peer last spoke
};

}  // namespace morvik
