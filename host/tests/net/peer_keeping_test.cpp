// What the watch does with a phone through a Wi-Fi dropout, against the
// host's real bounds, on a model of both ends' TCP: the host retransmits
// what waits on the wire at the pace `PeerKeeping` asks (0.2 s, doubled at
// each try, capped), and a phone that sent something during the dropout
// retransmits it at the kernel's own pace (doubled up to two minutes), with
// everything it says later queued behind it.
#include <algorithm>
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "net/peer_keeping.hpp"

using namespace morvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double secs(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

struct Dropout {
    double down = 10;     // when the link goes (s)
    double length = 5;    // how long it carries nothing; < 0: for good
    double tap_at = -1;   // the phone sends a tap this long into the dropout; < 0: idle
    bool answers = true;  // the phone's app answers pings (false: only its kernel acknowledges)
    double base_rto = 0.2;
    bool capped = true;  // false: the kernel's own back-off, as without the watch's cap
};

struct Outcome {
    std::optional<double> quiet;  // seconds after the link went
    std::optional<double> heard;  // seconds after the return
    std::optional<double> reset;  // seconds after the return
    std::optional<double> phone_data;  // the phone's own data arrived, seconds after the return
};

Outcome run(const Dropout& d, double until = 200) {
    constexpr double kStep = 0.01;
    const Clock::time_point t0 = Clock::now();
    PeerKeeping keep(t0);
    // Whole milliseconds, so that sums of steps land on the looks exactly.
    auto ms = [](double s) { return std::chrono::milliseconds(std::llround(s * 1000)); };
    auto at = [&](double s) { return t0 + ms(s); };
    const double up = d.length < 0 ? 1e9 : d.down + d.length;
    auto carries = [&](double t) { return t < d.down || t >= up; };

    std::uint64_t written = 0, acked = 0;
    double last_data = 0, last_sent = 0;
    // The host's bytes lost on the wire, retried at `next_try`.
    bool lost = false;
    double next_try = 0, gap = d.base_rto;
    // The phone's tap, lost on the wire, retried at its own pace; what the
    // phone says meanwhile waits behind it.
    bool tap_waits = false, tapped = false;
    double phone_try = 0, phone_gap = 0.2;
    bool pong_owed = false;
    double next_look = 0.25, next_ping = 0.25;
    Outcome out;

    auto deliver = [&](double t) {
        acked = written;
        if (d.answers) pong_owed = true;
        if (pong_owed && !tap_waits) {
            last_data = t;
            pong_owed = false;
        }
    };
    for (double t = 0; t < until && !out.reset; t += kStep) {
        if (!tapped && d.tap_at >= 0 && t >= d.down + d.tap_at) {
            tapped = true;
            tap_waits = true;
            phone_try = t + 0.2;
            phone_gap = 0.4;
        }
        if (tap_waits && t >= phone_try) {
            if (carries(t)) {
                tap_waits = false;
                last_data = t;
                pong_owed = false;
                if (!out.phone_data) out.phone_data = t - up;
            } else {
                phone_try = t + phone_gap;
                phone_gap = std::min(phone_gap * 2, 120.0);
            }
        }
        if (written > acked) {
            if (!lost) {
                if (carries(t)) {
                    deliver(t);
                } else {
                    lost = true;
                    gap = d.base_rto;
                    next_try = t + gap;
                }
            } else if (t >= next_try) {
                if (carries(t)) {
                    lost = false;
                    deliver(t);
                } else {
                    const double cap = d.capped ? secs(keep.retransmit_max()) : 120.0;
                    gap = std::min(gap * 2, cap);
                    next_try = t + gap;
                }
            }
        }
        if (t >= next_look - 1e-9) {
            next_look += 0.25;
            TcpLook look;
            look.acked = acked;
            look.outstanding = written - acked;
            look.since_data = ms(t - last_data);
            look.since_sent = ms(t - last_sent);
            look.in_flight = lost ? 1 : 0;
            look.base_rto = std::chrono::milliseconds(static_cast<long>(d.base_rto * 1000));
            const PeerTurn turn = keep.look(at(t), look);
            if (turn == PeerTurn::quiet && !out.quiet) out.quiet = t - d.down;
            if (turn == PeerTurn::heard && !out.heard) out.heard = t - up;
            if (turn == PeerTurn::reset) out.reset = t - up;
            if (t >= next_ping - 1e-9) {
                next_ping += 1.0;
                written += 40;
                last_sent = t;
                keep.ping_written(at(t), written);
            }
        }
    }
    return out;
}

}  // namespace

// An idle phone whose link drops for up to 8 s, at every phase of the
// host's pings: heard back before it is taken for gone, and never reset.
// Left to the kernel's own back-off, a dropout of 8 s would be heard only
// some 12.6 s after the phone's first unanswered byte.
TEST(PeerKeeping, AnIdlePhoneThroughADropoutOfUpToEightSecondsKeepsWhatItHolds) {
    for (double length : {2.0, 5.0, 7.0, 8.0})
        for (double down : {10.0, 10.12, 10.3, 10.49, 10.6, 10.77, 10.9, 10.99}) {
            const Outcome o = run(Dropout{.down = down, .length = length}, 40);
            EXPECT_FALSE(o.quiet) << "a " << length << " s dropout at " << down << " s: quiet after " << *o.quiet
                                  << " s";
            EXPECT_FALSE(o.reset);
        }
    const Outcome kernel_paced = run(Dropout{.down = 10.3, .length = 8, .capped = false}, 40);
    EXPECT_TRUE(kernel_paced.quiet) << "the model no longer shows why the cap is there";
}

