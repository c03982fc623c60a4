// phone_gone_load: phones on Wi-Fi, on the real host: links that drop for a
// while, go for good, are slow, or come back with another address. The
// driver runs itself again inside a network namespace of its own, with the
// phones in a second one behind a veth pair (`PhoneNetwork`) and an X display
// of its own for the keys. A link "drops" when both ends drop every packet
// (iptables), as behind a wall; "slow" is tc's token bucket on the PC's side.
//
//   phone_gone_load [--phones N] [--background S] [--longest S] [--bin PATH]
//                   [--dropouts] [--gone] [--slow] [--came-back] [--forwarded]
//                   [--quiet-app] [--returns] [--pc-down] [--idle N]
//                   (none of these: all but the last three)
//
// Prints one JSON line:
// - "dropouts": a paired phone over TLS with a finger on a "Hold keys" tile
//   (key a) and a tap every 500 ms, through a dropout of 2, 4, 5, 7, 12, 30
//   and 60 s (up to --longest): how often its connection was cut (the phone
//   connects again at once when its link is back, as an app does), the taps
//   sent and lost, whether the key went up under the finger, and the seconds
//   from the link's return to the phone's first frame.
// - "paired" and "rig" (a paired phone over TLS, a phone through the phone
//   rig), each with "link_down" (the phone's link gone for good) beside
//   "reset" (the phone's connection closed, as when its app is killed): with
//   fingers on a "Hold keys" tile (key a), an ordinary hold tile and a safety
//   hold tile, and a Bench save waiting on them, the milliseconds from the
//   cause to the key going up, to the safety tile's hold_release, and to the
//   save reaching the deck window; and whether the ordinary tile ran its
//   hold_release list.
// - "slow": pages of twelve photos over slow links (1 Mbit/s and 960 KB;
//   four phones at once on 4 Mbit/s, twice; 256 kbit/s and 100 KB): per
//   visit the seconds to the whole page, and the visits cut (the phone's
//   connection ended, or its tap 10 s later went unanswered).
// - "came_back": N paired phones, each with a finger on the "Hold keys"
//   tile, whose link goes down and comes back with another address at once,
//   each connecting again: the host's sessions of the old address still
//   open 10 s after they were all back, when the last of them went, and
//   whether the key is still down (something of the old sessions still
//   held).
// - "forwarded": a paired phone that reaches the host through a forwarder
//   on the PC (a port proxy, which acknowledges in the phone's place), with
//   a finger on the "Hold keys" tile, gone for good: the milliseconds to the
//   key going up.
// - "returns_holding" (--returns): fingers on a "Hold keys" and a safety tile,
//   the phone idle, a dropout of 2, 5, 7, 8, 9, 12, 20, 30, 60 and 120 s (up to
//   --longest; through the rig too at 8 and 30 s), the fingers kept 3 s after
//   the return: the seconds after the link went at which the key went up and
//   the safety tile was released under the finger (-1: never), and whether
//   the connection was cut.
// - "returns_tapping" (--returns): a tap 1.5 s into the same dropouts (a
//   counter of its own), then a tap every second for 15 s after the return,
//   the app connecting again at once when its connection ends: cuts, the
//   seconds from the return to the first frame and to the first answer of a
//   tap made after it, when the tap made during the dropout ran (-1: not
//   within 60 s), and page.main.shown across the return.
// - "pc_down" (--pc-down): the PC's own link down 30, 60 and 120 s (DROP both
//   ways on the PC), the phone idle: whether it kept its connection, and the
//   seconds to the answer of a tap made at the PC's return.
// - "idle" (--idle N): the host's CPU over 30 s with N idle paired phones.
// - "dnat": the same through the kernel's port forwarding (DNAT).
// - "background": a paired phone that reads nothing for S seconds (60): the
//   frames it then reads, whether its connection had ended, and the
//   milliseconds from its new connection to its page's snapshot.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include "core/json.hpp"
#include "load_driver.hpp"
#include "support/desktop_session.hpp"
#include "support/net_namespace.hpp"
#include "support/phone_network_host.hpp"
#include "support/xvfb_server.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status
#undef Bool
#undef None

