// What the watch does with a phone, against the host's real bounds: first
// the silence clock link by link (a slow link, a forwarder, a busy host, an
// app that stopped reading), then whole dropouts on a model of both ends' TCP.
// The host retransmits what waits on the wire at the pace the watch asks
// (0.2 s, doubled at each try, capped; or the kernel's own pace where the cap
// is refused), and a phone that sent something during the dropout retransmits
// it at the kernel's own pace (doubled up to two minutes), with everything it
// says later queued behind it.
#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "net/phone_watch.hpp"

using namespace morvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double secs(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

// A connection looked at every `kPeerLookEvery`, with the host pinging when
// a case says so.
struct Link {
    Clock::time_point t0 = Clock::now();
    Clock::time_point now = t0;
    SilenceClock silence{t0};
    Clock::time_point last_data = t0;
    Clock::time_point last_sent = t0;
    std::uint64_t written = 0;  // bytes the host has written
    std::uint64_t acked = 0;    // of them, acknowledged
    bool unread = false;

    double at() const { return std::chrono::duration<double>(now - t0).count(); }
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
    }
    void delivered_and_answered() {
        acked = written;
        last_data = now;
    }
};

// What moves the silence clock and what does not, link by link.
TEST(SilenceClock, SilenceIsBlamedOnlyWhereThePhoneIsTheOneToAnswer) {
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
TEST(SilenceClock, AnUnansweredPingCountsFromItsArrival) {
    Link l;
    for (int i = 0; i < 40; ++i) l.step();  // 10 s of nothing owed
    EXPECT_EQ(l.silence.silent_for(), 0ms);
    l.ping();
    l.acked = l.written;
    l.step();
    for (int i = 0; i < 8; ++i) l.step();
    // It reached the other end after the look before the one that saw it.
    EXPECT_EQ(l.silence.silent_for(), 2250ms);
    EXPECT_EQ(l.silence.mute_for(), 2250ms);
    l.last_data = l.now;  // the answer
    l.step();
    EXPECT_EQ(l.silence.silent_for(), 0ms);
}

// Bytes first seen waiting after the kernel already retransmitted them: the
// clock starts at their first send, not at the retransmission the kernel's
// own clock counts from.
TEST(SilenceClock, StuckCountsFromTheFirstSendNotTheLastRetransmission) {
    const Clock::time_point t0 = Clock::now();
    SilenceClock c(t0);
    c.look(t0, TcpLook{.base_rto = 200ms});
    // Sent 10 ms after that look, retransmitted 200 ms later; the next look
    // comes 240 ms after the first, 30 ms after the retransmission.
    c.look(t0 + 240ms, TcpLook{.outstanding = 40, .since_data = 5s, .since_sent = 30ms, .in_flight = 1, .retransmits = 1,
                               .base_rto = 200ms, .rto = 400ms});
    EXPECT_EQ(c.stuck_for(), 230ms);
}

struct Dropout {
    double down = 10;     // when the link goes (s)
    double length = 5;    // how long it carries nothing; < 0: for good
    double tap_at = -1;   // the phone sends a tap this long into the dropout; < 0: idle
    bool answers = true;  // the phone's app answers pings (false: only its kernel acknowledges)
    double base_rto = 0.2;
    bool capped = true;    // false: the kernel refuses the cap, and backs off at its own pace
    bool echo = false;     // the phone's address answers an echo request while its link carries
    bool holding = false;  // a finger stays down on the phone (until it goes quiet)
    double page = 0;       // bytes of a page written 2 s before the dropout
    double rate = 0;       // bytes a second the link carries; 0: at once
    double pong_late = 0;  // after the return, the phone's answers come this much later (lost and retried)
};

struct Outcome {
    std::optional<double> quiet;       // seconds after the link went
    std::optional<double> heard;       // seconds after the return
    std::optional<double> reset;       // seconds after the return
    std::optional<double> phone_data;  // the phone's own queued data arrived, seconds after the return
};

Outcome run(const Dropout& d, double until = 200) {
    const Clock::time_point t0 = Clock::now();
    PhoneWatch watch(t0, d.capped);
    auto ms = [](double s) { return std::chrono::milliseconds(std::llround(s * 1000)); };
    const double up = d.length < 0 ? 1e9 : d.down + d.length;
    auto carries = [&](double t) { return t < d.down || t >= up; };

    std::uint64_t written = 0, acked = 0;
    double last_data = 0, last_sent = 0;
    std::deque<std::uint64_t> pings;  // ends of the pings not yet delivered
    int pongs_due = 0;
    double pong_at = -1;
    // The host's bytes lost on the wire, retried at `next_try`.
    bool lost = false;
    double next_try = 0, gap = d.base_rto;
    std::uint32_t retransmits = 0;
    // The phone's tap, lost on the wire, retried at its own pace; what the
    // phone says meanwhile waits behind it.
    bool tap_waits = false, tapped = false, paged = false;
    double phone_try = 0, phone_gap = 0.2;
    double next_look = 0.25, next_ping = 0.25, next_echo = 0;
    Outcome out;

    auto deliver = [&](double dt) {
        const auto can = d.rate > 0 ? static_cast<std::uint64_t>(d.rate * dt) : written - acked;
        acked += std::min(written - acked, can);
    };
    for (long step = 0; step < static_cast<long>(until * 100) && !out.reset; ++step) {
        const double t = step / 100.0;
        if (!paged && d.page > 0 && t >= d.down - 2) {
            paged = true;
            written += static_cast<std::uint64_t>(d.page);
        }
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
                pongs_due = 0;
                if (!out.phone_data) out.phone_data = t - up;
            } else {
                phone_try = t + phone_gap;
                phone_gap = std::min(phone_gap * 2, 120.0);
            }
        }
        if (written > acked) {
            if (!lost) {
                if (carries(t)) {
                    deliver(0.01);
                    last_sent = t;
                } else {
                    // Sent when it was written, and lost.
                    lost = true;
                    gap = d.base_rto;
                    retransmits = 0;
                    next_try = last_sent + gap;
                }
            } else if (t >= next_try) {
                last_sent = t;
                if (carries(t)) {
                    lost = false;
                    retransmits = 0;
                    deliver(0.01);
                } else {
                    ++retransmits;
                    const double cap = d.capped ? secs(watch.retransmit_max()) : 120.0;
                    gap = std::min(gap * 2, cap);
                    next_try = t + gap;
                }
            }
        }
        while (!pings.empty() && pings.front() <= acked) {
            pings.pop_front();
            if (d.answers) ++pongs_due;
        }
        if (pongs_due > 0 && !tap_waits && carries(t)) {
            if (pong_at < 0) pong_at = t >= up ? t + d.pong_late : t;
            if (t >= pong_at) {
                last_data = t;
                pongs_due = 0;
                pong_at = -1;
            }
        }
        if (d.echo && watch.echoing() && carries(t) && t >= next_echo) {
            next_echo = t + secs(kPeerEchoEvery);
            watch.echo_answered(t0 + ms(t));
        }
        if (t >= next_look - 1e-9) {
            next_look = t + secs(watch.deciding() ? kPeerLookDeciding : kPeerLookEvery);
            TcpLook look;
            look.acked = acked;
            look.outstanding = written - acked;
            look.since_data = ms(t - last_data);
            look.since_sent = ms(t - last_sent);
            look.in_flight = lost ? 1 : 0;
            look.retransmits = retransmits;
            look.base_rto = ms(d.base_rto);
            look.rto = ms(lost ? gap : d.base_rto);
            const WatchStep s = watch.look(t0 + ms(t), look, d.holding && !watch.quiet());
            if (s == WatchStep::go_quiet && !out.quiet) out.quiet = t - d.down;
            if (s == WatchStep::serve_again && !out.heard) out.heard = t - up;
            if (s == WatchStep::reset) out.reset = t - up;
            if (t >= next_ping - 1e-9) {
                next_ping += 1.0;
                written += 40;
                last_sent = t;
                pings.push_back(written);
                watch.ping_written(t0 + ms(t), written);
            }
        }
    }
    return out;
}

