#pragma once
// One surface's session: the greeting, the rig-key gate, registration, the
// Bench's requests, the frames other tasks queue for the surface, and the
// orderly end (link-loss releases, the press task's end, leaving the table).
// Written over a small link (incoming frames and one writer), so that the
// loopback port, the phone rig and the LAN port share it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async.hpp"
#include "core/json.hpp"
#include "hub/broadcast.hpp"
#include "net/phone_watch.hpp"
#include "surface/connection.hpp"
#include "surface/press_task.hpp"

namespace morvik {

struct IntegrationHub;
struct CompiledPage;
struct DeckView;

// Writes one text frame to the surface; false when the write failed.
using SurfaceWriter = std::function<asio::awaitable<bool>(std::string)>;
// Writes one text frame that other sessions share, without copying it.
using SharedTextWriter = std::function<asio::awaitable<bool>(std::shared_ptr<const std::string>)>;
// Answers one request frame with one reply object, or with a JSON text
// holding the reply frame's own text ("re" included).
using RequestDispatch = std::function<asio::awaitable<Json>(std::shared_ptr<IntegrationHub>, Json)>;
// The press task of a session: runs the queued jobs and ends when the queue
// has ended. Its results go on the outgoing queue.
using PressTaskRun = std::function<asio::awaitable<void>(ChannelReceiver<PressJob>, std::shared_ptr<IntegrationHub>,
                                                         FrameSender)>;

// What the watch over a phone's link tells its session, on the session's
// strand: the phone has gone quiet (its link is down or it no longer
// answers) or is heard again. While quiet the session holds nothing for it
// (presses released, keys up, no finger on a fader), does not count its
// page as shown and sends it none of the tick's values, which would only
// wait in the socket's buffer; its connection stays open, so a phone back
// from a dropout is served on it again, with a fresh picture of its page
// first.
struct LinkQuiet {
    bool quiet = false;
    // Set by the session while it runs; called at each change.
    std::function<void()> changed;
    // Set by the session while it runs: whether the phone holds anything
    // now (a press in its press book, a finger on a fader). Called on the
    // session's strand.
    std::function<bool()> holding;

    void tell(bool now_quiet) {
        if (now_quiet == quiet) return;
        quiet = now_quiet;
        if (changed) changed();
    }
};

// What the watch over a phone's link calls, for `quiet`.
inline PeerWatchHooks link_watch_hooks(const std::shared_ptr<LinkQuiet>& quiet) {
    return PeerWatchHooks{[quiet](bool q) { quiet->tell(q); },
                          [quiet] { return quiet->holding && quiet->holding(); }};
}

// How a session starts.
struct SurfaceSessionParams {
    std::optional<std::string> rig_key;  // the phone-rig key a "register" must carry
    std::optional<Json> first_frame;     // a register frame already read
    bool send_hello = true;
    bool is_phone = false;
    SharedTextWriter shared_writer;      // empty: a shared text is copied for the writer
    // Puts a whole text frame on the link at once, without waiting, when
    // nothing else is being written there; empty: never.
    std::function<QuickWrite(const std::string&)> quick_write;
    // Writes what a `QuickWrite::rest` left over; false when the write failed.
    std::function<asio::awaitable<bool>()> quick_finish;
    // Set from outside (and the session's wake notified): the session ends
    // at its next turn, as when its link goes. Empty: never.
    std::shared_ptr<std::atomic<bool>> cut;
    // The watch over the phone's link; empty: not watched (this PC's own
    // surfaces).
    std::shared_ptr<LinkQuiet> quiet;
    // A paired phone's certificate fingerprint, which its story follows;
    // none for a phone of the rig (known by the token it presents) and for
    // this PC's own surfaces.
    std::optional<std::string> phone_fp;
    // Ends the connection at once, without a word, from any thread: a later
    // connection of the same phone took its story. Empty: the session's end
    // closes it.
    std::function<void()> drop;
};

// What the session uses of the rest of the host. Every session runs its
// surface's presses: unless a test hands in a press task of its own, it is
// the press road with the PC's held keys, whatever carries the surface (the
// loopback port, the phone rig, the LAN listener). No session drops presses,
// so there is no way to ask for none.
struct SessionServices {
    SessionServices(std::shared_ptr<IntegrationHub> h, RequestDispatch d, PressTaskRun p = press_task_with_pc)
        : hub(std::move(h)), dispatch(std::move(d)), press_task(p ? std::move(p) : press_task_with_pc) {}
    SessionServices(std::shared_ptr<IntegrationHub>, RequestDispatch, std::nullptr_t) = delete;

    std::shared_ptr<IntegrationHub> hub;  // its deck channel is the live deck the session follows
    RequestDispatch dispatch;             // the Bench's request dispatcher
    PressTaskRun press_task;              // an empty one assigned later is taken for the PC's own
};

inline constexpr std::string_view kUnreadableText =
    "Morvik Deck couldn't read a message from this page. Reload the page.";
inline constexpr std::string_view kRigKeyText =
    "This link is out of date or incomplete. On your PC, click Phone browser and scan the new QR code.";
inline constexpr std::string_view kPcOnlyText = "That can only be done on the PC itself.";
// The answer to a request whose handling broke down on the way.
inline constexpr std::string_view kRequestFailedText =
    "Morvik Deck on your PC couldn't finish that. Try again, and restart Morvik Deck if it keeps happening.";

// Every request type the Bench may send, "ping" first; the Bench's
// dispatcher answers exactly these.
std::span<const std::string_view> pc_only_request_types();
// Whether a phone may not send this request type (the Bench's requests).
bool is_pc_only_request(std::string_view type);
// The register frame's "/caps/pages" is a positive integer.
bool hello_shows_pages(const Json& frame);

// Runs the session until the surface goes, then ends it. `frames` carries the
// surface's frames and ends with its stream; `wake` is the signal it
// notifies, which the session's other sources (`bcast` among them, subscribed
// to the hub's broadcast channel when the connection was accepted) share.
asio::awaitable<void> surface_session(ChannelReceiver<WsFrame> frames, std::shared_ptr<Signal> wake,
                                      SurfaceWriter writer, SurfaceSessionParams params, SessionServices services,
                                      BroadcastReceiver<StateBroadcast> bcast);

}  // namespace morvik