using namespace morvik;
using namespace morvik::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kInside = "MORVIK_PHONE_GONE_LOAD_INSIDE";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

bool key_a_down(Display* d) { return key_held(d, XK_a); }

PhoneLink phone_or_die(PhoneNetworkHost& h, const PhoneCert& cert) {
    std::string why;
    auto link = h.phone_on_page(cert, why);
    if (!link) load::die("a phone was not served: " + why + "\n" + h.host().err());
    return *link;
}

// Fingers on the three tiles and a save waiting on them; then `cause`.
Json let_go_after(bool rig, bool link_down, const std::string& display, Display* d) {
    const PhoneCert cert = phone_cert_new();
    PhoneNetworkHost h(rig, display, {cert});
    if (!h.missing().empty()) load::die(h.missing());
    std::optional<PhoneLink> phone = phone_or_die(h, cert);
    phone->send(Json{{"t", "down"}, {"c", "hk"}, {"ts", 1}});
    phone->send(Json{{"t", "down"}, {"c", "h"}, {"ts", 2}});
    phone->send(Json{{"t", "down"}, {"c", "hs"}, {"ts", 3}});
    if (!phone->next_of("result", "hs")) load::die("the safety tile's hold did not fire");
    for (auto end = Clock::now() + std::chrono::seconds(5); !key_a_down(d) && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!key_a_down(d)) load::die("the key did not go down");
    Json saved = h.save("After");
    if (saved.value("waiting", false) != true) load::die("the save did not wait: " + saved.dump());

    const auto t0 = Clock::now();
    if (link_down)
        h.net().blip(true);
    else
        phone.reset();
    double key_up = -1, released = -1, save_out = -1;
    while ((key_up < 0 || released < 0 || save_out < 0) && Clock::now() < t0 + std::chrono::seconds(120)) {
        if (key_up < 0 && !key_a_down(d)) key_up = ms_since(t0);
        if (released < 0 && h.host().err().find("link lost mid-hold: releasing 'hs'") != std::string::npos)
            released = ms_since(t0);
        if (save_out < 0 && h.window_shows("After", std::chrono::milliseconds(1))) save_out = ms_since(t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Json{{"key_up_ms", key_up},
                {"safety_hold_release_ms", released},
                {"save_on_deck_window_ms", save_out},
                {"ordinary_hold_release_ran", !h.var("h_let_go").empty()}};
}

Json came_back(int n, const std::string& display, Display* d) {
    std::vector<PhoneCert> certs;
    for (int i = 0; i < n; ++i) certs.push_back(phone_cert_new());
    PhoneNetworkHost h(false, display, certs);
    if (!h.missing().empty()) load::die(h.missing());
    std::vector<PhoneLink> before;
    for (const auto& c : certs) before.push_back(phone_or_die(h, c));
    for (auto& phone : before) phone.send(Json{{"t", "down"}, {"c", "hk"}, {"ts", 1}});
    for (auto end = Clock::now() + std::chrono::seconds(5); !key_a_down(d) && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!key_a_down(d)) load::die("the key did not go down");
    const auto t0 = Clock::now();
    h.net().link_down();
    h.net().link_up("10.78.0.3");
    std::vector<PhoneLink> after;
    for (const auto& c : certs) after.push_back(phone_or_die(h, c));
    const auto back = Clock::now();
    double last_gone = -1;
    while (Clock::now() < back + std::chrono::seconds(10)) {
        if (last_gone < 0 && h.phone_connections("10.78.0.2/32") == 0) last_gone = ms_since(t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Json{{"phones", n},
                {"back_after_ms", std::chrono::duration<double, std::milli>(back - t0).count()},
                {"old_sessions_open_10s_after", h.phone_connections("10.78.0.2/32")},
                {"new_sessions_open", h.phone_connections("10.78.0.3/32")},
                {"last_old_session_gone_ms", last_gone},
                {"key_still_down_10s_after", key_a_down(d)}};
}

Json background(int seconds, const std::string& display) {
    const PhoneCert cert = phone_cert_new();
    PhoneNetworkHost h(false, display, {cert});
    if (!h.missing().empty()) load::die(h.missing());
    PhoneLink phone = phone_or_die(h, cert);
    phone.pause(true);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    phone.pause(false);
    int frames = 0;
    while (phone.receive(std::chrono::milliseconds(500))) ++frames;
    const bool ended = phone.closed(std::chrono::seconds(1));
    const auto t0 = Clock::now();
    PhoneLink again = phone_or_die(h, cert);
    return Json{{"seconds", seconds},
                {"frames_read_after", frames},
                {"connection_had_ended", ended},
                {"reconnect_to_snapshot_ms", ms_since(t0)},
                {"host_let_go", h.host().err().find("its link is taken as gone") != std::string::npos ||
                                    h.host().err().find("has not answered") != std::string::npos}};
}

// A finger on the "Hold keys" tile and a tap every 500 ms through a dropout
// of `seconds`, 2 s in.
Json dropout(int seconds, const std::string& display, Display* d) {
    const PhoneCert cert = phone_cert_new();
    PhoneNetworkHost h(false, display, {cert});
    if (!h.missing().empty()) load::die(h.missing());
    std::optional<PhoneLink> phone = phone_or_die(h, cert);
    phone->send(Json{{"t", "down"}, {"c", "hk"}, {"ts", 1}});
    if (!phone->next_of("result", "hk")) load::die("the hold did not run");
    for (auto end = Clock::now() + std::chrono::seconds(5); !key_a_down(d) && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!key_a_down(d)) load::die("the key did not go down");

    const double down_at = 2, back_at = 2.0 + seconds;
    const auto t0 = Clock::now();
    auto at = [&] { return ms_since(t0) / 1000.0; };
    int sent = 0, cuts = 0, ts = 10;
    double key_up = -1, served = -1;
    bool dropped = false, back = false;
    auto next_tap = t0;
    while (at() < back_at + 100 && !(served >= 0 && at() > back_at + served + 5)) {
        const double t = at();
        if (!dropped && t >= down_at) dropped = h.net().blip(true);
        if (dropped && !back && t >= back_at) back = h.net().blip(false);
        if (phone && phone->closed(std::chrono::milliseconds(0))) {
            ++cuts;
            phone.reset();
        }
        if (!phone && back) {
            // Back on the network: the app connects again.
            std::string why;
            phone = h.phone_on_page(cert, why);
            if (phone && served < 0) served = at() - back_at;
        }
        if (phone && Clock::now() >= next_tap) {
            phone->send(Json{{"t", "down"}, {"c", "add"}, {"ts", ++ts}});
            phone->send(Json{{"t", "up"}, {"c", "add"}, {"ts", ts}});
            ++sent;
        }
        if (Clock::now() >= next_tap) next_tap += std::chrono::milliseconds(500);
        while (phone && phone->receive(std::chrono::milliseconds(0)))
            if (back && served < 0) served = at() - back_at;
        if (key_up < 0 && !key_a_down(d)) key_up = t;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Taps that reached the host have run within a few seconds more.
    std::string count;
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
        count = h.var("count");
        if (count == std::to_string(sent) + ".0") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const int ran = count.empty() ? 0 : static_cast<int>(std::stod(count));
    if (phone) phone->send(Json{{"t", "up"}, {"c", "hk"}, {"ts", 1}});
    return Json{{"seconds", seconds},
                {"cuts", cuts},
                {"taps_sent", sent},
                {"taps_lost", sent - ran},
                {"hold_released_under_finger", key_up >= 0},
                {"key_up_after_link_went_s", key_up >= 0 ? key_up - down_at : -1},
                {"served_after_return_s", served}};
}

// Fingers on a "Hold keys" tile and a safety tile, the phone idle, its link
// gone for `seconds` and the fingers kept 3 s after the return.
Json return_holding(int seconds, bool rig, const std::string& display, Display* d) {
    const PhoneCert cert = phone_cert_new();
    PhoneNetworkHost h(rig, display, {cert});
    if (!h.missing().empty()) load::die(h.missing());
    PhoneLink phone = phone_or_die(h, cert);
    phone.send(Json{{"t", "down"}, {"c", "hk"}, {"ts", 1}});
    phone.send(Json{{"t", "down"}, {"c", "hs"}, {"ts", 2}});
    if (!phone.next_of("result", "hs")) load::die("the safety tile's hold did not fire");
    for (auto end = Clock::now() + std::chrono::seconds(5); !key_a_down(d) && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!key_a_down(d)) load::die("the key did not go down");
    const auto t0 = Clock::now();
    auto at = [&] { return ms_since(t0) / 1000.0; };
    h.net().blip(true);
    double key_up = -1, released = -1;
    bool back = false;
    while (at() < seconds + 3.0) {
        if (!back && at() >= seconds) back = h.net().blip(false);
        if (key_up < 0 && !key_a_down(d)) key_up = at();
        if (released < 0 && h.host().err().find("link lost mid-hold: releasing 'hs'") != std::string::npos)
            released = at();
        while (phone.receive(std::chrono::milliseconds(0))) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool cut = phone.closed(std::chrono::milliseconds(0));
    phone.send(Json{{"t", "up"}, {"c", "hk"}, {"ts", 1}});
    phone.send(Json{{"t", "up"}, {"c", "hs"}, {"ts", 2}});
    return Json{{"seconds", seconds},
                {"phone", rig ? "rig" : "paired"},
                {"key_up_under_finger_s", key_up},
                {"safety_released_under_finger_s", released},
                {"cut", cut}};
}

// A tap 1.5 s into a dropout of `seconds`, then a tap every second for 15 s
// after the return, the app keeping its connection while the host keeps it
// and connecting again at once when the host ends it; the tap made during
// the dropout is watched for 60 s after the return.
Json return_tapping(int seconds, bool rig, const std::string& display) {
    const PhoneCert cert = phone_cert_new();
    PhoneNetworkHost h(rig, display, {cert});
    if (!h.missing().empty()) load::die(h.missing());
    std::optional<PhoneLink> phone = phone_or_die(h, cert);
    const auto t0 = Clock::now();
    auto at = [&] { return ms_since(t0) / 1000.0; };
    h.net().blip(true);
    while (at() < 1.5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    phone->send(Json{{"t", "down"}, {"c", "late"}, {"ts", 10}});
    phone->send(Json{{"t", "up"}, {"c", "late"}, {"ts", 10}});
    Json shown = Json::array();  // page.main.shown across the return: [s after the return, value]
    std::string last_shown;
    auto sample_shown = [&](double rel) {
        std::string v = h.state("page.main.shown");
        if (v != last_shown) {
            shown.push_back(Json::array({std::round(rel * 10) / 10, v}));
            last_shown = v;
        }
    };
    while (at() < seconds) {
        sample_shown(at() - seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    h.net().blip(false);
    const auto back = Clock::now();
    auto since_back = [&] { return ms_since(back) / 1000.0; };
    int cuts = 0, ts = 100, answered = 0, sent = 0;
    double first_answer = -1, served = -1, late_ran = -1;
    std::map<int, double> made;
    auto next_tap = back;
    auto next_look = back;
    while (since_back() < 60) {
        if (phone && phone->closed(std::chrono::milliseconds(0))) {
            ++cuts;
            phone.reset();
        }
        if (!phone && since_back() < 15) {
            std::string why;
            phone = h.phone_on_page(cert, why);
            if (phone && served < 0) served = since_back();
        }
        if (phone && since_back() < 15 && Clock::now() >= next_tap) {
            phone->send(Json{{"t", "down"}, {"c", "add"}, {"ts", ++ts}});
            phone->send(Json{{"t", "up"}, {"c", "add"}, {"ts", ts}});
            made[ts] = since_back();
            ++sent;
            next_tap += std::chrono::seconds(1);
        }
        while (phone) {
            std::optional<Json> f = phone->receive(std::chrono::milliseconds(0));
            if (!f) break;
            if (served < 0) served = since_back();
            if (f->value("t", "") == "result" && f->value("c", "") == "add" && f->contains("ts") &&
                (*f)["ts"].is_number_integer() && made.count((*f)["ts"].get<int>())) {
                ++answered;
                if (first_answer < 0) first_answer = since_back();
            }
        }
        if (Clock::now() >= next_look) {
            next_look += std::chrono::milliseconds(500);
            if (since_back() < 20) sample_shown(since_back());
            if (late_ran < 0 && !h.var("late_count").empty()) late_ran = since_back();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string count = h.var("count");
    return Json{{"seconds", seconds},
                {"phone", rig ? "rig" : "paired"},
                {"cuts", cuts},
                {"first_frame_after_return_s", served},
                {"first_tap_after_return_answered_s", first_answer},
                {"taps_after_return", sent},
                {"taps_after_return_answered", answered},
                {"taps_after_return_ran", count.empty() ? 0 : static_cast<int>(std::stod(count))},
                {"dropout_tap_ran_after_return_s", late_ran},
                {"page_main_shown", shown}};
}

// The PC's own link down for `seconds` (its sends fail at once), the phone
// idle: whether it keeps its connection, and the seconds from the PC's
// return to the answer of a tap made then (a phone that lost its
// connection connects again at its next try, as an app does).
Json pc_down(int seconds, const std::string& display) {
    const PhoneCert cert = phone_cert_new();
    PhoneNetworkHost h(false, display, {cert});
    if (!h.missing().empty()) load::die(h.missing());
    std::optional<PhoneLink> phone = phone_or_die(h, cert);
    h.net().pc_offline(true);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    h.net().pc_offline(false);
    const auto back = Clock::now();
    phone->send(Json{{"t", "down"}, {"c", "add"}, {"ts", 5}});
    phone->send(Json{{"t", "up"}, {"c", "add"}, {"ts", 5}});
    const bool answered = phone->next_of("result", "add", std::chrono::seconds(10)).has_value();
    const double at = ms_since(back) / 1000.0;
    const bool kept = !phone->closed(std::chrono::milliseconds(0));
    return Json{{"seconds", seconds},
                {"kept", kept},
                {"tap_answered", answered},
                {"tap_answered_after_s", answered ? at : -1},
                {"host_said_broke", h.host().err().find("broke off") != std::string::npos}};
}

// `n` paired phones connected and idle for 30 s: the host's CPU meanwhile,
// in percent of one core.
Json idle_phones(int n, const std::string& display) {
    std::vector<PhoneCert> certs;
    for (int i = 0; i < n; ++i) certs.push_back(phone_cert_new());
    PhoneNetworkHost h(false, display, certs);
    if (!h.missing().empty()) load::die(h.missing());
    std::vector<PhoneLink> phones;
    for (const auto& c : certs) phones.push_back(phone_or_die(h, c));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto cpu_ticks = [&] {
        std::ifstream in("/proc/" + std::to_string(h.host().pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    };
    const long before = cpu_ticks();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const long after = cpu_ticks();
    const double secs = ms_since(t0) / 1000.0;
    return Json{{"phones", n},
                {"cpu_percent", 100.0 * static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / secs}};
}

// Pages of twelve photos of `picture_chars` characters each over `rate`:
// `phones` at once, `rounds` times.
Json slow_page(const std::string& rate, int phones, std::size_t picture_chars, int rounds,
               const std::string& display) {
    std::vector<PhoneCert> certs;
    for (int i = 0; i < phones; ++i) certs.push_back(phone_cert_new());
    PhoneNetworkHost h(false, display, certs);
    if (!h.missing().empty()) load::die(h.missing());
    Json saved = h.save_deck(phone_hold_deck("Photos", picture_chars));
    if (saved.value("t", "") != "deck_saved") load::die("the photo deck was not saved: " + saved.dump());
    if (!h.net().slow(rate)) load::die("cannot slow the link");
    Json visits = Json::array();
    int cuts = 0;
    for (int r = 0; r < rounds; ++r) {
        std::vector<Json> got(static_cast<std::size_t>(phones));
        std::vector<std::thread> threads;
        for (int i = 0; i < phones; ++i)
            threads.emplace_back([&, i] {
                const auto t0 = Clock::now();
                std::string why;
                std::optional<PhoneLink> phone = h.phone_on_page(certs[static_cast<std::size_t>(i)], why,
                                                                 std::chrono::seconds(90));
                const double whole = phone ? ms_since(t0) / 1000.0 : -1;
                bool cut = !phone;
                if (phone) {
                    std::this_thread::sleep_for(std::chrono::seconds(10));
                    phone->send(Json{{"t", "down"}, {"c", "add"}, {"ts", 100 + i}});
                    cut = !phone->next_of("result", "add", std::chrono::seconds(10)) ||
                          phone->closed(std::chrono::milliseconds(0));
                }
                got[static_cast<std::size_t>(i)] = Json{{"whole_page_s", whole}, {"cut", cut}};
            });
        for (auto& t : threads) t.join();
        for (auto& v : got) {
            cuts += v["cut"].get<bool>() ? 1 : 0;
            visits.push_back(v);
        }
    }
    return Json{{"rate", rate},
                {"page_kb", static_cast<double>(picture_chars) * 12 / 1000},
                {"phones_at_once", phones},
                {"visits", visits},
                {"cuts", cuts}};
}

// A forwarder on the PC's address: each connection it takes is relayed to
// `to` on the same address, both ways, acknowledged here as a port proxy
// does, for as long as both ends last.
class Forwarder {
public:
    explicit Forwarder(std::uint16_t to) : to_(to) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, PhoneNetwork::kHostAddress, &a.sin_addr);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            load::die("the forwarder cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Forwarder() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            pollfd l{listener_, POLLIN, 0};
            if (::poll(&l, 1, 200) <= 0) continue;
            const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0) continue;
            const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(to_);
            ::inet_pton(AF_INET, PhoneNetwork::kHostAddress, &a.sin_addr);
            if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(in);
                ::close(out);
                continue;
            }
            relay(in, out);
            ::close(in);
            ::close(out);
        }
    }
    void relay(int a, int b) {
        char buf[16384];
        while (!stop_) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 200) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!p[i].revents) continue;
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) return;
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<std::size_t>(n - off));
                    if (w <= 0) return;
                    off += w;
                }
            }
        }
    }
    std::uint16_t to_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A finger on the "Hold keys" tile of a phone that reaches the host at
// `via`, whose link then goes for good: the milliseconds to the key going up.
Json gone_through(PhoneNetworkHost& h, const PhoneCert& cert, std::uint16_t via, Display* d) {
    h.phones_via(via);
    PhoneLink phone = phone_or_die(h, cert);
    phone.send(Json{{"t", "down"}, {"c", "hk"}, {"ts", 1}});
    for (auto end = Clock::now() + std::chrono::seconds(5); !key_a_down(d) && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!key_a_down(d)) load::die("the key did not go down through the forwarded port");
    const auto t0 = Clock::now();
    h.net().blip(true);
    double key_up = -1;
    while (key_up < 0 && Clock::now() < t0 + std::chrono::seconds(90)) {
        if (!key_a_down(d)) key_up = ms_since(t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Json{{"key_up_ms", key_up}};
}

Json forwarded_gone(const std::string& display, Display* d) {
    const PhoneCert cert = phone_cert_new();
    PhoneNetworkHost h(false, display, {cert});
    if (!h.missing().empty()) load::die(h.missing());
    Forwarder forwarder(h.lan_port());
    return gone_through(h, cert, forwarder.port(), d);
}

// The same through the kernel's own port forwarding (DNAT), which leaves
// the acknowledgements to the phone.
Json dnat_gone(const std::string& display, Display* d) {
    const PhoneCert cert = phone_cert_new();
    PhoneNetworkHost h(false, display, {cert});
    if (!h.missing().empty()) load::die(h.missing());
    const std::uint16_t via = static_cast<std::uint16_t>(h.lan_port() == 47000 ? 47001 : 47000);
    const std::string rule = "iptables -t nat -A PREROUTING -p tcp -d " + std::string(PhoneNetwork::kHostAddress) +
                             " --dport " + std::to_string(via) + " -j DNAT --to-destination " +
                             PhoneNetwork::kHostAddress + ":" + std::to_string(h.lan_port());
    if (run_process({"/bin/sh", "-c", "PATH=/usr/sbin:/sbin:$PATH " + rule}).status != 0)
        load::die("cannot forward the port: " + rule);
    return gone_through(h, cert, via, d);
}

}  // namespace

int main(int argc, char** argv) {
    load::driver_name() = "phone_gone_load";
    int phones = 20;
    int quiet = 60;
    int longest = 60;
    bool dropouts = false, gone = false, slow = false, back = false, forwarded = false, quiet_app = false;
    bool returns = false, pc_link = false;
    int idle = 0;
    load::parse_options(argc, argv,
                        "phone_gone_load [--phones N] [--background S] [--longest S] [--bin PATH] [--dropouts] "
                        "[--gone] [--slow] [--came-back] [--forwarded] [--quiet-app]",
                        {{"--phones", &phones}, {"--background", &quiet}, {"--longest", &longest}, {"--idle", &idle}},
                        {{"--dropouts", &dropouts},
                         {"--gone", &gone},
                         {"--slow", &slow},
                         {"--came-back", &back},
                         {"--forwarded", &forwarded},
                         {"--quiet-app", &quiet_app},
                         {"--returns", &returns},
                         {"--pc-down", &pc_link}});
    if (!dropouts && !gone && !slow && !back && !forwarded && !quiet_app && !returns && !pc_link && idle == 0)
        dropouts = gone = slow = back = forwarded = quiet_app = true;
    if (!net_namespace_inside(kInside)) {
        // Again inside namespaces of its own, with the same options.
        std::string script = "ip link set lo up && exec env " + std::string(kInside) + "=1 \"$0\"";
        for (int i = 1; i < argc; ++i) script += " '" + std::string(argv[i]) + "'";
        ProcessResult r = run_process({"/usr/bin/unshare", "-rn", "sh", "-c", script,
                                       std::filesystem::read_symlink("/proc/self/exe").string()},
                                      std::chrono::minutes(90));
        std::cerr << r.err;
        std::cout << r.out;
        return r.status;
    }
    XInitThreads();
    std::string why;
    auto desktop = XDisplaySession::start(why);
    if (!desktop) load::die("no X display: " + why);
    Display* d = XOpenDisplay(desktop->display().c_str());
    if (!d) load::die("cannot open the X display");
    Json out = {{"driver", "phone_gone_load"}, {"bin", surface_bin()}};
    if (dropouts) {
        Json runs = Json::array();
        for (int s : {2, 4, 5, 7, 12, 30, 60})
            if (s <= longest) runs.push_back(dropout(s, desktop->display(), d));
        out["dropouts"] = runs;
    }
    if (gone)
        for (bool rig : {false, true}) {
            Json kind;
            kind["link_down"] = let_go_after(rig, true, desktop->display(), d);
            kind["reset"] = let_go_after(rig, false, desktop->display(), d);
            out[rig ? "rig" : "paired"] = kind;
        }
    if (slow)
        out["slow"] = Json::array({slow_page("1mbit", 1, 80'000, 5, desktop->display()),
                                   slow_page("4mbit", 4, 80'000, 2, desktop->display()),
                                   slow_page("256kbit", 1, 8'300, 3, desktop->display())});
    if (back) out["came_back"] = came_back(phones, desktop->display(), d);
    if (forwarded) {
        out["forwarded"] = forwarded_gone(desktop->display(), d);
        out["dnat"] = dnat_gone(desktop->display(), d);
    }
    if (quiet_app) out["background"] = background(quiet, desktop->display());
    if (returns) {
        Json holding = Json::array(), tapping = Json::array();
        for (int sec : {2, 5, 7, 8, 9, 12, 20, 30, 60, 120})
            if (sec <= longest) {
                holding.push_back(return_holding(sec, false, desktop->display(), d));
                tapping.push_back(return_tapping(sec, false, desktop->display()));
            }
        for (int sec : {8, 30})
            if (sec <= longest) {
                holding.push_back(return_holding(sec, true, desktop->display(), d));
                tapping.push_back(return_tapping(sec, true, desktop->display()));
            }
        out["returns_holding"] = holding;
        out["returns_tapping"] = tapping;
    }
    if (pc_link) {
        Json runs = Json::array();
        for (int sec : {30, 60, 120})
            if (sec <= longest) runs.push_back(pc_down(sec, desktop->display()));
        out["pc_down"] = runs;
    }
    if (idle > 0) out["idle"] = idle_phones(idle, desktop->display());
    XCloseDisplay(d);
    std::cout << out.dump() << "\n";
    return 0;
}
