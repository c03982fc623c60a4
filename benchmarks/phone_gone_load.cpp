// phone_gone_load: phones that leave without a word, on the real host. The
// driver runs itself again inside a network namespace of its own, with the
// phones in a second one behind a veth pair (`PhoneNetwork`) and an X
// display of its own for the keys.
//
//   phone_gone_load [--phones N] [--background S] [--bin PATH]
//
// Prints one JSON line:
// - "paired" and "rig" (a paired phone over TLS, a phone through the phone
//   rig), each with "link_down" (the phone's link taken down) beside "reset"
//   (the phone's connection closed, as when its app is killed): with fingers
//   on a "Hold keys" tile (key a), an ordinary hold tile and a safety hold
//   tile, and a Bench save waiting on them, the milliseconds from the cause
//   to the key going up, to the safety tile's hold_release, and to the save
//   reaching the deck window; and whether the ordinary tile ran its
//   hold_release list.
// - "came_back": N paired phones whose link goes down and comes back with
//   another address at once, each connecting again: the host's sessions of
//   the old address still open 10 s after they were all back, and when the
//   last of them went.
// - "background": a paired phone that reads nothing for S seconds (60): the
//   frames it then reads, whether its connection had ended, and the
//   milliseconds from its new connection to its page's snapshot.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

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
        h.net().link_down();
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

Json came_back(int n, const std::string& display) {
    std::vector<PhoneCert> certs;
    for (int i = 0; i < n; ++i) certs.push_back(phone_cert_new());
    PhoneNetworkHost h(false, display, certs);
    if (!h.missing().empty()) load::die(h.missing());
    std::vector<PhoneLink> before;
    for (const auto& c : certs) before.push_back(phone_or_die(h, c));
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
                {"last_old_session_gone_ms", last_gone}};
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
                {"host_said", h.host().err().find("its link is taken as gone") != std::string::npos}};
}

}  // namespace

int main(int argc, char** argv) {
    load::driver_name() = "phone_gone_load";
    int phones = 20;
    int quiet = 60;
    load::parse_options(argc, argv, "phone_gone_load [--phones N] [--background S] [--bin PATH]",
                        {{"--phones", &phones}, {"--background", &quiet}});
    if (!net_namespace_inside(kInside)) {
        // Again inside namespaces of its own, with the same options.
        std::string script = "ip link set lo up && exec env " + std::string(kInside) + "=1 \"$0\" --phones " +
                             std::to_string(phones) + " --background " + std::to_string(quiet);
        ProcessResult r = run_process({"/usr/bin/unshare", "-rn", "sh", "-c", script,
                                       std::filesystem::read_symlink("/proc/self/exe").string()},
                                      std::chrono::minutes(10));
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
    Json out = {{"driver", "phone_gone_load"}};
    for (bool rig : {false, true}) {
        Json kind;
        kind["link_down"] = let_go_after(rig, true, desktop->display(), d);
        kind["reset"] = let_go_after(rig, false, desktop->display(), d);
        out[rig ? "rig" : "paired"] = kind;
    }
    out["came_back"] = came_back(phones, desktop->display());
    out["background"] = background(quiet, desktop->display());
    XCloseDisplay(d);
    std::cout << out.dump() << "\n";
    return 0;
}
