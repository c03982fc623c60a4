#pragma once
// When a phone goes quiet, is served again, is reset or loses its
// connection: the one place that says so. The loop that runs it on a real
// socket is net/peer_alive.hpp; this part only reckons, from what the kernel
// says of the connection at each look, so it can be tried on every kind of
// link.
//
// A phone on Wi-Fi can vanish without a word (battery, range, mobile data),
// and loses its link for a few seconds all the time (a wall, a microwave, a
// hand-over between access points). The host pings it every second and
// looks at its connection four times a second.
//
// Silent. A phone is silent while the bytes we sent it have stopped being
// acknowledged at all (its link is down, or it stopped reading), or while a
// ping that reached it stays unanswered. A big frame crossing a slow link is
// not silence (every acknowledgement counts), nor is a ping still queued
// behind it, nor anything the host had not got round to reading. Behind a
// forwarder that acknowledges in the phone's place, only the phone's own
// answer counts.
//
// Quiet. Silent for `kPeerSilenceMax`, the phone goes quiet: what it held is
// let go and its page no longer counts as shown; its connection stays open.
// Served again. A quiet phone that says something of its own (its pong, any
// frame) is served again on the same connection. Acknowledgements alone show
// that its link carries, not that it can answer: its kernel sends them for it.
// Closed. A phone silent for `kPeerKeptMax` loses its connection.
//
// Back from a dropout. TCP backs off on both ends. Our own retransmissions
// decide when the host sees the link's return: left to the kernel they fall
// 0.2, 0.6, 1.4, 3.0, 6.2, 12.6 s... after the first lost byte, so they are
// capped at a second apart (`kPeerRetransmitMax`; kernels from 6.15, which
// take no less).
// What the phone sent during the dropout waits on its own timer, as far out
// again, and everything it says later (the taps made after the return)
// queues behind it; the host cannot hurry it. So once our bytes, stuck for
// `kLinkDownAfter`, move again, the host checks whether the phone can answer:
// a ping that reached it is answered within a round trip or two
// (`kPeerAnswerWithin`). A phone that answers, or says anything, is served as
// it was. One that cannot is reset (a TCP reset, which reaches it at once
// since its link carries): its app connects again at once, sends again what
// it made since (the host runs each gesture at most once), and the taps stuck
// in the old connection never run in a burst later. Only a phone that holds
// nothing is reset before it goes quiet: a finger still down on a hold would
// lose it, so that phone waits for its own retransmission, or goes quiet.
//
// Without the cap (kernels before 6.15), our own retransmissions fall tens of
// seconds apart after a long dropout, so the return would be seen long after
// the user began tapping again. There the host sends the quiet phone's
// address an ICMP echo request twice a second while our bytes are stuck; an
// answer shows the link back, and a connection whose next retransmission is
// still far away is reset then. Where the echo cannot be sent either, a
// return seen late is not acted on: the connection is kept, and what the
// phone queued runs when TCP brings it, as it always did.
//
// The PC's own link down (its sends fail at once): the kernel probes at its
// own pace (`kPeerProbeMax`), so the connection outlasts a few minutes of it,
// and the loop pushes what waits at every look, so the phones are served
// within a look of the PC's return.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace morvik {

