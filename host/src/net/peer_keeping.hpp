#pragma once
// What the watch over a phone's link does after each look at it: nothing,
// let go of what the phone held (it went quiet), serve it again (it spoke),
// reset its connection (its link is back but it cannot speak on it), or end
// its connection (silent for minutes); and how far apart the kernel may
// retransmit to it. Kept apart from any socket so it can be tried on every
// kind of link (net/peer_alive.hpp runs it on a real one).
//
// TCP backs off on both ends of a dropout. The host's own retransmissions
// decide when it sees the link's return: left to the kernel they fall some
// 6 and 12 s after the link went, so a phone back after 7 s with a finger
// still down would be heard only after it had been taken for gone. Capped at
// a second they bring the phone's answer within about a second of the
// return. The phone's back-off is out of the host's reach: what the phone
// sent during a long dropout waits on its own timer, 20, 50, 100 s after the
// return, and everything the user does meanwhile queues behind it. Such a
// phone hears the host (its acknowledgements come back) but cannot answer;
// its connection is reset then, which it learns at once since its link
// carries, so that it connects again at once and its stale taps never run.
#include <chrono>
#include <optional>

#include "net/peer_silence.hpp"

namespace morvik {

// The peer is pinged this often (one ping at a time), and its connection
// looked at this often.
inline constexpr std::chrono::seconds kPeerPingEvery{1};
inline constexpr std::chrono::milliseconds kPeerLookEvery{250};
// Silent this long (`PeerSilence`), the peer goes quiet: what it held is let
// go. A dropout that ends sooner changes nothing: with retransmissions a
// second apart the phone is heard within about a second of its link's return,
// so a dropout of up to 8 s keeps a finger's hold, while a phone gone for
// good goes quiet within 10 s of its link going (its first unanswered byte
// may follow the link's going by up to a ping's interval).
inline constexpr std::chrono::seconds kPeerSilenceMax{9};
// Silent this long, its connection ends. The same bound is the kernel's
// limit on data left unacknowledged (TCP_USER_TIMEOUT), so a link that went
// while a write or the closing handshake was under way is let go too.
inline constexpr std::chrono::minutes kPeerKeptMax{5};
// Our bytes unacknowledged this long while the peer is quiet: its link was
// down (rather than an app that does not answer while its kernel
// acknowledges), so once they move again it must speak or be reset.
inline constexpr std::chrono::seconds kPeerUnreachedMin{3};
// A quiet peer whose link carries again has this long to say anything of its
// own (a pong comes back within a round trip) before its connection is reset.
inline constexpr std::chrono::seconds kPeerBackToSpeak{3};
// The longest wait between two retransmissions of bytes on the wire. The
// kernel doubles the wait after each try, up to two minutes, which keeps a
// returned link unseen for as long again as it was gone. Retransmissions on
// the wire are bounded by time (TCP_USER_TIMEOUT), not by their number, so a
// short cap costs only a small packet a second while the phone cannot be
// reached. A link whose own round trip is long gets twice its retransmission
// timeout, so it is never retransmitted on before its answer can come.
inline constexpr std::chrono::milliseconds kPeerRetransmitMax{1'000};
// The cap while the kernel probes instead (bytes wait and none is on the
// wire: the PC itself cannot send, or the phone's window is shut). Those
// probes are bounded by their number (15), which a short cap would use up in
// 15 s; with the kernel's own pace they outlast `kPeerKeptMax`. Meanwhile
// each ping the host writes tries to send at once, so a PC whose own link
// comes back serves its phones within a ping's interval.
inline constexpr std::chrono::milliseconds kPeerProbeMax{120'000};

// What the watch does after a look.
enum class PeerTurn {
    none,
    quiet,  // silent for `kPeerSilenceMax`: let go of what it held
    heard,  // a quiet peer spoke: serve it as before
    reset,  // a quiet peer's link carries again but it cannot speak on it
    end,    // silent for `kPeerKeptMax`
};

class PeerKeeping {
public:
    using Clock = PeerSilence::Clock;

    explicit PeerKeeping(Clock::time_point start) : silence_(start) {}

    void ping_written(Clock::time_point now, std::uint64_t end) { silence_.ping_written(now, end); }
    // A look at the connection at `now`: what to do.
    PeerTurn look(Clock::time_point now, const TcpLook& t);
    bool quiet() const { return quiet_; }
    // The longest retransmission wait the socket should have as of the last
    // look, rounded so that it changes seldom.
    std::chrono::milliseconds retransmit_max() const { return retransmit_max_; }
    const PeerSilence& silence() const { return silence_; }

private:
    PeerSilence silence_;
    bool quiet_ = false;
    Clock::time_point quiet_since_{};
    // While quiet: the last look at which our bytes had waited
    // `kPeerUnreachedMin` unacknowledged; and when they moved again after it.
    std::optional<Clock::time_point> unreached_at_;
    std::optional<Clock::time_point> back_at_;
    std::chrono::milliseconds retransmit_max_{kPeerRetransmitMax};
};

}  // namespace morvik