// A phone gone for good goes quiet within 10 s of its link going, and no
// sooner than a dropout the watch rides out.
TEST(PeerKeeping, APhoneGoneForGoodGoesQuietWithinTenSeconds) {
    for (double down : {10.0, 10.12, 10.3, 10.49, 10.6, 10.77, 10.9, 10.99}) {
        const Outcome o = run(Dropout{.down = down, .length = -1}, 40);
        ASSERT_TRUE(o.quiet) << "never quiet";
        EXPECT_GE(*o.quiet, 8.0);
        EXPECT_LE(*o.quiet, 10.0) << "the link went at " << down << " s";
    }
}

// Back after a long dropout: an idle phone answers the host's first
// retransmission and is served on its connection; one that sent a tap
// during the dropout cannot answer (its tap waits on its own back-off, up to
// two minutes), so it is reset a few seconds after its link's return, unless
// its tap arrives first. Either way within 10 s of the return, and it is
// never taken as back on the strength of acknowledgements alone.
TEST(PeerKeeping, APhoneBackFromALongDropoutIsServedOrResetWithinSecondsOfItsReturn) {
    for (double length : {12.0, 20.0, 30.0, 60.0, 120.0})
        for (double down : {10.0, 10.3, 10.6, 10.9}) {
            const Outcome idle = run(Dropout{.down = down, .length = length});
            ASSERT_TRUE(idle.quiet) << length << " s";
            ASSERT_TRUE(idle.heard) << "an idle phone back after " << length << " s was not served";
            EXPECT_LE(*idle.heard, 1.5) << length << " s";
            EXPECT_FALSE(idle.reset) << length << " s";

            const Outcome tapped = run(Dropout{.down = down, .length = length, .tap_at = 1.5});
            ASSERT_TRUE(tapped.quiet);
            ASSERT_TRUE(tapped.reset || tapped.heard) << "a phone back after " << length << " s left waiting";
            if (tapped.heard) {
                ASSERT_TRUE(tapped.phone_data);
                EXPECT_GE(*tapped.heard, *tapped.phone_data) << "taken as back before it said anything";
                EXPECT_LE(*tapped.heard, 10.0);
            } else {
                EXPECT_LE(*tapped.reset, secs(kPeerBackToSpeak) + 1.5) << length << " s";
                EXPECT_GE(*tapped.reset, secs(kPeerBackToSpeak)) << length << " s";
            }
        }
}

// An app that does not answer while its kernel acknowledges everything (in
// the background) goes quiet but keeps its connection, and is served once
// it answers again.
TEST(PeerKeeping, AnAppThatDoesNotAnswerIsKeptQuiet) {
    const Clock::time_point t0 = Clock::now();
    PeerKeeping keep(t0);
    std::uint64_t written = 0;
    std::optional<double> quiet;
    for (int i = 1; i <= 4 * 120; ++i) {
        const Clock::time_point now = t0 + i * kPeerLookEvery;
        const PeerTurn turn = keep.look(now, TcpLook{.acked = written,
                                                     .since_data = i * kPeerLookEvery,
                                                     .base_rto = 200ms});
        EXPECT_NE(turn, PeerTurn::reset) << "reset after " << i / 4.0 << " s";
        EXPECT_NE(turn, PeerTurn::end);
        if (turn == PeerTurn::quiet) quiet = i / 4.0;
        if (i % 4 == 0) {
            written += 40;
            keep.ping_written(now, written);
        }
    }
    ASSERT_TRUE(quiet);
    EXPECT_LE(*quiet, 10.0);
    const Clock::time_point later = t0 + 121s;
    EXPECT_EQ(keep.look(later, TcpLook{.acked = written, .base_rto = 200ms}), PeerTurn::heard);
    EXPECT_FALSE(keep.quiet());
}

// How far apart the kernel may retransmit: a second on a quick link, twice
// the round trip's own timeout on a slow one, and the kernel's own pace
// while it probes (the PC cannot send, or the phone's window is shut), whose
// tries are counted and would otherwise run out in 15 s.
TEST(PeerKeeping, TheRetransmissionCapFollowsTheLink) {
    struct Case {
        const char* link;
        TcpLook look;
        std::chrono::milliseconds cap;
    };
    const Case cases[] = {
        {"a quick link", TcpLook{.base_rto = 204ms}, kPeerRetransmitMax},
        {"a link with a 600 ms round trip", TcpLook{.base_rto = 1400ms}, 3000ms},
        {"a round trip that wavers a little", TcpLook{.base_rto = 1310ms}, 2750ms},
        {"a dropout, bytes on the wire", TcpLook{.outstanding = 80, .in_flight = 1, .probes = 0, .base_rto = 204ms},
         kPeerRetransmitMax},
        {"the PC cannot send", TcpLook{.outstanding = 80, .in_flight = 0, .probes = 2, .base_rto = 204ms},
         kPeerProbeMax},
    };
    for (const Case& c : cases) {
        PeerKeeping keep(Clock::now());
        keep.look(Clock::now(), c.look);
        EXPECT_EQ(keep.retransmit_max(), c.cap) << c.link;
    }
}