constexpr double kDowns[] = {10.0, 10.12, 10.3, 10.49, 10.6, 10.77, 10.9, 10.99};

}  // namespace

// An idle phone whose link drops for up to 8 s, at every phase of the
// host's pings: heard back before it is taken for gone, and never reset.
// Left to the kernel's own back-off, a dropout of 8 s would be heard only
// some 12.6 s after the phone's first unanswered byte.
TEST(PhoneWatch, AnIdlePhoneThroughADropoutOfUpToEightSecondsKeepsWhatItHolds) {
    for (double length : {2.0, 5.0, 7.0, 8.0})
        for (double down : kDowns) {
            const Outcome o = run(Dropout{.down = down, .length = length}, 40);
            EXPECT_FALSE(o.quiet) << "a " << length << " s dropout at " << down << " s: quiet after " << *o.quiet
                                  << " s";
            EXPECT_FALSE(o.reset) << "a " << length << " s dropout at " << down << " s";
        }
    const Outcome kernel_paced = run(Dropout{.down = 10.3, .length = 8, .capped = false}, 40);
    EXPECT_TRUE(kernel_paced.quiet) << "the model no longer shows why the cap is there";
}

// A phone gone for good goes quiet within 10 s of its link going, and no
// sooner than a dropout the watch rides out.
TEST(PhoneWatch, APhoneGoneForGoodGoesQuietWithinTenSeconds) {
    for (double down : kDowns)
        for (bool capped : {true, false}) {
            const Outcome o = run(Dropout{.down = down, .length = -1, .capped = capped, .echo = !capped}, 40);
            ASSERT_TRUE(o.quiet) << "never quiet";
            EXPECT_GE(*o.quiet, 8.0);
            EXPECT_LE(*o.quiet, 10.0) << "the link went at " << down << " s, capped " << capped;
            EXPECT_FALSE(o.reset);
        }
}

