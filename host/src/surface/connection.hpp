#pragma once
// One connection on the surface port: the WebSocket handshake with the Origin
// check, the peer's kind, then the hand-off to the surface session.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "surface/origin_check.hpp"

namespace morvik {

struct SurfaceWs;  // surface/surface_ws.hpp

// How the session for one connection starts.
struct SessionStart {
    // The text a "register" must carry in "k" before the surface is served
    // (a phone reaching the host through the phone rig); none for this PC.
    std::optional<std::string> required_key;
    // A phone: the PC-only requests are refused.
    bool phone = false;
    // The session may greet the surface as soon as it starts.
    bool greet_at_once = true;
};

// How a message put straight on a surface's socket went.
enum class QuickWrite {
    whole,   // every byte is on the socket
    rest,    // part of it is: the rest is to be written before anything else goes
    unable,  // nothing was written: it goes through the WebSocket layer
};

// The session body for one accepted, handshaken WebSocket; returns when the
// surface is gone.
using SurfaceSessionRun = std::function<boost::asio::awaitable<void>(std::unique_ptr<SurfaceWs>, SessionStart)>;

// What the surface port needs of the rest of the host. The run body fills it
// from the integration hub; each member may be empty.
struct SurfacePort {
    // The window server's bound address, read under its slot's lock; the
    // Origin check compares page origins with it.
    std::function<std::optional<WindowAddress>()> window_address;
    // The phone-rig key while the host runs a phone rig.
    std::function<std::optional<std::string>()> phone_key;
    // Started once, after the bind and before the first accept: the tasks
    // that need the ready hub (automation runner, front-app follower, tick).
    std::function<void()> start_background;
    // Called as each connection is accepted, before its task runs (so the
    // session misses no broadcast sent afterwards): the body that will serve
    // it. Empty: the connection ends after the handshake.
    std::function<SurfaceSessionRun()> accepted;
};

// How a peer at `peer` is served: this PC's (127.0.0.0/8 or ::1) without a
// key; any other only while `phone_key` gives the phone rig's key, as a phone
// that must register with it; none when it is not to be served.
// `other_account`: a loopback peer whose socket belongs to another account
// of this PC, which is handled as a peer from the network.
std::optional<SessionStart> session_start_for(const boost::asio::ip::address& peer,
                                              const std::function<std::optional<std::string>()>& phone_key,
                                              bool other_account = false);

// Largest incoming WebSocket message and frame on the surface port.
inline constexpr std::size_t kSurfaceMessageMax = 64 * 1024 * 1024;

// Largest incoming message of a phone reaching the host through the phone
// rig, and the time it has to finish its WebSocket handshake.
inline constexpr std::size_t kPhoneMessageMax = 64 * 1024;
inline constexpr std::chrono::seconds kPhoneHandshakeDeadline{5};

// Messages up to this size that come whole in one text frame are taken by
// the session's reader itself (a press, a lift, most requests), straight from
// the bytes read; longer ones go through the WebSocket layer.
inline constexpr std::uint64_t kTakenTextMax = 16 * 1024;

}  // namespace morvik
