#pragma once
// The real host with phones on a network of their own (`PhoneNetwork`): the
// LAN listener on the network's host address, a paired phone's certificate
// in its list, with the phone rig or without, a deck the Bench saved (so a
// later save may wait on held tiles) and the deck window on loopback. The
// deck's "hk" holds the key a while a finger is on it, "h" is an ordinary
// hold tile, "hs" one that asks to be let go when its link is lost, and
// "add" counts presses ("late" too, in a counter of its own), and "lvl" is a
// fader whose meter shows the engine's channel 0. For the tests and the load
// driver of phones that leave without a word.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_engine.hpp"
#include "support/net_namespace.hpp"
#include "support/phone_client.hpp"
#include "support/process.hpp"
#include "support/surface_client.hpp"
#include "support/tempdir.hpp"

namespace morvik::test {

// The deck, named `name`, with a second page "other" holding an "add" tile
// of its own. `picture_chars` > 0: each of the main page's tiles and twelve
// more carry a picture of about that many characters, as a page of photos.
Json phone_hold_deck(const std::string& name, std::size_t picture_chars = 0);

// One phone's link, whatever carries it: frames out, frames in, its end,
// and reading paused (true) or going on (false). The phone's connection
// ends with the last copy of its link, as when its app is killed.
struct PhoneLink {
    std::function<bool(const Json&)> send;
    std::function<std::optional<Json>(std::chrono::milliseconds)> receive;
    std::function<bool(std::chrono::milliseconds)> closed;
    std::function<void(bool)> pause;

    // The next frame of type `t` (and tile `c`, when given), the others skipped.
    std::optional<Json> next_of(const std::string& t, const std::string& c = "",
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
};

// What the host's system allows: by default, as a current Debian or Ubuntu
// desktop on a kernel from 6.15 (the retransmission cap taken, echo requests
// open to every group).
struct PhoneHostSystem {
    bool rto_cap_refused = false;  // a kernel before 6.15
    bool echo_refused = false;     // net.ipv4.ping_group_range left shut (the host's echo sockets refused)
};

// A phone registered: its link, and the "registered" frame and pages
// document it was answered with.
struct PhoneRegistered {
    PhoneLink link;
    Json registered;
    Json pages;
};

class PhoneNetworkHost {
public:
    // `rig`: the host runs the phone rig too, and phones come through it.
    // `display`: the X display whose keys the host presses.
    PhoneNetworkHost(bool rig, const std::string& display, const std::vector<PhoneCert>& paired,
                     PhoneHostSystem system = {});
    ~PhoneNetworkHost();
    PhoneNetworkHost(const PhoneNetworkHost&) = delete;
    PhoneNetworkHost& operator=(const PhoneNetworkHost&) = delete;

    // Why the host or its network did not come up; empty when both did.
    const std::string& missing() const { return missing_; }
    PhoneNetwork& net() { return *net_; }
    FakeEngine& engine() { return engine_; }
    RunningProcess& host() { return *host_; }
    std::uint16_t port() const { return port_; }
    std::uint16_t lan_port() const { return lan_port_; }
    // Paired phones connect to `port` on the host's address from here on
    // (a forwarder's, say) rather than to the LAN listener's.
    void phones_via(std::uint16_t port) { via_ = port; }

    // The deck window's reply to a Bench request ("(no reply)" past 10 s).
    Json ask(Json request);
    // Whether the deck window is sent the deck named `name` within `limit`.
    bool window_shows(const std::string& name, std::chrono::milliseconds limit);
    // Saves the deck named `name` over the last one saved: the Bench's answer.
    Json save(const std::string& name);
    // Saves `deck` over the last one saved: the Bench's answer.
    Json save_deck(Json deck);

    // A phone of the kind the host serves, connected from the phone's
    // network with `cert`, registered and showing the main page; none, with
    // the reason in `why`, when it did not get that far.
    // `limit` bounds each wait for the host's frames.
    std::optional<PhoneLink> phone_on_page(const PhoneCert& cert, std::string& why,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same phone registered with the members of `extra` besides its own
    // (such as "resume"), before it shows any page.
    std::optional<PhoneRegistered> phone_registered(const PhoneCert& cert, const Json& extra, std::string& why,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(10));

    // What `state var.` shows for `name`.
    std::string var(const std::string& name);
    // What `state` shows for the key (such as "page.main.shown"); empty: none.
    std::string state(const std::string& key);
    // The host's established connections to addresses of `net`.
    int phone_connections(const std::string& net = "10.78.0.0/24");

private:
    bool rig_;
    TempDir tmp_;
    FakeEngine engine_;
    std::unique_ptr<PhoneNetwork> net_;
    std::unique_ptr<RunningProcess> host_;
    std::unique_ptr<SurfaceClient> window_;
    std::uint16_t port_ = 0;
    std::uint16_t lan_port_ = 0;
    std::uint16_t via_ = 0;
    std::string rig_key_;
    Json rev_;
    int qid_ = 0;
    std::string missing_;
};

}  // namespace morvik::test