// Back from a dropout: an idle phone answers and is served on its
// connection; one whose own data waits on its back-off cannot answer and is
// reset within 2 s of its link's return (a second for the host's next try,
// 0.75 s for the answer), unless its data arrives first.
// Never on acknowledgements alone.
TEST(PhoneWatch, APhoneBackFromADropoutIsServedOrResetWithinTwoSecondsOfItsReturn) {
    for (double length : {3.0, 5.0, 8.0, 12.0, 20.0, 30.0, 60.0, 120.0})
        for (double down : {10.0, 10.3, 10.6, 10.9}) {
            const Outcome idle = run(Dropout{.down = down, .length = length});
            EXPECT_FALSE(idle.reset) << "an idle phone back after " << length << " s";
            if (length > 9) {
                ASSERT_TRUE(idle.heard) << "an idle phone back after " << length << " s was not served";
                EXPECT_LE(*idle.heard, 1.5) << length << " s";
            }

            for (double tap_at : {0.0, 1.5}) {
                const Outcome tapped = run(Dropout{.down = down, .length = length, .tap_at = tap_at});
                ASSERT_TRUE(tapped.reset || tapped.phone_data) << "a phone back after " << length << " s left waiting";
                if (tapped.reset) {
                    EXPECT_LE(*tapped.reset, 1.9) << length << " s";
                    EXPECT_GE(*tapped.reset, secs(kPeerAnswerWithin)) << length << " s";
                    EXPECT_FALSE(tapped.phone_data && *tapped.phone_data < *tapped.reset)
                        << "reset after it had spoken, " << length << " s";
                } else {
                    EXPECT_LE(*tapped.phone_data, 2.0) << length << " s: its data came late and was waited for";
                }
                if (tapped.heard) {
                    EXPECT_GE(*tapped.heard, *tapped.phone_data) << "taken as back before it spoke";
                }
            }
        }
}

// A finger still down: the phone is not reset while it holds (that would let
// go of the hold); through a dropout of up to 8 s its own data comes before
// it would go quiet. Once quiet (the hold let go), it is reset as any other.
TEST(PhoneWatch, APhoneWithAFingerDownIsNotResetBeforeItGoesQuiet) {
    for (double length : {5.0, 8.0})
        for (double down : {10.0, 10.3, 10.6, 10.9}) {
            const Outcome o = run(Dropout{.down = down, .length = length, .tap_at = 0.5, .holding = true});
            EXPECT_FALSE(o.reset) << length << " s at " << down;
            EXPECT_FALSE(o.quiet) << length << " s at " << down;
        }
    const Outcome long_one = run(Dropout{.down = 10.3, .length = 60, .tap_at = 1.5, .holding = true});
    ASSERT_TRUE(long_one.quiet);
    ASSERT_TRUE(long_one.reset);
    EXPECT_LE(*long_one.reset, 1.9);
}

