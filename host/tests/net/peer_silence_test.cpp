// The reckoning of a phone's silence, link by link, against the host's real
// bounds: a dropout whose end TCP's back-off delays, a link gone for good, a
// big frame crossing a slow link, a forwarder that acknowledges in the
// phone's place, a host too busy to read, an app that stopped reading.
#include <cmath>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "net/peer_alive.hpp"
#include "net/peer_silence.hpp"

using namespace morvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A connection looked at every `kPeerLookEvery`, as the watch does, with the
// host pinging every `kPeerPingEvery` while nothing holds the ping up.
struct Link {
    Clock::time_point t0 = Clock::now();
    Clock::time_point now = t0;
    PeerSilence silence{t0};
    Clock::time_point last_data = t0;
    std::uint64_t written = 0;  // bytes the host has written
    std::uint64_t acked = 0;    // of them, acknowledged
    bool unread = false;
    std::chrono::milliseconds longest{0};

    double at() const { return std::chrono::duration<double>(now - t0).count(); }
    Clock::time_point last_sent = t0;
    void ping() {
        written += 40;
        last_sent = now;
        silence.ping_written(now, written);
    }
    void step() {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        now += kPeerLookEvery;
        silence.look(now, TcpLook{.acked = acked,
                                  .outstanding = written - acked,
                                  .since_data = duration_cast<milliseconds>(now - last_data),
                                  .since_sent = duration_cast<milliseconds>(now - last_sent),
                                  .unread = unread});
        longest = std::max(longest, silence.silent_for());
    }
    // The phone's kernel takes all that was written, and the phone answers.
    void delivered_and_answered() {
        acked = written;
        last_data = now;
    }
};

// The host's pings and the phone's answers, with the link down from `down`
// to `up` (seconds; `up` < 0: for good). TCP brings what waited during the
// dropout at its next retransmission: with the kernel's own back-off from the
// first byte that got no answer (0.2 s, doubled at each try) or, capped, at
// most `kPeerRetransmitMax` apart.
std::chrono::milliseconds through_dropout(double down, double up, bool capped, double until = 40) {
    Link l;
    double waiting_since = -1, next_try = -1, gap = 0.2;
    double last_ping = -10;
    while (l.at() < until) {
        const double t = l.at();
        const bool link_up = t < down || (up >= 0 && t >= up);
        if (t - last_ping >= std::chrono::duration<double>(kPeerPingEvery).count()) {
            l.ping();
            last_ping = t;
        }
        if (l.written > l.acked) {
            if (waiting_since < 0) {
                waiting_since = t;
                next_try = t;
                gap = 0.2;
            }
            if (t >= next_try) {
                if (link_up) {
                    l.delivered_and_answered();
                    waiting_since = -1;
                } else {
                    next_try = t + gap;
                    gap = capped ? std::min(gap * 2, std::chrono::duration<double>(kPeerRetransmitMax).count()) : gap * 2;
                }
            }
        }
        l.step();
    }
    return l.longest;
}

}  // namespace

TEST(PeerSilence, ADropoutOfUpToFiveSecondsIsNeverTakenForAPhoneGone) {
    for (double length : {2.0, 4.0, 4.5, 5.0})
        for (double start : {10.0, 10.1, 10.3, 10.5, 10.7, 10.9})
            for (bool capped : {false, true}) {
                const auto longest = through_dropout(start, start + length, capped);
                EXPECT_LT(longest, kPeerSilenceMax)
                    << "a " << length << " s dropout at " << start << " s, retransmissions "
                    << (capped ? "capped" : "backing off") << ": silent for " << longest.count() << " ms";
            }
}

TEST(PeerSilence, ALinkGoneForGoodIsQuietWithinTenSeconds) {
    for (double start : {10.0, 10.3, 10.6, 10.9}) {
        Link l;
        double last_ping = -10;
        std::optional<double> quiet_at;
        while (l.at() < 30 && !quiet_at) {
            if (l.at() - last_ping >= 1.0) {
                l.ping();
                last_ping = l.at();
            }
            if (l.at() < start) l.delivered_and_answered();
            l.step();
            if (l.silence.silent_for() >= kPeerSilenceMax) quiet_at = l.at();
        }
        ASSERT_TRUE(quiet_at) << "never quiet";
        EXPECT_GE(*quiet_at - start, 8.0);
        EXPECT_LE(*quiet_at - start, 10.0) << "the link went at " << start << " s";
    }
}

// What moves the clock and what does not, link by link.
TEST(PeerSilence, SilenceIsBlamedOnlyWhereThePhoneIsTheOneToAnswer) {
    struct Case {
        const char* link;
        std::function<void(Link&)> each_look;  // what happens before each look
        bool quiet_after_a_minute;
    };
    const Case cases[] = {
        {"a big frame crossing a slow link, the ping queued behind it",
         [](Link& l) {
             if (l.written == 0) l.written = 962'000;  // the ping waits behind it, unwritten
             l.acked = std::min(l.written, l.acked + 4'000);
         },
         false},
        {"a forwarder that acknowledges at once, the phone gone behind it",
         [](Link& l) {
             if (l.at() - std::floor(l.at()) < 0.2) l.ping();
             l.acked = l.written;
         },
         true},
        {"a phone that answers every ping",
         [](Link& l) {
             if (l.at() - std::floor(l.at()) < 0.2) l.ping();
             l.delivered_and_answered();
         },
         false},
        {"a host too busy to read what the phone sent",
         [](Link& l) {
             if (l.at() - std::floor(l.at()) < 0.2) l.ping();
             l.acked = l.written;
             l.unread = true;
         },
         false},
        {"a host that pinged nothing for a minute (held up), nothing on the way", [](Link&) {}, false},
        {"an app that stopped reading: its window shut, our bytes wait",
         [](Link& l) {
             if (l.written == 0) l.written = 300'000;
         },
         true},
    };
    for (const Case& c : cases) {
        Link l;
        while (l.at() < 60) {
            c.each_look(l);
            l.step();
        }
        EXPECT_EQ(l.silence.silent_for() >= kPeerSilenceMax, c.quiet_after_a_minute)
            << c.link << ": silent for " << l.silence.silent_for().count() << " ms";
    }
}

// A ping behind a forwarder: the phone owes an answer from when the ping
// reached the other end, not from when the host last heard from it.
TEST(PeerSilence, AnUnansweredPingCountsFromItsArrival) {
    Link l;
    for (int i = 0; i < 40; ++i) l.step();  // 10 s of nothing owed
    EXPECT_EQ(l.silence.silent_for(), 0ms);
    l.ping();
    l.acked = l.written;
    l.step();
    for (int i = 0; i < 8; ++i) l.step();
    // It reached the other end after the look before the one that saw it.
    EXPECT_EQ(l.silence.silent_for(), 2250ms);
    l.last_data = l.now;  // the answer
    l.step();
    EXPECT_EQ(l.silence.silent_for(), 0ms);
}
