// phone_gone_load: phones on Wi-Fi, on the real host: links that drop for a
// while, go for good, are slow, or come back with another address. The
// driver runs itself again inside a network namespace of its own, with the
// phones in a second one behind a veth pair (`PhoneNetwork`) and an X display
// of its own for the keys. A link "drops" when both ends drop every packet
// (iptables), as behind a wall; "slow" is tc's token bucket on the PC's side.
//
//   phone_gone_load [--phones N] [--background S] [--longest S] [--length S]
//                   [--bin PATH] [--dropouts] [--gone] [--slow] [--came-back]
//                   [--forwarded] [--quiet-app] [--holding] [--returns]
//                   [--old-kernel] [--slow-return] [--pc-down] [--router-restart]
//                   [--protocol-app] [--late-app] [--plain-app] [--pinging-app] [--settle-ms MS]
//                   [--ping-phase-ms MS]
//                   [--page-back] [--protocol-tapper] [--idle N]
//                   (none of the cases: the first six; --length S runs only
//                   the lengths equal to S; no app named: all three)
//
// The phone apps (`PhoneApp`): "protocol" pings {"t":"ping"} every 5 s,
// connects again when its connection ends or 15 s after a ping that got no
// pong, registers then with the resume token of its last `registered`
// answer and sends again (same ts) the downs of the last 10 s that got no
// result; "protocol+late" is the same with a tap on "late" 1.5 s into the
// dropout; "plain" (with that tap too) pings and connects again the same way
// but sends nothing again, and drops a tap made while it has no connection.
// A phone's connect gives up after about 15 s, as an app's does; the
// protocol's app gives each try about 3 s and begins the next at once.
//
// Every tap made after the link's return is told: when it was made (s after
// the return), answered after how long (from when it was made, or from the
// return if later; "lost": no result within 30 s), the results that came,
// how often it was sent, and how often it ran (each tap has a tile "tN" of
// its own counting in var c_tN). "host_resets" counts the host's log lines
// "is reachable again" / "answers on the network again"; "host_lines" are
// its log lines about phones whose link came back.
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
// - "returns_holding" (--holding): fingers on a "Hold keys" and a safety tile,
//   the phone idle, a dropout of 2, 5, 7, 8, 9, 12, 20, 30, 60 and 120 s (up to
//   --longest; through the rig too at 8 and 30 s), the fingers kept 3 s after
//   the return: the seconds after the link went at which the key went up and
//   the safety tile was released under the finger (-1: never), and whether
//   the connection was cut. With --pinging-app the phone pings every 5 s;
//   --settle-ms MS keeps the fingers down that long before the link goes,
//   --ping-phase-ms MS sends its last ping that long before (else at random).
// - "page_back" (--page-back): a paired and a rig phone on page "other"
//   whose connection ends (its app killed; its link gone 20 s and the app
//   giving up on the connection) connecting again: the page named open.
// - "returns_tapping" (--returns): each app through a dropout of 8, 12, 20,
//   30, 60 and 120 s over TLS (up to --longest) and of 30 s through the rig,
//   tapping once a second from 0.5 s after the return for 15 s: every tap,
//   the first one made after the return, taps lost and run twice, the app's
//   reconnections (when, why, when connected), the first frame after the
//   return, the host's resets, and for the tap made in the dropout the
//   seconds after the return at which it ran ("never": not within 60 s).
// - "old_kernel" (--old-kernel): the same at 60 s on a host whose kernel
//   refuses the retransmission cap (a preloaded library), with echo requests
//   open and then shut too.
// - "slow_return" (--slow-return): a paired phone (the protocol's app) on
//   1 Mbit/s taking a page of twelve 80 KB photos, its link dropped for 10 s
//   from 2 s after it asked: resets, and the seconds to the whole page from
//   the ask and from the return.
// - "pc_down" (--pc-down): the PC's own link down 30, 120 and 240 s (up to
//   --longest; the rig at 120 s) while the engine sends levels 20 times a
//   second to the "lvl" fader's meter, with two phones: one idle (it only
//   connects again when its connection ends), one with the plain app (the
//   protocol's with --protocol-tapper) tapping every 2 s ("late" during the
//   outage, then tiles of their own for 20 s):
//   the bytes waiting unsent for each phone at the return (ss's Send-Q),
//   when each was first sent a frame after the return, every tap after it,
//   and the taps made meanwhile that were sent and that ran.
// - "router_restart" (--router-restart): the same with the PC's and the
//   phones' links both gone 90 s, the phones back at the same address and
//   then at a new one.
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
#include <memory>
#include <random>
#include <sstream>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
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