// A page of pictures crossing a 1 Mbit/s link, a 10 s dropout 2 s into it:
// the pings wait behind the page, so nothing is owed until it is through,
// and the phone, which can answer, keeps its connection.
TEST(PhoneWatch, APhoneStillTakingABigPageIsNotReset) {
    for (double down : {10.0, 10.3, 10.6, 10.9}) {
        const Outcome o = run(Dropout{.down = down, .length = 10, .page = 980'000, .rate = 125'000}, 60);
        EXPECT_FALSE(o.reset) << "the link went at " << down << " s";
    }
}

// A lossy link after the return: the phone's answer lost twice comes 0.6 s
// late (its retries fall 0.2 and 0.6 s after it), still in time.
TEST(PhoneWatch, AnAnswerLostTwiceAfterTheReturnIsWaitedFor) {
    for (double length : {5.0, 12.0, 30.0})
        for (double down : {10.0, 10.3, 10.6, 10.9}) {
            const Outcome o = run(Dropout{.down = down, .length = length, .pong_late = 0.6}, 60);
            EXPECT_FALSE(o.reset) << length << " s at " << down;
        }
}

// Where the kernel refuses the cap, the host's own tries fall tens of seconds
// apart after a long dropout. With an echo answered, the return is seen
// within a second and a connection that could not carry before its next try
// is reset; without, a return seen late is not acted on and what the phone
// queued runs when TCP brings it.
TEST(PhoneWatch, WithoutTheCapAnEchoFindsTheReturn) {
    for (double length : {12.0, 20.0, 60.0})
        for (double tap_at : {-1.0, 1.5}) {
            const Outcome echoed = run(Dropout{.down = 10.3, .length = length, .tap_at = tap_at, .capped = false,
                                               .echo = true});
            ASSERT_TRUE(echoed.reset || (echoed.heard && *echoed.heard <= 1.5)) << length << " s";
            if (echoed.reset) {
                EXPECT_LE(*echoed.reset, 1.0) << length << " s";
            }

            const Outcome blind = run(Dropout{.down = 10.3, .length = length, .tap_at = tap_at, .capped = false});
            EXPECT_FALSE(blind.reset) << length << " s: reset on a return seen late";
            EXPECT_TRUE(blind.heard) << length << " s: never served again";
        }
}

// An app that does not answer while its kernel acknowledges everything (in
// the background) goes quiet but keeps its connection, and is served once
// it answers again.
TEST(PhoneWatch, AnAppThatDoesNotAnswerIsKeptQuiet) {
    const Clock::time_point t0 = Clock::now();
    PhoneWatch watch(t0, true);
    std::uint64_t written = 0;
    std::optional<double> quiet;
    for (int i = 1; i <= 4 * 120; ++i) {
        const Clock::time_point now = t0 + i * kPeerLookEvery;
        const WatchStep s =
            watch.look(now, TcpLook{.acked = written, .since_data = i * kPeerLookEvery, .base_rto = 200ms}, false);
        EXPECT_NE(s, WatchStep::reset) << "reset after " << i / 4.0 << " s";
        EXPECT_NE(s, WatchStep::close);
        if (s == WatchStep::go_quiet) quiet = i / 4.0;
        if (i % 4 == 0) {
            written += 40;
            watch.ping_written(now, written);
        }
    }
    ASSERT_TRUE(quiet);
    EXPECT_LE(*quiet, 10.0);
    const Clock::time_point later = t0 + 121s;
    EXPECT_EQ(watch.look(later, TcpLook{.acked = written, .base_rto = 200ms}, false), WatchStep::serve_again);
    EXPECT_FALSE(watch.quiet());
}

// How far apart the kernel may retransmit: a second on a quick link, twice
// the round trip's own timeout on a slow one, and the kernel's own pace
// while it probes (the PC cannot send, or the phone's window is shut), whose
// tries are counted and would otherwise run out in 15 s.
TEST(PhoneWatch, TheRetransmissionCapFollowsTheLink) {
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
        PhoneWatch watch(Clock::now(), true);
        watch.look(Clock::now(), c.look, false);
        EXPECT_EQ(watch.retransmit_max(), c.cap) << c.link;
    }
}