// The peer is pinged this often (one ping at a time), and its connection
// looked at this often; this often while the watch waits on its answer after
// a return, or on an echo.
inline constexpr std::chrono::seconds kPeerPingEvery{1};
inline constexpr std::chrono::milliseconds kPeerLookEvery{250};
inline constexpr std::chrono::milliseconds kPeerLookDeciding{50};
// Silent this long, the phone goes quiet. With retransmissions a second apart
// it is heard within about a second of its link's return, so a dropout of up
// to 8 s keeps a finger's hold, while a phone gone for good goes quiet within
// 10 s of its link going (its first unanswered byte may follow the link's
// going by up to a ping's interval).
inline constexpr std::chrono::seconds kPeerSilenceMax{9};
// Silent this long, its connection ends. The same bound is the kernel's limit
// on data left unacknowledged (TCP_USER_TIMEOUT), so a link that went while a
// write or the closing handshake was under way is let go too.
inline constexpr std::chrono::minutes kPeerKeptMax{5};
// Our bytes unacknowledged this long: the link was down (or the phone stopped
// reading). After a dropout shorter than this the phone's own retransmission
// brings what it queued within about as long again of the return.
inline constexpr std::chrono::seconds kLinkDownAfter{2};
// The least time a ping that reached the phone after a return has to be
// answered; twice the round trip's own retransmission timeout where that is
// longer. It covers its answer lost twice on a lossy link (the phone's
// retries fall 0.2 and 0.6 s after it), while what the phone sent during the
// dropout waits a second or more on its back-off.
inline constexpr std::chrono::milliseconds kPeerAnswerWithin{750};
// The longest wait between two retransmissions of bytes on the wire; twice
// the round trip's own retransmission timeout on a slow link, so it is never
// retransmitted on before its answer can come. Those retransmissions are
// bounded by time (TCP_USER_TIMEOUT), not by their number, so a short cap
// costs only a small packet a second while the phone cannot be reached.
inline constexpr std::chrono::milliseconds kPeerRetransmitMax{1'000};
// The cap while the kernel probes instead (bytes wait and none is on the
// wire: the PC itself cannot send, or the phone's window is shut). Those
// probes are bounded by their number (15), which a short cap would use up in
// 15 s; at the kernel's own pace they outlast `kPeerKeptMax`.
inline constexpr std::chrono::milliseconds kPeerProbeMax{120'000};
// Without the cap: an echo request this often while our bytes are stuck, and
// a connection whose next retransmission is further away than
// `kPeerRetransmitMax` when the echo is answered is reset (bytes on the wire
// only: what waits unsent is pushed at every look anyway). A return found by
// a retransmission that came more than `kReturnSeenLate` after the one
// before may be that much older than the host can tell: it is not acted on.
inline constexpr std::chrono::milliseconds kPeerEchoEvery{500};
inline constexpr std::chrono::milliseconds kReturnSeenLate{1'500};

// What the session tells the watch over its phone's link, and the watch the
// session; both called on the connection's strand.
struct PeerWatchHooks {
    // The phone went quiet (true) or is served again (false).
    std::function<void(bool)> quiet;
    // Whether the phone holds a press or a fader now; empty: nothing.
    std::function<bool()> holding;
};

// What the kernel says of a connection at one look.
struct TcpLook {
    std::uint64_t acked = 0;        // bytes of ours the peer has acknowledged, since the start
    std::uint64_t outstanding = 0;  // bytes written and not yet acknowledged, sent or still queued
    std::chrono::milliseconds since_data{0};  // since the peer's last data arrived
    // Since we last sent data: new, or a retransmission (the kernel restarts
    // this at each try).
    std::chrono::milliseconds since_sent{0};
    bool unread = false;      // data arrived that the host has not read yet
    bool acked_known = true;  // false where the kernel does not count acknowledged bytes
    // Segments of ours out on the wire and not yet acknowledged: the kernel
    // retransmits them on its timer.
    std::uint32_t in_flight = 0;
    // Retransmissions of the oldest of them so far.
    std::uint32_t retransmits = 0;
    // Probes the kernel has sent since the peer last acknowledged anything,
    // while bytes wait with none on the wire: the PC could not send them (its
    // own link or firewall), or the peer's window is shut.
    std::uint32_t probes = 0;
    // The round trip's own retransmission timeout, before any back-off; and
    // the timeout in force now, after it.
    std::chrono::milliseconds base_rto{0};
    std::chrono::milliseconds rto{0};
    // The system has given the connection up (it carried nothing for too long).
    bool ended = false;
};

// How long a peer has been silent, as the top of this file tells it.
class SilenceClock {
public:
    using Clock = std::chrono::steady_clock;

    explicit SilenceClock(Clock::time_point start) : heard_(start), moved_(start), acked_at_(start), now_(start) {}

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
    // How long the oldest ping that reached the peer has waited for its
    // answer (zero: none waits).
    std::chrono::milliseconds mute_for() const;
    // Whether data of the peer's own arrived after `t`.
    bool heard_after(Clock::time_point t) const { return heard_ > t; }
    // The last look at which more of our bytes were seen acknowledged.
    Clock::time_point acked_at() const { return acked_at_; }

private:
    struct Ping {
        Clock::time_point written;
        std::uint64_t end;
        std::optional<Clock::time_point> arrived;  // when its bytes were seen acknowledged
    };
    Clock::time_point heard_;     // the peer's last data
    Clock::time_point moved_;     // our bytes last moved, or began to wait
    Clock::time_point acked_at_;  // more of our bytes were last seen acknowledged
    Clock::time_point now_;
    std::uint64_t acked_ = 0;
    bool waiting_ = false;  // bytes were outstanding at the last look
    bool acked_known_ = true;
    std::deque<Ping> owed_;  // pings written since the peer last spoke
};

// What the host does with a phone after a look.
enum class WatchStep {
    none,
    go_quiet,     // silent for `kPeerSilenceMax`: let go of what it held
    serve_again,  // a quiet phone spoke
    reset,        // its link carries again but it cannot answer on its connection
    close,        // silent for `kPeerKeptMax`
};

// What was seen when a phone is reset, for the log.
struct ResetSeen {
    bool by_echo = false;                        // an echo found the link back
    std::chrono::milliseconds stuck{0};          // how long our bytes had been stuck
    std::chrono::milliseconds unanswered{0};     // a ping that reached it waited this long
    std::chrono::milliseconds next_try{0};       // by echo: our next retransmission this far away
};

// The watch over one phone's connection, as the top of this file tells it.
class PhoneWatch {
public:
    using Clock = SilenceClock::Clock;

    // `capped`: the kernel took our retransmission cap on this socket.
    PhoneWatch(Clock::time_point start, bool capped) : silence_(start), capped_(capped) {}

    void ping_written(Clock::time_point now, std::uint64_t end) { silence_.ping_written(now, end); }
    // An ICMP echo from the phone's address arrived at `now`.
    void echo_answered(Clock::time_point now) { echo_at_ = now; }
    // A look at the connection at `now`; `holding`: the phone holds a press
    // or a fader now.
    WatchStep look(Clock::time_point now, const TcpLook& t, bool holding);

    bool quiet() const { return quiet_; }
    // Whether the loop should look at `kPeerLookDeciding`'s pace: a return is
    // being judged.
    bool deciding() const { return back_.has_value() || echoing(); }
    // Whether an echo request should go out now and then: our bytes are
    // stuck and the kernel does not take the cap.
    bool echoing() const { return !capped_ && down_since_.has_value(); }
    // The longest retransmission wait the socket should have as of the last
    // look, rounded so that it changes seldom.
    std::chrono::milliseconds retransmit_max() const { return retransmit_max_; }
    // What was seen, once `look` said `WatchStep::reset`.
    const ResetSeen& reset_seen() const { return seen_; }
    const SilenceClock& silence() const { return silence_; }

private:
    struct Back {
        Clock::time_point at;  // the look that saw our bytes move again
        std::chrono::milliseconds stuck;
    };
    WatchStep judge_return(Clock::time_point now, const TcpLook& t, bool holding);

    SilenceClock silence_;
    bool capped_;
    bool quiet_ = false;
    Clock::time_point quiet_since_{};
    // Our bytes have been stuck for `kLinkDownAfter` since then (the phone
    // was answering when they began to).
    std::optional<Clock::time_point> down_since_;
    std::chrono::milliseconds down_rto_{0};  // the retransmission timeout in force at the last stuck look
    std::chrono::milliseconds down_stuck_{0};
    // They moved again: the phone must show it can answer.
    std::optional<Back> back_;
    std::optional<Clock::time_point> echo_at_;
    ResetSeen seen_;
    std::chrono::milliseconds retransmit_max_{kPeerRetransmitMax};
};

}  // namespace morvik