Json host_watch(PhoneNetworkHost& h);

// Fingers on a "Hold keys" tile and a safety tile, the phone idle (or, when
// `pinging`, sending {"t":"ping"} every 5 s, the last before the link goes
// `phase` s before it, or a random 0-5 s when `phase` is negative), its link gone for `seconds` and the fingers
// kept 3 s after the return. The link goes `settle` seconds after the key
// went down: at once, the host's last frames of the press are still on
// their way when it goes.
Json return_holding(int seconds, bool rig, bool pinging, double settle, double phase, const std::string& display,
                    Display* d) {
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
    for (auto end = Clock::now() + std::chrono::duration<double>(settle); Clock::now() < end;) {
        while (phone.receive(std::chrono::milliseconds(0))) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The pings' phase against the dropout decides what waits on the wire.
    double ping_phase = -1;
    auto next_ping = Clock::now();
    if (pinging) {
        std::mt19937 pick{std::random_device{}()};
        ping_phase = phase >= 0 ? phase : std::uniform_real_distribution<double>(0.0, 5.0)(pick);
        phone.send(Json{{"t", "ping"}});
        next_ping = Clock::now() + std::chrono::seconds(5);
        std::this_thread::sleep_for(std::chrono::duration<double>(ping_phase));
    }
    const auto t0 = Clock::now();
    auto at = [&] { return ms_since(t0) / 1000.0; };
    h.net().blip(true);
    double key_up = -1, released = -1;
    bool back = false;
    while (at() < seconds + 3.0) {
        if (!back && at() >= seconds) back = h.net().blip(false);
        if (pinging && Clock::now() >= next_ping) {
            phone.send(Json{{"t", "ping"}});
            next_ping += std::chrono::seconds(5);
        }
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
    Json out{{"seconds", seconds},
                {"phone", rig ? "rig" : "paired"},
                {"app", pinging ? "pinging" : "idle"},
                {"held_before_link_went_s", settle},
                {"last_ping_before_link_went_s", pinging ? Json(std::round(ping_phase * 100) / 100) : Json()},
                {"key_up_under_finger_s", key_up},
                {"safety_released_under_finger_s", released},
                {"cut", cut}};
    out.update(host_watch(h));
    return out;
}

// A phone on page "other" whose connection ends, connecting again with the
// same certificate (and the resume token, when it was given one): `killed`,
// its app killed and opened again at once; otherwise its link gone 20 s,
// the app giving up on its connection 15 s after a ping that got no pong
// and connecting again once the link is back. The page the pages list
// names as open, and whether that page's snapshot came.
Json page_back(bool rig, bool killed, const std::string& display) {
    const PhoneCert cert = phone_cert_new();
    PhoneNetworkHost h(rig, display, {cert});
    if (!h.missing().empty()) load::die(h.missing());
    std::string why;
    auto first = h.phone_registered(cert, Json::object(), why);
    if (!first) load::die("a phone was not registered: " + why + "\n" + h.host().err());
    const std::string token = first->registered.value("resume", "");
    first->link.send(Json{{"t", "view"}, {"page_id", "other"}});
    auto shown = first->link.next_of("snapshot");
    if (!shown || (*shown).value("page_id", "") != "other") load::die("the phone was not shown page other");
    const auto t0 = Clock::now();
    if (killed) {
        first.reset();
    } else {
        h.net().blip(true);
        first->link.send(Json{{"t", "ping"}});
        std::this_thread::sleep_for(std::chrono::seconds(15));
        first.reset();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        h.net().blip(false);
    }
    Json extra = Json::object();
    if (!token.empty()) extra["resume"] = token;
    std::optional<PhoneRegistered> again;
    for (auto end = Clock::now() + std::chrono::seconds(30); !again && Clock::now() < end;)
        again = h.phone_registered(cert, extra, why);
    if (!again) load::die("the phone did not connect again: " + why + "\n" + h.host().err());
    const std::string open = again->pages.value("open", "");
    again->link.send(Json{{"t", "view"}, {"page_id", open}});
    auto snapshot = again->link.next_of("snapshot");
    return Json{{"phone", rig ? "rig" : "paired"},
                {"how", killed ? "app killed, opened again at once" : "link gone 20 s, app gave up at 15 s"},
                {"resume_token_given", !token.empty()},
                {"open_after_reconnect", open},
                {"back_on_its_page", open == "other"},
                {"snapshot_page", snapshot ? (*snapshot).value("page_id", "") : "none"},
                {"connected_again_after_s", std::round(ms_since(t0) / 10) / 100}};
}

// What a phone app does on its own: `idle` shows the page and connects again
// when its connection ends; `plain` also pings every 5 s and connects again
// 15 s after a ping that got no pong; `protocol` does as `plain` and, once
// connected again, registers with the resume token of its last `registered`
// answer and sends again the downs of the last 10 s that got no result.
enum class AppKind { idle, plain, protocol };

const char* app_name(AppKind k) {
    return k == AppKind::idle ? "idle" : k == AppKind::plain ? "plain" : "protocol";
}

// One tap: when it was made (s after the link's return), on which tile and
// `ts`, and what came back for it.
struct Tap {
    std::string tile;
    int ts = 0;
    double made = 0;
    Clock::time_point at;
    int sends = 0;
    int results = 0;
    double answered = -1;  // s from when it was made, or from the return if later
};

class PhoneApp {
public:
    PhoneApp(PhoneNetworkHost& h, PhoneCert cert, AppKind kind) : h_(h), cert_(std::move(cert)), kind_(kind) {}
    ~PhoneApp() {
        if (connecting_.valid()) connecting_.wait();
    }

    // The first connection: registered, and the main page asked for (its
    // snapshot comes in `step`, so a slow page does not hold the app).
    void start() {
        std::string why;
        auto reg = h_.phone_registered(cert_, Json::object(), why, std::chrono::seconds(60));
        if (!reg) load::die("a phone was not registered: " + why + "\n" + h_.host().err());
        took(std::move(*reg));
    }
    // Everything from here on is timed from `t`.
    void returned(Clock::time_point t) {
        back_ = t;
        has_back_ = true;
    }
    double since_back() const { return has_back_ ? secs(back_) : -1; }

    // A finger down and up on `tile` now.
    void tap(const std::string& tile, int ts) {
        Tap t{tile, ts, since_back(), Clock::now()};
        taps_.push_back(t);
        if (link_) send_tap(taps_.back());
    }

    // One look: what came, the pings, the connection's end and the next one.
    void step() {
        if (connecting_.valid() &&
            connecting_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
            std::optional<PhoneRegistered> reg = connecting_.get();
            attempts_.back().ended = Clock::now();
            attempts_.back().why = reg ? "connected" : attempt_why_->substr(0, 80);
            if (reg) {
                took(std::move(*reg));
                reconnects_.back().connected = Clock::now();
                resend();
            } else {
                // The protocol's app begins its next try at once.
                next_try_ = Clock::now() + std::chrono::seconds(kind_ == AppKind::protocol ? 0 : 1);
            }
        }
        if (link_ && link_->closed(std::chrono::milliseconds(0))) drop("ended");
        if (link_ && kind_ != AppKind::idle) {
            if (Clock::now() >= next_ping_) {
                link_->send(Json{{"t", "ping"}});
                unanswered_.push_back(Clock::now());
                next_ping_ += std::chrono::seconds(5);
            }
            if (!unanswered_.empty() && Clock::now() - unanswered_.front() >= std::chrono::seconds(15))
                drop("no pong");
        }
        while (link_) {
            std::optional<Json> f = link_->receive(std::chrono::milliseconds(0));
            if (!f) break;
            if (has_back_ && first_frame_ < 0) first_frame_ = since_back();
            if (!f->is_object()) continue;
            const std::string t = f->value("t", "");
            if (t == "pong") unanswered_.clear();
            if (t == "snapshot" && has_back_ && first_snapshot_ < 0) first_snapshot_ = since_back();
            if (t == "snapshot" && page_whole_ < 0) page_whole_ = secs(viewed_);
            if (t == "registered" && f->contains("resume")) token_ = f->value("resume", "");
            if (t != "result" || !f->contains("ts") || !(*f)["ts"].is_number_integer()) continue;
            const std::string c = f->value("c", "");
            const int ts = (*f)["ts"].get<int>();
            for (auto& tap : taps_)
                if (tap.tile == c && tap.ts == ts) {
                    if (tap.results++ == 0) tap.answered = secs(has_back_ ? std::max(tap.at, back_) : tap.at);
                }
        }
        if (!link_ && !connecting_.valid() && Clock::now() >= next_try_) {
            Json extra = Json::object();
            if (kind_ == AppKind::protocol && !token_.empty()) extra["resume"] = token_;
            attempts_.push_back(Attempt{Clock::now(), {}, {}});
            attempt_why_ = std::make_shared<std::string>();
            connecting_ = std::async(std::launch::async, [this, extra, why = attempt_why_] {
                return h_.phone_registered(cert_, extra, *why, std::chrono::seconds(10));
            });
        }
    }

    bool connected() const { return link_.has_value(); }
    const std::vector<Tap>& taps() const { return taps_; }
    // s after the return: the first frame, the first snapshot (-1: none).
    double first_frame() const { return first_frame_; }
    double first_snapshot() const { return first_snapshot_; }
    // s from the first view to its page's snapshot.
    double page_whole() const { return page_whole_; }
    // When the app dropped its connection and why, when it was connected
    // again (s after the return; negative: before it), and each connect it
    // tried meanwhile.
    Json reconnects() const {
        Json out = Json::array();
        for (const Reconnect& r : reconnects_) {
            Json tries = Json::array();
            for (const Attempt& a : attempts_)
                if (a.began >= r.at && (!r.connected || a.began <= *r.connected))
                    tries.push_back(Json{{"began_s", round2(relative(a.began))},
                                         {"ended_s", a.why.empty() ? Json() : Json(round2(relative(a.ended)))},
                                         {"how", a.why}});
            out.push_back(Json{{"at_s", round2(relative(r.at))},
                               {"why", r.why},
                               {"connected_s", r.connected ? Json(round2(relative(*r.connected))) : Json("never")},
                               {"tries", tries}});
        }
        return out;
    }

private:
    static double secs(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
    static double round2(double v) { return std::round(v * 100) / 100; }
    double relative(Clock::time_point t) const { return std::chrono::duration<double>(t - back_).count(); }

    void took(PhoneRegistered reg) {
        link_ = std::move(reg.link);
        token_ = reg.registered.value("resume", token_);
        unanswered_.clear();
        next_ping_ = Clock::now() + std::chrono::seconds(5);
        link_->send(Json{{"t", "view"}, {"page_id", "main"}});
        if (page_whole_ < 0 && viewed_ == Clock::time_point{}) viewed_ = Clock::now();
    }
    void drop(const std::string& why) {
        reconnects_.push_back(Reconnect{Clock::now(), why, std::nullopt});
        link_.reset();
        next_try_ = Clock::now();
    }
    void send_tap(Tap& t) {
        ++t.sends;
        link_->send(Json{{"t", "down"}, {"c", t.tile}, {"ts", t.ts}});
        link_->send(Json{{"t", "up"}, {"c", t.tile}, {"ts", t.ts}});
    }
    // On a new connection the protocol's app sends again, in their order,
    // the downs of the last 10 s that got no result (those made while it had
    // no connection too); the others have dropped what was not sent.
    void resend() {
        if (kind_ != AppKind::protocol) return;
        for (auto& t : taps_)
            if (t.results == 0 && Clock::now() - t.at <= std::chrono::seconds(10)) send_tap(t);
    }

    PhoneNetworkHost& h_;
    PhoneCert cert_;
    AppKind kind_;
    std::optional<PhoneLink> link_;
    std::future<std::optional<PhoneRegistered>> connecting_;
    std::string token_;
    std::vector<Tap> taps_;
    std::vector<Clock::time_point> unanswered_;
    Clock::time_point next_ping_, next_try_, back_, viewed_;
    bool has_back_ = false;
    double first_frame_ = -1, first_snapshot_ = -1, page_whole_ = -1;
    struct Reconnect {
        Clock::time_point at;
        std::string why;
        std::optional<Clock::time_point> connected;
    };
    std::vector<Reconnect> reconnects_;
    // Each connect: when it began and ended, and how ("connected", or why not).
    struct Attempt {
        Clock::time_point began, ended;
        std::string why;
    };
    std::vector<Attempt> attempts_;
    std::shared_ptr<std::string> attempt_why_;
};

// A phone's connect gives up after `retries` SYN retransmissions, as an
// app's connect time-out does, so an app that tries during a dropout tries
// again soon after the return: 3 for the apps that connect as a phone's own
// connect does, 1 (a try given about 3 s) for the protocol's app.
void phone_connect_gives_up_soon(PhoneNetworkHost& h, int retries = 3) {
    std::string now;
    h.net().inside([&] {
        std::ofstream("/proc/sys/net/ipv4/tcp_syn_retries") << retries << std::flush;
        std::ifstream("/proc/sys/net/ipv4/tcp_syn_retries") >> now;
    });
    if (now != std::to_string(retries)) load::die("the phone's connect time-out could not be set");
}

// The deck with tiles "t1".."t16" of their own, each counting its downs in
// var "c_tN": a tap run twice shows there. False when the deck was refused
// (taps then go to "add", told apart by their ts).
bool save_tap_tiles(PhoneNetworkHost& h) {
    Json deck = phone_hold_deck("Taps");
    Json& tiles = deck["pages"][0]["tiles"];
    for (int i = 0; i < 16; ++i) {
        const std::string n = "t" + std::to_string(i + 1);
        tiles.push_back(Json{{"id", n},
                             {"cells", {{"up", {i % 5, 3 + i / 5, 1, 1}}}},
                             {"kind", "button"},
                             {"triggers",
                              {{"down", Json::array({Json{{"action", "var.add"},
                                                          {"settings", {{"name", "c_" + n}, {"by", 1}}}}})}}}});
    }
    return h.save_deck(deck).value("t", "") == "deck_saved";
}

int var_int(PhoneNetworkHost& h, const std::string& name) {
    const std::string v = h.var(name);
    return v.empty() ? 0 : static_cast<int>(std::stod(v));
}

// The host's resets of phones back on the network (its log lines "is
// reachable again" / "answers on the network again") and its log lines about
// phones whose link came back or went quiet.
Json host_watch(PhoneNetworkHost& h) {
    static const std::regex kWatch("reachable again|answers on the network again|goes quiet|went quiet|answers again|"
                                   "has not answered|taken as gone|broke off|reset|echo");
    Json lines = Json::array();
    int resets = 0;
    std::istringstream in(h.host().err());
    for (std::string line; std::getline(in, line);) {
        if (line.find("is reachable again") != std::string::npos ||
            line.find("answers on the network again") != std::string::npos)
            ++resets;
        if (std::regex_search(line, kWatch) && lines.size() < 16) lines.push_back(line.substr(0, 300));
    }
    return Json{{"host_resets", resets}, {"host_lines", lines}};
}

// Taps made after the return, each on its own tile where the deck has one:
// when made, answered after how long ("lost": no result within 30 s), the
// results that came, how often it was sent and how often the host ran it;
// the first of them, and the taps lost and run twice.
Json taps_told(PhoneNetworkHost& h, const PhoneApp& app, bool own_tiles) {
    Json taps = Json::array();
    int lost = 0, twice = 0, made = 0;
    for (const Tap& t : app.taps()) {
        if (t.made < 0) continue;
        ++made;
        const bool answered = t.answered >= 0 && t.answered <= 30;
        Json one{{"made_s", std::round(t.made * 100) / 100},
                 {"answered_s", answered ? Json(std::round(t.answered * 100) / 100) : Json("lost")},
                 {"results", t.results},
                 {"sends", t.sends}};
        if (own_tiles) {
            const int runs = var_int(h, "c_" + t.tile);
            one["runs"] = runs;
            if (runs > 1) ++twice;
        }
        if (!answered) ++lost;
        taps.push_back(one);
    }
    // On "add" alone, only the count against the taps made tells.
    if (!own_tiles) twice = std::max(0, var_int(h, "count") - made);
    return Json{{"first_tap_made_after_return", taps.empty() ? Json() : taps[0]},
                {"taps", taps},
                {"taps_lost", lost},
                {"taps_twice", twice}};
}

// A tap every second from 0.5 s after the return, for 15 s, on tile tN.
struct TapPlan {
    double first = 0.5, every = 1.0, until = 15.0;
    int made = 0;
    void step(PhoneApp& app, bool own_tiles) {
        const double t = app.since_back();
        if (t < 0 || t >= until || t < first + every * made) return;
        ++made;
        app.tap(own_tiles && made <= 16 ? "t" + std::to_string(made) : "add", 100 + made);
    }
    bool settled(const PhoneApp& app) const {
        if (app.since_back() < until + 2) return false;
        for (const Tap& t : app.taps())
            if (t.made >= 0 && t.answered < 0 && app.since_back() - t.made < 30) return false;
        return true;
    }
};

void look_for(PhoneApp& app, double seconds) {
    for (auto end = Clock::now() + std::chrono::duration<double>(seconds); Clock::now() < end;) {
        app.step();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The app `kind` through a dropout of `seconds` (both ends drop every
// packet), with a tap 1.5 s into it on "late" when `late_tap`, then taps
// after the return: every tap, the tap made in the dropout (watched 60 s),
// the app's reconnections and the host's resets.
Json return_tapping(int seconds, bool rig, AppKind kind, bool late_tap, PhoneHostSystem system,
                    const std::string& display) {
    const PhoneCert cert = phone_cert_new();
    PhoneNetworkHost h(rig, display, {cert}, system);
    if (!h.missing().empty()) load::die(h.missing());
    const bool own = save_tap_tiles(h);
    phone_connect_gives_up_soon(h, kind == AppKind::protocol ? 1 : 3);
    PhoneApp app(h, cert, kind);
    app.start();
    look_for(app, 2);
    h.net().blip(true);
    look_for(app, 1.5);
    if (late_tap) app.tap("late", 10);
    look_for(app, seconds - 1.5);
    h.net().blip(false);
    const auto back = Clock::now();
    app.returned(back);
    TapPlan plan;
    double late_ran = -1;
    auto next_look = back;
    while (app.since_back() < 75) {
        app.step();
        plan.step(app, own);
        if (late_tap && late_ran < 0 && Clock::now() >= next_look) {
            next_look += std::chrono::milliseconds(500);
            if (var_int(h, "late_count") > 0) late_ran = app.since_back();
        }
        if (plan.settled(app) && (!late_tap || late_ran >= 0 || app.since_back() >= 60)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    look_for(app, 1);
    Json out{{"seconds", seconds},
             {"phone", rig ? "rig" : "paired"},
             {"app", std::string(app_name(kind)) + (late_tap ? "+late" : "")},
             {"rto_cap_refused", system.rto_cap_refused},
             {"echo_refused", system.echo_refused},
             {"own_tiles", own},
             {"app_reconnects", app.reconnects()},
             {"first_frame_after_return_s", app.first_frame()}};
    out.update(taps_told(h, app, own));
    out.update(host_watch(h));
    if (late_tap) {
        const int runs = var_int(h, "late_count");
        out["dropout_tap"] = Json{{"made_s", -(seconds - 1.5)},
                                  {"ran_after_return_s", late_ran >= 0 ? Json(late_ran) : Json("never")},
                                  {"runs", runs}};
    }
    return out;
}

// A paired phone on 1 Mbit/s taking a page of twelve 80 KB photos, its link
// dropped 10 s from 2 s after it asked for the page: whether it was reset,
// and when the page came whole.
Json slow_return(const std::string& display) {
    const PhoneCert cert = phone_cert_new();
    PhoneNetworkHost h(false, display, {cert});
    if (!h.missing().empty()) load::die(h.missing());
    Json saved = h.save_deck(phone_hold_deck("Photos", 80'000));
    if (saved.value("t", "") != "deck_saved") load::die("the photo deck was not saved: " + saved.dump());
    if (!h.net().slow("1mbit")) load::die("cannot slow the link");
    phone_connect_gives_up_soon(h, 1);
    PhoneApp app(h, cert, AppKind::protocol);
    app.start();
    const auto t0 = Clock::now();
    look_for(app, 2);
    h.net().blip(true);
    look_for(app, 10);
    h.net().blip(false);
    const double returned_after_view = ms_since(t0) / 1000;
    app.returned(Clock::now());
    while (app.page_whole() < 0 && app.since_back() < 120) look_for(app, 0.1);
    Json out{{"rate", "1mbit"},
                {"page_kb", 960},
                {"dropout_s", 10},
                {"app_reconnects", app.reconnects()},
                {"page_whole_after_view_s", app.page_whole()},
                {"page_whole_after_return_s", app.page_whole() >= 0 ? app.page_whole() - returned_after_view : -1}};
    out.update(host_watch(h));
    return out;
}

// What waits unsent in the host's connections to the phones: [peer, bytes].
Json bytes_waiting() {
    ProcessResult r = run_process({"/usr/bin/ss", "-Htn", "state", "established", "dst", "10.78.0.0/24"});
    Json out = Json::array();
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        long recv_q = 0, send_q = 0;
        std::string local, peer;
        if (f >> recv_q >> send_q >> local >> peer) out.push_back(Json::array({peer, send_q}));
    }
    return out;
}

// How the network goes away for `seconds`: the PC's own link, the router
// (the PC's link and the phone's), or the router with the phone back at
// a new address.
enum class Outage { pc, router, router_new_address };

// Two phones, one idle and one tapping every 2 s with the app `tapping`, the
// engine sending levels 20 times a second (the "lvl" fader's meter), through
// `outage`: when each was first sent a frame after the return, every tap
// after it, the taps made meanwhile that ran, and the bytes waiting for the
// phones at the return.
Json network_down(int seconds, bool rig, Outage outage, AppKind tapping, const std::string& display) {
    const PhoneCert idle_cert = phone_cert_new(), tap_cert = phone_cert_new();
    PhoneNetworkHost h(rig, display, {idle_cert, tap_cert});
    if (!h.missing().empty()) load::die(h.missing());
    const bool own = save_tap_tiles(h);
    phone_connect_gives_up_soon(h, tapping == AppKind::protocol ? 1 : 3);
    std::atomic<bool> levels_on{true};
    std::thread levels([&] {
        for (int i = 0; levels_on; ++i) {
            h.engine().send_json(Json{{"type", "levels"}, {"input_peak_db", Json::array({-60.0 + i % 50})}});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    PhoneApp idle(h, idle_cert, AppKind::idle), tapper(h, tap_cert, tapping);
    idle.start();
    tapper.start();
    auto both = [&](double s) {
        for (auto end = Clock::now() + std::chrono::duration<double>(s); Clock::now() < end;) {
            idle.step();
            tapper.step();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    both(3);
    h.net().pc_offline(true);
    if (outage == Outage::router) h.net().blip(true);
    if (outage == Outage::router_new_address) h.net().link_down();
    const auto went = Clock::now();
    int during = 0;
    while (Clock::now() < went + std::chrono::seconds(seconds)) {
        if (Clock::now() >= went + std::chrono::seconds(1 + 2 * during)) tapper.tap("late", 1000 + during++);
        both(0.02);
    }
    const Json waiting = bytes_waiting();
    if (outage == Outage::router) h.net().blip(false);
    if (outage == Outage::router_new_address) h.net().link_up("10.78.0.3");
    h.net().pc_offline(false);
    const auto back = Clock::now();
    idle.returned(back);
    tapper.returned(back);
    TapPlan plan{0.5, 2.0, 20.0};
    while (tapper.since_back() < 60) {
        idle.step();
        tapper.step();
        plan.step(tapper, own);
        if (plan.settled(tapper) && idle.first_frame() >= 0 && tapper.first_frame() >= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    both(1);
    levels_on = false;
    levels.join();
    int sent_during = 0;
    for (const Tap& t : tapper.taps()) sent_during += t.made < 0 && t.sends > 0 ? 1 : 0;
    Json out{{"seconds", seconds},
                {"phone", rig ? "rig" : "paired"},
                {"outage", outage == Outage::pc ? "pc" : outage == Outage::router ? "router" : "router_new_address"},
                {"tapper_app", app_name(tapping)},
                {"own_tiles", own},
                {"bytes_waiting_at_return", waiting},
                {"idle_first_frame_after_return_s", idle.first_frame()},
                {"idle_reconnects", idle.reconnects()},
                {"tapper_first_frame_after_return_s", tapper.first_frame()},
                {"tapper_reconnects", tapper.reconnects()},
                {"taps_during_outage", during},
                {"taps_during_outage_sent", sent_during},
                {"taps_during_outage_ran", var_int(h, "late_count")}};
    out.update(taps_told(h, tapper, own));
    out.update(host_watch(h));
    return out;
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
    int only = 0;
    int settle_ms = 0;
    int phase_ms = -1;
    bool protocol_tapper = false;
    bool dropouts = false, gone = false, slow = false, back = false, forwarded = false, quiet_app = false;
    bool returns = false, holding = false, old_kernel = false, slow_back = false, pc_link = false, router = false;
    bool protocol_app = false, late_app = false, plain_app = false, pinging_app = false, page_again = false;
    int idle = 0;
    load::parse_options(argc, argv,
                        "phone_gone_load [--phones N] [--background S] [--longest S] [--length S] [--bin PATH] "
                        "[--dropouts] [--gone] [--slow] [--came-back] [--forwarded] [--quiet-app] [--returns] "
                        "[--holding] [--old-kernel] [--slow-return] [--pc-down] [--router-restart] "
                        "[--protocol-app] [--late-app] [--plain-app] [--pinging-app] [--settle-ms MS] "
                        "[--ping-phase-ms MS] [--page-back] [--protocol-tapper] [--idle N]",
                        {{"--phones", &phones},
                         {"--background", &quiet},
                         {"--longest", &longest},
                         {"--length", &only},
                         {"--idle", &idle},
                         {"--settle-ms", &settle_ms},
                         {"--ping-phase-ms", &phase_ms}},
                        {{"--dropouts", &dropouts},
                         {"--gone", &gone},
                         {"--slow", &slow},
                         {"--came-back", &back},
                         {"--forwarded", &forwarded},
                         {"--quiet-app", &quiet_app},
                         {"--returns", &returns},
                         {"--holding", &holding},
                         {"--old-kernel", &old_kernel},
                         {"--slow-return", &slow_back},
                         {"--pc-down", &pc_link},
                         {"--router-restart", &router},
                         {"--protocol-app", &protocol_app},
                         {"--late-app", &late_app},
                         {"--plain-app", &plain_app},
                         {"--pinging-app", &pinging_app},
                         {"--page-back", &page_again},
                         {"--protocol-tapper", &protocol_tapper}});
    if (!dropouts && !gone && !slow && !back && !forwarded && !quiet_app && !returns && !holding && !old_kernel &&
        !slow_back && !pc_link && !router && !page_again && idle == 0)
        dropouts = gone = slow = back = forwarded = quiet_app = true;
    if (!protocol_app && !late_app && !plain_app) protocol_app = late_app = plain_app = true;
    // Lengths up to --longest, or --length alone.
    auto lengths = [&](std::initializer_list<int> all) {
        std::vector<int> out;
        for (int s : all)
            if (only ? s == only : s <= longest) out.push_back(s);
        return out;
    };
    if (!net_namespace_inside(kInside)) {
        // The preloaded library that stands for an older system is the
        // driver's own, whichever host binary runs.
        const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libmorvik_old_system.so";
        if (!std::getenv("MORVIK_OLD_SYSTEM_LIB") && std::filesystem::exists(beside))
            setenv("MORVIK_OLD_SYSTEM_LIB", beside.c_str(), 1);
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
    const std::string& x = desktop->display();
    Json out = {{"driver", "phone_gone_load"}, {"bin", surface_bin()}};
    if (dropouts) {
        Json runs = Json::array();
        for (int s : lengths({2, 4, 5, 7, 12, 30, 60})) runs.push_back(dropout(s, x, d));
        out["dropouts"] = runs;
    }
    if (gone)
        for (bool rig : {false, true}) {
            Json kind;
            kind["link_down"] = let_go_after(rig, true, x, d);
            kind["reset"] = let_go_after(rig, false, x, d);
            out[rig ? "rig" : "paired"] = kind;
        }
    if (slow)
        out["slow"] = Json::array({slow_page("1mbit", 1, 80'000, 5, x), slow_page("4mbit", 4, 80'000, 2, x),
                                   slow_page("256kbit", 1, 8'300, 3, x)});
    if (back) out["came_back"] = came_back(phones, x, d);
    if (forwarded) {
        out["forwarded"] = forwarded_gone(x, d);
        out["dnat"] = dnat_gone(x, d);
    }
    if (quiet_app) out["background"] = background(quiet, x);
    if (holding) {
        Json runs = Json::array();
        for (int sec : lengths({2, 5, 7, 8, 9, 12, 20, 30, 60, 120}))
            runs.push_back(return_holding(sec, false, pinging_app, settle_ms / 1000.0, phase_ms / 1000.0, x, d));
        for (int sec : lengths({8, 30}))
            runs.push_back(return_holding(sec, true, pinging_app, settle_ms / 1000.0, phase_ms / 1000.0, x, d));
        out["returns_holding"] = runs;
    }
    // The three apps: the protocol's, the same with a tap in the dropout,
    // and the plain one (with that tap too).
    std::vector<std::pair<AppKind, bool>> apps;
    if (protocol_app) apps.emplace_back(AppKind::protocol, false);
    if (late_app) apps.emplace_back(AppKind::protocol, true);
    if (plain_app) apps.emplace_back(AppKind::plain, true);
    if (returns) {
        Json runs = Json::array();
        for (auto [kind, late] : apps) {
            for (int sec : lengths({8, 12, 20, 30, 60, 120}))
                runs.push_back(return_tapping(sec, false, kind, late, {}, x));
            for (int sec : lengths({30})) runs.push_back(return_tapping(sec, true, kind, late, {}, x));
        }
        out["returns_tapping"] = runs;
    }
    if (old_kernel) {
        Json runs = Json::array();
        for (PhoneHostSystem system : {PhoneHostSystem{.rto_cap_refused = true},
                                       PhoneHostSystem{.rto_cap_refused = true, .echo_refused = true}})
            for (auto [kind, late] : apps) runs.push_back(return_tapping(60, false, kind, late, system, x));
        out["old_kernel"] = runs;
    }
    if (slow_back) out["slow_return"] = slow_return(x);
    const AppKind tapping = protocol_tapper ? AppKind::protocol : AppKind::plain;
    if (pc_link) {
        Json runs = Json::array();
        for (int sec : lengths({30, 120, 240})) runs.push_back(network_down(sec, false, Outage::pc, tapping, x));
        for (int sec : lengths({120})) runs.push_back(network_down(sec, true, Outage::pc, tapping, x));
        out["pc_down"] = runs;
    }
    if (router)
        out["router_restart"] = Json::array(
            {network_down(90, false, Outage::router, tapping, x),
             network_down(90, false, Outage::router_new_address, tapping, x)});
    if (page_again) {
        Json runs = Json::array();
        for (bool rig : {false, true})
            for (bool killed : {true, false}) runs.push_back(page_back(rig, killed, x));
        out["page_back"] = runs;
    }
    if (idle > 0) out["idle"] = idle_phones(idle, x);
    XCloseDisplay(d);
    std::cout << out.dump() << "\n";
    return 0;
}
