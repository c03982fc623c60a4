#pragma once
// Taps a user makes on a phone after its link's return, on an app that
// connects again at once whenever its connection ends (and, asked, sends
// again what got no answer): when each was made, and when its result came.
// For the tests of phones back from a dropout or from the PC's own link down.
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/phone_network_host.hpp"

namespace morvik::test {

// Seconds from `t` to now.
inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct TapsAfterReturn {
    using Clock = std::chrono::steady_clock;

    Clock::time_point back;
    std::map<int, Clock::time_point> made;
    std::map<int, double> answered;  // ts -> seconds from when it was made, or from the return if later
    int reconnects = 0;
    // The app also does what a phone app should after a reconnect: it
    // registers with the token of its last "registered" answer and sends
    // again the taps of the last 10 s that got no answer.
    bool resend = false;
    Json token;

    // A new connection showing the main page, as the app makes it.
    std::optional<PhoneLink> connect(PhoneNetworkHost& rig, const PhoneCert& cert) {
        std::string why;
        if (!resend) return rig.phone_on_page(cert, why);
        const Json extra = token.is_string() ? Json{{"resume", token}} : Json::object();
        std::optional<PhoneRegistered> r = rig.phone_registered(cert, extra, why);
        if (!r) return std::nullopt;
        token = r->registered.value("resume", Json());
        r->link.send(Json{{"t", "view"}, {"page_id", "main"}});
        if (!r->link.next_of("snapshot")) return std::nullopt;
        for (const auto& [ts, at] : made)
            if (!answered.count(ts) && Clock::now() - at <= std::chrono::seconds(10)) {
                r->link.send(Json{{"t", "down"}, {"c", "add"}, {"ts", ts}});
                r->link.send(Json{{"t", "up"}, {"c", "add"}, {"ts", ts}});
            }
        return r->link;
    }

    // Reads what came on `phone`.
    void read(PhoneLink& phone) {
        while (std::optional<Json> f = phone.receive(std::chrono::milliseconds(0))) {
            if (!f->is_object() || f->value("t", "") != "result" || f->value("c", "") != "add") continue;
            const Json ts = f->value("ts", Json());
            if (!ts.is_number_integer() || !made.count(ts.get<int>()) || answered.count(ts.get<int>())) continue;
            answered[ts.get<int>()] = seconds_since(std::max(made[ts.get<int>()], back));
        }
    }
    // Taps once a second from 0.5 s after the return for `length`, then
    // reads the answers for 3 s more.
    void run(PhoneNetworkHost& rig, const PhoneCert& cert, std::optional<PhoneLink>& phone, double length) {
        int ts = 100;
        auto next_tap = back + std::chrono::milliseconds(500);
        while (seconds_since(back) < length + 3.0) {
            if (phone && phone->closed(std::chrono::milliseconds(0))) phone.reset();
            if (!phone) {
                phone = connect(rig, cert);
                if (phone) ++reconnects;
            }
            if (phone && Clock::now() >= next_tap && seconds_since(back) < length) {
                ++ts;
                made[ts] = Clock::now();
                phone->send(Json{{"t", "down"}, {"c", "add"}, {"ts", ts}});
                phone->send(Json{{"t", "up"}, {"c", "add"}, {"ts", ts}});
                next_tap += std::chrono::seconds(1);
            }
            if (phone) read(*phone);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Every tap made from `from` seconds after the return was answered within
    // `within` of when it was made (or of the return).
    void expect_answered(double from, double within) const {
        for (const auto& [ts, at] : made) {
            const double when = std::chrono::duration<double>(at - back).count();
            if (when < from) continue;
            auto a = answered.find(ts);
            EXPECT_TRUE(a != answered.end()) << "the tap made " << when << " s after the return was lost";
            if (a != answered.end()) {
                EXPECT_LE(a->second, within) << "the tap made " << when << " s after the return";
            }
        }
    }
    std::string told() const {
        std::string out;
        for (const auto& [ts, at] : made) {
            auto a = answered.find(ts);
            out += fmt_tap(std::chrono::duration<double>(at - back).count(),
                           a == answered.end() ? -1 : a->second);
        }
        return out;
    }
    static std::string fmt_tap(double made_at, double after) {
        char line[96];
        if (after < 0)
            std::snprintf(line, sizeof line, " [%.1f s: lost]", made_at);
        else
            std::snprintf(line, sizeof line, " [%.1f s: %.2f s]", made_at, after);
        return line;
    }
};

}  // namespace morvik::test
